// The control pipe's JSON form of machine control: the request and response envelopes, the operation union
// (adjacently tagged, "kind" and "request") and the result union ("kind" and "response"), the operation bodies
// that have no record of their own, the background status with its print-check notice.
//
//   auto request = read_machine_control_request(payload);     // unreadable: the server answers INVALID_SERVER_RESPONSE
//   auto measured = write_machine_control_request(*request);  // the size a request is measured by
//   auto reply = write_machine_control_response(response);
//
// Rules: the envelopes and the standalone records (background status, notice) refuse unknown members; the
// operation and result objects and the operation bodies skip them. Operation bodies and the ERROR body are
// objects only; the status is also read as an array of 5 to 8 elements, its notice as one of 4. Nesting is
// counted to 127 levels on every value that is read; skipped members are passed over without counting.
#pragma once

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/record.hpp"
#include "agent-json/union.hpp"
#include "agent-protocol/machine_control_operation.hpp"
#include "agent-protocol/machine_control_result.hpp"
#include "agent-protocol/service_background_status.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvia {

std::span<const std::string_view> json_enum_texts(json::Tag<PrintCheckAnswerStateV1>) noexcept;

const json::Record<PrintCheckNoticeV1>& json_codec(json::Tag<PrintCheckNoticeV1>);
const json::Record<ServiceBackgroundStatusV1>& json_codec(json::Tag<ServiceBackgroundStatusV1>);

namespace machine_control {
const json::Record<BackgroundStatus>& json_codec(json::Tag<BackgroundStatus>);
const json::Record<RequestMaintenance>& json_codec(json::Tag<RequestMaintenance>);
const json::Record<CancelMaintenance>& json_codec(json::Tag<CancelMaintenance>);
const json::Record<AnswerPrintCheck>& json_codec(json::Tag<AnswerPrintCheck>);
const json::Record<ManualSync>& json_codec(json::Tag<ManualSync>);
const json::Record<TestErpConnection>& json_codec(json::Tag<TestErpConnection>);
const json::Record<TestErpStagingConnection>& json_codec(json::Tag<TestErpStagingConnection>);
const json::Record<PreviewErpSource>& json_codec(json::Tag<PreviewErpSource>);
const json::Record<ReadDiagnosticsAndUpload>& json_codec(json::Tag<ReadDiagnosticsAndUpload>);
const json::Record<GenerateDiagnosticPackageAndUpload>& json_codec(json::Tag<GenerateDiagnosticPackageAndUpload>);
const json::Record<ReadLabelPdfPreviewSourceSnapshot>& json_codec(json::Tag<ReadLabelPdfPreviewSourceSnapshot>);
const json::Record<BeginLabelPdfPreviewSourcePdf>& json_codec(json::Tag<BeginLabelPdfPreviewSourcePdf>);
const json::Record<ReadLabelPdfPreviewSourcePdfChunk>& json_codec(json::Tag<ReadLabelPdfPreviewSourcePdfChunk>);
const json::Record<RenewLabelPdfPreviewLease>& json_codec(json::Tag<RenewLabelPdfPreviewLease>);
const json::Record<BeginLabelPdfPreviewArtifactUpload>& json_codec(json::Tag<BeginLabelPdfPreviewArtifactUpload>);
const json::Record<WriteLabelPdfPreviewArtifactChunk>& json_codec(json::Tag<WriteLabelPdfPreviewArtifactChunk>);
const json::Record<CompleteLabelPdfPreviewArtifactUpload>& json_codec(
    json::Tag<CompleteLabelPdfPreviewArtifactUpload>);
const json::Record<GetPrintAttemptRecovery>& json_codec(json::Tag<GetPrintAttemptRecovery>);
const json::Record<ListIncompletePrintAttemptRecoveries>& json_codec(json::Tag<ListIncompletePrintAttemptRecoveries>);
const json::Record<HasIncompletePrintAttempts>& json_codec(json::Tag<HasIncompletePrintAttempts>);
const json::Record<CreatePrintAttemptRecovery>& json_codec(json::Tag<CreatePrintAttemptRecovery>);
const json::Record<TransitionPrintAttemptRecovery>& json_codec(json::Tag<TransitionPrintAttemptRecovery>);
}  // namespace machine_control

const json::TaggedUnion<MachineControlRpcOperationV1>& json_codec(json::Tag<MachineControlRpcOperationV1>);
const json::TaggedUnion<MachineControlRpcResultV1>& json_codec(json::Tag<MachineControlRpcResultV1>);
const json::Record<MachineControlRpcRequestV1>& json_codec(json::Tag<MachineControlRpcRequestV1>);
const json::Record<MachineControlRpcResponseV1>& json_codec(json::Tag<MachineControlRpcResponseV1>);

// One request frame's payload: one JSON value, then only JSON whitespace. The error's text never leaves the
// service.
Result<MachineControlRpcRequestV1, json::Error> read_machine_control_request(std::string_view payload);
// The compact text a request is measured by: the same for every spelling of the same request.
Result<std::string, json::Error> write_machine_control_request(const MachineControlRpcRequestV1& request);
Result<std::string, json::Error> write_machine_control_response(const MachineControlRpcResponseV1& response);
// The clients' reader of a reply (also what the tests read replies back with): one value, then only JSON
// whitespace. It reads the clients' forms: the forwarded device records (heartbeat, claim and its items,
// acknowledgement) also as arrays, and a claim item that does not read fails the whole reply. Kind-first
// and body-first read alike but for what only a held body can show ({"X":{}} enumerations and kinds,
// integer shipping kinds, over-long arrays counted, a number where a record stands) or is checked for
// (depth and UTF-8 inside skipped members). Any error fails the whole reply; nothing partly read is kept.
Result<MachineControlRpcResponseV1, json::Error> read_machine_control_response(std::string_view payload);

// The bridge session an operation runs in: its body's bridgeSessionId; for ACK the acknowledgement's; for
// SHIPPING the shipping operation's (a test batch step keeps it in its request).
std::string_view operation_bridge_session_id(const MachineControlRpcOperationV1& operation) noexcept;

}  // namespace brenvia
