/*
 * Each public method of CloudMachineShipping calls the shipping backend through the shared
 * transport in the same order. It checks the device token with check_device_token, then checks its
 * own arguments with the rule helpers and returns BACKEND_REQUEST_REJECTED without sending
 * anything when one fails. It then builds a path and sends a GET or POST, mostly through
 * shipping_get, shipping_empty_post or shipping_post, and turns the status and body into a record
 * with a judge function. Several methods also pass the judged record through `checked`, which
 * compares it with what was asked for and returns INVALID_SERVER_RESPONSE on a mismatch. The only
 * state is the transport and the step budget, both fixed at construction and read by const
 * methods.
 */
#include "agent-cloud/machine_shipping_cloud.hpp"

#include <algorithm>
#include <set>

#include "agent-cloud/shipping_queries.hpp"
#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::cloud {
namespace {

using Step = ShippingTestBatchStepV1;

// Ceiling for page_size in is_page, so a query with page_size 200 passes and one with 201 is
// rejected before sending.
constexpr std::uint16_t kMaxListPageSize = 200;
constexpr std::size_t kMaxSearchBytes = 128;
constexpr std::size_t kMaxFilterBytes = 64;
constexpr std::size_t kMaxSourceOrderRefBytes = 128;
constexpr std::size_t kMaxPrinterNameBytes = 128;
constexpr std::size_t kMaxUnknownErrorCodeBytes = 64;
constexpr std::size_t kMaxUnknownErrorMessageBytes = 1000;
// Highest item index run_test_batch_step accepts, so indexes 0 through 49 pass and 50 is rejected.
constexpr std::uint8_t kMaxTestBatchItemIndex = 49;
// Bounds on the request lists of poll_next_automation_shipment and on the reply lists checked
// below.
constexpr std::size_t kMaxExcludedShipments = 4096;
constexpr std::size_t kMaxReadyPrinterTargets = 512;
constexpr std::size_t kMaxPrintChecks = 50;
constexpr std::size_t kMaxRunAccounts = 128;
// Ranges a run-accounts reply must fall in: the order interval is 100 to 60000 milliseconds and
// the idle poll is 1 to 300 seconds.
constexpr std::uint32_t kMinNextOrderIntervalMs = 100;
constexpr std::uint32_t kMaxNextOrderIntervalMs = 60000;
constexpr std::uint32_t kMaxIdlePollSeconds = 300;

// rejected() reports a caller argument refused before any request is sent; invalid_reply() reports
// a reply that decoded but does not fit the request or the reply rules.
CloudError rejected() { return cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED); }
CloudError invalid_reply() { return cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// ---- argument rules ----

bool is_id(std::string_view text) { return is_path_identifier(text); }

// At most `max_bytes`, no control character (an empty text passes).
bool is_short_plain_text(std::string_view text, std::size_t max_bytes) {
  // With max_bytes 10, an empty text passes and an 11-byte text fails, whatever its content.
  return text.size() <= max_bytes && !contains_control(text);
}

// An absent value passes, and a present empty string also passes because is_short_plain_text
// accepts empty text.
bool is_optional_short_plain_text(const std::optional<std::string>& text, std::size_t max_bytes) {
  return !text || is_short_plain_text(*text, max_bytes);
}

// Not blank once trimmed, at most `max_bytes`, no control character.
bool is_filled_plain_text(std::string_view text, std::size_t max_bytes) {
  return is_short_plain_text(text, max_bytes) && !is_blank(text);
}

// Pages count from 1, so page 0 or page_size 0 is rejected; page itself has no upper bound.
bool is_page(std::uint32_t page, std::uint16_t page_size) {
  return page >= 1 && page_size >= 1 && page_size <= kMaxListPageSize;
}

// Exactly 36 bytes of hexadecimal digits and '-', in any positions.
bool is_bridge_session_uuid(std::string_view text) {
  return text.size() == 36 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_hex_digit(c) || c == '-'; });
}

// Used for test_run_id: exactly 32 characters from 0-9 and a-f, so a single 'A' fails the check.
bool is_lower_hex32(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

// One to 64 characters, each an uppercase letter, a digit or '_'; "PRINT_TIMEOUT" passes, while
// "print-timeout" and "" fail.
bool is_step_error_code(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_upper(c) || is_ascii_digit(c) || c == '_'; });
}

