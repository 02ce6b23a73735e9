/*
 * Carries out the typed machine-control operations. Each method copies its arguments into one
 * operation, runs it through execute_and_classify, which turns an ERROR result into an AgentError,
 * and then checks the answer's kind with expect_body or expect_kind. The two label-PDF byte
 * transfers skip the executor: they check the readiness flags themselves and read the device token
 * for each call. The recovery journal works the same way for records under its fixed session id,
 * except the paged listing, which checks the executor's refusal and then reads the local store
 * directly. Both classes only point at the shared dependencies and keep no other state between
 * calls.
 */
#include "machine_control/machine_agent_ops.hpp"

#include "agent-core/secret.hpp"
#include "agent-storage/print_recovery.hpp"

#include <utility>

namespace brenvia::service {
namespace {

namespace mc = machine_control;
using ResultKind = MachineControlRpcResultKind;

// Used for every answer that comes back well formed but unusable: a result of the wrong kind, or a
// lease that fails the checks in renew_preview_lease.
AgentError invalid_reply() { return AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// Executes the operation and then applies take_result_body. An ERROR arrives as its AgentError
// unchanged, and a result of another kind or without a Body becomes INVALID_SERVER_RESPONSE.
template <class Body>
Result<Body, AgentError> expect_body(const MachineControlDependencies& d, MachineControlRpcOperationV1 operation,
                                     ResultKind expected) {
  return take_result_body<Body>(execute_and_classify(d, std::move(operation)), expected);
}

// The same for the kinds whose success carries nothing the caller uses.
Result<void, AgentError> expect_kind(const MachineControlDependencies& d, MachineControlRpcOperationV1 operation,
                                     ResultKind expected, std::optional<ResultKind> also = std::nullopt) {
  auto result = execute_and_classify(d, std::move(operation));
  if (!result) return fail(std::move(result.error()));
  // Comparing a kind with an empty optional always counts as unequal, so when `also` is left out
  // only `expected` is accepted. For example, generate_diagnostic_package passes REJECTED as
  // `also`, so both UPLOADED and REJECTED return success.
  if (result->kind() != expected && result->kind() != also) return fail(invalid_reply());
  return {};
}

// The two byte transfers of the label-PDF preview go to the cloud directly, with the executor's own gates.
template <class Call>
auto with_preview_token(const MachineControlDependencies& d, Call call) -> decltype(call(std::string_view{})) {
  // Both flags are read with acquire before the token file is touched. If either flag is false,
  // the call is refused as AUTHORIZATION_REJECTED and no token is read.
  if (!d.flags.ready.load(std::memory_order_acquire) || !d.flags.shipping_print.load(std::memory_order_acquire)) {
    return fail(AgentError::of(AgentErrorCode::AUTHORIZATION_REJECTED));
  }
  // The token is read anew on every transfer and is not kept in this object. A read failure keeps
  // its code.
  auto token = read_device_token(d.token_path);
  if (!token) return fail(AgentError::of(token.error()));
  auto answer = call(token->view());
  // The token is cleared as soon as the transfer returns, whether it succeeded or failed. The
  // transfer's answer is passed on unchanged.
  token->clear();
  return answer;
}

}  // namespace

AgentErrorCode agent_error_code_of_text(std::string_view code_text) noexcept {
  // Exact and case-sensitive: a text no code has is the cloud side's own trouble.
  return agent_error_code_from_text(code_text).value_or(AgentErrorCode::BACKEND_UNAVAILABLE);
}

Result<MachineControlRpcResultV1, AgentError> execute_and_classify(const MachineControlDependencies& dependencies,
                                                                   MachineControlRpcOperationV1 operation) {
  auto response = execute_machine_control_request(dependencies, std::move(operation));
  // A null error body means a non-ERROR result. It is returned whatever its kind, and each caller
  // checks the kind it expects.
  const AgentErrorBody* error = response.result.error_body();
  if (error == nullptr) return std::move(response.result);
  return fail(agent_error_of_body(*error));
}

AgentError agent_error_of_body(const AgentErrorBody& body) {
  // The message stays empty. Only the code, the backend code and the trace id cross over from the
  // body.
  AgentError error = AgentError::of(agent_error_code_of_text(body.error_code));
  error.backend_code = body.backend_code;
  error.trace_id = body.trace_id;
  return error;
}

// ---- MachineAgentOps over the executor ----

Result<MiddlewareDeviceHeartbeatOutV1, AgentError> ExecutorMachineAgentOps::send_heartbeat(
    const MiddlewareDeviceHeartbeatInV1& heartbeat) const {
  // Each operation is built from a copy of its arguments, so the caller's records are not held
  // after the call.
  return expect_body<MiddlewareDeviceHeartbeatOutV1>(*dependencies_, MachineControlRpcOperationV1{heartbeat},
                                                     ResultKind::HEARTBEAT);
}

Result<MiddlewareDeviceCommandClaimOutV1, AgentError> ExecutorMachineAgentOps::claim_commands(
    const MiddlewareDeviceCommandClaimInV1& claim) const {
  return expect_body<MiddlewareDeviceCommandClaimOutV1>(*dependencies_, MachineControlRpcOperationV1{claim},
                                                        ResultKind::CLAIM);
}

Result<MiddlewareDeviceCommandAckOutV1, AgentError> ExecutorMachineAgentOps::ack_command(
    std::string_view command_id, const MiddlewareDeviceCommandAckInV1& ack) const {
  // The command id view is copied into an owned string before it goes into the operation.
  return expect_body<MiddlewareDeviceCommandAckOutV1>(
      *dependencies_, MachineControlRpcOperationV1{CommandAckOperationBody{std::string(command_id), ack}},
      ResultKind::ACK);
}

Result<void, AgentError> ExecutorMachineAgentOps::publish_printer_inventory(
    std::string_view bridge_session_id, const std::vector<PrinterQueueV1>& queues) const {
  // The acceptance body is not read. Only the PRINTER_INVENTORY_ACCEPTED kind is checked.
  return expect_kind(*dependencies_,
                     MachineControlRpcOperationV1{PrinterInventoryUploadV1{std::string(bridge_session_id), queues}},
                     ResultKind::PRINTER_INVENTORY_ACCEPTED);
}

Result<DevicePrintProfileRevisionV1, AgentError> ExecutorMachineAgentOps::read_print_profile_revision(
    std::string_view bridge_session_id, std::string_view command_id, std::uint32_t revision_version) const {
  return expect_body<DevicePrintProfileRevisionV1>(
      *dependencies_,
      MachineControlRpcOperationV1{
          PrintProfileRevisionRequest{std::string(bridge_session_id), std::string(command_id), revision_version}},
      ResultKind::PRINT_PROFILE_REVISION);
}

Result<LabelPdfPreviewSourceSnapshotV1, AgentError> ExecutorMachineAgentOps::read_preview_source_snapshot(
    std::string_view bridge_session_id, std::string_view command_id) const {
  return expect_body<LabelPdfPreviewSourceSnapshotV1>(
      *dependencies_,
      MachineControlRpcOperationV1{
          mc::ReadLabelPdfPreviewSourceSnapshot{std::string(bridge_session_id), std::string(command_id)}},
      ResultKind::LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT);
}

Result<cloud::PreviewSourcePdf, AgentError> ExecutorMachineAgentOps::download_preview_source_pdf(
    std::string_view bridge_session_id, std::string_view command_id) const {
  const auto& preview = dependencies_->label_preview;
  // The lambda captures by reference. That works because with_preview_token calls it
  // synchronously, before this method returns.
  return with_preview_token(*dependencies_, [&](std::string_view token) {
    return preview.download_label_preview_source_pdf(token, bridge_session_id, command_id);
  });
}

Result<LabelPdfPreviewLeaseV1, AgentError> ExecutorMachineAgentOps::renew_preview_lease(
    std::string_view bridge_session_id, std::string_view command_id) const {
  auto lease = expect_body<LabelPdfPreviewLeaseV1>(
      *dependencies_,
      MachineControlRpcOperationV1{mc::RenewLabelPdfPreviewLease{std::string(bridge_session_id), std::string(command_id)}},
      ResultKind::LABEL_PDF_PREVIEW_LEASE);
  // An error from the executor, or a wrong-kind answer, is returned unchanged and skips the lease
  // checks.
  if (!lease) return lease;
  // A lease counts only for this very command and with both of its times given.
  if (lease->command_id != command_id || lease->lease_expires_at.empty() || lease->hard_expires_at.empty()) {
    // For example, a lease for another command id, or one with an empty hard expiry, is rejected
    // as INVALID_SERVER_RESPONSE and the lease is dropped.
    return fail(invalid_reply());
  }
  return lease;
}

Result<LabelPdfPreviewArtifactV1, AgentError> ExecutorMachineAgentOps::upload_preview_pdf(
    std::string_view command_id, const LabelPdfPreviewArtifactUploadV1& metadata,
    std::span<const std::uint8_t> pdf) const {
  const auto& preview = dependencies_->label_preview;
  return with_preview_token(*dependencies_, [&](std::string_view token) {
    return preview.upload_label_preview_pdf(token, command_id, metadata, pdf);
  });
}

// Differs from request_source_sync only in giving no source key. Both accept only
// MANUAL_SYNC_ACCEPTED.
Result<void, AgentError> ExecutorMachineAgentOps::request_manual_sync(std::string_view bridge_session_id) const {
  return expect_kind(*dependencies_,
                     MachineControlRpcOperationV1{mc::ManualSync{std::string(bridge_session_id), std::nullopt}},
                     ResultKind::MANUAL_SYNC_ACCEPTED);
}

Result<void, AgentError> ExecutorMachineAgentOps::request_source_sync(std::string_view bridge_session_id,
                                                                      ErpSourceKeyV1 source_key) const {
  return expect_kind(*dependencies_,
                     MachineControlRpcOperationV1{mc::ManualSync{std::string(bridge_session_id), source_key}},
                     ResultKind::MANUAL_SYNC_ACCEPTED);
}

Result<void, AgentError> ExecutorMachineAgentOps::test_erp_connection(std::string_view bridge_session_id,
                                                                      std::string_view test_id) const {
  // A result of any kind other than ERP_CONNECTION_VERIFIED, even one that tells of a test, counts
  // as INVALID_SERVER_RESPONSE.
  return expect_kind(*dependencies_,
                     MachineControlRpcOperationV1{mc::TestErpConnection{std::string(bridge_session_id), std::string(test_id)}},
                     ResultKind::ERP_CONNECTION_VERIFIED);
}

Result<void, AgentError> ExecutorMachineAgentOps::test_staging_connection(std::string_view bridge_session_id,
                                                                          std::string_view test_id) const {
  // The staging test expects its own kind, ERP_STAGING_CONNECTION_TESTED, not the kind of the
  // plain ERP test.
  return expect_kind(
      *dependencies_,
      MachineControlRpcOperationV1{mc::TestErpStagingConnection{std::string(bridge_session_id), std::string(test_id)}},
      ResultKind::ERP_STAGING_CONNECTION_TESTED);
}

Result<ErpSourcePreviewV1, AgentError> ExecutorMachineAgentOps::preview_erp_source(
    std::string_view bridge_session_id, const ErpSourceSelectionV1& selection) const {
  // Only the source key and the source customer id of the selection are forwarded.
  return expect_body<ErpSourcePreviewV1>(
      *dependencies_,
      MachineControlRpcOperationV1{
          mc::PreviewErpSource{std::string(bridge_session_id), selection.source_key, selection.source_customer_id}},
      ResultKind::ERP_SOURCE_PREVIEW);
}

Result<void, AgentError> ExecutorMachineAgentOps::read_diagnostics(std::string_view bridge_session_id,
                                                                   std::string_view command_id,
                                                                   const ReadDiagnosticsPayload& payload) const {
  // The payload is copied into the operation. Success is only the DIAGNOSTICS_UPLOADED kind, and
  // no body is returned.
  return expect_kind(*dependencies_,
                     MachineControlRpcOperationV1{
                         mc::ReadDiagnosticsAndUpload{std::string(bridge_session_id), std::string(command_id), payload}},
                     ResultKind::DIAGNOSTICS_UPLOADED);
}

Result<void, AgentError> ExecutorMachineAgentOps::generate_diagnostic_package(std::string_view bridge_session_id,
                                                                              std::string_view command_id) const {
  // An uploaded and a refused package are both a finished command for the caller.
  return expect_kind(*dependencies_,
                     MachineControlRpcOperationV1{mc::GenerateDiagnosticPackageAndUpload{
                         std::string(bridge_session_id), std::string(command_id), {}}},
                     ResultKind::DIAGNOSTIC_PACKAGE_UPLOADED, ResultKind::DIAGNOSTIC_PACKAGE_REJECTED);
}

// ---- the print-attempt journal over the executor ----

Result<std::optional<PrintAttemptRecoveryRecordV1>, AgentError> ExecutorPrintRecoveryJournal::get(
    std::string_view attempt_id) const {
  // An empty optional in the body is a valid answer that is distinct from an error. The caller
  // gets success with no record.
  return expect_body<std::optional<PrintAttemptRecoveryRecordV1>>(
      *dependencies_, MachineControlRpcOperationV1{mc::GetPrintAttemptRecovery{bridge_session_id_, std::string(attempt_id)}},
      ResultKind::PRINT_ATTEMPT_RECOVERY);
}

Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> ExecutorPrintRecoveryJournal::list_incomplete() const {
  // Returns the whole list in one operation. The paged form below does not go through the
  // executor.
  return expect_body<std::vector<PrintAttemptRecoveryRecordV1>>(
      *dependencies_, MachineControlRpcOperationV1{mc::ListIncompletePrintAttemptRecoveries{bridge_session_id_}},
      ResultKind::PRINT_ATTEMPT_RECOVERIES);
}

// The recovery pass reads the journal a page at a time so that a backlog beyond the list's limit can still be
// settled; the pipe keeps the whole-list operation, so the page is read from the store here.
Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> ExecutorPrintRecoveryJournal::list_incomplete_after(
    const std::optional<shipping::IncompleteAttemptPosition>& after) const {
  // The same gates as the whole-list operation on the executor's road.
  if (auto refused = executor_refusal(*dependencies_, MachineControlRpcOperationKind::LIST_INCOMPLETE_PRINT_ATTEMPT_RECOVERIES)) {
    // The refusal's code becomes the whole error, with no backend code or trace id.
    return fail(AgentError::of(*refused));
  }
  // The store is opened on each call, and the opened handle is not kept.
  auto opened = dependencies_->store();
  // The recorded opening failure's text stays inside the service, as on the executor's road.
  if (!opened) return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  // An empty `after` gives an empty position, which asks for the first page. Otherwise the page
  // continues from the given update time and attempt id.
  std::optional<storage::PrintRecoveryListPosition> position;
  if (after) position = storage::PrintRecoveryListPosition{after->updated_at_unix, after->attempt_id};
  // The storage result, records or error, is returned as it is, with no kind check.
  return storage::list_incomplete_print_recoveries_after(**opened, position);
}

Result<void, AgentError> ExecutorPrintRecoveryJournal::create(const PrintAttemptRecoveryRecordV1& record) const {
  // The record is sent with this journal's fixed session id. Anything other than
  // PRINT_RECOVERY_ACCEPTED fails.
  return expect_kind(*dependencies_,
                     MachineControlRpcOperationV1{mc::CreatePrintAttemptRecovery{bridge_session_id_, record}},
                     ResultKind::PRINT_RECOVERY_ACCEPTED);
}

Result<void, AgentError> ExecutorPrintRecoveryJournal::transition(PrintAttemptRecoveryPhaseV1 expected_phase,
                                                                  const PrintAttemptRecoveryRecordV1& record) const {
  // expected_phase is passed along with the record unchanged. This method does no phase check of
  // its own.
  return expect_kind(
      *dependencies_,
      MachineControlRpcOperationV1{mc::TransitionPrintAttemptRecovery{bridge_session_id_, expected_phase, record}},
      ResultKind::PRINT_RECOVERY_ACCEPTED);
}

}  // namespace brenvia::service
