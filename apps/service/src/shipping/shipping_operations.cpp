/*
 * Implements the shipping operations over the machine-control executor. Each method copies its
 * arguments into a shipping RPC operation, runs it through execute_and_classify, and hands the
 * outcome to take_shipping_result for the body of the kind it expects. Some methods check the
 * answer further: a downloaded label is decoded and verified, and a recovery authorization or
 * print-check resolution must name the requested id. The failure report does not go through the
 * executor. It reads the device token under the authorization lock and posts through
 * machine_shipping directly.
 */
#include "shipping/shipping_operations.hpp"

#include "machine_control/machine_agent_ops.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "agent-core/secret.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace brenvia::service {
namespace {

namespace so = shipping_operation;
using Expected = ShippingResultKindV1;

// Every answer that fails a local check here becomes INVALID_SERVER_RESPONSE.
AgentError unexpected_answer() { return AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// Kind fixes both the result kind to accept and the body type returned, so each method below names
// only its kind and its operation.
template <Expected Kind>
Result<ShippingResultBody<Kind>, AgentError> run_shipping(const MachineControlDependencies& d,
                                                          ShippingRpcOperationV1 operation) {
  return take_shipping_result<Kind>(execute_and_classify(d, MachineControlRpcOperationV1{std::move(operation)}));
}

// Copies a view into a string the operation holds as its own.
std::string own(std::string_view text) { return std::string(text); }

}  // namespace

// Takes the label by non-const reference because it wipes pdf_base64 on every path. The checks run
// in this order: encoded size, decoding, PDF header and decoded size, hash format, then digest
// match.
Result<cloud::ParcelLabelFile, AgentError> decode_parcel_label(ShippingParcelLabelV1& label) {
  // The encoded size is checked before decoding, so an oversized answer is never decoded.
  if (label.pdf_base64.size() > kLongestLabelBase64) {
    label.pdf_base64 = SecretText();
    return fail(unexpected_answer());
  }
  auto decoded = base64_decode_secret(label.pdf_base64.view());
  // The text is as secret as the bytes: gone before anything else is looked at.
  label.pdf_base64 = SecretText();
  if (!decoded) return fail(unexpected_answer());
  // From here a refused label is wiped by its SecretBuffer on the way out.
  const std::string_view pdf = decoded->view();
  // "%PDF-" is five bytes long. A label must begin with it and fit within kLongestLabelBytes.
  if (pdf.size() < 5 || pdf.size() > kLongestLabelBytes || !pdf.starts_with("%PDF-")) return fail(unexpected_answer());
  // The claimed hash must be 64 hex characters before it is compared.
  if (!is_hex64(label.sha256)) return fail(unexpected_answer());
  auto digest = sha256_hex(decoded->bytes());
  // The comparison ignores case, so upper-case hex from the cloud still matches. The returned file
  // carries the locally computed digest, not the text the cloud sent.
  if (!digest || !ascii_iequals(*digest, label.sha256)) return fail(unexpected_answer());
  return cloud::ParcelLabelFile{std::move(*decoded), std::move(*digest)};
}

// ---- the operations over the executor ----

Result<ShippingPrintAttemptV1, AgentError> ExecutorShippingOperations::begin_print_attempt(
    std::string_view bridge_session_id, std::string_view shipment_unique_id,
    const ShippingPrintAttemptBeginRequestV1& request) const {
  // This method and the plain ones after it have the same shape. Any error from the executor, or
  // an answer of another kind, reaches the caller through take_shipping_result.
  return run_shipping<Expected::PRINT_ATTEMPT>(
      *dependencies_, so::BeginPrintAttempt{own(bridge_session_id), own(shipment_unique_id), request});
}

Result<ShippingPrintAttemptV1, AgentError> ExecutorShippingOperations::begin_reprint_attempt(
    std::string_view bridge_session_id, std::string_view reprint_command_id, std::string_view shipment_unique_id,
    const ShippingPrintAttemptBeginRequestV1& request) const {
  return run_shipping<Expected::PRINT_ATTEMPT>(
      *dependencies_, so::BeginReprintAttempt{own(bridge_session_id), own(reprint_command_id),
                                              own(shipment_unique_id), request});
}

Result<ShippingPrintAttemptV1, AgentError> ExecutorShippingOperations::complete_print_attempt(
    std::string_view bridge_session_id, std::string_view attempt_id,
    const ShippingPrintAttemptCompleteRequestV1& request) const {
  return run_shipping<Expected::PRINT_ATTEMPT>(
      *dependencies_, so::CompletePrintAttempt{own(bridge_session_id), own(attempt_id), request});
}

Result<ShippingPrintAttemptV1, AgentError> ExecutorShippingOperations::abort_print_attempt(
    std::string_view bridge_session_id, std::string_view attempt_id) const {
  return run_shipping<Expected::PRINT_ATTEMPT>(*dependencies_,
                                               so::AbortPrintAttempt{own(bridge_session_id), own(attempt_id)});
}

Result<ShippingPrintAttemptV1, AgentError> ExecutorShippingOperations::mark_print_attempt_unknown(
    std::string_view bridge_session_id, std::string_view attempt_id,
    const ShippingPrintAttemptUnknownRequestV1& request) const {
  return run_shipping<Expected::PRINT_ATTEMPT>(
      *dependencies_, so::MarkPrintAttemptUnknown{own(bridge_session_id), own(attempt_id), request});
}

Result<ShippingAutomationRunAccountsV1, AgentError> ExecutorShippingOperations::get_automation_run_accounts(
    std::string_view bridge_session_id, std::string_view run_id) const {
  return run_shipping<Expected::AUTOMATION_RUN_ACCOUNTS>(
      *dependencies_, so::GetAutomationRunAccounts{own(bridge_session_id), own(run_id)});
}

Result<ShippingAutomationPollResultV1, AgentError> ExecutorShippingOperations::poll_next_automation_shipment(
    std::string_view bridge_session_id, std::string_view run_id, std::string_view account_unique_id,
    const std::vector<std::string>& excluded_shipment_unique_ids,
    const std::vector<ShippingPrinterTargetV1>& ready_printer_targets) const {
  // The braced initializer fills the operation's fields in declaration order, so the printer
  // targets come first here.
  return run_shipping<Expected::AUTOMATION_POLL>(
      *dependencies_, so::PollNextAutomationShipment{ready_printer_targets, own(bridge_session_id), own(run_id),
                                                     own(account_unique_id), excluded_shipment_unique_ids});
}

Result<ShippingTestBatchStepResultV1, AgentError> ExecutorShippingOperations::test_batch_step(
    std::string_view command_id, std::uint8_t item_index, const ShippingTestBatchStepRequestV1& request) const {
  return run_shipping<Expected::TEST_BATCH_STEP>(*dependencies_,
                                                 so::TestBatchStep{own(command_id), item_index, request});
}

Result<ShippingTestOrderAccountsV1, AgentError> ExecutorShippingOperations::list_test_order_accounts(
    std::string_view bridge_session_id) const {
  return run_shipping<Expected::TEST_ORDER_ACCOUNTS>(*dependencies_, so::ListTestOrderAccounts{own(bridge_session_id)});
}

Result<ShippingTestOrderListV1, AgentError> ExecutorShippingOperations::list_test_orders(
    std::string_view bridge_session_id, const ShippingTestOrdersQueryV1& query) const {
  return run_shipping<Expected::TEST_ORDER_LIST>(*dependencies_, so::ListTestOrders{own(bridge_session_id), query});
}

Result<ShippingPlatformOrderPoolV1, AgentError> ExecutorShippingOperations::list_platform_order_pool(
    std::string_view bridge_session_id, const ShippingPlatformOrderPoolQueryV1& query) const {
  return run_shipping<Expected::PLATFORM_ORDER_POOL>(*dependencies_,
                                                     so::ListPlatformOrderPool{own(bridge_session_id), query});
}

Result<ShippingCandidateResultV1, AgentError> ExecutorShippingOperations::process_selected_candidate(
    std::string_view bridge_session_id, const ShippingProcessCandidateRequestV1& request) const {
  return run_shipping<Expected::CANDIDATE_RESULT>(*dependencies_,
                                                  so::ProcessSelectedCandidate{own(bridge_session_id), request});
}

Result<ShippingCandidateResultV1, AgentError> ExecutorShippingOperations::process_test_order(
    std::string_view bridge_session_id, const ShippingProcessTestOrderRequestV1& request) const {
  return run_shipping<Expected::CANDIDATE_RESULT>(*dependencies_,
                                                  so::ProcessTestOrder{own(bridge_session_id), request});
}

Result<ShippingAutomationAccountsV1, AgentError> ExecutorShippingOperations::list_automation_accounts(
    std::string_view bridge_session_id) const {
  return run_shipping<Expected::AUTOMATION_ACCOUNTS>(*dependencies_,
                                                     so::ListAutomationAccounts{own(bridge_session_id)});
}

Result<ShipmentV1, AgentError> ExecutorShippingOperations::backfill_shipment(
    std::string_view bridge_session_id, std::string_view shipment_unique_id) const {
  return run_shipping<Expected::BACKFILLED_SHIPMENT>(
      *dependencies_, so::BackfillShipment{own(bridge_session_id), own(shipment_unique_id)});
}

Result<void, AgentError> ExecutorShippingOperations::execute_recovery_authorization(
    std::string_view bridge_session_id, std::string_view recovery_authorization_id) const {
  auto executed = run_shipping<Expected::RECOVERY_AUTHORIZATION_EXECUTED>(
      *dependencies_, so::ExecuteRecoveryAuthorization{own(bridge_session_id), own(recovery_authorization_id)});
  // Errors pass through unchanged; only a successful answer is checked further.
  if (!executed) return fail(std::move(executed.error()));
  // Byte for byte: an id that differs only in case is another authorization.
  if (executed->recovery_authorization_id != recovery_authorization_id) return fail(unexpected_answer());
  return {};
}

Result<ShippingPrintCheckListV1, AgentError> ExecutorShippingOperations::list_print_checks(
    std::string_view bridge_session_id) const {
  return run_shipping<Expected::PRINT_CHECKS>(*dependencies_, so::ListPrintChecks{own(bridge_session_id)});
}

Result<ShippingPrintCheckResolutionV1, AgentError> ExecutorShippingOperations::resolve_print_check(
    std::string_view bridge_session_id, std::string_view attempt_id, PrintCheckOutcomeV1 outcome) const {
  auto resolution = run_shipping<Expected::PRINT_CHECK_RESOLUTION>(
      *dependencies_, so::ResolvePrintCheck{own(bridge_session_id), own(attempt_id), outcome});
  // An error passes through unchanged. A resolution for a different attempt counts as an invalid
  // answer, since the checks are byte for byte.
  if (resolution && resolution->attempt_id != attempt_id) return fail(unexpected_answer());
  return resolution;
}

Result<ShipmentV1, AgentError> ExecutorShippingOperations::fetch_shipment(std::string_view bridge_session_id,
                                                                          std::string_view shipment_unique_id) const {
  return run_shipping<Expected::SHIPMENT>(*dependencies_,
                                          so::GetShipment{own(bridge_session_id), own(shipment_unique_id)});
}

Result<cloud::ParcelLabelFile, AgentError> ExecutorShippingOperations::fetch_parcel_label(
    std::string_view bridge_session_id, std::string_view shipment_unique_id, std::string_view parcel_unique_id) const {
  auto label = run_shipping<Expected::PARCEL_LABEL>(
      *dependencies_,
      so::DownloadParcelLabel{own(bridge_session_id), own(shipment_unique_id), own(parcel_unique_id)});
  if (!label) return fail(std::move(label.error()));
  // A download error passes through as it came. A label that arrives can still be refused by
  // decode_parcel_label.
  return decode_parcel_label(*label);
}

// ---- the shipping-failure report, straight to the cloud ----

Result<cloud::ShippingClientFailureResultV1, AgentError> ExecutorShippingOperations::deliver_shipping_failure_event(
    std::string_view device_id, std::string_view shipment_unique_id,
    const ShippingClientFailureRequestV1& request) const {
  const MachineControlDependencies& d = *dependencies_;
  // Carries the reason for refusal out of the lambda, because with_lock returns only a bool.
  std::optional<AgentErrorCode> refused;
  // Filled only on the permitted path, inside the lock.
  SecretBuffer token;
  // The row belongs to the device that recorded it: after a re-binding to another device it is not posted
  // under the new device's token. The flags are read again under the lock, so a report never goes out once
  // the service has stopped being ready or lost SHIPPING_PRINT in the authorization that holds the lock.
  const bool usable = authorization_->with_lock([&](const DeviceAuthorizationContext& context) {
    const bool permitted = d.flags.ready.load(std::memory_order_acquire) &&
                           d.flags.shipping_print.load(std::memory_order_acquire);
    // A context with no device id counts as a mismatch, so no report goes out until a device is
    // bound.
    if (!permitted || !context.device_unique_id || *context.device_unique_id != device_id) {
      refused = AgentErrorCode::AUTHORIZATION_REJECTED;
      return;
    }
    // The token is read under the same lock as the device check, so it belongs to the device that
    // was just compared.
    auto read = read_device_token(d.token_path);
    if (!read) {
      refused = read.error();
      return;
    }
    token = std::move(*read);
  });
  // A false result from with_lock is checked before any refusal and becomes
  // LOCAL_CONFIGURATION_FAILED.
  if (!usable) return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  if (refused) return fail(AgentError::of(*refused));
  // Checked after the lock, so a missing shipping port is reported only for an authorized device.
  if (d.machine_shipping == nullptr) return fail(AgentError::of(AgentErrorCode::CONFIGURATION_MISSING));
  auto answer = d.machine_shipping->report_shipping_client_failure(token.view(), shipment_unique_id, request);
  // The token is wiped as soon as the post returns. The cloud's answer, error or not, goes back
  // unchanged.
  token.clear();
  return answer;
}

}  // namespace brenvia::service
