// The "/machine-shipping" endpoints, one operation each, behind MachineShippingCloud so that the shipping
// executor and the failure outbox can be given another implementation in tests.
//
// Every operation of CloudMachineShipping runs the same road:
//  1. the device token (CONFIGURATION_MISSING, nothing sent);
//  2. the operation's argument checks (BACKEND_REQUEST_REJECTED, nothing sent): identifiers that go into a
//     path must be 1 to 64 of A-Z a-z 0-9 - _ and are refused, never escaped;
//  3. one exchange through the transport; a body is written into a buffer that is zeroed once the exchange
//     is over, whatever its outcome;
//  4. the reply by the machine-shipping table (ShippingCloudTransport's header), the record read from data;
//  5. the operation's reply checks (INVALID_SERVER_RESPONSE without backend code; the record is dropped).
// Nothing is retried, logged or kept. Only run_test_batch_step has a budget for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/shipping_cloud_records.hpp"
#include "agent-cloud/shipping_transport.hpp"
#include "agent-core/secret.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/writer.hpp"
#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/shipment_records.hpp"
#include "agent-protocol/shipping_automation_records.hpp"
#include "agent-protocol/shipping_client_failure.hpp"
#include "agent-protocol/shipping_order_records.hpp"
#include "agent-protocol/shipping_print_records.hpp"
#include "agent-protocol/shipping_request_records.hpp"
#include "agent-protocol/shipping_test_records.hpp"

namespace brenvia::cloud {

inline constexpr std::chrono::nanoseconds kTestBatchStepBudget = std::chrono::seconds(120);

class MachineShippingCloud {
 public:
  virtual ~MachineShippingCloud() = default;

  // ---- shipments and labels ----
  // The query goes out as given (no checks).
  virtual CloudResult<ShipmentListV1> list_shipments(std::string_view token, const ShipmentListQueryV1& query) const = 0;
  virtual CloudResult<ShipmentV1> get_shipment(std::string_view token, std::string_view shipment_unique_id) const = 0;
  // POST with an empty body.
  virtual CloudResult<ShipmentV1> backfill_shipment(std::string_view token,
                                                    std::string_view shipment_unique_id) const = 0;
  // The PDF itself (not an envelope), proved against the X-Label-SHA256 header.
  virtual CloudResult<ParcelLabelFile> download_parcel_label(std::string_view token,
                                                             std::string_view shipment_unique_id,
                                                             std::string_view parcel_unique_id) const = 0;

  // ---- test orders and the order pool ----
  virtual CloudResult<ShippingTestOrderAccountsV1> list_test_order_accounts(std::string_view token) const = 0;
  // page >= 1, pageSize 1..200, account an identifier, search <= 128 bytes without control characters.
  virtual CloudResult<ShippingTestOrderListV1> list_test_orders(std::string_view token,
                                                                const ShippingTestOrdersQueryV1& query) const = 0;
  // page >= 1, pageSize 1..200, account (when given) an identifier, platform and category <= 64 bytes and
  // search <= 128 bytes, none with control characters.
  virtual CloudResult<ShippingPlatformOrderPoolV1> list_platform_order_pool(
      std::string_view token, const ShippingPlatformOrderPoolQueryV1& query) const = 0;
  // account an identifier; sourceOrderRef non-blank, <= 128 bytes, no control characters.
  virtual CloudResult<ShippingCandidateResultV1> process_selected_candidate(
      std::string_view token, const ShippingProcessCandidateRequestV1& request) const = 0;
  // As above, and testRunId exactly 32 lower-case hexadecimal characters.
  virtual CloudResult<ShippingCandidateResultV1> process_test_order(
      std::string_view token, const ShippingProcessTestOrderRequestV1& request) const = 0;
  // item_index <= 49; command and bridge session identifiers; REPORT_ERROR needs an errorCode of 1..64 of
  // A-Z 0-9 _ and a failedStage other than PENDING, every other step neither.
  virtual CloudResult<ShippingTestBatchStepResultV1> run_test_batch_step(
      std::string_view token, std::string_view command_id, std::uint8_t item_index,
      const ShippingTestBatchStepRequestV1& request) const = 0;

