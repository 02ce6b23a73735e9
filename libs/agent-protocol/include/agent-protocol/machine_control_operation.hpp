// One machine-control operation in memory: the 28 kinds in wire order, each with exactly one body. The
// service's executor runs these for the cloud's commands and for the typed operations of printing; the control
// pipe carries the same operations from its clients (their JSON form lives with the pipe records).
//
// The variant's index is the kind's wire index, so every body type is distinct, even where two kinds carry the
// same members.
//
//   MachineControlRpcOperationV1 op{machine_control::ManualSync{"bridge-1", std::nullopt}};
//   if (op.kind() == MachineControlRpcOperationKind::MANUAL_SYNC) { ... }
//   auto& body = std::get<machine_control::ManualSync>(op);
//
// The SHIPPING operation carries a whole ShippingRpcOperationV1.
#pragma once

#include "agent-json/codec.hpp"
#include "agent-protocol/command_payload_records.hpp"  // ErpSourceKeyV1, the diagnostics payloads
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/device_heartbeat_records.hpp"
#include "agent-protocol/device_value_texts.hpp"  // PrintCheckOutcomeV1
#include "agent-protocol/label_pdf_preview_records.hpp"
#include "agent-protocol/print_attempt_recovery_records.hpp"
#include "agent-protocol/printer_records.hpp"
#include "agent-protocol/shipping_rpc.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace brenvia {

// Each value is both the operation's wire index and the index of its body in
// MachineControlRpcOperationV1, and kind() casts one into the other directly. Inserting or
// reordering a value shifts every later wire index and pairs later kinds with the wrong body, so
// the variant's alternatives must move with it. For example, CLAIM = 5 works only because
// MiddlewareDeviceCommandClaimInV1 is the sixth alternative.
enum class MachineControlRpcOperationKind : std::uint8_t {
  BACKGROUND_STATUS = 0,
  REQUEST_MAINTENANCE = 1,
  CANCEL_MAINTENANCE = 2,
  ANSWER_PRINT_CHECK = 3,
  HEARTBEAT = 4,
  CLAIM = 5,
  MANUAL_SYNC = 6,
  TEST_ERP_CONNECTION = 7,
  TEST_ERP_STAGING_CONNECTION = 8,
  PREVIEW_ERP_SOURCE = 9,
  READ_DIAGNOSTICS_AND_UPLOAD = 10,
  GENERATE_DIAGNOSTIC_PACKAGE_AND_UPLOAD = 11,
  ACK = 12,
  PUBLISH_PRINTER_INVENTORY = 13,
  READ_PRINT_PROFILE_REVISION = 14,
  READ_LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT = 15,
  BEGIN_LABEL_PDF_PREVIEW_SOURCE_PDF = 16,
  READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK = 17,
  RENEW_LABEL_PDF_PREVIEW_LEASE = 18,
  BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD = 19,
  WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK = 20,
  COMPLETE_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD = 21,
  GET_PRINT_ATTEMPT_RECOVERY = 22,
  LIST_INCOMPLETE_PRINT_ATTEMPT_RECOVERIES = 23,
  HAS_INCOMPLETE_PRINT_ATTEMPTS = 24,
  CREATE_PRINT_ATTEMPT_RECOVERY = 25,
  TRANSITION_PRINT_ATTEMPT_RECOVERY = 26,
  SHIPPING = 27,
};

// Has to equal both the number of values above (28, from 0 to 27) and the number of variant
// alternatives. The static_assert below compares only the variant's size against this constant, so
// a new kind needs this constant raised by hand.
inline constexpr std::size_t kMachineControlRpcOperationKindCount = 28;

// Kind texts in index order.
std::span<const std::string_view> json_enum_texts(json::Tag<MachineControlRpcOperationKind>) noexcept;
std::string_view machine_control_operation_kind_text(MachineControlRpcOperationKind kind) noexcept;