// Shared by process_selected_candidate and process_test_order for their common account and order
// reference fields.
bool is_valid_candidate(const std::string& account, const std::string& source_order_ref) {
  return is_id(account) && is_filled_plain_text(source_order_ref, kMaxSourceOrderRefBytes);
}

// The attempt id and parcel id use the length bounds passed to is_path_identifier (16 to 64 and 1
// to 26). The label digest must pass is_hex64, and the printer name must be non-blank plain text.
bool is_valid_begin(std::string_view shipment_unique_id, const ShippingPrintAttemptBeginRequestV1& request) {
  return is_id(shipment_unique_id) && is_path_identifier(request.attempt_id, 16, 64) &&
         is_path_identifier(request.parcel_unique_id, 1, 26) && is_hex64(request.label_sha256) &&
         is_filled_plain_text(request.printer_name, kMaxPrinterNameBytes);
}

// A REPORT_ERROR step must carry an error code of the form is_step_error_code accepts and a failed
// stage other than PENDING. Every other step must carry neither; a non-error step with an error
// code is rejected.
bool is_consistent_step(const ShippingTestBatchStepRequestV1& request) {
  if (request.step == Step::REPORT_ERROR) {
    return request.error_code && is_step_error_code(*request.error_code) && request.failed_stage &&
           *request.failed_stage != ShippingTestBatchStageV1::PENDING;
  }
  return !request.error_code && !request.failed_stage;
}

// ---- reply rules ----

bool run_accounts_accepted(const ShippingAutomationRunAccountsV1& record, std::string_view run_id) {
  // The reply must echo the requested run id, and a selection version of 0 counts as invalid.
  if (record.run_id != run_id || record.account_selection_version == 0) return false;
  if (record.accounts.empty() || record.accounts.size() > kMaxRunAccounts) return false;
  if (record.next_order_interval_ms < kMinNextOrderIntervalMs || record.next_order_interval_ms > kMaxNextOrderIntervalMs) {
    return false;
  }
  if (record.idle_order_poll_interval_seconds < 1 || record.idle_order_poll_interval_seconds > kMaxIdlePollSeconds) {
    return false;
  }
  // A repeated account unique id makes insert return false and rejects the whole record. The views
  // point into record.accounts, which outlives the set.
  std::set<std::string_view> seen;
  for (const auto& account : record.accounts) {
    if (!is_id(account.unique_id) || !seen.insert(account.unique_id).second) return false;
  }
  return true;
}

// At most 50 items; an empty list passes. Each item needs valid ids and a waybill number that is
// not blank.
bool print_checks_accepted(const ShippingPrintCheckListV1& list) {
  if (list.items.size() > kMaxPrintChecks) return false;
  return std::all_of(list.items.begin(), list.items.end(), [](const ShippingPrintCheckV1& item) {
    return is_id(item.attempt_id) && is_id(item.shipment_unique_id) && is_id(item.parcel_unique_id) &&
           !is_blank(item.waybill_no);
  });
}

bool resolution_accepted(const ShippingPrintCheckResolutionV1& resolution, std::string_view attempt_id,
                         PrintCheckOutcomeV1 outcome) {
  // The outcome is compared only when the server says the resolution was applied; an unapplied
  // resolution may carry any outcome.
  if (resolution.attempt_id != attempt_id || !is_id(resolution.shipment_unique_id)) return false;
  return !resolution.applied || resolution.outcome == outcome;
}

bool reprint_accepted(const ShippingPrintAttemptV1& attempt, std::string_view shipment_unique_id,
                      const ShippingPrintAttemptBeginRequestV1& request) {
  // The purpose must be exactly "REPRINT". The attempt, parcel and shipment ids must all echo the
  // request, so an ordinary print attempt in the reply is refused.
  return attempt.purpose == "REPRINT" && attempt.attempt_id == request.attempt_id &&
         attempt.parcel_unique_id == request.parcel_unique_id && attempt.shipment_unique_id == shipment_unique_id;
}

// Applies a reply check to a judged record: the record when it passes, INVALID_SERVER_RESPONSE otherwise.
template <class T, class Check>
CloudResult<T> checked(CloudResult<T> judged, Check check) {
  // Transport and decode errors pass through unchanged; only a record that decoded is handed to
  // the check.
  if (!judged) return judged;
  if (!check(*judged)) return fail(invalid_reply());
  return judged;
}

