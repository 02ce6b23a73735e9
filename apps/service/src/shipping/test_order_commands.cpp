/*
 * Runs the cloud's test-batch and single test-order commands. run_test_batch checks the payload,
 * then calls run_item for each item in order. run_item sends the action's first step through
 * send_step. For a TEST_ORDER item answered at PRINT, it prints the test shipment under a lease
 * kept by print_with_lease_renewal and then sends CANCEL_LOGISTICS. A failed item is reported to
 * the cloud with REPORT_ERROR and its stage, and it counts towards the batch's own result only
 * when that report is not accepted. process_test_order_command validates one order, derives its
 * run id and checks the cloud's READY answer.
 */
#include "shipping/test_order_commands.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-shipping/print_target_readiness.hpp"

#include <set>
#include <utility>

namespace brenvia::service {
namespace {

using Stage = ShippingTestBatchStageV1;
using Status = TestBatchStepStatusV1;
using Step = ShippingTestBatchStepV1;

// Fifty items keep every index below 256, so the std::uint8_t cast in run_test_batch never wraps.
constexpr std::size_t kMostItems = 50;
constexpr std::size_t kMostTestIdBytes = 26;
constexpr std::size_t kMostOrderRefBytes = 128;
constexpr std::uint16_t kLongestLeaseSeconds = 20;

AgentError code_only(AgentErrorCode code) { return AgentError::of(code); }

bool is_test_id(std::string_view id) { return is_path_identifier(id, 1, kMostTestIdBytes); }

// A single test order's texts are refused for C0 and DEL bytes only; a batch item's order reference for any
// control character (C1 included).
bool has_control_byte(std::string_view text) {
  // Iterating as unsigned char makes bytes of 0x80 and above compare as large values, so
  // multi-byte UTF-8 passes and only 0x00 to 0x1F and 0x7F are caught.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool batch_payload_valid(const TestBatchPayload& payload) {
  if (payload.items.empty() || payload.items.size() > kMostItems) return false;
  // The set holds views into payload.items, which outlives it. A repeated (account, order
  // reference) pair makes emplace return false and rejects the whole batch.
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& item : payload.items) {
    if (!is_test_id(item.account_unique_id)) return false;
    if (item.source_order_ref.size() > kMostOrderRefBytes || trim_white_space(item.source_order_ref).empty() ||
        contains_control(item.source_order_ref)) {
      return false;
    }
    if (item.shipment_unique_id && !is_test_id(*item.shipment_unique_id)) return false;
    if (item.test_run_id && !normalize_test_run_id(*item.test_run_id)) return false;
    // Only TEST_ORDER items may leave the shipment id out; BACKFILL and CANCEL_BACKFILL items must
    // name one.
    if (payload.action != TestBatchActionV1::TEST_ORDER && !item.shipment_unique_id) return false;
    if (!pairs.emplace(item.account_unique_id, item.source_order_ref).second) return false;
  }
  return true;
}

// For each action: the step it starts with, the stage a failure of that first step is blamed on,
// and the stage an APPLIED answer must reach to close the item. A TEST_ORDER closes only at
// CANCEL_LOGISTICS; the other actions close with their single step.
struct ActionSteps {
  Step first;
  Stage first_stage;
  Stage final_stage;
};
ActionSteps steps_of(TestBatchActionV1 action) {
  switch (action) {
    case TestBatchActionV1::TEST_ORDER: return {Step::PREPARE, Stage::PREPARE, Stage::CANCEL_LOGISTICS};
    case TestBatchActionV1::BACKFILL: return {Step::BACKFILL, Stage::BACKFILL, Stage::BACKFILL};
    case TestBatchActionV1::CANCEL_BACKFILL: return {Step::CANCEL_BACKFILL, Stage::CANCEL_BACKFILL, Stage::CANCEL_BACKFILL};
  }
  // Reached only for a value outside the three enumerators, which is then handled as TEST_ORDER.
  return {Step::PREPARE, Stage::PREPARE, Stage::CANCEL_LOGISTICS};
}

bool answers_item(const ShippingTestBatchStepResultV1& answer, std::uint8_t index, const TestBatchItemV1& item) {
  if (answer.index != index || answer.account_unique_id != item.account_unique_id ||
      answer.source_order_ref != item.source_order_ref) {
    return false;
  }
  // An item without a shipment id accepts whatever id the answer carries; an item with one needs
  // the same id back.
  return !item.shipment_unique_id || answer.shipment_unique_id == item.shipment_unique_id;
}

ShippingTestBatchStepRequestV1 step_request(std::string_view bridge_session_id, Step step) {
  ShippingTestBatchStepRequestV1 request;
  request.bridge_session_id = std::string(bridge_session_id);
  request.step = step;
  return request;
}

// FAILED and RESULT_UNKNOWN answers as errors; none for the others.
std::optional<AgentError> status_error(Status status) {
  if (status == Status::FAILED) return code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED);
  if (status == Status::RESULT_UNKNOWN) return code_only(AgentErrorCode::PRINT_RESULT_UNKNOWN);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_test_run_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  for (char c : text) {
    if (!is_ascii_hex_digit(c)) return std::nullopt;
  }
  return ascii_lowercase(text);
}