// The operation bodies that have no record of their own elsewhere, named after their operation.
namespace machine_control {

struct BackgroundStatus {
  std::string bridge_session_id;
  friend bool operator==(const BackgroundStatus&, const BackgroundStatus&) = default;
};
struct RequestMaintenance {
  std::string bridge_session_id;  // the requester's text; not used by the service
  friend bool operator==(const RequestMaintenance&, const RequestMaintenance&) = default;
};
struct CancelMaintenance {
  std::string bridge_session_id;
  friend bool operator==(const CancelMaintenance&, const CancelMaintenance&) = default;
};
// A default-built answer reads as OUTPUT_CONFIRMED, because that is the outcome's zero value.
// attempt_id names the print attempt the operator checked.
struct AnswerPrintCheck {
  std::string bridge_session_id;
  std::string attempt_id;
  PrintCheckOutcomeV1 outcome = PrintCheckOutcomeV1::OUTPUT_CONFIRMED;
  friend bool operator==(const AnswerPrintCheck&, const AnswerPrintCheck&) = default;
};

struct ManualSync {
  std::string bridge_session_id;
  std::optional<ErpSourceKeyV1> source_key;  // none: every source
  friend bool operator==(const ManualSync&, const ManualSync&) = default;
};
// This body has the same members as TestErpStagingConnection but must stay a separate type.
// std::get and std::holds_alternative by type would fail to compile if one type stood at two
// indices, and a shared type could not tell kinds 7 and 8 apart.
struct TestErpConnection {
  std::string bridge_session_id;
  std::string test_id;
  friend bool operator==(const TestErpConnection&, const TestErpConnection&) = default;
};
struct TestErpStagingConnection {
  std::string bridge_session_id;
  std::string test_id;
  friend bool operator==(const TestErpStagingConnection&, const TestErpStagingConnection&) = default;
};
// source_key{} is the enum's zero value, so the field always names one source; unlike ManualSync,
// there is no "every source" case. source_customer_id may be absent.
struct PreviewErpSource {
  std::string bridge_session_id;
  ErpSourceKeyV1 source_key{};
  std::optional<std::string> source_customer_id;
  friend bool operator==(const PreviewErpSource&, const PreviewErpSource&) = default;
};

// Carries the claimed command's id next to the checked diagnostics payload, so the upload can be
// tied to that command.
struct ReadDiagnosticsAndUpload {
  std::string bridge_session_id;
  std::string command_id;
  ReadDiagnosticsPayload payload;
  friend bool operator==(const ReadDiagnosticsAndUpload&, const ReadDiagnosticsAndUpload&) = default;
};
struct GenerateDiagnosticPackageAndUpload {
  std::string bridge_session_id;
  std::string command_id;
  GenerateDiagnosticPackagePayload payload;
  friend bool operator==(const GenerateDiagnosticPackageAndUpload&, const GenerateDiagnosticPackageAndUpload&) = default;
};

struct ReadLabelPdfPreviewSourceSnapshot {
  std::string bridge_session_id;
  std::string command_id;
  friend bool operator==(const ReadLabelPdfPreviewSourceSnapshot&, const ReadLabelPdfPreviewSourceSnapshot&) = default;
};
// Starts a source-PDF transfer for the command. The answer to a source PDF's start is a
// LabelPdfPreviewTransferV1, whose transfer_id and chunk_count drive the chunk reads that follow.
struct BeginLabelPdfPreviewSourcePdf {
  std::string bridge_session_id;
  std::string command_id;
  friend bool operator==(const BeginLabelPdfPreviewSourcePdf&, const BeginLabelPdfPreviewSourcePdf&) = default;
};
// chunk_index is 16 bits wide, the same width as the transfer's chunk_count, so it can name every
// chunk a transfer can declare.
struct ReadLabelPdfPreviewSourcePdfChunk {
  std::string bridge_session_id;
  std::string command_id;
  std::string transfer_id;
  std::uint16_t chunk_index = 0;
  friend bool operator==(const ReadLabelPdfPreviewSourcePdfChunk&, const ReadLabelPdfPreviewSourcePdfChunk&) = default;
};
struct RenewLabelPdfPreviewLease {
  std::string bridge_session_id;
  std::string command_id;
  friend bool operator==(const RenewLabelPdfPreviewLease&, const RenewLabelPdfPreviewLease&) = default;
};
// Opens an artifact upload. metadata says what the PDF was made from and transfer gives its size,
// digest and chunk count. The transfer_id that comes back is the one the chunk writes and the
// completion below must carry.
struct BeginLabelPdfPreviewArtifactUpload {
  std::string bridge_session_id;
  std::string command_id;
  LabelPdfPreviewArtifactUploadV1 metadata;
  LabelPdfPreviewTransferV1 transfer;
  friend bool operator==(const BeginLabelPdfPreviewArtifactUpload&, const BeginLabelPdfPreviewArtifactUpload&) = default;
};
// Each written chunk names its transfer and its index. The reply is a
// LabelPdfPreviewChunkAcceptedV1 with the same two values.
struct WriteLabelPdfPreviewArtifactChunk {
  std::string bridge_session_id;
  std::string command_id;
  std::string transfer_id;
  std::uint16_t chunk_index = 0;
  friend bool operator==(const WriteLabelPdfPreviewArtifactChunk&, const WriteLabelPdfPreviewArtifactChunk&) = default;
};
struct CompleteLabelPdfPreviewArtifactUpload {
  std::string bridge_session_id;
  std::string command_id;
  std::string transfer_id;
  friend bool operator==(const CompleteLabelPdfPreviewArtifactUpload&,
                         const CompleteLabelPdfPreviewArtifactUpload&) = default;
};

struct GetPrintAttemptRecovery {
  std::string bridge_session_id;
  std::string attempt_id;
  friend bool operator==(const GetPrintAttemptRecovery&, const GetPrintAttemptRecovery&) = default;
};
struct ListIncompletePrintAttemptRecoveries {
  std::string bridge_session_id;
  friend bool operator==(const ListIncompletePrintAttemptRecoveries&,
                         const ListIncompletePrintAttemptRecoveries&) = default;
};
struct HasIncompletePrintAttempts {
  std::string bridge_session_id;
  friend bool operator==(const HasIncompletePrintAttempts&, const HasIncompletePrintAttempts&) = default;
};
struct CreatePrintAttemptRecovery {
  std::string bridge_session_id;
  PrintAttemptRecoveryRecordV1 record;
  friend bool operator==(const CreatePrintAttemptRecovery&, const CreatePrintAttemptRecovery&) = default;
};
// Carries the phase the caller expects next to the full new record. expected_phase{} starts at the
// phase enum's zero value, so a body built without setting it still names a phase and not an
// absent one.
struct TransitionPrintAttemptRecovery {
  std::string bridge_session_id;
  PrintAttemptRecoveryPhaseV1 expected_phase{};
  PrintAttemptRecoveryRecordV1 record;
  friend bool operator==(const TransitionPrintAttemptRecovery&, const TransitionPrintAttemptRecovery&) = default;
};


}  // namespace machine_control

