// A base for test doubles of the shipping operations: every operation is a test failure unless the double
// overrides it, so a double names only what its code under test may call.
#pragma once

#include <gtest/gtest.h>

#include "agent-shipping/shipping_ports.hpp"

namespace brenvia::shipping::testing {

// Every override below ignores its arguments and goes through unused, so a call the double does
// not override both marks the running test as failed and gives the caller an error result; a
// double derives from this class and overrides only the operations its test expects.
class UnusedShippingOperations : public ShippingOperations {
 public:
  // The parameters are unnamed because no override reads them; the text passed to unused is the
  // method's own name, so the failure message points at the exact call that was not expected.
  Result<ShippingPrintAttemptV1, AgentError> begin_print_attempt(std::string_view, std::string_view,
                                                                 const ShippingPrintAttemptBeginRequestV1&) const override {
    return unused<ShippingPrintAttemptV1>("begin_print_attempt");
  }
  Result<ShippingPrintAttemptV1, AgentError> begin_reprint_attempt(std::string_view, std::string_view,
                                                                   std::string_view,
                                                                   const ShippingPrintAttemptBeginRequestV1&) const override {
    return unused<ShippingPrintAttemptV1>("begin_reprint_attempt");
  }
  Result<ShippingPrintAttemptV1, AgentError> complete_print_attempt(
      std::string_view, std::string_view, const ShippingPrintAttemptCompleteRequestV1&) const override {
    return unused<ShippingPrintAttemptV1>("complete_print_attempt");
  }
  Result<ShippingPrintAttemptV1, AgentError> abort_print_attempt(std::string_view, std::string_view) const override {
    return unused<ShippingPrintAttemptV1>("abort_print_attempt");
  }
  Result<ShippingPrintAttemptV1, AgentError> mark_print_attempt_unknown(
      std::string_view, std::string_view, const ShippingPrintAttemptUnknownRequestV1&) const override {
    return unused<ShippingPrintAttemptV1>("mark_print_attempt_unknown");
  }
  Result<ShippingAutomationRunAccountsV1, AgentError> get_automation_run_accounts(std::string_view,
                                                                                 std::string_view) const override {
    return unused<ShippingAutomationRunAccountsV1>("get_automation_run_accounts");
  }
  Result<ShippingAutomationPollResultV1, AgentError> poll_next_automation_shipment(
      std::string_view, std::string_view, std::string_view, const std::vector<std::string>&,
      const std::vector<ShippingPrinterTargetV1>&) const override {
    return unused<ShippingAutomationPollResultV1>("poll_next_automation_shipment");
  }
  Result<ShippingTestBatchStepResultV1, AgentError> test_batch_step(std::string_view, std::uint8_t,
                                                                    const ShippingTestBatchStepRequestV1&) const override {
    return unused<ShippingTestBatchStepResultV1>("test_batch_step");
  }
  Result<ShippingTestOrderAccountsV1, AgentError> list_test_order_accounts(std::string_view) const override {
    return unused<ShippingTestOrderAccountsV1>("list_test_order_accounts");
  }
  Result<ShippingTestOrderListV1, AgentError> list_test_orders(std::string_view,
                                                               const ShippingTestOrdersQueryV1&) const override {
    return unused<ShippingTestOrderListV1>("list_test_orders");
  }
  Result<ShippingPlatformOrderPoolV1, AgentError> list_platform_order_pool(
      std::string_view, const ShippingPlatformOrderPoolQueryV1&) const override {
    return unused<ShippingPlatformOrderPoolV1>("list_platform_order_pool");
  }
  Result<ShippingCandidateResultV1, AgentError> process_selected_candidate(
      std::string_view, const ShippingProcessCandidateRequestV1&) const override {
    return unused<ShippingCandidateResultV1>("process_selected_candidate");
  }
  Result<ShippingCandidateResultV1, AgentError> process_test_order(
      std::string_view, const ShippingProcessTestOrderRequestV1&) const override {
    return unused<ShippingCandidateResultV1>("process_test_order");
  }
  Result<ShippingAutomationAccountsV1, AgentError> list_automation_accounts(std::string_view) const override {
    return unused<ShippingAutomationAccountsV1>("list_automation_accounts");
  }
  Result<ShipmentV1, AgentError> backfill_shipment(std::string_view, std::string_view) const override {
    return unused<ShipmentV1>("backfill_shipment");
  }
  // A Result<void> operation also uses unused<void>: fail builds only the error side, so one
  // helper serves both void and value-carrying results.
  Result<void, AgentError> execute_recovery_authorization(std::string_view, std::string_view) const override {
    return unused<void>("execute_recovery_authorization");
  }
  Result<ShippingPrintCheckListV1, AgentError> list_print_checks(std::string_view) const override {
    return unused<ShippingPrintCheckListV1>("list_print_checks");
  }
  Result<ShippingPrintCheckResolutionV1, AgentError> resolve_print_check(std::string_view, std::string_view,
                                                                         PrintCheckOutcomeV1) const override {
    return unused<ShippingPrintCheckResolutionV1>("resolve_print_check");
  }
  Result<ShipmentV1, AgentError> fetch_shipment(std::string_view, std::string_view) const override {
    return unused<ShipmentV1>("fetch_shipment");
  }
  // The cloud types are handled like the local ones, since the helper is generic over the result's
  // value type and needs no per-operation body.
  Result<cloud::ParcelLabelFile, AgentError> fetch_parcel_label(std::string_view, std::string_view,
                                                                std::string_view) const override {
    return unused<cloud::ParcelLabelFile>("fetch_parcel_label");
  }
  Result<cloud::ShippingClientFailureResultV1, AgentError> deliver_shipping_failure_event(
      std::string_view, std::string_view, const ShippingClientFailureRequestV1&) const override {
    return unused<cloud::ShippingClientFailureResultV1>("deliver_shipping_failure_event");
  }

 private:
  // Static and stateless, so a double needs no setup and every const override can call it.
  template <typename T>
  static Result<T, AgentError> unused(const char* operation) {
    // ADD_FAILURE records a non-fatal failure, so it works inside a function that must return a
    // value, where gtest's FAIL cannot be used because it returns from a void function; the test
    // keeps running and is reported failed at its end.
    ADD_FAILURE() << "unexpected shipping operation " << operation;
    // Returning an error rather than a default-constructed value keeps the code under test from
    // going on as if the call had succeeded with empty data. Every operation returns the same
    // AGENT_INTERNAL_ERROR, so only the gtest message, not the error code, tells which call was
    // unexpected.
    return fail(AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR));
  }
};

}  // namespace brenvia::shipping::testing