Result<ShippingTestBatchStepResultV1, AgentError> TestOrderCommands::send_step(
    std::string_view batch_id, std::uint8_t index, ShippingTestBatchStepRequestV1 request) const {
  // A PREPARE may hand back a shipment to print, so before it the renderer must be ready and the
  // printers are waited for; their ready targets travel with the request. Every other step goes
  // out unchanged.
  if (request.step == Step::PREPARE) {
    const ShipmentPrintTools& tools = shipments_.tools();
    if (tools.renderer == nullptr || !tools.renderer->ready()) return fail(render::LabelRenderer::not_ready_error());
    auto targets = shipping::wait_print_target_ready(tools.host, tools.printer, *tools.clock);
    if (!targets) return fail(std::move(targets).error());
    request.ready_printer_targets = std::move(*targets);
  }
  return shipping_.test_batch_step(batch_id, index, request);
}

std::optional<TestOrderCommands::ItemFailure> TestOrderCommands::run_item(std::string_view bridge_session_id,
                                                                          std::string_view batch_id,
                                                                          std::uint8_t index,
                                                                          const TestBatchItemV1& item,
                                                                          TestBatchActionV1 action) const {
  const ActionSteps steps = steps_of(action);
  const AgentError invalid = code_only(AgentErrorCode::INVALID_SERVER_RESPONSE);
  auto first = send_step(batch_id, index, step_request(bridge_session_id, steps.first));
  if (!first) return ItemFailure{std::move(first).error(), steps.first_stage};
  if (!answers_item(*first, index, item)) return ItemFailure{invalid, steps.first_stage};
  if (auto refused = status_error(first->status)) return ItemFailure{std::move(*refused), steps.first_stage};
  // An APPLIED answer already at the final stage closes the item, for example BACKFILL answered
  // APPLIED at BACKFILL. Any other answer is acceptable only for a TEST_ORDER that is waiting to
  // print.
  if (first->status == Status::APPLIED && first->stage == steps.final_stage) return std::nullopt;
  if (action != TestBatchActionV1::TEST_ORDER) return ItemFailure{invalid, steps.first_stage};

  // The test shipment to print, and the lease to keep while it prints.
  const auto& shipment = first->shipment;
  // The cloud must return a TEST shipment whose id matches the answer's, in RUNNING at PRINT, with
  // a refresh of 1 to 20 seconds. For example, 5 becomes a lease interval of 5000 ms.
  if (!shipment || shipment->purpose != "TEST" || !is_test_id(shipment->unique_id) ||
      first->shipment_unique_id != shipment->unique_id || first->status != Status::RUNNING ||
      first->stage != Stage::PRINT || first->lease_refresh_after_seconds < 1 ||
      first->lease_refresh_after_seconds > kLongestLeaseSeconds) {
    return ItemFailure{invalid, Stage::PREPARE};
  }
  const std::string shipment_id = shipment->unique_id;
  const TestBatchLease lease{shipping_, std::string(batch_id), index, std::string(bridge_session_id), shipment_id,
                             std::chrono::seconds(first->lease_refresh_after_seconds)};
  // The print runs on this thread while the lease thread repeats PREPARE. Both a print error and a
  // lease failure after a good print are blamed on PRINT.
  auto printed = print_with_lease_renewal(
      lease, [&] { return shipments_.print_test_shipment(bridge_session_id, batch_id, shipment_id); },
      start_lease_thread_);
  if (!printed) return ItemFailure{std::move(printed).error(), Stage::PRINT};

  // Once printed, the test shipment's logistics are cancelled. send_step adds no printer checks to
  // this step.
  auto cancelled = send_step(batch_id, index, step_request(bridge_session_id, Step::CANCEL_LOGISTICS));
  if (!cancelled) return ItemFailure{std::move(cancelled).error(), Stage::CANCEL_LOGISTICS};
  if (!answers_item(*cancelled, index, item)) return ItemFailure{invalid, Stage::CANCEL_LOGISTICS};
  if (auto refused = status_error(cancelled->status)) return ItemFailure{std::move(*refused), Stage::CANCEL_LOGISTICS};
  // Only APPLIED at CANCEL_LOGISTICS for the printed shipment closes the item.
  if (cancelled->status != Status::APPLIED || cancelled->stage != Stage::CANCEL_LOGISTICS ||
      cancelled->shipment_unique_id != shipment_id) {
    return ItemFailure{invalid, Stage::CANCEL_LOGISTICS};
  }
  return std::nullopt;
}