  // ---- automatic runs ----
  virtual CloudResult<ShippingAutomationAccountsV1> list_automation_accounts(std::string_view token) const = 0;
  // Accepted only for the run asked for, a version other than 0, 1..128 distinct identifier accounts and
  // pauses within 100..60000 ms and 1..300 s.
  virtual CloudResult<ShippingAutomationRunAccountsV1> fetch_automation_run_accounts(
      std::string_view token, std::string_view bridge_session_id, std::string_view run_id) const = 0;
  // At most 4096 excluded identifiers and 512 targets (whose texts are not checked).
  virtual CloudResult<ShippingAutomationPollResultV1> poll_next_automation_shipment(
      std::string_view token, std::string_view bridge_session_id, std::string_view run_id,
      std::string_view account_unique_id, const std::vector<std::string>& excluded_shipment_unique_ids,
      const std::vector<ShippingPrinterTargetV1>& ready_printer_targets) const = 0;

  // ---- print attempts ----
  // attemptId 16..64 and parcelUniqueId 1..26 identifier characters, labelSha256 64 hexadecimal digits,
  // printerName non-blank, <= 128 bytes, no control characters. The answer is handed on unchecked: the
  // printing code compares it with the attempt it runs.
  virtual CloudResult<ShippingPrintAttemptV1> begin_print_attempt(
      std::string_view token, std::string_view shipment_unique_id,
      const ShippingPrintAttemptBeginRequestV1& request) const = 0;
  // The same checks, a bridge session of 36 hexadecimal digits and '-'; the answer must be a REPRINT of this
  // attempt, parcel and shipment.
  virtual CloudResult<ShippingPrintAttemptV1> begin_reprint_attempt(
      std::string_view token, std::string_view bridge_session_id, std::string_view command_id,
      std::string_view shipment_unique_id, const ShippingPrintAttemptBeginRequestV1& request) const = 0;
  // spoolerJobId other than 0.
  virtual CloudResult<ShippingPrintAttemptV1> complete_print_attempt(
      std::string_view token, std::string_view attempt_id, const ShippingPrintAttemptCompleteRequestV1& request) const = 0;
  // POST with an empty body.
  virtual CloudResult<ShippingPrintAttemptV1> abort_print_attempt(std::string_view token,
                                                                  std::string_view attempt_id) const = 0;
  // spoolerJobId absent or not 0; errorCode <= 64 and errorMessage <= 1000 bytes, non-blank, no control.
  virtual CloudResult<ShippingPrintAttemptV1> mark_print_attempt_unknown(
      std::string_view token, std::string_view attempt_id, const ShippingPrintAttemptUnknownRequestV1& request) const = 0;

  // ---- print checks and recovery ----
  // At most 50 items, each with identifier attempt, shipment and parcel and a non-blank waybill number.
  virtual CloudResult<std::vector<ShippingPrintCheckV1>> list_print_checks(std::string_view token) const = 0;
  // Accepted only for the attempt posted, with an identifier shipment and, when applied, the outcome posted.
  virtual CloudResult<ShippingPrintCheckResolutionV1> resolve_print_check(std::string_view token,
                                                                          std::string_view attempt_id,
                                                                          PrintCheckOutcomeV1 outcome) const = 0;
  // Succeeds only when the cloud names the authorization posted and applied it.
  virtual CloudResult<void> execute_recovery_authorization(std::string_view token, std::string_view bridge_session_id,
                                                           std::string_view recovery_authorization_id) const = 0;

  // ---- failure outbox ----
  // The shipment identifier exactly 26 identifier characters and the report valid
  // (validate_shipping_client_failure); the answer must pass client_failure_result_accepted.
  virtual CloudResult<ShippingClientFailureResultV1> report_shipping_client_failure(
      std::string_view token, std::string_view shipment_unique_id,
      const ShippingClientFailureRequestV1& request) const = 0;
};

// The operations over a transport. `step_budget` bounds run_test_batch_step's whole exchange (tests shorten
// it).
class CloudMachineShipping final : public MachineShippingCloud {
 public:
  explicit CloudMachineShipping(std::shared_ptr<const ShippingCloudTransport> transport,
                                std::chrono::nanoseconds step_budget = kTestBatchStepBudget);

