// What print runs need of machine control: the cloud's shipping operations and the print-attempt journal,
// both reached through the in-process request executor. Machine control implements them; the printing code
// only sees these interfaces, so it can be tested against doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/shipping_cloud_records.hpp"
#include "agent-cloud/shipping_transport.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/print_attempt_recovery_records.hpp"
#include "agent-protocol/shipment_records.hpp"
#include "agent-protocol/shipping_automation_records.hpp"
#include "agent-protocol/shipping_client_failure.hpp"
#include "agent-protocol/shipping_order_records.hpp"
#include "agent-protocol/shipping_print_records.hpp"
#include "agent-protocol/shipping_request_records.hpp"
#include "agent-protocol/shipping_test_records.hpp"

namespace brenvia::shipping {

// The cloud's shipping operations. Each sends one SHIPPING operation through the executor and expects its
// result kind: ERROR gives its AgentError, any other kind INVALID_SERVER_RESPONSE without message. Holds no
// state.
class ShippingOperations {
 public:
  virtual ~ShippingOperations() = default;

  virtual Result<ShippingPrintAttemptV1, AgentError> begin_print_attempt(
      std::string_view bridge_session_id, std::string_view shipment_unique_id,
      const ShippingPrintAttemptBeginRequestV1& request) const = 0;
  virtual Result<ShippingPrintAttemptV1, AgentError> begin_reprint_attempt(
      std::string_view bridge_session_id, std::string_view reprint_command_id, std::string_view shipment_unique_id,
      const ShippingPrintAttemptBeginRequestV1& request) const = 0;
  virtual Result<ShippingPrintAttemptV1, AgentError> complete_print_attempt(
      std::string_view bridge_session_id, std::string_view attempt_id,
      const ShippingPrintAttemptCompleteRequestV1& request) const = 0;
  // A cloud answer "not found" arrives as an AgentError with backend code 404.
  virtual Result<ShippingPrintAttemptV1, AgentError> abort_print_attempt(std::string_view bridge_session_id,
                                                                         std::string_view attempt_id) const = 0;
  virtual Result<ShippingPrintAttemptV1, AgentError> mark_print_attempt_unknown(
      std::string_view bridge_session_id, std::string_view attempt_id,
      const ShippingPrintAttemptUnknownRequestV1& request) const = 0;
  virtual Result<ShippingAutomationRunAccountsV1, AgentError> get_automation_run_accounts(
      std::string_view bridge_session_id, std::string_view run_id) const = 0;
  virtual Result<ShippingAutomationPollResultV1, AgentError> poll_next_automation_shipment(
      std::string_view bridge_session_id, std::string_view run_id, std::string_view account_unique_id,
      const std::vector<std::string>& excluded_shipment_unique_ids,
      const std::vector<ShippingPrinterTargetV1>& ready_printer_targets) const = 0;

  // Test batches and test orders.
  virtual Result<ShippingTestBatchStepResultV1, AgentError> test_batch_step(
      std::string_view command_id, std::uint8_t item_index, const ShippingTestBatchStepRequestV1& request) const = 0;
  virtual Result<ShippingTestOrderAccountsV1, AgentError> list_test_order_accounts(
      std::string_view bridge_session_id) const = 0;
  virtual Result<ShippingTestOrderListV1, AgentError> list_test_orders(
      std::string_view bridge_session_id, const ShippingTestOrdersQueryV1& query) const = 0;
  virtual Result<ShippingPlatformOrderPoolV1, AgentError> list_platform_order_pool(
      std::string_view bridge_session_id, const ShippingPlatformOrderPoolQueryV1& query) const = 0;
  virtual Result<ShippingCandidateResultV1, AgentError> process_selected_candidate(
      std::string_view bridge_session_id, const ShippingProcessCandidateRequestV1& request) const = 0;
  virtual Result<ShippingCandidateResultV1, AgentError> process_test_order(
      std::string_view bridge_session_id, const ShippingProcessTestOrderRequestV1& request) const = 0;

  // Automatic runs.
  virtual Result<ShippingAutomationAccountsV1, AgentError> list_automation_accounts(
      std::string_view bridge_session_id) const = 0;