// Callers check shipment_unique_id with is_id or is_path_identifier before building this path.
std::string shipment_path(std::string_view shipment_unique_id) {
  return std::string("/machine-shipping/shipments/").append(shipment_unique_id);
}

std::string attempt_path(std::string_view attempt_id, std::string_view action) {
  return std::string("/machine-shipping/print-attempts/").append(attempt_id).append("/").append(action);
}

}  // namespace

// The transport is shared, not owned alone. step_budget_ is passed only by run_test_batch_step.
CloudMachineShipping::CloudMachineShipping(std::shared_ptr<const ShippingCloudTransport> transport,
                                           std::chrono::nanoseconds step_budget)
    : transport_(std::move(transport)), step_budget_(step_budget) {}

namespace {

// The checked token, then the GET and its reply read as T.
template <class T>
CloudResult<T> shipping_get(const ShippingCloudTransport& transport, std::string_view token, std::string_view path) {
  // No response header is requested here, unlike download_parcel_label, which asks for
  // kLabelDigestHeader.
  auto reply = transport.get(token, path, std::nullopt);
  if (!reply) return fail(std::move(reply).error());
  return judge_shipping_reply<T>(reply->status, reply->body.view());
}

template <class T>
CloudResult<T> shipping_empty_post(const ShippingCloudTransport& transport, std::string_view token,
                                   std::string_view path) {
  // Posts an empty body for actions whose path alone names the operation, such as backfill and
  // abort.
  auto reply = transport.post_json(token, path, {});
  if (!reply) return fail(std::move(reply).error());
  return judge_shipping_reply<T>(reply->status, reply->body.view());
}

template <class T, class Body>
CloudResult<T> shipping_post(const ShippingCloudTransport& transport, std::string_view token, std::string_view path,
                             const Body& record, std::optional<std::chrono::nanoseconds> budget = std::nullopt) {
  // The serialized request is written into this local buffer, which ends with the call.
  SecretBuffer body;
  return post_shipping_json<T>(transport, token, path, record, budget, body);
}

}  // namespace

CloudResult<ShipmentListV1> CloudMachineShipping::list_shipments(std::string_view token,
                                                                 const ShipmentListQueryV1& query) const {
  // The token is checked before the arguments, so a bad token reports its own error even when the
  // arguments are also bad.
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // No local argument check here; the query goes straight to build_shipment_list_query.
  return shipping_get<ShipmentListV1>(*transport_, *trimmed, build_shipment_list_query(query));
}

CloudResult<ShipmentV1> CloudMachineShipping::get_shipment(std::string_view token,
                                                           std::string_view shipment_unique_id) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_id(shipment_unique_id)) return fail(rejected());
  return shipping_get<ShipmentV1>(*transport_, *trimmed, shipment_path(shipment_unique_id));
}

CloudResult<ShipmentV1> CloudMachineShipping::backfill_shipment(std::string_view token,
                                                                std::string_view shipment_unique_id) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_id(shipment_unique_id)) return fail(rejected());
  // For id "X" the request is POST "/machine-shipping/shipments/X/backfill" with an empty body.
  return shipping_empty_post<ShipmentV1>(*transport_, *trimmed, shipment_path(shipment_unique_id) + "/backfill");
}

CloudResult<ParcelLabelFile> CloudMachineShipping::download_parcel_label(std::string_view token,
                                                                         std::string_view shipment_unique_id,
                                                                         std::string_view parcel_unique_id) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_id(shipment_unique_id) || !is_id(parcel_unique_id)) return fail(rejected());
  const std::string path =
      shipment_path(shipment_unique_id).append("/parcels/").append(parcel_unique_id).append("/label-file");
  // Asks the transport for the label digest header and hands the whole reply to judge_label_reply,
  // which turns it into a ParcelLabelFile.
  auto reply = transport_->get(*trimmed, path, kLabelDigestHeader);
  if (!reply) return fail(std::move(reply).error());
  return judge_label_reply(std::move(*reply));
}

