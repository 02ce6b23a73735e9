// The cloud's shipping operations as printing, the automatic run, test orders and the recovery handler call
// them: each copies its arguments into one SHIPPING operation, runs it through the executor
// (execute_and_classify) and accepts only the result kind that answers it. An error of the executor or the
// cloud comes back unchanged; a result of another kind, a mismatched echo or a label that fails its checks is
// INVALID_SERVER_RESPONSE without message. Holds no state and takes no lock of its own, so the worker and a
// test batch's lease thread may share one instance.
//
// The shipping-failure report is the exception: the outbox worker posts it straight to the cloud, for the
// device that recorded the row.
#pragma once

#include "host/device_authorization.hpp"
#include "machine_control/machine_control.hpp"
#include "shipping/shipping_executor.hpp"

#include "agent-cloud/shipping_transport.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/shipping_rpc.hpp"
#include "agent-shipping/shipping_ports.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brenvia::service {

// The Base64 form of the largest label (20 MiB) is this long; anything longer is refused undecoded.
inline constexpr std::size_t kLongestLabelBase64 = 27'962'028;
inline constexpr std::size_t kLongestLabelBytes = 20'971'520;

// A PARCEL_LABEL result as the label file: strict Base64 of 5 to 20 MiB bytes starting "%PDF-", whose
// SHA-256 matches `sha256` (64 hexadecimal digits, either case); the returned digest is lower-case. The
// Base64 text in `label` is wiped (and left empty) whatever the outcome; rejected bytes are wiped before they
// are freed.
Result<cloud::ParcelLabelFile, AgentError> decode_parcel_label(ShippingParcelLabelV1& label);

// The adapter's check of an executor answer: the record of a SHIPPING result of kind `Kind`; the executor's
// error unchanged; INVALID_SERVER_RESPONSE for any other result, which is dropped (a label in it wiped first).
// By index, not by type: SHIPMENT and BACKFILLED_SHIPMENT carry the same record.
template <ShippingResultKindV1 Kind>
using ShippingResultBody = std::variant_alternative_t<static_cast<std::size_t>(Kind), ShippingRpcResultV1::Body>;

template <ShippingResultKindV1 Kind>
Result<ShippingResultBody<Kind>, AgentError> take_shipping_result(
    Result<MachineControlRpcResultV1, AgentError> result) {
  if (!result) return fail(std::move(result.error()));
  auto* shipping = result->kind() == MachineControlRpcResultKind::SHIPPING
                       ? result->template body_if<ShippingRpcResultV1>()
                       : nullptr;
  if (shipping == nullptr) return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  if (shipping->kind() != Kind) {
    wipe_shipping_result(*shipping);
    return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  return std::move(std::get<static_cast<std::size_t>(Kind)>(shipping->body()));
}

class ExecutorShippingOperations final : public shipping::ShippingOperations {
 public:
  // `dependencies` and `authorization` must outlive this object.
  ExecutorShippingOperations(const MachineControlDependencies& dependencies, AuthorizationState& authorization) noexcept
      : dependencies_(&dependencies), authorization_(&authorization) {}

  Result<ShippingPrintAttemptV1, AgentError> begin_print_attempt(
      std::string_view bridge_session_id, std::string_view shipment_unique_id,
      const ShippingPrintAttemptBeginRequestV1& request) const override;
  Result<ShippingPrintAttemptV1, AgentError> begin_reprint_attempt(
      std::string_view bridge_session_id, std::string_view reprint_command_id, std::string_view shipment_unique_id,
      const ShippingPrintAttemptBeginRequestV1& request) const override;
  Result<ShippingPrintAttemptV1, AgentError> complete_print_attempt(
      std::string_view bridge_session_id, std::string_view attempt_id,
      const ShippingPrintAttemptCompleteRequestV1& request) const override;
  Result<ShippingPrintAttemptV1, AgentError> abort_print_attempt(std::string_view bridge_session_id,
                                                                 std::string_view attempt_id) const override;
  Result<ShippingPrintAttemptV1, AgentError> mark_print_attempt_unknown(
      std::string_view bridge_session_id, std::string_view attempt_id,
      const ShippingPrintAttemptUnknownRequestV1& request) const override;
  Result<ShippingAutomationRunAccountsV1, AgentError> get_automation_run_accounts(
      std::string_view bridge_session_id, std::string_view run_id) const override;
  Result<ShippingAutomationPollResultV1, AgentError> poll_next_automation_shipment(
      std::string_view bridge_session_id, std::string_view run_id, std::string_view account_unique_id,
      const std::vector<std::string>& excluded_shipment_unique_ids,
      const std::vector<ShippingPrinterTargetV1>& ready_printer_targets) const override;

  Result<ShippingTestBatchStepResultV1, AgentError> test_batch_step(
      std::string_view command_id, std::uint8_t item_index,
      const ShippingTestBatchStepRequestV1& request) const override;
  Result<ShippingTestOrderAccountsV1, AgentError> list_test_order_accounts(
      std::string_view bridge_session_id) const override;
  Result<ShippingTestOrderListV1, AgentError> list_test_orders(std::string_view bridge_session_id,
                                                               const ShippingTestOrdersQueryV1& query) const override;
  Result<ShippingPlatformOrderPoolV1, AgentError> list_platform_order_pool(
      std::string_view bridge_session_id, const ShippingPlatformOrderPoolQueryV1& query) const override;
  Result<ShippingCandidateResultV1, AgentError> process_selected_candidate(
      std::string_view bridge_session_id, const ShippingProcessCandidateRequestV1& request) const override;
  Result<ShippingCandidateResultV1, AgentError> process_test_order(
      std::string_view bridge_session_id, const ShippingProcessTestOrderRequestV1& request) const override;
  Result<ShippingAutomationAccountsV1, AgentError> list_automation_accounts(
      std::string_view bridge_session_id) const override;
  Result<ShipmentV1, AgentError> backfill_shipment(std::string_view bridge_session_id,
                                                   std::string_view shipment_unique_id) const override;
  Result<void, AgentError> execute_recovery_authorization(std::string_view bridge_session_id,
                                                          std::string_view recovery_authorization_id) const override;
  Result<ShippingPrintCheckListV1, AgentError> list_print_checks(std::string_view bridge_session_id) const override;
  Result<ShippingPrintCheckResolutionV1, AgentError> resolve_print_check(std::string_view bridge_session_id,
                                                                         std::string_view attempt_id,
                                                                         PrintCheckOutcomeV1 outcome) const override;
  Result<ShipmentV1, AgentError> fetch_shipment(std::string_view bridge_session_id,
                                                std::string_view shipment_unique_id) const override;
  Result<cloud::ParcelLabelFile, AgentError> fetch_parcel_label(std::string_view bridge_session_id,
                                                                std::string_view shipment_unique_id,
                                                                std::string_view parcel_unique_id) const override;

  // Under the authorization-state lock: the service ready, SHIPPING_PRINT granted and the cached device
  // `device_id` (else AUTHORIZATION_REJECTED; a broken lock LOCAL_CONFIGURATION_FAILED), and the token readable
  // (CONFIGURATION_MISSING, or AUTHORIZATION_REJECTED when not UTF-8). The post itself is made after the lock is
  // released.
  Result<cloud::ShippingClientFailureResultV1, AgentError> deliver_shipping_failure_event(
      std::string_view device_id, std::string_view shipment_unique_id,
      const ShippingClientFailureRequestV1& request) const override;

 private:
  const MachineControlDependencies* dependencies_;
  AuthorizationState* authorization_;
};

}  // namespace brenvia::service