  CloudResult<ShipmentListV1> list_shipments(std::string_view token, const ShipmentListQueryV1& query) const override;
  CloudResult<ShipmentV1> get_shipment(std::string_view token, std::string_view shipment_unique_id) const override;
  CloudResult<ShipmentV1> backfill_shipment(std::string_view token, std::string_view shipment_unique_id) const override;
  CloudResult<ParcelLabelFile> download_parcel_label(std::string_view token, std::string_view shipment_unique_id,
                                                     std::string_view parcel_unique_id) const override;
  CloudResult<ShippingTestOrderAccountsV1> list_test_order_accounts(std::string_view token) const override;
  CloudResult<ShippingTestOrderListV1> list_test_orders(std::string_view token,
                                                        const ShippingTestOrdersQueryV1& query) const override;
  CloudResult<ShippingPlatformOrderPoolV1> list_platform_order_pool(
      std::string_view token, const ShippingPlatformOrderPoolQueryV1& query) const override;
  CloudResult<ShippingCandidateResultV1> process_selected_candidate(
      std::string_view token, const ShippingProcessCandidateRequestV1& request) const override;
  CloudResult<ShippingCandidateResultV1> process_test_order(
      std::string_view token, const ShippingProcessTestOrderRequestV1& request) const override;
  CloudResult<ShippingTestBatchStepResultV1> run_test_batch_step(
      std::string_view token, std::string_view command_id, std::uint8_t item_index,
      const ShippingTestBatchStepRequestV1& request) const override;
  CloudResult<ShippingAutomationAccountsV1> list_automation_accounts(std::string_view token) const override;
  CloudResult<ShippingAutomationRunAccountsV1> fetch_automation_run_accounts(std::string_view token,
                                                                             std::string_view bridge_session_id,
                                                                             std::string_view run_id) const override;
  CloudResult<ShippingAutomationPollResultV1> poll_next_automation_shipment(
      std::string_view token, std::string_view bridge_session_id, std::string_view run_id,
      std::string_view account_unique_id, const std::vector<std::string>& excluded_shipment_unique_ids,
      const std::vector<ShippingPrinterTargetV1>& ready_printer_targets) const override;
  CloudResult<ShippingPrintAttemptV1> begin_print_attempt(std::string_view token, std::string_view shipment_unique_id,
                                                          const ShippingPrintAttemptBeginRequestV1& request) const override;
  CloudResult<ShippingPrintAttemptV1> begin_reprint_attempt(std::string_view token, std::string_view bridge_session_id,
                                                            std::string_view command_id,
                                                            std::string_view shipment_unique_id,
                                                            const ShippingPrintAttemptBeginRequestV1& request) const override;
  CloudResult<ShippingPrintAttemptV1> complete_print_attempt(
      std::string_view token, std::string_view attempt_id,
      const ShippingPrintAttemptCompleteRequestV1& request) const override;
  CloudResult<ShippingPrintAttemptV1> abort_print_attempt(std::string_view token,
                                                          std::string_view attempt_id) const override;
  CloudResult<ShippingPrintAttemptV1> mark_print_attempt_unknown(
      std::string_view token, std::string_view attempt_id,
      const ShippingPrintAttemptUnknownRequestV1& request) const override;
  CloudResult<std::vector<ShippingPrintCheckV1>> list_print_checks(std::string_view token) const override;
  CloudResult<ShippingPrintCheckResolutionV1> resolve_print_check(std::string_view token, std::string_view attempt_id,
                                                                  PrintCheckOutcomeV1 outcome) const override;
  CloudResult<void> execute_recovery_authorization(std::string_view token, std::string_view bridge_session_id,
                                                   std::string_view recovery_authorization_id) const override;
  CloudResult<ShippingClientFailureResultV1> report_shipping_client_failure(
      std::string_view token, std::string_view shipment_unique_id,
      const ShippingClientFailureRequestV1& request) const override;

 private:
  std::shared_ptr<const ShippingCloudTransport> transport_;
  std::chrono::nanoseconds step_budget_;
};

// Writes `record` as compact JSON into `body` (emptied first, room for 128 bytes), sends it through the
// transport (under `budget` when given), overwrites every byte of `body` with zeros, then judges the reply as
// T. Exposed so that a test can see the zeroed buffer; the operations pass a buffer of their own.
// A record that cannot be written (a text that is not UTF-8) is refused with BACKEND_REQUEST_REJECTED.
template <class T, class Body>
CloudResult<T> post_shipping_json(const ShippingCloudTransport& transport, std::string_view token,
                                  std::string_view path, const Body& record,
                                  std::optional<std::chrono::nanoseconds> budget, SecretBuffer& body) {
  body.clear();
  body.reserve(128);
  {
    json::Writer writer(128);
    json::Codec<Body>{}.write(writer, record);
    auto text = std::move(writer).finish();
    if (!text) return fail(cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED));
    body.append(*text);
    zeroize_secret_text(*text);
  }
  auto reply = budget ? transport.post_json_with_deadline(token, path, body.bytes(), *budget)
                      : transport.post_json(token, path, body.bytes());
  secure_zero(body.bytes());
  if (!reply) return fail(std::move(reply).error());
  return judge_shipping_reply<T>(reply->status, reply->body.view());
}

}  // namespace brenvia::cloud