CloudResult<ShippingTestOrderAccountsV1> CloudMachineShipping::list_test_order_accounts(std::string_view token) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  return shipping_get<ShippingTestOrderAccountsV1>(*transport_, *trimmed, "/machine-shipping/test-orders/accounts");
}

CloudResult<ShippingTestOrderListV1> CloudMachineShipping::list_test_orders(
    std::string_view token, const ShippingTestOrdersQueryV1& query) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // An account id is required here, while the order pool query below treats it as optional.
  if (!is_page(query.page, query.page_size) || !is_id(query.account_unique_id) ||
      !is_optional_short_plain_text(query.search, kMaxSearchBytes)) {
    return fail(rejected());
  }
  return shipping_get<ShippingTestOrderListV1>(*transport_, *trimmed, build_test_order_list_query(query));
}

CloudResult<ShippingPlatformOrderPoolV1> CloudMachineShipping::list_platform_order_pool(
    std::string_view token, const ShippingPlatformOrderPoolQueryV1& query) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_page(query.page, query.page_size) || (query.account_unique_id && !is_id(*query.account_unique_id)) ||
      !is_optional_short_plain_text(query.platform, kMaxFilterBytes) ||
      !is_optional_short_plain_text(query.category, kMaxFilterBytes) ||
      !is_optional_short_plain_text(query.search, kMaxSearchBytes)) {
    return fail(rejected());
  }
  return shipping_get<ShippingPlatformOrderPoolV1>(*transport_, *trimmed, build_order_pool_query(query));
}

CloudResult<ShippingCandidateResultV1> CloudMachineShipping::process_selected_candidate(
    std::string_view token, const ShippingProcessCandidateRequestV1& request) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_valid_candidate(request.account_unique_id, request.source_order_ref)) return fail(rejected());
  return shipping_post<ShippingCandidateResultV1>(*transport_, *trimmed,
                                                  "/machine-shipping/automation/order-pool/process", request);
}

CloudResult<ShippingCandidateResultV1> CloudMachineShipping::process_test_order(
    std::string_view token, const ShippingProcessTestOrderRequestV1& request) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // On top of the candidate rules, test_run_id must be 32 lowercase hex characters.
  if (!is_valid_candidate(request.account_unique_id, request.source_order_ref) ||
      !is_lower_hex32(request.test_run_id)) {
    return fail(rejected());
  }
  return shipping_post<ShippingCandidateResultV1>(*transport_, *trimmed, "/machine-shipping/test-orders/process",
                                                  request);
}

CloudResult<ShippingTestBatchStepResultV1> CloudMachineShipping::run_test_batch_step(
    std::string_view token, std::string_view command_id, std::uint8_t item_index,
    const ShippingTestBatchStepRequestV1& request) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // For command "C" and item 7 the path is "/machine-shipping/test-orders/batch/C/items/7". This
  // call alone passes step_budget_ as the request budget.
  if (item_index > kMaxTestBatchItemIndex || !is_id(command_id) || !is_id(request.bridge_session_id) ||
      !is_consistent_step(request)) {
    return fail(rejected());
  }
  const std::string path = std::string("/machine-shipping/test-orders/batch/")
                               .append(command_id)
                               .append("/items/")
                               .append(std::to_string(item_index));
  return shipping_post<ShippingTestBatchStepResultV1>(*transport_, *trimmed, path, request, step_budget_);
}

CloudResult<ShippingAutomationAccountsV1> CloudMachineShipping::list_automation_accounts(std::string_view token) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  return shipping_get<ShippingAutomationAccountsV1>(*transport_, *trimmed, "/machine-shipping/automation/accounts");
}

CloudResult<ShippingAutomationRunAccountsV1> CloudMachineShipping::fetch_automation_run_accounts(
    std::string_view token, std::string_view bridge_session_id, std::string_view run_id) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // The bridge session id needs only is_id here, not the UUID shape that the reprint and recovery
  // calls demand, and it goes into the query string.
  if (!is_id(run_id) || !is_id(bridge_session_id)) return fail(rejected());
  const std::string path = std::string("/machine-shipping/automation/runs/")
                               .append(run_id)
                               .append("/accounts?bridgeSessionId=")
                               .append(bridge_session_id);
  // A decoded reply still fails with INVALID_SERVER_RESPONSE unless it passes
  // run_accounts_accepted for this run id.
  return checked(shipping_get<ShippingAutomationRunAccountsV1>(*transport_, *trimmed, path),
                 [&](const ShippingAutomationRunAccountsV1& record) { return run_accounts_accepted(record, run_id); });
}

