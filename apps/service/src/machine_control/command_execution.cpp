/*
 * Carries out one device command claimed from the cloud against the local machine-agent state and
 * turns the outcome into an acknowledgement. execute_claimed_command decodes the payload once,
 * wraps the state, item and payload in Checks, and dispatches on the kind to a per-kind function.
 * Each of these checks the payload shape, the run ids and the handler slot before it calls
 * MachineAgentOps or a handler. A failure goes through an error-to-code map for the code text;
 * where the outcome may be open, a result rule chooses between RESULT_UNKNOWN and REJECTED. The
 * start and stop decisions change active_run_id and the stopped runs held in the state.
 */
#include "machine_control/command_execution.hpp"

#include "machine_control/machine_agent_cycle.hpp"  // remember_stopped_run
#include "machine_control/machine_control.hpp"      // is_staging_test_id

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-core/uuid.hpp"
#include "agent-json/codec.hpp"
#include "agent-protocol/command_payload.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <variant>

namespace brenvia::service {
namespace {

// Error codes written into acknowledgements; kUnsupported is also the answer for every kind this
// dispatcher does not run.
constexpr std::string_view kInvalidServerResponse = "INVALID_SERVER_RESPONSE";
constexpr std::string_view kAutoRunAlreadyActive = "AUTO_RUN_ALREADY_ACTIVE";
constexpr std::string_view kUnsupported = "COMMAND_UNSUPPORTED_IN_F2";
constexpr std::string_view kPrintResultUnknown = "PRINT_RESULT_UNKNOWN";

using Code = AgentErrorCode;
using Kind = MiddlewareDeviceCommandKind;

// Every acknowledgement carries the state's bridge session id; all other fields keep their
// defaults.
MiddlewareDeviceCommandAckInV1 ack_of(const MachineAgentState& state, CommandAckStatusV1 result) {
  MiddlewareDeviceCommandAckInV1 ack;
  ack.bridge_session_id = state.bridge_session_id;
  ack.result = result;
  return ack;
}

MiddlewareDeviceCommandAckInV1 applied(const MachineAgentState& state) {
  return ack_of(state, CommandAckStatusV1::APPLIED);
}

// The issues are moved into the acknowledgement, so callers pass an error's printer_issues by
// move.
MiddlewareDeviceCommandAckInV1 refused(const MachineAgentState& state, CommandAckStatusV1 result, std::string_view code,
                                       std::vector<PrinterQueueIssueV1> issues = {}) {
  auto ack = ack_of(state, result);
  ack.error_code = std::string(code);
  ack.printer_issues = std::move(issues);
  return ack;
}

MiddlewareDeviceCommandAckInV1 rejected(const MachineAgentState& state, std::string_view code,
                                        std::vector<PrinterQueueIssueV1> issues = {}) {
  return refused(state, CommandAckStatusV1::REJECTED, code, std::move(issues));
}

bool is_one_of(Code code, std::initializer_list<Code> codes) noexcept {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// ---- error-to-code maps ----

std::string_view generic_map(const AgentError& error) noexcept { return agent_error_code_text(error.code); }

// Codes the cloud can act on pass through, and every other failure collapses to TEST_PRINT_FAILED;
// for example, LOCAL_CONFIGURATION_FAILED becomes TEST_PRINT_FAILED. start_auto also uses this map
// for its target check.
std::string_view print_map(const AgentError& error) noexcept {
  if (is_one_of(error.code, {Code::CONFIGURATION_MISSING, Code::AUTHORIZATION_REJECTED, Code::BACKEND_UNAVAILABLE,
                             Code::INVALID_SERVER_RESPONSE, Code::PRINTER_UNAVAILABLE, Code::PRINT_RESULT_UNKNOWN})) {
    return agent_error_code_text(error.code);
  }
  return "TEST_PRINT_FAILED";
}

// Any printer failure other than missing configuration, a rejected authorization or an unreachable
// backend is reported as PRINTER_UNAVAILABLE.
std::string_view printer_map(const AgentError& error) noexcept {
  if (is_one_of(error.code, {Code::CONFIGURATION_MISSING, Code::AUTHORIZATION_REJECTED, Code::BACKEND_UNAVAILABLE})) {
    return agent_error_code_text(error.code);
  }
  return agent_error_code_text(Code::PRINTER_UNAVAILABLE);
}

// A sync failure outside the four listed codes is reported as ERP_SYNC_REJECTED.
std::string_view sync_map(const AgentError& error) noexcept {
  if (is_one_of(error.code, {Code::CONFIGURATION_MISSING, Code::AUTHORIZATION_REJECTED, Code::BACKEND_UNAVAILABLE,
                             Code::COMMAND_CONFLICT})) {
    return agent_error_code_text(error.code);
  }
  return agent_error_code_text(Code::ERP_SYNC_REJECTED);
}

// Codes outside the list go to print_profile_error_code, which looks in the error's message for
// one of three named profile codes.
std::string_view profile_map(const AgentError& error) noexcept {
  if (is_one_of(error.code, {Code::AUTHORIZATION_REJECTED, Code::BACKEND_UNAVAILABLE, Code::INVALID_SERVER_RESPONSE,
                             Code::PRINTER_UNAVAILABLE})) {
    return agent_error_code_text(error.code);
  }
  return print_profile_error_code(error);
}

// ---- result rules: when a failing handler leaves the outcome open ----

// A print whose outcome could not be confirmed.
CommandAckStatusV1 print_rule(const AgentError& error) noexcept {
  // Only PRINT_RESULT_UNKNOWN leaves the outcome open; shipment processing uses this rule as well
  // as test prints.
  return error.code == Code::PRINT_RESULT_UNKNOWN ? CommandAckStatusV1::RESULT_UNKNOWN : CommandAckStatusV1::REJECTED;
}

// A cloud call without a readable answer may have been carried out all the same.
CommandAckStatusV1 cloud_step_rule(const AgentError& error) noexcept {
  return is_one_of(error.code, {Code::BACKEND_UNAVAILABLE, Code::INVALID_SERVER_RESPONSE})
             ? CommandAckStatusV1::RESULT_UNKNOWN
             : CommandAckStatusV1::REJECTED;
}

// Combines the two rules above: an unreadable cloud answer or an unconfirmed print leaves the
// outcome open. Test batches, reprints and recovery resolutions use it.
CommandAckStatusV1 printing_step_rule(const AgentError& error) noexcept {
  return is_one_of(error.code, {Code::BACKEND_UNAVAILABLE, Code::INVALID_SERVER_RESPONSE, Code::PRINT_RESULT_UNKNOWN})
             ? CommandAckStatusV1::RESULT_UNKNOWN
             : CommandAckStatusV1::REJECTED;
}

// ---- page-fit code texts (the printer back end writes them into PRINTER_UNAVAILABLE messages) ----

enum class PageFitKind : std::uint8_t { PAPER_SIZE_MISMATCH, TOO_WIDE, TOO_TALL, OUT_OF_BOUNDS };

// The decoded form of a page-fit code; OUT_OF_BOUNDS carries no numbers, so for it the default
// fields go unused.
struct PageFitError {
  PageFitKind kind = PageFitKind::OUT_OF_BOUNDS;
  std::uint32_t first = 0;   // paper width, or the dimension in tenths of a millimetre
  std::uint32_t second = 0;  // paper height, or the largest fitting percent
};

constexpr std::string_view kPaperSizeMismatch = "PAPER_SIZE_MISMATCH_";
constexpr std::string_view kTooWide = "PAGE_TOO_WIDE_W";
constexpr std::string_view kTooTall = "PAGE_TOO_TALL_H";
constexpr std::string_view kOutOfBounds = "PAGE_OUT_OF_BOUNDS";

// Example: TOO_WIDE with first 2100 and second 95 gives PAGE_TOO_WIDE_W2100_MAX95, and
// PAPER_SIZE_MISMATCH with 1000 and 1500 gives PAPER_SIZE_MISMATCH_1000X1500.
std::string format_page_fit_error(const PageFitError& error) {
  switch (error.kind) {
    case PageFitKind::PAPER_SIZE_MISMATCH:
      return std::string(kPaperSizeMismatch) + std::to_string(error.first) + "X" + std::to_string(error.second);
    case PageFitKind::TOO_WIDE:
      return std::string(kTooWide) + std::to_string(error.first) + "_MAX" + std::to_string(error.second);
    case PageFitKind::TOO_TALL:
      return std::string(kTooTall) + std::to_string(error.first) + "_MAX" + std::to_string(error.second);
    case PageFitKind::OUT_OF_BOUNDS:
      break;
  }
  return std::string(kOutOfBounds);
}

// 1 to 5 ASCII digits with a value in [low, high].
std::optional<std::uint32_t> bounded_number(std::string_view text, std::uint32_t low, std::uint32_t high) noexcept {
  // The five-digit cap keeps the value at most 99999, so it fits std::uint32_t before the range
  // check.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The prefix picks the kind, and the rest is split at the first separator. A text with a known
// prefix whose numbers do not parse gives nullopt; no other prefix is tried.
std::optional<PageFitError> parse_page_fit_fields(std::string_view text) {
  if (text == kOutOfBounds) return PageFitError{};
  const auto split = [](std::string_view rest, std::string_view separator, std::uint32_t first_high,
                        std::uint32_t second_high) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    const std::size_t at = rest.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    // Both numbers must be at least 1, so zero is never accepted. The upper limits are 32767 for
    // dimensions, 100 percent for a width fit and 150 percent for a height fit.
    const auto first = bounded_number(rest.substr(0, at), 1, first_high);
    const auto second = bounded_number(rest.substr(at + separator.size()), 1, second_high);
    if (!first || !second) return std::nullopt;
    return std::pair{*first, *second};
  };
  if (text.starts_with(kPaperSizeMismatch)) {
    if (auto sizes = split(text.substr(kPaperSizeMismatch.size()), "X", 32767, 32767)) {
      return PageFitError{PageFitKind::PAPER_SIZE_MISMATCH, sizes->first, sizes->second};
    }
  } else if (text.starts_with(kTooWide)) {
    if (auto fit = split(text.substr(kTooWide.size()), "_MAX", 32767, 100)) {
      return PageFitError{PageFitKind::TOO_WIDE, fit->first, fit->second};
    }
  } else if (text.starts_with(kTooTall)) {
    if (auto fit = split(text.substr(kTooTall.size()), "_MAX", 32767, 150)) {
      return PageFitError{PageFitKind::TOO_TALL, fit->first, fit->second};
    }
  }
  return std::nullopt;
}

// Strict: only a text that formats back to itself is a page-fit code (no leading zeros, no trailing text).
std::optional<PageFitError> parse_page_fit_error(std::string_view text) {
  auto parsed = parse_page_fit_fields(text);
  // Example: PAGE_TOO_WIDE_W0210_MAX95 parses to 210 and 95. It formats back as
  // PAGE_TOO_WIDE_W210_MAX95, which differs from the input, so the text is refused.
  if (parsed && format_page_fit_error(*parsed) == text) return parsed;
  return std::nullopt;
}

// ---- per-kind work ----

struct Checks {
  const MachineAgentState& state;
  const MiddlewareDeviceCommandClaimItemV1& item;
  const std::optional<MiddlewareDeviceCommandPayloadV1>& payload;

  template <class T>
  const T* payload_as() const noexcept {
    // Null both when the payload did not decode and when it decoded to another alternative, so one
    // check per command covers both cases.
    return payload ? std::get_if<T>(&*payload) : nullptr;
  }
  bool expected_run() const noexcept { return item.expected_run_id.has_value(); }
  bool active_run() const noexcept { return state.active_run_id.has_value(); }
};

// On success the run id returned by the start or stop decision goes into the acknowledgement; on
// failure the decision's code becomes the rejection code.
MiddlewareDeviceCommandAckInV1 run_id_ack(const MachineAgentState& state,
                                          Result<std::string, std::string_view> decision) {
  if (!decision) return rejected(state, decision.error());
  auto ack = applied(state);
  ack.run_id = std::move(*decision);
  return ack;
}

MiddlewareDeviceCommandAckInV1 start_auto(MachineAgentState& state, const CommandHandlers& handlers,
                                          const MiddlewareDeviceCommandClaimItemV1& item) {
  // The readiness checks run only when no run is active, so a repeated start of the active run is
  // acknowledged without consulting the shipment handler.
  if (!state.active_run_id) {
    if (handlers.shipment == nullptr) return rejected(state, agent_error_code_text(Code::CONFIGURATION_MISSING));
    if (auto ready = handlers.shipment->check_auto_start_targets(); !ready) {
      // A failed target check sends its printer issues along with the code.
      return rejected(state, print_map(ready.error()), std::move(ready.error().printer_issues));
    }
  }
  return run_id_ack(state, start_auto_result(state, item.expected_run_id));
}

MiddlewareDeviceCommandAckInV1 refresh_printers(const Checks& c, const MachineAgentOps& ops,
                                                const CommandHandlers& handlers) {
  // A refresh accepts only an empty payload and must not name an expected run.
  if (c.payload_as<EmptyCommandPayload>() == nullptr || c.expected_run()) {
    return rejected(c.state, kInvalidServerResponse);
  }
  if (handlers.host == nullptr) return rejected(c.state, kUnsupported);
  // The cloud asked for the printers: forms not yet measured are measured within the refresh's budget.
  auto catalogue = handlers.host->refresh_printer_catalog();
  // A failure to read the catalogue and a failure to publish it to the cloud both go through
  // printer_map.
  if (!catalogue) return rejected(c.state, printer_map(catalogue.error()));
  if (auto published = refresh_printers_result(ops, c.state, *catalogue); !published) {
    return rejected(c.state, printer_map(published.error()));
  }
  return applied(c.state);
}

const LabelPdfPreviewRendererKeyV1& renderer_of(const LabelPdfPreviewCommandSourceV1& source) noexcept {
  // Every source alternative names a renderer, and std::visit reads it from whichever alternative
  // is held.
  return std::visit([](const auto& named) -> const LabelPdfPreviewRendererKeyV1& { return named.renderer; }, source);
}

MiddlewareDeviceCommandAckInV1 render_preview(const Checks& c, const MachineAgentOps& ops,
                                              const CommandHandlers& handlers) {
  const auto* command = c.payload_as<LabelPdfPreviewCommandV2>();
  if (command == nullptr || c.expected_run() || command->schema_version != 2) {
    return rejected(c.state, kInvalidServerResponse);
  }
  if (c.active_run()) return rejected(c.state, kAutoRunAlreadyActive);
  const auto& runtime = handlers.renderer_runtime;
  const auto& wanted = renderer_of(command->source);
  // The renderer must be ready and must list the exact key the source asks for. Either miss gives
  // LABEL_RENDERER_UNAVAILABLE before the preview slot is checked.
  if (!runtime.ready ||
      std::find(runtime.capabilities.begin(), runtime.capabilities.end(), wanted) == runtime.capabilities.end()) {
    return rejected(c.state, "LABEL_RENDERER_UNAVAILABLE");
  }
  if (handlers.preview == nullptr) return rejected(c.state, "LABEL_PDF_PREVIEW_NOT_WIRED");
  auto artifact =
      handlers.preview->run_label_preview_command(ops, c.state.bridge_session_id, c.item.command_id, *command);
  // The failure code comes from map_label_preview_failure, which reads the stage named in the
  // error's message.
  if (!artifact) return rejected(c.state, map_label_preview_failure(artifact.error()));
  auto ack = applied(c.state);
  ack.preview_pdf_artifact = std::move(*artifact);
  return ack;
}

MiddlewareDeviceCommandAckInV1 test_print(const Checks& c, const MachineAgentOps& ops,
                                          const CommandHandlers& handlers) {
  const auto* payload = c.payload_as<TestPrintPayload>();
  if (payload == nullptr || c.expected_run()) return rejected(c.state, kInvalidServerResponse);
  if (c.active_run()) return rejected(c.state, kAutoRunAlreadyActive);
  if (handlers.test_print == nullptr) return rejected(c.state, "TEST_PRINT_NOT_WIRED");
  auto job = handlers.test_print->run_test_print_command(ops, c.state.bridge_session_id, c.item.command_id, *payload);
  if (!job) {
    // The rule chooses REJECTED or RESULT_UNKNOWN, the map chooses the code, and the printer
    // issues go along.
    return refused(c.state, print_rule(job.error()), print_map(job.error()), std::move(job.error().printer_issues));
  }
  // No job identifier: something may have reached the spooler, so the outcome stays open.
  if (trim_white_space(*job).empty()) return refused(c.state, CommandAckStatusV1::RESULT_UNKNOWN, kPrintResultUnknown);
  return applied(c.state);
}

// Which of the two run checks comes first decides the code when both fail.
enum class RunChecks : std::uint8_t { expected_first, active_first };

// The shape shared by the handler commands that only succeed or fail: the payload check, then the run checks,
// then the handler slot, then the call; `rule` decides whether a failure leaves the outcome open.
template <class Payload, class Slot, class Call>
MiddlewareDeviceCommandAckInV1 handler_command(const Checks& c, RunChecks order, const Slot* slot,
                                               std::string_view not_wired,
                                               CommandAckStatusV1 (*rule)(const AgentError&),
                                               std::string_view (*map)(const AgentError&), Call call) {
  const auto* payload = c.payload_as<Payload>();
  if (payload == nullptr) return rejected(c.state, kInvalidServerResponse);
  // With active_first, an active run outranks an expected run id, so having both gives
  // AUTO_RUN_ALREADY_ACTIVE; with expected_first, the same case gives INVALID_SERVER_RESPONSE.
  if (order == RunChecks::active_first && c.active_run()) return rejected(c.state, kAutoRunAlreadyActive);
  if (c.expected_run()) return rejected(c.state, kInvalidServerResponse);
  if (c.active_run()) return rejected(c.state, kAutoRunAlreadyActive);
  if (slot == nullptr) return rejected(c.state, not_wired);
  // Only a failed call passes through `rule`; every earlier refusal is a plain REJECTED.
  if (auto done = call(*slot, *payload); !done) return refused(c.state, rule(done.error()), map(done.error()));
  return applied(c.state);
}

MiddlewareDeviceCommandAckInV1 test_batch(const Checks& c, const MachineAgentOps& ops,
                                          const CommandHandlers& handlers) {
  const auto* payload = c.payload_as<TestBatchPayload>();
  if (payload == nullptr) return rejected(c.state, kInvalidServerResponse);
  // A batch names no run: an expected run is a run in the way, whether or not one is active here.
  if (c.expected_run() || c.active_run()) return rejected(c.state, kAutoRunAlreadyActive);
  if (handlers.test_order == nullptr) return rejected(c.state, "TEST_BATCH_NOT_WIRED");
  if (auto done = handlers.test_order->run_test_batch(ops, c.state.bridge_session_id, c.item.command_id, *payload);
      !done) {
    return refused(c.state, printing_step_rule(done.error()), generic_map(done.error()));
  }
  return applied(c.state);
}

MiddlewareDeviceCommandAckInV1 manual_sync(const Checks& c, const MachineAgentOps& ops) {
  const auto* selection = c.payload_as<ErpSourceSelectionV1>();
  // Either an empty payload or a source selection is accepted; any other payload is refused.
  if (c.expected_run() || (c.payload_as<EmptyCommandPayload>() == nullptr && selection == nullptr)) {
    return rejected(c.state, kInvalidServerResponse);
  }
  // sourceCustomerId narrows a preview only; a sync always takes the whole source.
  auto requested = selection == nullptr ? ops.request_manual_sync(c.state.bridge_session_id)
                                        : ops.request_source_sync(c.state.bridge_session_id, selection->source_key);
  if (!requested) return rejected(c.state, sync_map(requested.error()));
  return applied(c.state);
}

MiddlewareDeviceCommandAckInV1 connection_test(const Checks& c, const MachineAgentOps& ops, bool staging) {
  const auto* selection = c.payload_as<ErpConnectionTestSelectionV1>();
  if (selection == nullptr || c.expected_run()) return rejected(c.state, kInvalidServerResponse);
  // A staging test id has its own form, while the other connection test requires a UUID.
  const bool well_formed = staging ? is_staging_test_id(selection->test_id) : is_uuid_text(selection->test_id);
  if (!well_formed) return rejected(c.state, kInvalidServerResponse);
  auto tested = staging ? ops.test_staging_connection(c.state.bridge_session_id, selection->test_id)
                        : ops.test_erp_connection(c.state.bridge_session_id, selection->test_id);
  // A failed connection test is always REJECTED, never RESULT_UNKNOWN.
  if (!tested) return rejected(c.state, generic_map(tested.error()));
  return applied(c.state);
}

// A failed serialisation counts as one byte over the limit, so the fitting loops treat it as too
// large and keep cutting.
std::size_t written_size(const MiddlewareDeviceCommandAckInV1& ack) {
  auto text = json::to_json(ack);
  return text ? text->size() : kMaxAcknowledgementBytes + 1;
}

// A row that is not a JSON object is left untouched.
void remove_member(json::CanonicalTree& row, std::string_view name) {
  if (auto* members = row.as_object()) {
    std::erase_if(*members, [&](const json::CanonicalTree::Member& member) { return member.first == name; });
  }
}

// A preview may be three times larger than an acknowledgement can carry. It is cut down the way the preview itself
// is: the last rows while more than one is left, then the last columns, marked truncated. False when even that does
// not fit.
bool fit_preview_into_acknowledgement(MiddlewareDeviceCommandAckInV1& ack) {
  auto& preview = *ack.erp_source_preview;
  // At least one row is always kept, and each pass serialises the whole acknowledgement again to
  // measure it.
  while (preview.rows.size() > 1 && written_size(ack) > kMaxAcknowledgementBytes) {
    preview.rows.pop_back();
    preview.truncated = true;
  }
  while (!preview.columns.empty() && written_size(ack) > kMaxAcknowledgementBytes) {
    // The name is moved out before pop_back so that the rows can still be matched against it.
    const std::string last = std::move(preview.columns.back());
    preview.columns.pop_back();
    for (auto& row : preview.rows) remove_member(row, last);
    preview.truncated = true;
  }
  return written_size(ack) <= kMaxAcknowledgementBytes;
}

MiddlewareDeviceCommandAckInV1 preview_erp_source(const Checks& c, const MachineAgentOps& ops) {
  const auto* selection = c.payload_as<ErpSourceSelectionV1>();
  if (selection == nullptr || c.expected_run()) return rejected(c.state, kInvalidServerResponse);
  auto preview = ops.preview_erp_source(c.state.bridge_session_id, *selection);
  if (!preview) return rejected(c.state, generic_map(preview.error()));
  // A preview of a source other than the one requested is treated as a bad server answer.
  if (preview->source_key != selection->source_key) return rejected(c.state, kInvalidServerResponse);
  auto ack = applied(c.state);
  ack.erp_source_preview = std::move(*preview);
  // When the cut-down preview is still over the limit, the whole command is refused rather than
  // sent oversized.
  if (!fit_preview_into_acknowledgement(ack)) return rejected(c.state, kInvalidServerResponse);
  return ack;
}

MiddlewareDeviceCommandAckInV1 apply_print_profile(const Checks& c, const MachineAgentOps& ops,
                                                   const CommandHandlers& handlers) {
  // The run checks come before the payload check, so any active or expected run gives
  // AUTO_RUN_ALREADY_ACTIVE even when the payload is malformed. A missing host gives
  // INVALID_SERVER_RESPONSE.
  if (c.active_run() || c.expected_run()) return rejected(c.state, kAutoRunAlreadyActive);
  const auto* payload = c.payload_as<ApplyPrintProfilePayload>();
  if (payload == nullptr || handlers.host == nullptr) return rejected(c.state, kInvalidServerResponse);
  auto revision =
      ops.read_print_profile_revision(c.state.bridge_session_id, c.item.command_id, payload->revision_version);
  if (!revision) return rejected(c.state, profile_map(revision.error()));
  // apply_print_profile_result checks that the revision read from the cloud carries the requested
  // version, then stages it on the host.
  auto staged = apply_print_profile_result(payload->revision_version, *handlers.host, *revision);
  if (!staged) return rejected(c.state, profile_map(staged.error()));
  // Only pending so far: the dispatch activates it once the cloud has taken this acknowledgement as APPLIED.
  auto ack = applied(c.state);
  ack.applied_version = *staged;
  return ack;
}

MiddlewareDeviceCommandAckInV1 recovery_resolution(const Checks& c, const CommandHandlers& handlers) {
  const auto* payload = c.payload_as<RecoveryResolutionPayload>();
  // The recovery authorization id must equal this command's own id.
  if (payload == nullptr || c.expected_run() || payload->recovery_authorization_id != c.item.command_id) {
    return rejected(c.state, kInvalidServerResponse);
  }
  if (handlers.recovery == nullptr) return rejected(c.state, "RECOVERY_RESOLUTION_NOT_WIRED");
  if (auto done =
          handlers.recovery->resolve_recovery_authorization(c.state.bridge_session_id, c.item.command_id, *payload);
      !done) {
    return refused(c.state, printing_step_rule(done.error()), generic_map(done.error()));
  }
  return applied(c.state);
}

}  // namespace

MiddlewareDeviceCommandAckInV1 execute_claimed_command(MachineAgentState& state, const MachineAgentOps& ops,
                                                       const CommandHandlers& handlers,
                                                       const MiddlewareDeviceCommandClaimItemV1& item) {
  // A readable item's payload is known to read; a failure here only makes every payload check refuse.
  std::optional<MiddlewareDeviceCommandPayloadV1> payload;
  if (auto read = read_command_payload(item.payload)) payload = std::move(*read);
  const Checks checks{state, item, payload};
  // A view of the state's session id; the handler lambdas below use it during this call only.
  const std::string_view session = state.bridge_session_id;

  switch (item.kind) {
    case Kind::START_AUTO:
      // Start and stop read only the item's expected run id, never the payload.
      return start_auto(state, handlers, item);
    case Kind::STOP_AUTO:
      return run_id_ack(state, stop_auto_result(state, item.expected_run_id));
    case Kind::REFRESH_PRINTERS:
      return refresh_printers(checks, ops, handlers);
    case Kind::RENDER_LABEL_PDF_PREVIEW:
      return render_preview(checks, ops, handlers);
    case Kind::TEST_PRINT:
      return test_print(checks, ops, handlers);
    case Kind::PROCESS_TEST_ORDER:
      // Only the test-order call receives item.request_id; the other handlers receive the
      // command_id.
      return handler_command<ProcessTestOrderPayload>(
          checks, RunChecks::expected_first, handlers.test_order, "PROCESS_TEST_ORDER_NOT_WIRED", cloud_step_rule, generic_map,
          [&](const TestOrderHandler& handler, const ProcessTestOrderPayload& p) {
            return handler.process_test_order_command(ops, session, item.request_id, p);
          });
    case Kind::TEST_BATCH:
      return test_batch(checks, ops, handlers);
    case Kind::PROCESS_SHIPMENT:
      return handler_command<ProcessShipmentPayload>(
          checks, RunChecks::expected_first, handlers.shipment, "PROCESS_SHIPMENT_NOT_WIRED", print_rule, generic_map,
          [&](const ShipmentHandler& handler, const ProcessShipmentPayload& p) {
            return handler.process_shipments_command(ops, session, item.command_id, p);
          });
    case Kind::REPRINT_PARCEL:
      return handler_command<ReprintParcelPayload>(
          checks, RunChecks::active_first, handlers.shipment, "REPRINT_PARCEL_NOT_WIRED", printing_step_rule, generic_map,
          [&](const ShipmentHandler& handler, const ReprintParcelPayload& p) {
            return handler.reprint_parcel_command(ops, session, item.command_id, p);
          });
    case Kind::MANUAL_SYNC:
      return manual_sync(checks, ops);
    case Kind::TEST_ERP_CONNECTION:
      return connection_test(checks, ops, false);
    case Kind::TEST_ERP_STAGING_CONNECTION:
      return connection_test(checks, ops, true);
    case Kind::PREVIEW_ERP_SOURCE:
      return preview_erp_source(checks, ops);
    case Kind::APPLY_PRINT_PROFILE:
      return apply_print_profile(checks, ops, handlers);
    case Kind::RECOVERY_RESOLUTION:
      return recovery_resolution(checks, handlers);
    // These four kinds fall through to the COMMAND_UNSUPPORTED_IN_F2 refusal below.
    case Kind::PROCESS_SELECTED_CANDIDATES:
    case Kind::CANCEL_SHIPMENT:
    case Kind::READ_DIAGNOSTICS:  // the cycle runs both diagnostics kinds itself
    case Kind::GENERATE_DIAGNOSTIC_PACKAGE:
      break;
  }
  // Also reached by any kind value the switch does not list.
  return rejected(state, kUnsupported);
}

// Gives callers outside this file the same REJECTED acknowledgement with the state's session id
// for a missing handler.
MiddlewareDeviceCommandAckInV1 not_wired_result(const MachineAgentState& state, std::string_view code) {
  return rejected(state, code);
}

// Accepts 1 to 64 characters, each an ASCII letter, a digit, a hyphen or an underscore.
bool is_auto_run_id(std::string_view run_id) noexcept {
  if (run_id.empty() || run_id.size() > 64) return false;
  return std::all_of(run_id.begin(), run_id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

Result<std::string, std::string_view> start_auto_result(MachineAgentState& state,
                                                        const std::optional<std::string>& run_id) {
  // A run id outside the id form would be refused by every later round while it blocks maintenance and printing;
  // it is refused here instead.
  if (!run_id || !is_auto_run_id(*run_id)) return fail(kInvalidServerResponse);
  if (state.active_run_id) {
    // A repeated start of the active run succeeds without changing the state.
    if (*state.active_run_id == *run_id) return *run_id;  // a repeat of the start
    return fail(kAutoRunAlreadyActive);
  }
  state.active_run_id = *run_id;
  return *run_id;
}

Result<std::string, std::string_view> stop_auto_result(MachineAgentState& state,
                                                       const std::optional<std::string>& run_id) {
  // A stop needs only a non-blank id; it is not held to the start's id form.
  if (!run_id || is_blank(*run_id)) return fail(kInvalidServerResponse);
  if (state.active_run_id) {
    // A stop naming a different run leaves the active run in place.
    if (*state.active_run_id != *run_id) return fail(std::string_view("RUN_ID_MISMATCH"));
    state.active_run_id.reset();
    // Recorded so that a repeated stop of this run is still acknowledged by the lookup below.
    remember_stopped_run(state, *run_id);
    return *run_id;
  }
  // A repeat of a stop, or a run the heartbeat stopped already.
  const auto& stopped = state.stopped_run_ids;
  if (std::find(stopped.begin(), stopped.end(), *run_id) != stopped.end()) return *run_id;
  return fail(std::string_view("RUN_ID_MISMATCH"));
}

Result<void, AgentError> refresh_printers_result(const MachineAgentOps& ops, const MachineAgentState& state,
                                                 const std::vector<PrinterQueueV1>& catalogue) {
  return ops.publish_printer_inventory(state.bridge_session_id, catalogue);
}

Result<std::uint32_t, AgentError> apply_print_profile_result(std::uint32_t requested_version,
                                                             const MachineControlHost& host,
                                                             const DevicePrintProfileRevisionV1& revision) {
  // A revision with a different version is refused before anything is staged on the host.
  if (revision.revision_version != requested_version) return fail(AgentError::of(Code::INVALID_SERVER_RESPONSE));
  if (auto staged = host.apply_print_profile_revision(revision); !staged) return fail(std::move(staged).error());
  // The acknowledgement reports the requested version, which the check above has made equal to the
  // revision's.
  return requested_version;
}

std::string_view print_profile_error_code(const AgentError& error) noexcept {
  static constexpr std::string_view kNamed[] = {"PRINT_PROFILE_STORAGE_FAILED", "PRINT_PROFILE_PENDING_CONFLICT",
                                                "PRINT_PROFILE_BASELINE_MISMATCH"};
  // Only an exact message match names one of the three codes; any other message, or none, gives
  // LOCAL_CONFIGURATION_FAILED.
  if (error.message) {
    for (const std::string_view code : kNamed) {
      if (*error.message == code) return code;
    }
  }
  return agent_error_code_text(Code::LOCAL_CONFIGURATION_FAILED);
}

std::string map_label_preview_failure(const AgentError& error) {
  static constexpr std::string_view kProfileStage = "preview-stage:profile:";
  const std::string_view message = error.message ? std::string_view(*error.message) : std::string_view();
  // The profile stage speaks for itself whatever the code: the printer back end's own problem text follows.
  if (message.size() > kProfileStage.size() && message.starts_with(kProfileStage)) {
    const std::string_view rest = message.substr(kProfileStage.size());
    if (rest == "PRINTER_PAPER_UNAVAILABLE") return "PREVIEW_PAPER_UNAVAILABLE";
    if (rest == "PRINTER_UNAVAILABLE") return "PREVIEW_PRINTER_UNAVAILABLE";
    if (auto fit = parse_page_fit_error(rest)) return "PREVIEW_" + format_page_fit_error(*fit);
  }
  switch (error.code) {
    case Code::CONFIGURATION_MISSING:
    case Code::AUTHORIZATION_REJECTED:
    case Code::BACKEND_UNAVAILABLE:
    case Code::INVALID_SERVER_RESPONSE:
    case Code::LOCAL_CONFIGURATION_FAILED:
      // These codes pass through unchanged, whatever their message says.
      return std::string(agent_error_code_text(error.code));
    case Code::BACKEND_REQUEST_REJECTED:
    case Code::COMMAND_CONFLICT:
    // The renderer's text overflow keeps its own code on the way out, so its stage row is reached from here.
    case Code::LABEL_TEXT_OVERFLOW: {
      static constexpr std::pair<std::string_view, std::string_view> kStages[] = {
          {"preview-stage:render", "PREVIEW_RENDER_FAILED"},
          {"preview-stage:source-pdf", "PREVIEW_SOURCE_PDF_FAILED"},
          {"preview-stage:lease-renew", "PREVIEW_LEASE_FAILED"},
          {"preview-stage:lease-after-source-pdf", "PREVIEW_LEASE_FAILED"},
          {"preview-stage:source-snapshot", "PREVIEW_SOURCE_SNAPSHOT_FAILED"},
          {"preview-stage:artifact-upload", "PREVIEW_ARTIFACT_UPLOAD_FAILED"},
          {"preview-stage:render:PDF_FAILURE", "PREVIEW_RENDER_PDF_FAILURE"},
          {"preview-stage:render:TEXT_OVERFLOW", "PREVIEW_RENDER_TEXT_OVERFLOW"},
          {"preview-stage:render:MISSING_CONTENT", "PREVIEW_RENDER_MISSING_CONTENT"},
          {"preview-stage:render:PARCEL_NOT_FOUND", "PREVIEW_RENDER_PARCEL_NOT_FOUND"},
          {"preview-stage:render:AMBIGUOUS_PARCEL", "PREVIEW_RENDER_AMBIGUOUS_PARCEL"},
          {"preview-stage:render:UNEXPECTED_GEOMETRY", "PREVIEW_RENDER_UNEXPECTED_GEOMETRY"},
          {"preview-stage:render:UNSUPPORTED_TEMPLATE", "PREVIEW_RENDER_UNSUPPORTED_TEMPLATE"},
          {"preview-stage:render:PARCEL_LABEL_UNAVAILABLE", "PREVIEW_RENDER_PARCEL_LABEL_UNAVAILABLE"},
      };
      // Only a whole-message match counts, so a render stage followed by an unlisted suffix ends
      // in PREVIEW_VALIDATION_FAILED.
      if (error.message) {
        for (const auto& [stage, code] : kStages) {
          if (message == stage) return std::string(code);
        }
      }
      break;
    }
    default:
      break;
  }
  // Every code and message not matched above ends here.
  return "PREVIEW_VALIDATION_FAILED";
}

}  // namespace brenvia::service
