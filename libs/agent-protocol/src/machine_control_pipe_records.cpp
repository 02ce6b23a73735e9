/*
 * Defines the JSON codecs and entry points for the machine-control pipe. Each record type gets one
 * function-local static Record or TaggedUnion, built on first use, that both reads and writes it.
 * Request and response envelopes are arrays of a protocol version and a tagged operation or
 * result. The tagged unions map each wire tag, read under the "request" or "response" key, to a
 * named variant alternative whose body codec is found by type. The read and write functions run
 * these codecs over a payload, and operation_bridge_session_id pulls the session id out of any
 * decoded operation.
 */
#include "agent-protocol/machine_control_pipe_records.hpp"

#include "agent-protocol/command_payload_records.hpp"
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/device_heartbeat_records.hpp"
#include "agent-protocol/erp_source_preview_records.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"
#include "agent-protocol/print_attempt_recovery_records.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"
#include "agent-protocol/shipping_print_records.hpp"

#include <array>

namespace brenvia {

using json::Presence;
using json::Record;
using json::UnknownKeys;

namespace {

// Positional texts for PrintCheckAnswerStateV1, starting from its first enumerator; the JSON enum
// codec reads and writes the state through this table.
constexpr std::array<std::string_view, 4> kAnswerStateTexts = {"SUBMITTING", "APPLIED", "ALREADY_RESOLVED", "FAILED"};

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<PrintCheckAnswerStateV1>) noexcept {
  return kAnswerStateTexts;
}

// Refuses unknown keys, so a notice object with any member beyond these four fails to read.
const Record<PrintCheckNoticeV1>& json_codec(json::Tag<PrintCheckNoticeV1>) {
  using T = PrintCheckNoticeV1;
  // The array form has all four elements; outcome's may be null.
  static const Record<T> codec = Record<T>("PrintCheckNoticeV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("attemptId", &T::attempt_id)
                                     .field("waybillNo", &T::waybill_no)
                                     .field("state", &T::state)
                                     .field("outcome", &T::outcome, Presence::optional);
  return codec;
}

// Defaulted fields may be absent on read and take their default. Each omit modifier follows the
// field it applies to, so an empty printChecks list and an absent notice are dropped on write.
const Record<ServiceBackgroundStatusV1>& json_codec(json::Tag<ServiceBackgroundStatusV1>) {
  using T = ServiceBackgroundStatusV1;
  // The array form: the first five elements (the two names may be null), then the defaulted rest.
  static const Record<T> codec = Record<T>("ServiceBackgroundStatusV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("deviceName", &T::device_name, Presence::optional)
                                     .field("statusCode", &T::status_code)
                                     .field("activeRunId", &T::active_run_id, Presence::optional)
                                     .field("maintenancePending", &T::maintenance_pending)
                                     .field("maintenanceReady", &T::maintenance_ready)
                                     .field("printChecks", &T::print_checks, Presence::defaulted)
                                     .omit_if_empty()
                                     .field("printCheckTotal", &T::print_check_total, Presence::defaulted)
                                     .field("printCheckNotice", &T::print_check_notice, Presence::optional_defaulted)
                                     .omit_if_none();
  return codec;
}

namespace machine_control {

// Bodies: objects only, other members skipped, every member required unless stated.
#define BRENVIA_BODY(Type) static const Record<Type> codec = Record<Type>("variant MachineControlRpcOperationV1::" #Type, UnknownKeys::skip)

// BRENVIA_BODY declares the static named codec, so each body's field chain must close that
// declaration before the function returns it; the codec is built once, on the first call.
const Record<BackgroundStatus>& json_codec(json::Tag<BackgroundStatus>) {
  BRENVIA_BODY(BackgroundStatus).field("bridgeSessionId", &BackgroundStatus::bridge_session_id);
  return codec;
}
// Maintenance requests and cancels carry only the session id, like BackgroundStatus.
const Record<RequestMaintenance>& json_codec(json::Tag<RequestMaintenance>) {
  BRENVIA_BODY(RequestMaintenance).field("bridgeSessionId", &RequestMaintenance::bridge_session_id);
  return codec;
}
const Record<CancelMaintenance>& json_codec(json::Tag<CancelMaintenance>) {
  BRENVIA_BODY(CancelMaintenance).field("bridgeSessionId", &CancelMaintenance::bridge_session_id);
  return codec;
}
const Record<AnswerPrintCheck>& json_codec(json::Tag<AnswerPrintCheck>) {
  using T = AnswerPrintCheck;
  // All three members are required; a body missing attemptId or outcome fails to read, while extra
  // members are skipped.
  BRENVIA_BODY(AnswerPrintCheck)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("attemptId", &T::attempt_id)
      .field("outcome", &T::outcome);
  return codec;
}
const Record<ManualSync>& json_codec(json::Tag<ManualSync>) {
  // sourceKey may be absent, and then it is not written back either; without it the body is only
  // the session id.
  BRENVIA_BODY(ManualSync)
      .field("bridgeSessionId", &ManualSync::bridge_session_id)
      .field("sourceKey", &ManualSync::source_key, Presence::optional_defaulted)
      .omit_if_none();
  return codec;
}
// The production and staging tests share one field layout but stay separate types, so the tagged
// union tells them apart only by tag.
const Record<TestErpConnection>& json_codec(json::Tag<TestErpConnection>) {
  BRENVIA_BODY(TestErpConnection)
      .field("bridgeSessionId", &TestErpConnection::bridge_session_id)
      .field("testId", &TestErpConnection::test_id);
  return codec;
}
const Record<TestErpStagingConnection>& json_codec(json::Tag<TestErpStagingConnection>) {
  BRENVIA_BODY(TestErpStagingConnection)
      .field("bridgeSessionId", &TestErpStagingConnection::bridge_session_id)
      .field("testId", &TestErpStagingConnection::test_id);
  return codec;
}
const Record<PreviewErpSource>& json_codec(json::Tag<PreviewErpSource>) {
  using T = PreviewErpSource;
  // Unlike ManualSync, sourceKey is required here; only the customer id is optional, and it is
  // omitted when absent.
  BRENVIA_BODY(PreviewErpSource)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("sourceKey", &T::source_key)
      .field("sourceCustomerId", &T::source_customer_id, Presence::optional_defaulted)
      .omit_if_none();
  return codec;
}
// Diagnostics read and package generation share this three-field layout; payload is decoded by the
// codec for its own type.
const Record<ReadDiagnosticsAndUpload>& json_codec(json::Tag<ReadDiagnosticsAndUpload>) {
  using T = ReadDiagnosticsAndUpload;
  BRENVIA_BODY(ReadDiagnosticsAndUpload)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("commandId", &T::command_id)
      .field("payload", &T::payload);
  return codec;
}
const Record<GenerateDiagnosticPackageAndUpload>& json_codec(json::Tag<GenerateDiagnosticPackageAndUpload>) {
  using T = GenerateDiagnosticPackageAndUpload;
  BRENVIA_BODY(GenerateDiagnosticPackageAndUpload)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("commandId", &T::command_id)
      .field("payload", &T::payload);
  return codec;
}
// The snapshot, source-PDF begin and lease-renew bodies all need just the session and command ids.
const Record<ReadLabelPdfPreviewSourceSnapshot>& json_codec(json::Tag<ReadLabelPdfPreviewSourceSnapshot>) {
  using T = ReadLabelPdfPreviewSourceSnapshot;
  BRENVIA_BODY(ReadLabelPdfPreviewSourceSnapshot)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("commandId", &T::command_id);
  return codec;
}
const Record<BeginLabelPdfPreviewSourcePdf>& json_codec(json::Tag<BeginLabelPdfPreviewSourcePdf>) {
  using T = BeginLabelPdfPreviewSourcePdf;
  BRENVIA_BODY(BeginLabelPdfPreviewSourcePdf)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("commandId", &T::command_id);
  return codec;
}
const Record<ReadLabelPdfPreviewSourcePdfChunk>& json_codec(json::Tag<ReadLabelPdfPreviewSourcePdfChunk>) {
  using T = ReadLabelPdfPreviewSourcePdfChunk;
  // A source chunk is addressed by transferId plus chunkIndex, and both are required; the artifact
  // write side uses the same pair.
  BRENVIA_BODY(ReadLabelPdfPreviewSourcePdfChunk)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("commandId", &T::command_id)
      .field("transferId", &T::transfer_id)
      .field("chunkIndex", &T::chunk_index);
  return codec;
}
const Record<RenewLabelPdfPreviewLease>& json_codec(json::Tag<RenewLabelPdfPreviewLease>) {
  using T = RenewLabelPdfPreviewLease;
  // Renewing a lease names only the command; no transfer id is read.
  BRENVIA_BODY(RenewLabelPdfPreviewLease)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("commandId", &T::command_id);
  return codec;
}
const Record<BeginLabelPdfPreviewArtifactUpload>& json_codec(json::Tag<BeginLabelPdfPreviewArtifactUpload>) {
  using T = BeginLabelPdfPreviewArtifactUpload;
  // metadata and transfer are nested records, each read with the codec for its own type.
  BRENVIA_BODY(BeginLabelPdfPreviewArtifactUpload)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("commandId", &T::command_id)
      .field("metadata", &T::metadata)
      .field("transfer", &T::transfer);
  return codec;
}
const Record<WriteLabelPdfPreviewArtifactChunk>& json_codec(json::Tag<WriteLabelPdfPreviewArtifactChunk>) {
  using T = WriteLabelPdfPreviewArtifactChunk;
  // This codec reads no chunk-data member, and any such member in the object would be skipped as
  // an unknown key.
  BRENVIA_BODY(WriteLabelPdfPreviewArtifactChunk)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("commandId", &T::command_id)
      .field("transferId", &T::transfer_id)
      .field("chunkIndex", &T::chunk_index);
  return codec;
}
const Record<CompleteLabelPdfPreviewArtifactUpload>& json_codec(json::Tag<CompleteLabelPdfPreviewArtifactUpload>) {
  using T = CompleteLabelPdfPreviewArtifactUpload;
  // Completion names the transfer but carries no chunk index.
  BRENVIA_BODY(CompleteLabelPdfPreviewArtifactUpload)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("commandId", &T::command_id)
      .field("transferId", &T::transfer_id);
  return codec;
}
const Record<GetPrintAttemptRecovery>& json_codec(json::Tag<GetPrintAttemptRecovery>) {
  // Looks up one recovery by attemptId; the list and has-incomplete bodies below carry the session
  // id alone.
  BRENVIA_BODY(GetPrintAttemptRecovery)
      .field("bridgeSessionId", &GetPrintAttemptRecovery::bridge_session_id)
      .field("attemptId", &GetPrintAttemptRecovery::attempt_id);
  return codec;
}
const Record<ListIncompletePrintAttemptRecoveries>& json_codec(json::Tag<ListIncompletePrintAttemptRecoveries>) {
  BRENVIA_BODY(ListIncompletePrintAttemptRecoveries)
      .field("bridgeSessionId", &ListIncompletePrintAttemptRecoveries::bridge_session_id);
  return codec;
}
const Record<HasIncompletePrintAttempts>& json_codec(json::Tag<HasIncompletePrintAttempts>) {
  BRENVIA_BODY(HasIncompletePrintAttempts).field("bridgeSessionId", &HasIncompletePrintAttempts::bridge_session_id);
  return codec;
}
const Record<CreatePrintAttemptRecovery>& json_codec(json::Tag<CreatePrintAttemptRecovery>) {
  // Creation sends only the session id and the whole record, unlike
  // TransitionPrintAttemptRecovery, which also carries expectedPhase.
  BRENVIA_BODY(CreatePrintAttemptRecovery)
      .field("bridgeSessionId", &CreatePrintAttemptRecovery::bridge_session_id)
      .field("record", &CreatePrintAttemptRecovery::record);
  return codec;
}
const Record<TransitionPrintAttemptRecovery>& json_codec(json::Tag<TransitionPrintAttemptRecovery>) {
  using T = TransitionPrintAttemptRecovery;
  BRENVIA_BODY(TransitionPrintAttemptRecovery)
      .field("bridgeSessionId", &T::bridge_session_id)
      .field("expectedPhase", &T::expected_phase)
      .field("record", &T::record);
  return codec;
}

#undef BRENVIA_BODY

}  // namespace machine_control

// Pairs every wire tag with the name of the variant alternative it selects, with the tag read from
// the "request" member. Entries follow the order of the operation kind texts, so a new kind needs
// an entry in both lists.
const json::TaggedUnion<MachineControlRpcOperationV1>& json_codec(json::Tag<MachineControlRpcOperationV1>) {
  static const json::TaggedUnion<MachineControlRpcOperationV1> codec("MachineControlRpcOperationV1", "request",
                                                                       {
                                                                           {"BACKGROUND_STATUS", "BackgroundStatus"},
                                                                           {"REQUEST_MAINTENANCE", "RequestMaintenance"},
                                                                           {"CANCEL_MAINTENANCE", "CancelMaintenance"},
                                                                           {"ANSWER_PRINT_CHECK", "AnswerPrintCheck"},
                                                                           {"HEARTBEAT", "Heartbeat"},
                                                                           {"CLAIM", "Claim"},
                                                                           {"MANUAL_SYNC", "ManualSync"},
                                                                           {"TEST_ERP_CONNECTION", "TestErpConnection"},
                                                                           {"TEST_ERP_STAGING_CONNECTION",
                                                                            "TestErpStagingConnection"},
                                                                           {"PREVIEW_ERP_SOURCE", "PreviewErpSource"},
                                                                           {"READ_DIAGNOSTICS_AND_UPLOAD",
                                                                            "ReadDiagnosticsAndUpload"},
                                                                           {"GENERATE_DIAGNOSTIC_PACKAGE_AND_UPLOAD",
                                                                            "GenerateDiagnosticPackageAndUpload"},
                                                                           {"ACK", "Ack"},
                                                                           {"PUBLISH_PRINTER_INVENTORY",
                                                                            "PublishPrinterInventory"},
                                                                           {"READ_PRINT_PROFILE_REVISION",
                                                                            "ReadPrintProfileRevision"},
                                                                           {"READ_LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT",
                                                                            "ReadLabelPdfPreviewSourceSnapshot"},
                                                                           {"BEGIN_LABEL_PDF_PREVIEW_SOURCE_PDF",
                                                                            "BeginLabelPdfPreviewSourcePdf"},
                                                                           {"READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK",
                                                                            "ReadLabelPdfPreviewSourcePdfChunk"},
                                                                           {"RENEW_LABEL_PDF_PREVIEW_LEASE",
                                                                            "RenewLabelPdfPreviewLease"},
                                                                           {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
                                                                            "BeginLabelPdfPreviewArtifactUpload"},
                                                                           {"WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK",
                                                                            "WriteLabelPdfPreviewArtifactChunk"},
                                                                           {"COMPLETE_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
                                                                            "CompleteLabelPdfPreviewArtifactUpload"},
                                                                           {"GET_PRINT_ATTEMPT_RECOVERY",
                                                                            "GetPrintAttemptRecovery"},
                                                                           {"LIST_INCOMPLETE_PRINT_ATTEMPT_RECOVERIES",
                                                                            "ListIncompletePrintAttemptRecoveries"},
                                                                           {"HAS_INCOMPLETE_PRINT_ATTEMPTS",
                                                                            "HasIncompletePrintAttempts"},
                                                                           {"CREATE_PRINT_ATTEMPT_RECOVERY",
                                                                            "CreatePrintAttemptRecovery"},
                                                                           {"TRANSITION_PRINT_ATTEMPT_RECOVERY",
                                                                            "TransitionPrintAttemptRecovery"},
                                                                           {"SHIPPING", "Shipping"},
                                                                       });
  return codec;
}

const json::TaggedUnion<MachineControlRpcResultV1>& json_codec(json::Tag<MachineControlRpcResultV1>) {
  // Result tags map the same way under "response". Only ERROR is marked kStructVariantBody,
  // matching the "variant MachineControlRpcResultV1::Error" name given to the AgentErrorBody
  // codec. Bodiless kinds such as MANUAL_SYNC_ACCEPTED are listed here too.
  static const json::TaggedUnion<MachineControlRpcResultV1> codec(
      "MachineControlRpcResultV1", "response",
      {
          {"BACKGROUND_STATUS", "BackgroundStatus"},
          {"HEARTBEAT", "Heartbeat"},
          {"CLAIM", "Claim"},
          {"MANUAL_SYNC_ACCEPTED", "ManualSyncAccepted"},
          {"ERP_CONNECTION_VERIFIED", "ErpConnectionVerified"},
          {"ERP_STAGING_CONNECTION_TESTED", "ErpStagingConnectionTested"},
          {"ERP_SOURCE_PREVIEW", "ErpSourcePreview"},
          {"DIAGNOSTICS_UPLOADED", "DiagnosticsUploaded"},
          {"DIAGNOSTIC_PACKAGE_UPLOADED", "DiagnosticPackageUploaded"},
          {"DIAGNOSTIC_PACKAGE_REJECTED", "DiagnosticPackageRejected"},
          {"ACK", "Ack"},
          {"PRINTER_INVENTORY_ACCEPTED", "PrinterInventoryAccepted"},
          {"PRINT_PROFILE_REVISION", "PrintProfileRevision"},
          {"LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT", "LabelPdfPreviewSourceSnapshot"},
          {"LABEL_PDF_PREVIEW_TRANSFER", "LabelPdfPreviewTransfer"},
          {"LABEL_PDF_PREVIEW_UPLOAD_STARTED", "LabelPdfPreviewUploadStarted"},
          {"LABEL_PDF_PREVIEW_CHUNK_ACCEPTED", "LabelPdfPreviewChunkAccepted"},
          {"LABEL_PDF_PREVIEW_SOURCE_CHUNK", "LabelPdfPreviewSourceChunk"},
          {"LABEL_PDF_PREVIEW_LEASE", "LabelPdfPreviewLease"},
          {"LABEL_PDF_PREVIEW_ARTIFACT", "LabelPdfPreviewArtifact"},
          {"PRINT_ATTEMPT_RECOVERY", "PrintAttemptRecovery"},
          {"PRINT_ATTEMPT_RECOVERIES", "PrintAttemptRecoveries"},
          {"INCOMPLETE_PRINT_ATTEMPTS", "IncompletePrintAttempts"},
          {"PRINT_RECOVERY_ACCEPTED", "PrintRecoveryAccepted"},
          {"SHIPPING", "Shipping"},
          {"ERROR", "Error", json::kStructVariantBody},
      });
  return codec;
}

// Both envelopes are positional arrays with unknown keys refused: the protocol version comes
// first, then the operation, or the result in the response below.
const Record<MachineControlRpcRequestV1>& json_codec(json::Tag<MachineControlRpcRequestV1>) {
  using T = MachineControlRpcRequestV1;
  static const Record<T> codec = Record<T>("MachineControlRpcRequestV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("protocolVersion", &T::protocol_version)
                                     .field("operation", &T::operation);
  return codec;
}

const Record<MachineControlRpcResponseV1>& json_codec(json::Tag<MachineControlRpcResponseV1>) {
  using T = MachineControlRpcResponseV1;
  static const Record<T> codec = Record<T>("MachineControlRpcResponseV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("protocolVersion", &T::protocol_version)
                                     .field("result", &T::result);
  return codec;
}

// Requests go through the generic from_json path with no client forms or preset buffer room.
Result<MachineControlRpcRequestV1, json::Error> read_machine_control_request(std::string_view payload) {
  return json::from_json<MachineControlRpcRequestV1>(payload);
}

// Plain to_json: request writers start without reserved room, unlike
// write_machine_control_response.
Result<std::string, json::Error> write_machine_control_request(const MachineControlRpcRequestV1& request) {
  return json::to_json(request);
}

namespace {

// A reply that carries a label is written into room made once for it: growing the writer's buffer would
// leave unwiped copies of the Base64 behind.
std::size_t reply_room(const MachineControlRpcResponseV1& response) noexcept {
  // Only a shipping result whose body holds a parcel label gets reserved room; every other
  // response returns 0.
  const auto* shipping = response.result.body_if<ShippingRpcResultV1>();
  if (shipping == nullptr) return 0;
  const auto* label = std::get_if<ShippingParcelLabelV1>(&shipping->body());
  if (label == nullptr) return 0;
  // Leaves 256 bytes for the rest of the response around the two strings. For example, a
  // 40000-character Base64 PDF with a 64-character digest reserves 40320 bytes.
  return label->pdf_base64.size() + label->sha256.size() + 256;
}

}  // namespace

// Writes through the response codec directly instead of to_json, so the writer starts with the
// capacity from reply_room; finish is called on an rvalue, consuming the writer.
Result<std::string, json::Error> write_machine_control_response(const MachineControlRpcResponseV1& response) {
  json::Writer w(reply_room(response));
  json_codec(json::Tag<MachineControlRpcResponseV1>{}).write(w, response);
  return std::move(w).finish();
}

Result<MachineControlRpcResponseV1, json::Error> read_machine_control_response(std::string_view payload) {
  json::Source src(payload);
  // Client forms are enabled before the record read, so they apply to the whole response.
  src.set_client_forms(true);
  MachineControlRpcResponseV1 out;
  // The first failing step's error is returned and the partly filled out is dropped; src.finish()
  // runs only after a complete record read.
  if (auto r = json_codec(json::Tag<MachineControlRpcResponseV1>{}).read(src, out); !r) return fail(std::move(r).error());
  if (auto r = src.finish(); !r) return fail(std::move(r).error());
  return out;
}

// Each operation alternative yields its session id. An ack's id sits inside its request, shipping
// exposes it through a method, and every other body must have a bridge_session_id member or this
// lambda fails to compile.
std::string_view operation_bridge_session_id(const MachineControlRpcOperationV1& operation) noexcept {
  return std::visit(
      [](const auto& body) -> std::string_view {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, CommandAckOperationBody>) {
          return body.request.bridge_session_id;
        } else if constexpr (std::is_same_v<B, ShippingRpcOperationV1>) {
          return body.bridge_session_id();
        } else {
          return body.bridge_session_id;
        }
      },
      static_cast<const MachineControlRpcOperationV1::variant&>(operation));
}

}  // namespace brenvia