CloudResult<ShippingAutomationPollResultV1> CloudMachineShipping::poll_next_automation_shipment(
    std::string_view token, std::string_view bridge_session_id, std::string_view run_id,
    std::string_view account_unique_id, const std::vector<std::string>& excluded_shipment_unique_ids,
    const std::vector<ShippingPrinterTargetV1>& ready_printer_targets) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // An empty exclusion list passes. Printer targets are only counted here, not inspected one by
  // one.
  if (!is_id(bridge_session_id) || !is_id(run_id) || !is_id(account_unique_id) ||
      excluded_shipment_unique_ids.size() > kMaxExcludedShipments ||
      !std::all_of(excluded_shipment_unique_ids.begin(), excluded_shipment_unique_ids.end(),
                   [](const std::string& id) { return is_id(id); }) ||
      ready_printer_targets.size() > kMaxReadyPrinterTargets) {
    return fail(rejected());
  }
  const std::string path = build_next_account_path(account_unique_id, run_id, bridge_session_id);
  auto text = serialize_automation_poll_body(ready_printer_targets, excluded_shipment_unique_ids);
  // Failing to serialize the body is reported as a rejected request, not a transport error.
  if (!text) return fail(rejected());
  SecretBuffer body = SecretBuffer::take(*text);
  auto reply = transport_->post_json(*trimmed, path, body.bytes());
  // The body is wiped right after the post and before the reply is examined, so it is cleared on
  // both the success and the failure path.
  secure_zero(body.bytes());
  if (!reply) return fail(std::move(reply).error());
  return judge_shipping_reply<ShippingAutomationPollResultV1>(reply->status, reply->body.view());
}

CloudResult<ShippingPrintAttemptV1> CloudMachineShipping::begin_print_attempt(
    std::string_view token, std::string_view shipment_unique_id,
    const ShippingPrintAttemptBeginRequestV1& request) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_valid_begin(shipment_unique_id, request)) return fail(rejected());
  return shipping_post<ShippingPrintAttemptV1>(*transport_, *trimmed,
                                               shipment_path(shipment_unique_id) + "/print-attempts", request);
}

CloudResult<ShippingPrintAttemptV1> CloudMachineShipping::begin_reprint_attempt(
    std::string_view token, std::string_view bridge_session_id, std::string_view command_id,
    std::string_view shipment_unique_id, const ShippingPrintAttemptBeginRequestV1& request) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // Unlike begin_print_attempt, this call also needs a command id and a bridge session id of
  // exactly 36 hex-and-dash characters.
  if (!is_valid_begin(shipment_unique_id, request) || !is_id(command_id) ||
      !is_bridge_session_uuid(bridge_session_id)) {
    return fail(rejected());
  }
  const std::string path =
      std::string("/machine-shipping/reprint-authorizations/").append(command_id).append("/begin");
  // Wraps the session id and the begin request into one body sent to the authorization path.
  const ShippingBridgeRequestEnvelope envelope{std::string(bridge_session_id), request};
  // The server must answer with a REPRINT attempt that echoes the requested ids; anything else
  // becomes INVALID_SERVER_RESPONSE.
  return checked(shipping_post<ShippingPrintAttemptV1>(*transport_, *trimmed, path, envelope),
                 [&](const ShippingPrintAttemptV1& attempt) {
                   return reprint_accepted(attempt, shipment_unique_id, request);
                 });
}

CloudResult<ShippingPrintAttemptV1> CloudMachineShipping::complete_print_attempt(
    std::string_view token, std::string_view attempt_id, const ShippingPrintAttemptCompleteRequestV1& request) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // A spooler job id of 0 is refused.
  if (!is_id(attempt_id) || request.spooler_job_id == 0) return fail(rejected());
  return shipping_post<ShippingPrintAttemptV1>(*transport_, *trimmed, attempt_path(attempt_id, "complete"), request);
}