  // Shipments, recovery and print checks.
  virtual Result<ShipmentV1, AgentError> backfill_shipment(std::string_view bridge_session_id,
                                                           std::string_view shipment_unique_id) const = 0;
  // Succeeds only when the answer names exactly this authorization.
  virtual Result<void, AgentError> execute_recovery_authorization(std::string_view bridge_session_id,
                                                                  std::string_view recovery_authorization_id) const = 0;
  virtual Result<ShippingPrintCheckListV1, AgentError> list_print_checks(std::string_view bridge_session_id) const = 0;
  // Succeeds only when the answer names exactly this attempt, whether or not it was applied.
  virtual Result<ShippingPrintCheckResolutionV1, AgentError> resolve_print_check(
      std::string_view bridge_session_id, std::string_view attempt_id, PrintCheckOutcomeV1 outcome) const = 0;

  // The shipment print road's two reads: a shipment, and one parcel's label, decoded and proved against its
  // digest (the Base64 text is wiped once decoded; a label that fails is wiped and INVALID_SERVER_RESPONSE).
  virtual Result<ShipmentV1, AgentError> fetch_shipment(std::string_view bridge_session_id,
                                                        std::string_view shipment_unique_id) const = 0;
  virtual Result<cloud::ParcelLabelFile, AgentError> fetch_parcel_label(std::string_view bridge_session_id,
                                                                        std::string_view shipment_unique_id,
                                                                        std::string_view parcel_unique_id) const = 0;

  // The shipping-failure outbox's report, posted straight to the cloud (not through the executor) for the
  // device that recorded the row: AUTHORIZATION_REJECTED unless the service is ready, holds the SHIPPING_PRINT
  // capability and that device is the one authorized now. Runs on the outbox worker's thread.
  virtual Result<cloud::ShippingClientFailureResultV1, AgentError> deliver_shipping_failure_event(
      std::string_view device_id, std::string_view shipment_unique_id,
      const ShippingClientFailureRequestV1& request) const = 0;
};

// Where a paged read of the journal's incomplete attempts stands: the list key (updatedAtUnix, then attemptId in
// byte order) of the last attempt read.
struct IncompleteAttemptPosition {
  std::int64_t updated_at_unix = 0;
  std::string attempt_id;
  friend bool operator==(const IncompleteAttemptPosition&, const IncompleteAttemptPosition&) = default;
};

// The most incomplete attempts one page of the journal holds (and the most the whole list may hold).
inline constexpr std::size_t kIncompleteAttemptPageSize = 16;

// The print-attempt journal as the printing code sees it, bound to one bridge session.
class PrintRecoveryJournal {
 public:
  virtual ~PrintRecoveryJournal() = default;
  virtual Result<std::optional<PrintAttemptRecoveryRecordV1>, AgentError> get(std::string_view attempt_id) const = 0;
  // All incomplete attempts in list order; fails with LOCAL_CONFIGURATION_FAILED when there are more than 16.
  virtual Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete() const = 0;
  // At most kIncompleteAttemptPageSize incomplete attempts in list order, from the first or after `after`. A
  // journal that can read past the list's limit overrides this; this default filters the whole list, so with a
  // backlog of 17 or more it fails as the list does.
  virtual Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete_after(
      const std::optional<IncompleteAttemptPosition>& after) const {
    auto all = list_incomplete();
    if (!all || !after) return all;
    std::vector<PrintAttemptRecoveryRecordV1> later;
    for (auto& record : *all) {
      if (record.updated_at_unix > after->updated_at_unix ||
          (record.updated_at_unix == after->updated_at_unix && record.attempt_id > after->attempt_id)) {
        later.push_back(std::move(record));
      }
    }
    return later;
  }
  virtual Result<void, AgentError> create(const PrintAttemptRecoveryRecordV1& record) const = 0;
  virtual Result<void, AgentError> transition(PrintAttemptRecoveryPhaseV1 expected_phase,
                                              const PrintAttemptRecoveryRecordV1& record) const = 0;
};

}  // namespace brenvia::shipping