Result<void, AgentError> TestOrderCommands::run_test_batch(const MachineAgentOps&, std::string_view bridge_session_id,
                                                           std::string_view command_id,
                                                           const TestBatchPayload& payload) const {
  if (!batch_payload_valid(payload)) return fail(code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  const ActionSteps steps = steps_of(payload.action);
  std::optional<AgentError> kept;
  for (std::size_t i = 0; i < payload.items.size(); ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    const TestBatchItemV1& item = payload.items[i];
    // The command id serves as the batch id for every step of this batch.
    auto failure = run_item(bridge_session_id, command_id, index, item, payload.action);
    if (!failure) continue;

    // The failure goes to the cloud as its error code text and failed stage. The report carries no
    // printer targets, since send_step adds them only for PREPARE.
    auto report = step_request(bridge_session_id, Step::REPORT_ERROR);
    report.error_code = std::string(agent_error_code_text(failure->error.code));
    report.failed_stage = failure->stage;
    auto answer = send_step(command_id, index, std::move(report));
    // The cloud took the report and closed the item: the failure is its to keep.
    if (answer && answers_item(*answer, index, item) && answer->status == Status::APPLIED &&
        answer->stage == steps.final_stage) {
      continue;
    }
    AgentError& error = failure->error;
    // Authorization and local-configuration failures end the batch at once, leaving later items
    // unrun; any other failure lets the remaining items run.
    if (error.code == AgentErrorCode::AUTHORIZATION_REJECTED || error.code == AgentErrorCode::LOCAL_CONFIGURATION_FAILED) {
      return fail(std::move(error));
    }
    // The first unreported failure is kept, and any PRINT_RESULT_UNKNOWN replaces it. For example,
    // BACKEND_REQUEST_REJECTED on item 0 followed by PRINT_RESULT_UNKNOWN on item 2 returns the
    // latter.
    if (!kept || error.code == AgentErrorCode::PRINT_RESULT_UNKNOWN) kept = std::move(error);
  }
  if (kept) return fail(std::move(*kept));
  return {};
}

Result<void, AgentError> TestOrderCommands::process_test_order_command(const MachineAgentOps&,
                                                                       std::string_view bridge_session_id,
                                                                       std::string_view request_id,
                                                                       const ProcessTestOrderPayload& payload) const {
  const AgentError rejected = code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED);
  const AgentError invalid = code_only(AgentErrorCode::INVALID_SERVER_RESPONSE);
  if (payload.account_unique_id.empty() || payload.account_unique_id.size() > kMostTestIdBytes ||
      payload.source_order_ref.empty() || payload.source_order_ref.size() > kMostOrderRefBytes ||
      has_control_byte(payload.account_unique_id) || has_control_byte(payload.source_order_ref)) {
    return fail(rejected);
  }
  std::string run_id_text;
  if (payload.test_run_id) {
    run_id_text = *payload.test_run_id;
  } else {
    // Without a run id, the request id is used with its hyphens removed; normalize_test_run_id
    // then requires exactly 32 hex digits and lowers them.
    for (char c : request_id) {
      if (c != '-') run_id_text.push_back(c);
    }
  }
  auto run_id = normalize_test_run_id(run_id_text);
  if (!run_id) return fail(rejected);

  auto answer = shipping_.process_test_order(
      bridge_session_id, {payload.account_unique_id, payload.source_order_ref, std::move(*run_id)});
  if (!answer) return fail(std::move(answer).error());
  // An answer other than READY, or one naming another account or order, is treated as a rejection.
  // A READY answer without a TEST shipment whose id is 1 to 64 path bytes is an invalid response.
  if (answer->status != ShippingCandidateStatusV1::READY || answer->account_unique_id != payload.account_unique_id ||
      answer->source_order_ref != payload.source_order_ref) {
    return fail(rejected);
  }
  if (!answer->shipment || answer->shipment->purpose != "TEST" ||
      !is_path_identifier(answer->shipment->unique_id, 1, 64)) {
    return fail(invalid);
  }
  return {};
}

}  // namespace brenvia::service
