/*
 * Turns one machine-control operation into a response whose protocol version is 1, and every
 * failure comes back as an ERROR result rather than as a failed call.
 * execute_machine_control_request runs execute, which asks executor_refusal first and then takes
 * one of three routes. Kinds 6 to 11 go to their own handlers, each of which reads the device
 * token itself. Kinds 22 to 26 go to the print-attempt journal in the local store. Every other
 * kind reads the token once and wipes it after run_with_token's single cloud call. The two
 * control-pipe callbacks are separate: handle_control_request serves kinds 0 to 3 for the
 * configuring user only, and reject_control_request wipes the chunk and refuses.
 */
#include "machine_control/machine_control.hpp"

#include "agent-cloud/erp_configuration.hpp"
#include "agent-core/ascii.hpp"
#include "agent-core/secret.hpp"
#include "agent-core/unicode.hpp"
#include "agent-core/uuid.hpp"
#include "agent-storage/print_recovery.hpp"
#include "agent-sync/erp_source_preview.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/staging_connection_test.hpp"
#include "host/diagnostic_package.hpp"
#include "shipping/shipping_executor.hpp"

#include <utility>

namespace brenvia::service {
namespace {

using Kind = MachineControlRpcOperationKind;
using RpcResult = MachineControlRpcResultV1;

// Every response in this file is built here, so its version is the same 1 that
// handle_control_request demands of incoming requests.
MachineControlRpcResponseV1 respond(MachineControlRpcResultV1 result) {
  return MachineControlRpcResponseV1{1, std::move(result)};
}

// Only the code's text becomes the result, with no detail message, so whatever caused the error is
// not passed on to the caller.
RpcResult error_of(AgentErrorCode code) { return make_error_result(agent_error_code_text(code)); }

bool ready(const MachineControlDependencies& d) { return d.flags.ready.load(std::memory_order_acquire); }

// Kinds 13 to 23 and 25 to 27 are printing and shipping work: they need the SHIPPING_PRINT capability.
bool needs_shipping_print(Kind kind) {
  // The range checks work on the enum's numeric value. Kind 22 needs the capability, kind 24 falls
  // between the two ranges and does not, and kind 25 does again.
  const auto index = static_cast<std::uint8_t>(kind);
  return (index >= 13 && index <= 23) || (index >= 25 && index <= 27);
}

template <class Body>
Body& body_of(MachineControlRpcOperationV1& operation) {
  // std::get throws std::bad_variant_access if the operation holds another alternative, so each
  // caller must pick Body to match the kind it has just switched on.
  return std::get<Body>(operation);
}

// ---- the print-attempt journal (kinds 22 to 26) ----

RpcResult run_print_recovery_operation(const MachineControlDependencies& d, MachineControlRpcOperationV1& operation) {
  namespace mc = machine_control;
  // The session check comes before the store: a refused request never opens it.
  if (auto* has = std::get_if<mc::HasIncompletePrintAttempts>(&operation); has && is_blank(has->bridge_session_id)) {
    return error_of(AgentErrorCode::INVALID_SERVER_RESPONSE);
  }
  // The store is opened anew for each journal operation; nothing is kept open between calls.
  auto opened = d.store();
  // The recorded opening failure's text stays inside the service.
  if (!opened) return error_of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // opened lives until the function returns, so this reference is only used while its holder still
  // exists.
  storage::LocalStore& store = **opened;

  switch (operation.kind()) {
    case Kind::GET_PRINT_ATTEMPT_RECOVERY: {
      auto row = storage::get_print_recovery(store, body_of<mc::GetPrintAttemptRecovery>(operation).attempt_id);
      if (!row) return make_agent_error_result(row.error());
      return RpcResult::print_attempt_recovery(std::move(*row));
    }
    case Kind::LIST_INCOMPLETE_PRINT_ATTEMPT_RECOVERIES: {
      auto rows = storage::list_incomplete_print_recoveries(store);
      if (!rows) return make_agent_error_result(rows.error());
      return RpcResult::print_attempt_recoveries(std::move(*rows));
    }
    case Kind::HAS_INCOMPLETE_PRINT_ATTEMPTS: {
      auto rows = storage::list_incomplete_print_recoveries(store);
      if (!rows) return make_agent_error_result(rows.error());
      // This lists the incomplete rows just as the case above does, but reports only whether any
      // exist: an empty list gives false.
      return RpcResult::incomplete_print_attempts(!rows->empty());
    }
    case Kind::CREATE_PRINT_ATTEMPT_RECOVERY: {
      // Unlike a failure to open the store, errors from the store operations themselves are passed
      // on whole through make_agent_error_result.
      auto created = storage::create_print_recovery(store, body_of<mc::CreatePrintAttemptRecovery>(operation).record);
      if (!created) return make_agent_error_result(created.error());
      return RpcResult::print_recovery_accepted();
    }
    case Kind::TRANSITION_PRINT_ATTEMPT_RECOVERY: {
      const auto& body = body_of<mc::TransitionPrintAttemptRecovery>(operation);
      // expected_phase is handed to the store together with the new record; a refused transition
      // comes back as the store's own error.
      auto moved = storage::transition_print_recovery(store, body.expected_phase, body.record);
      if (!moved) return make_agent_error_result(moved.error());
      return RpcResult::print_recovery_accepted();
    }
    default:
      // This is reached only by a kind whose value lies in the journal range 22 to 26 but which
      // has no case above.
      return error_of(AgentErrorCode::AGENT_INTERNAL_ERROR);
  }
}

// ---- the directly handled kinds (6 to 11) ----

RpcResult run_manual_sync(const MachineControlDependencies& d, const machine_control::ManualSync& request) {
  // A clear ready flag refuses with BACKEND_UNAVAILABLE before the token file is even read.
  if (!ready(d)) return error_of(AgentErrorCode::BACKEND_UNAVAILABLE);
  {
    // The block limits the token's lifetime: it is wiped straight after the authorization check,
    // before the flag is set or the slot is offered.
    auto token = read_device_token(d.token_path);
    if (!token) return error_of(token.error());
    auto authorized = sync::check_erp_sync_authorization(token->view(), d.authorizer);
    token->clear();
    // The check's code alone: what the authorizer said in detail stays here.
    if (!authorized) return error_of(authorized.error().code);
  }
  // Stays set even when the slot turns out busy: the check itself has passed.
  d.flags.erp_sync.store(true, std::memory_order_release);

  ManualSyncRequest wanted;
  // When no source key is given, source_kind keeps the default of ManualSyncRequest; a given key
  // is narrowed to one byte.
  if (request.source_key) wanted.source_kind = static_cast<std::uint8_t>(*request.source_key);
  // Accepted means the request was queued. Conflict means the slot is already taken and gives
  // COMMAND_CONFLICT. Broken falls through to the BACKEND_UNAVAILABLE below, as does any value
  // outside the three.
  switch (d.manual_sync.offer(wanted)) {
    case ManualSyncOffer::Accepted: return RpcResult::manual_sync_accepted();
    case ManualSyncOffer::Conflict: return error_of(AgentErrorCode::COMMAND_CONFLICT);
    case ManualSyncOffer::Broken: break;
  }
  return error_of(AgentErrorCode::BACKEND_UNAVAILABLE);
}

RpcResult run_erp_connection_test_operation(const MachineControlDependencies& d,
                                          const machine_control::TestErpConnection& request) {
  // The ids are checked before the token is read. A blank session or a test id that is not UUID
  // text is refused without touching the credential file.
  if (is_blank(request.bridge_session_id) || !is_uuid_text(request.test_id)) {
    return error_of(AgentErrorCode::INVALID_SERVER_RESPONSE);
  }
  auto token = read_device_token(d.token_path);
  if (!token) return error_of(token.error());
  // The source is built for each call from the shared endpoint and this request's test id.
  const cloud::ErpConnectionTestSource source(d.endpoint, request.test_id);
  auto tested = sync::test_erp_connection_command(token->view(), d.authorizer, source);
  // The token is wiped before the result is looked at, so it is cleared on success and on failure
  // alike.
  token->clear();
  // The measured figures stay here: the cloud learns them from the test's own report.
  if (!tested) return make_agent_error_result(tested.error());
  return RpcResult::erp_connection_verified();
}

RpcResult run_staging_connection_test_operation(const MachineControlDependencies& d,
                                              const machine_control::TestErpStagingConnection& request) {
  // Staging tests use the 26-character id checked by is_staging_test_id, not a UUID.
  if (is_blank(request.bridge_session_id) || !is_staging_test_id(request.test_id)) {
    return error_of(AgentErrorCode::INVALID_SERVER_RESPONSE);
  }
  auto token = read_device_token(d.token_path);
  if (!token) return error_of(token.error());
  auto tested = sync::test_staging_connection(token->view(), request.test_id, d.authorizer, d.staging);
  token->clear();
  if (!tested) return make_agent_error_result(tested.error());
  return RpcResult::erp_staging_connection_tested();
}

RpcResult run_preview_erp_source(const MachineControlDependencies& d, const machine_control::PreviewErpSource& request) {
  // Here a clear ready flag and a blank session both answer BACKEND_UNAVAILABLE, where the
  // connection tests answer a blank session with INVALID_SERVER_RESPONSE.
  if (!ready(d) || is_blank(request.bridge_session_id)) return error_of(AgentErrorCode::BACKEND_UNAVAILABLE);
  auto token = read_device_token(d.token_path);
  if (!token) return error_of(token.error());
  auto preview = sync::preview_erp_source(token->view(), d.authorizer, d.erp_configuration,
                                          ErpSourceSelectionV1{request.source_key, request.source_customer_id});
  token->clear();
  if (!preview) return make_agent_error_result(preview.error());
  return RpcResult::erp_source_preview(std::move(*preview));
}

RpcResult run_direct(const MachineControlDependencies& d, MachineControlRpcOperationV1& operation) {
  namespace mc = machine_control;
  switch (operation.kind()) {
    case Kind::MANUAL_SYNC: return run_manual_sync(d, body_of<mc::ManualSync>(operation));
    case Kind::TEST_ERP_CONNECTION:
      return run_erp_connection_test_operation(d, body_of<mc::TestErpConnection>(operation));
    case Kind::TEST_ERP_STAGING_CONNECTION:
      return run_staging_connection_test_operation(d, body_of<mc::TestErpStagingConnection>(operation));
    case Kind::PREVIEW_ERP_SOURCE: return run_preview_erp_source(d, body_of<mc::PreviewErpSource>(operation));
    case Kind::READ_DIAGNOSTICS_AND_UPLOAD: {
      const auto& body = body_of<mc::ReadDiagnosticsAndUpload>(operation);
      // The diagnostic handlers get no token from here: only the session id, the command id and,
      // for the query, its payload.
      return query_diagnostics(d.diagnostics, body.bridge_session_id, body.command_id, body.payload);
    }
    case Kind::GENERATE_DIAGNOSTIC_PACKAGE_AND_UPLOAD: {
      const auto& body = body_of<mc::GenerateDiagnosticPackageAndUpload>(operation);
      return run_generate_diagnostic_package_command(d.diagnostics, body.bridge_session_id, body.command_id);
    }
    default: return error_of(AgentErrorCode::AGENT_INTERNAL_ERROR);
  }
}

// ---- the cloud calls with the token (second dispatch) ----

template <class T, class Wrap>
RpcResult cloud_answer(cloud::CloudResult<T> reply, Wrap wrap) {
  // A failed reply keeps its AgentError in full. A successful one is moved into the factory passed
  // as wrap, for example RpcResult::heartbeat.
  if (!reply) return make_agent_error_result(reply.error());
  return wrap(std::move(*reply));
}

RpcResult run_with_token(const MachineControlDependencies& d, std::string_view token,
                       MachineControlRpcOperationV1& operation) {
  namespace mc = machine_control;
  switch (operation.kind()) {
    case Kind::HEARTBEAT:
      return cloud_answer(d.machine_agent.send_machine_heartbeat(token, body_of<MiddlewareDeviceHeartbeatInV1>(operation)),
                          RpcResult::heartbeat);
    case Kind::CLAIM: {
      const auto& claim = body_of<MiddlewareDeviceCommandClaimInV1>(operation);
      // One command per cycle is the whole protocol: any other count is a caller's mistake, never sent.
      if (claim.max_count != 1) return error_of(AgentErrorCode::INVALID_SERVER_RESPONSE);
      return cloud_answer(d.machine_agent.claim_machine_commands(token, claim), RpcResult::claim);
    }
    case Kind::ACK: {
      const auto& ack = body_of<CommandAckOperationBody>(operation);
      // The command id travels beside the request body, not inside it.
      return cloud_answer(d.machine_agent.ack_machine_command(token, ack.command_id, ack.request), RpcResult::ack);
    }
    case Kind::PUBLISH_PRINTER_INVENTORY:
      return cloud_answer(d.machine_agent.upload_printer_inventory(token, body_of<PrinterInventoryUploadV1>(operation)),
                          RpcResult::printer_inventory_accepted);
    case Kind::READ_PRINT_PROFILE_REVISION: {
      const auto& request = body_of<PrintProfileRevisionRequest>(operation);
      return cloud_answer(d.machine_agent.fetch_print_profile_revision(token, request.bridge_session_id,
                                                                       request.command_id, request.revision_version),
                          RpcResult::print_profile_revision);
    }
    case Kind::READ_LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT: {
      const auto& request = body_of<mc::ReadLabelPdfPreviewSourceSnapshot>(operation);
      return cloud_answer(d.label_preview.fetch_label_preview_source(token, request.bridge_session_id,
                                                                     request.command_id),
                          RpcResult::label_pdf_preview_source_snapshot);
    }
    case Kind::RENEW_LABEL_PDF_PREVIEW_LEASE: {
      const auto& request = body_of<mc::RenewLabelPdfPreviewLease>(operation);
      return cloud_answer(d.label_preview.renew_label_preview_lease(token, request.bridge_session_id,
                                                                    request.command_id),
                          RpcResult::label_pdf_preview_lease);
    }
    case Kind::SHIPPING: {
      // Without a shipping client the kind is refused, but only after execute has already read the
      // token; execute wipes it afterwards as usual.
      if (d.machine_shipping == nullptr) return error_of(AgentErrorCode::INVALID_SERVER_RESPONSE);
      // This is a non-const reference because the body is moved into the executor, which leaves
      // the operation holding a moved-from body.
      auto& shipping = body_of<ShippingRpcOperationV1>(operation);
      return cloud_answer(execute_shipping_operation(*d.machine_shipping, token, std::move(shipping)),
                          RpcResult::shipping);
    }
    // The pipe clients' operations are never the executor's to serve.
    case Kind::BACKGROUND_STATUS:
    case Kind::REQUEST_MAINTENANCE:
    case Kind::CANCEL_MAINTENANCE:
    case Kind::ANSWER_PRINT_CHECK: return error_of(AgentErrorCode::AUTHORIZATION_REJECTED);
    // The chunked preview transfers are not carried by this service.
    default: return error_of(AgentErrorCode::INVALID_SERVER_RESPONSE);
  }
}

// Kinds 22 to 26 overlap the shipping-print ranges: 22, 23, 25 and 26 also need that capability in
// executor_refusal, while 24 does not.
bool is_journal_kind(Kind kind) {
  const auto index = static_cast<std::uint8_t>(kind);
  return index >= 22 && index <= 26;
}

bool is_direct_kind(Kind kind) {
  const auto index = static_cast<std::uint8_t>(kind);
  return index >= 6 && index <= 11;
}

// The order matters. The refusal check comes first, then the direct kinds, then the journal, and
// only what remains reaches the token read below.
RpcResult execute(const MachineControlDependencies& d, MachineControlRpcOperationV1& operation) {
  const Kind kind = operation.kind();
  if (auto refused = executor_refusal(d, kind)) return error_of(*refused);
  if (is_direct_kind(kind)) return run_direct(d, operation);
  if (is_journal_kind(kind)) return run_print_recovery_operation(d, operation);

  // A single token read serves every remaining kind, including those that run_with_token then
  // refuses. The token is cleared once the call has returned, before the result is handed back.
  auto token = read_device_token(d.token_path);
  if (!token) return error_of(token.error());
  auto result = run_with_token(d, token->view(), operation);
  token->clear();
  return result;
}

}  // namespace

std::optional<AgentErrorCode> executor_refusal(const MachineControlDependencies& d, Kind kind) {
  // Readiness is checked before anything else, so a clear flag refuses every kind, direct ones
  // included, with INVALID_SERVER_RESPONSE.
  if (!ready(d)) return AgentErrorCode::INVALID_SERVER_RESPONSE;
  // The directly handled kinds make their own checks.
  if (is_direct_kind(kind)) return std::nullopt;
  // For example, kind 15 with the shipping-print flag clear gives AUTHORIZATION_REJECTED even if
  // other capabilities are set. A kind outside those ranges needs only one capability of any sort.
  if (needs_shipping_print(kind) && !d.flags.shipping_print.load(std::memory_order_acquire)) {
    return AgentErrorCode::AUTHORIZATION_REJECTED;
  }
  if (!has_any_capability(d.flags)) return AgentErrorCode::AUTHORIZATION_REJECTED;
  return std::nullopt;
}

bool is_staging_test_id(std::string_view text) noexcept {
  // A 25-character id fails on its length alone, and a single lower-case letter or any non-ASCII
  // byte fails in the loop.
  if (text.size() != 26) return false;
  for (const char c : text) {
    if (!is_ascii_digit(c) && !(c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

MachineControlRpcResponseV1 execute_machine_control_request(const MachineControlDependencies& dependencies,
                                                            MachineControlRpcOperationV1 operation) {
  // The operation is taken by value, so execute may move bodies out of it through the reference it
  // receives.
  return respond(execute(dependencies, operation));
}

MachineControlRpcResponseV1 handle_control_request(const MachineControlDependencies& dependencies,
                                                   std::string_view client_sid, MachineControlRpcRequestV1 request) {
  const Kind kind = request.operation.kind();
  // Anything other than version 1, or a kind above 3, is refused before the configuring user's
  // record is read.
  if (request.protocol_version != 1 || static_cast<std::uint8_t>(kind) > 3) {
    return respond(error_of(AgentErrorCode::AUTHORIZATION_REJECTED));
  }
  auto configuring_user = dependencies.read_configuring_user();
  // An unreadable record gives LOCAL_CONFIGURATION_FAILED; a record that names nobody is refused
  // in the check below.
  if (!configuring_user) return respond(error_of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  // Only the user who configured the device may steer it; the comparison is byte for byte.
  if (!*configuring_user || **configuring_user != client_sid) {
    return respond(error_of(AgentErrorCode::AUTHORIZATION_REJECTED));
  }

  WorkerStatus& status = dependencies.worker_status;
  switch (kind) {
    case Kind::REQUEST_MAINTENANCE: status.record_maintenance_request(); break;
    case Kind::CANCEL_MAINTENANCE: status.clear_maintenance_request(); break;
    case Kind::ANSWER_PRINT_CHECK: {
      // std::get throws if the operation holds another alternative; the kind has just been matched
      // to ANSWER_PRINT_CHECK.
      const auto& answer = std::get<machine_control::AnswerPrintCheck>(request.operation);
      status.record_print_check_answer(answer.attempt_id, answer.outcome);
      break;
    }
    // Any other accepted kind changes nothing and only reads the status.
    default: break;
  }
  // Whether an answer or a request was taken shows only in the status.
  return respond(RpcResult::background_status(status.build_background_status()));
}

// The client's SID and the request go unused: every chunked operation is refused, whoever sends
// it.
MachineControlRpcResponseV1 reject_control_request(std::string_view /*client_sid*/,
                                                   MachineControlRpcRequestV1 /*request*/,
                                                   std::span<std::uint8_t> chunk) {
  // A chunk may be label or preview bytes: it leaves no copy behind.
  secure_zero(chunk);
  // The response carries only the error code, and no reply chunk is produced.
  return respond(error_of(AgentErrorCode::AUTHORIZATION_REJECTED));
}

}  // namespace brenvia::service