CloudResult<ShippingPrintAttemptV1> CloudMachineShipping::abort_print_attempt(std::string_view token,
                                                                              std::string_view attempt_id) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_id(attempt_id)) return fail(rejected());
  return shipping_empty_post<ShippingPrintAttemptV1>(*transport_, *trimmed, attempt_path(attempt_id, "abort"));
}

CloudResult<ShippingPrintAttemptV1> CloudMachineShipping::mark_print_attempt_unknown(
    std::string_view token, std::string_view attempt_id, const ShippingPrintAttemptUnknownRequestV1& request) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // The spooler job id is optional: absent passes, 5 passes, and an explicit 0 is rejected. The
  // error code and error message must both be non-blank.
  if (!is_id(attempt_id) || request.spooler_job_id == std::optional<std::uint32_t>(0) ||
      !is_filled_plain_text(request.error_code, kMaxUnknownErrorCodeBytes) ||
      !is_filled_plain_text(request.error_message, kMaxUnknownErrorMessageBytes)) {
    return fail(rejected());
  }
  return shipping_post<ShippingPrintAttemptV1>(*transport_, *trimmed, attempt_path(attempt_id, "unknown"), request);
}

CloudResult<std::vector<ShippingPrintCheckV1>> CloudMachineShipping::list_print_checks(std::string_view token) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // The whole list must pass print_checks_accepted; only then are its items moved out and returned
  // without the wrapper.
  auto list = checked(shipping_get<ShippingPrintCheckListV1>(*transport_, *trimmed, "/machine-shipping/print-checks"),
                      print_checks_accepted);
  if (!list) return fail(std::move(list).error());
  return std::move(list->items);
}

CloudResult<ShippingPrintCheckResolutionV1> CloudMachineShipping::resolve_print_check(std::string_view token,
                                                                                      std::string_view attempt_id,
                                                                                      PrintCheckOutcomeV1 outcome) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_id(attempt_id)) return fail(rejected());
  const std::string path = std::string("/machine-shipping/print-checks/").append(attempt_id).append("/resolution");
  // The request body carries only the outcome; the reply must name the same attempt and, if
  // applied, the same outcome.
  return checked(shipping_post<ShippingPrintCheckResolutionV1>(*transport_, *trimmed, path,
                                                               ShippingPrintCheckResolutionRequest{outcome}),
                 [&](const ShippingPrintCheckResolutionV1& resolution) {
                   return resolution_accepted(resolution, attempt_id, outcome);
                 });
}

CloudResult<void> CloudMachineShipping::execute_recovery_authorization(std::string_view token,
                                                                       std::string_view bridge_session_id,
                                                                       std::string_view recovery_authorization_id) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_id(recovery_authorization_id) || !is_bridge_session_uuid(bridge_session_id)) return fail(rejected());
  const std::string path = std::string("/machine-shipping/recovery/authorizations/")
                               .append(recovery_authorization_id)
                               .append("/execute");
  auto execution = shipping_post<ShippingRecoveryAuthorizationExecutionV1>(
      *transport_, *trimmed, path, ShippingBridgeSessionRequest{std::string(bridge_session_id)});
  if (!execution) return fail(std::move(execution).error());
  // Unlike resolve_print_check, an unapplied execution is treated as an invalid reply, as is one
  // naming another authorization.
  if (execution->recovery_authorization_id != recovery_authorization_id || !execution->applied) {
    return fail(invalid_reply());
  }
  // Success carries no value; the checked execution record is dropped.
  return {};
}

CloudResult<ShippingClientFailureResultV1> CloudMachineShipping::report_shipping_client_failure(
    std::string_view token, std::string_view shipment_unique_id, const ShippingClientFailureRequestV1& request) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // The shipment id must be exactly 26 characters, matching both bounds given to
  // is_path_identifier.
  if (!is_path_identifier(shipment_unique_id, 26, 26) || !validate_shipping_client_failure(request)) {
    return fail(rejected());
  }
  return checked(shipping_post<ShippingClientFailureResultV1>(*transport_, *trimmed,
                                                              shipment_path(shipment_unique_id) + "/client-failures",
                                                              request),
                 [&](const ShippingClientFailureResultV1& result) {
                   // The result is checked against the request's event id and the shipment id by
                   // client_failure_result_accepted.
                   return client_failure_result_accepted(result, request.event_id, shipment_unique_id);
                 });
}

}  // namespace brenvia::cloud
