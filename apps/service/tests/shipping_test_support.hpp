// Shared by the shipping tests of machine control: the identifiers and records the fake cloud answers with,
// and a recording ShippingOperations whose print-check operations answer as a test scripts them (every other
// operation fails BACKEND_UNAVAILABLE), for the worker's loop tests that run without a cloud.
#pragma once

#include "agent-json/writer.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "peers/cloud_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service::testing {

inline const std::string kShippingSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kShipment = "01HZY3K8D2W6Q9V5T7R4N0M1PX";
inline const std::string kParcel = "P1";
inline const std::string kAttempt = "attempt-0123456789abcdef";
inline const std::string kLabelSha(64, 'a');

template <class T>
std::string data_of(const T& record) {
  auto text = json::to_json(record);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// A success envelope around `data` for the request `method` `target` (below /api/v1).
inline cloud::testing::FakeReply shipping_reply(const char* method, const std::string& target, const std::string& data) {
  return cloud::testing::FakeReply::json(method, "/api/v1" + target, 200, cloud::testing::ok_envelope(data));
}

inline ShippingPrintAttemptBeginRequestV1 begin_request() { return {kAttempt, kParcel, kLabelSha, "Label 1"}; }

inline ShippingPrintAttemptV1 print_attempt(std::string purpose, std::string status) {
  ShippingPrintAttemptV1 a;
  a.attempt_id = kAttempt;
  a.purpose = std::move(purpose);
  a.shipment_unique_id = kShipment;
  a.parcel_unique_id = kParcel;
  a.device_unique_id = "D1";
  a.status = std::move(status);
  a.printer_name = "Label 1";
  return a;
}

inline ShippingAutomationRunAccountsV1 run_accounts() {
  ShippingAutomationRunAccountsV1 r;
  r.run_id = "R1";
  r.account_selection_version = 3;
  r.accounts.push_back({"A1", "PDD", "Platform", "Shop"});
  r.next_order_interval_ms = 1500;
  r.idle_order_poll_interval_seconds = 30;
  return r;
}

inline ShippingPrintCheckV1 print_check(std::string attempt_id, std::string waybill_no) {
  return {std::move(attempt_id), kShipment, kParcel, 1, 1, std::move(waybill_no), "SO-1", std::nullopt};
}

class RecordingShippingOperations : public shipping::ShippingOperations {
 public:
  template <class T>
  using Answer = Result<T, AgentError>;

  std::function<Answer<ShippingPrintCheckListV1>()> on_list_print_checks;
  std::function<Answer<ShippingPrintCheckResolutionV1>(std::string_view attempt_id, PrintCheckOutcomeV1)>
      on_resolve_print_check;

  // One line per call: the operation's name, and for the print checks their arguments.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The bridge session of every call that names one, in call order.
  std::vector<std::string> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

  Answer<ShippingPrintCheckListV1> list_print_checks(std::string_view bridge_session_id) const override {
    record("list_print_checks", bridge_session_id);
    if (on_list_print_checks) return on_list_print_checks();
    return ShippingPrintCheckListV1{};
  }
  Answer<ShippingPrintCheckResolutionV1> resolve_print_check(std::string_view bridge_session_id,
                                                             std::string_view attempt_id,
                                                             PrintCheckOutcomeV1 outcome) const override {
    record("resolve_print_check " + std::string(attempt_id) + " " +
               (outcome == PrintCheckOutcomeV1::NOT_OUTPUT ? "NOT_OUTPUT" : "OUTPUT_CONFIRMED"),
           bridge_session_id);
    if (on_resolve_print_check) return on_resolve_print_check(attempt_id, outcome);
    return ShippingPrintCheckResolutionV1{std::string(attempt_id), kShipment, true, outcome};
  }

  Answer<ShippingPrintAttemptV1> begin_print_attempt(std::string_view s, std::string_view,
                                                     const ShippingPrintAttemptBeginRequestV1&) const override {
    return refuse<ShippingPrintAttemptV1>("begin_print_attempt", s);
  }
  Answer<ShippingPrintAttemptV1> begin_reprint_attempt(std::string_view s, std::string_view, std::string_view,
                                                       const ShippingPrintAttemptBeginRequestV1&) const override {
    return refuse<ShippingPrintAttemptV1>("begin_reprint_attempt", s);
  }
  Answer<ShippingPrintAttemptV1> complete_print_attempt(std::string_view s, std::string_view,
                                                        const ShippingPrintAttemptCompleteRequestV1&) const override {
    return refuse<ShippingPrintAttemptV1>("complete_print_attempt", s);
  }
  Answer<ShippingPrintAttemptV1> abort_print_attempt(std::string_view s, std::string_view) const override {
    return refuse<ShippingPrintAttemptV1>("abort_print_attempt", s);
  }
  Answer<ShippingPrintAttemptV1> mark_print_attempt_unknown(std::string_view s, std::string_view,
                                                            const ShippingPrintAttemptUnknownRequestV1&) const override {
    return refuse<ShippingPrintAttemptV1>("mark_print_attempt_unknown", s);
  }
  Answer<ShippingAutomationRunAccountsV1> get_automation_run_accounts(std::string_view s,
                                                                      std::string_view) const override {
    return refuse<ShippingAutomationRunAccountsV1>("get_automation_run_accounts", s);
  }
  Answer<ShippingAutomationPollResultV1> poll_next_automation_shipment(
      std::string_view s, std::string_view, std::string_view, const std::vector<std::string>&,
      const std::vector<ShippingPrinterTargetV1>&) const override {
    return refuse<ShippingAutomationPollResultV1>("poll_next_automation_shipment", s);
  }
  Answer<ShippingTestBatchStepResultV1> test_batch_step(std::string_view, std::uint8_t,
                                                        const ShippingTestBatchStepRequestV1& request) const override {
    return refuse<ShippingTestBatchStepResultV1>("test_batch_step", request.bridge_session_id);
  }
  Answer<ShippingTestOrderAccountsV1> list_test_order_accounts(std::string_view s) const override {
    return refuse<ShippingTestOrderAccountsV1>("list_test_order_accounts", s);
  }
  Answer<ShippingTestOrderListV1> list_test_orders(std::string_view s, const ShippingTestOrdersQueryV1&) const override {
    return refuse<ShippingTestOrderListV1>("list_test_orders", s);
  }
  Answer<ShippingPlatformOrderPoolV1> list_platform_order_pool(
      std::string_view s, const ShippingPlatformOrderPoolQueryV1&) const override {
    return refuse<ShippingPlatformOrderPoolV1>("list_platform_order_pool", s);
  }
  Answer<ShippingCandidateResultV1> process_selected_candidate(
      std::string_view s, const ShippingProcessCandidateRequestV1&) const override {
    return refuse<ShippingCandidateResultV1>("process_selected_candidate", s);
  }
  Answer<ShippingCandidateResultV1> process_test_order(std::string_view s,
                                                       const ShippingProcessTestOrderRequestV1&) const override {
    return refuse<ShippingCandidateResultV1>("process_test_order", s);
  }
  Answer<ShippingAutomationAccountsV1> list_automation_accounts(std::string_view s) const override {
    return refuse<ShippingAutomationAccountsV1>("list_automation_accounts", s);
  }
  Answer<ShipmentV1> backfill_shipment(std::string_view s, std::string_view) const override {
    return refuse<ShipmentV1>("backfill_shipment", s);
  }
  Answer<void> execute_recovery_authorization(std::string_view s, std::string_view) const override {
    return refuse<void>("execute_recovery_authorization", s);
  }
  Answer<ShipmentV1> fetch_shipment(std::string_view s, std::string_view) const override {
    return refuse<ShipmentV1>("fetch_shipment", s);
  }
  Answer<cloud::ParcelLabelFile> fetch_parcel_label(std::string_view s, std::string_view,
                                                    std::string_view) const override {
    return refuse<cloud::ParcelLabelFile>("fetch_parcel_label", s);
  }
  Answer<cloud::ShippingClientFailureResultV1> deliver_shipping_failure_event(
      std::string_view, std::string_view, const ShippingClientFailureRequestV1&) const override {
    return refuse<cloud::ShippingClientFailureResultV1>("deliver_shipping_failure_event", {});
  }

 private:
  void record(std::string line, std::string_view session) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    sessions_.emplace_back(session);
  }
  // The operations no test here scripts: recorded, and refused.
  template <class T>
  Answer<T> refuse(const char* name, std::string_view session) const {
    record(name, session);
    return fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<std::string> sessions_;
};

}  // namespace brenvia::service::testing