// Alternatives in kind order: index() is the kind's wire index.
struct MachineControlRpcOperationV1
    : std::variant<machine_control::BackgroundStatus, machine_control::RequestMaintenance,
                   machine_control::CancelMaintenance, machine_control::AnswerPrintCheck, MiddlewareDeviceHeartbeatInV1,
                   MiddlewareDeviceCommandClaimInV1, machine_control::ManualSync, machine_control::TestErpConnection,
                   machine_control::TestErpStagingConnection, machine_control::PreviewErpSource,
                   machine_control::ReadDiagnosticsAndUpload, machine_control::GenerateDiagnosticPackageAndUpload,
                   CommandAckOperationBody, PrinterInventoryUploadV1, PrintProfileRevisionRequest,
                   machine_control::ReadLabelPdfPreviewSourceSnapshot, machine_control::BeginLabelPdfPreviewSourcePdf,
                   machine_control::ReadLabelPdfPreviewSourcePdfChunk, machine_control::RenewLabelPdfPreviewLease,
                   machine_control::BeginLabelPdfPreviewArtifactUpload,
                   machine_control::WriteLabelPdfPreviewArtifactChunk,
                   machine_control::CompleteLabelPdfPreviewArtifactUpload, machine_control::GetPrintAttemptRecovery,
                   machine_control::ListIncompletePrintAttemptRecoveries, machine_control::HasIncompletePrintAttempts,
                   machine_control::CreatePrintAttemptRecovery, machine_control::TransitionPrintAttemptRecovery,
                   ShippingRpcOperationV1> {
  using variant::variant;

  // This works only because the alternatives are listed in kind order. On a variant left valueless
  // by an exception, index() is std::variant_npos, and the cast then gives a value that is not one
  // of the listed kinds.
  MachineControlRpcOperationKind kind() const noexcept {
    return static_cast<MachineControlRpcOperationKind>(index());
  }
};

// Only the count is checked. Two alternatives listed in an order that differs from the enum would
// still compile, and kind() would then report the wrong kind for them.
static_assert(std::variant_size_v<MachineControlRpcOperationV1::variant> == kMachineControlRpcOperationKindCount);

// A request is a protocol version plus exactly one operation. protocol_version defaults to 1 when
// it is not set.
struct MachineControlRpcRequestV1 {
  std::uint16_t protocol_version = 1;
  MachineControlRpcOperationV1 operation;
};

}  // namespace brenvia
