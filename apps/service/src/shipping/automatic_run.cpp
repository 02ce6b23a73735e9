/*
 * Runs one round of automatic label printing per call and returns how long the caller should wait
 * before the next round. A round checks print targets, resets the state on a new session or run,
 * refreshes accounts and honours a cool-down. It then finishes a pending shipment or picks the
 * next one. All memory between rounds lives in AutomaticRunState. It holds the pending shipment, a
 * bounded list of excluded shipments with one shared expiry, and next_poll_at. Each wait set
 * through wait_until_next also sets next_poll_at. An early call therefore repeats only the target
 * and account checks before returning the remaining time.
 */
#include "shipping/automatic_run.hpp"

#include "agent-core/ascii.hpp"
#include "agent-shipping/print_attempt_recovery.hpp"
#include "agent-shipping/print_attempt_run.hpp"
#include "agent-shipping/print_target_readiness.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace brenvia::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr nanoseconds kRetryDelay = std::chrono::seconds(2);
constexpr nanoseconds kConflictDelay = milliseconds(200);
constexpr nanoseconds kShortestDelay = milliseconds(100);
constexpr nanoseconds kExclusionLife = std::chrono::seconds(30);
// A back-end rejection with this status is treated like COMMAND_CONFLICT and retried after the
// short conflict delay.
constexpr std::int32_t kConflictStatus = 409;

// Run and shipment ids must pass is_path_identifier with a length of 1 to 64.
bool is_run_identifier(std::string_view id) noexcept { return is_path_identifier(id, 1, 64); }

nanoseconds wait_until_next(AutomaticRunState& state, const MonotonicClock& now, nanoseconds delay) {
  state.next_poll_at = now() + delay;
  return delay;
}

// A conflict waits 200 ms; any other failure waits 2 s.
nanoseconds failure_delay(AutomaticRunState& state, const MonotonicClock& now, const AgentError& error) {
  const bool conflict = error.code == AgentErrorCode::COMMAND_CONFLICT ||
                        (error.code == AgentErrorCode::BACKEND_REQUEST_REJECTED && error.backend_code == kConflictStatus);
  return wait_until_next(state, now, conflict ? kConflictDelay : kRetryDelay);
}

// Floors the picker's delay: 0 gives 100 ms, while 500 ms stays 500 ms.
nanoseconds next_order(AutomaticRunState& state, const MonotonicClock& now) {
  return wait_until_next(state, now, std::max(state.next_order_delay, kShortestDelay));
}

// A duplicate id is not added twice; a full list drops its oldest id. The expiry is set only by
// the first exclusion, so all excluded ids expire together 30 s after it.
nanoseconds exclude(AutomaticRunState& state, const MonotonicClock& now, const std::string& shipment_id) {
  auto& excluded = state.excluded_shipment_ids;
  if (std::find(excluded.begin(), excluded.end(), shipment_id) == excluded.end()) {
    if (excluded.size() >= kMostExcludedShipments) excluded.pop_front();
    excluded.push_back(shipment_id);
  }
  if (!state.exclusion_expires_at) state.exclusion_expires_at = now() + kExclusionLife;
  state.pending_shipment_id.reset();
  return next_order(state, now);
}

nanoseconds process_shipment(AutomaticRunState& state, const ShipmentPrintContext& context,
                             std::string_view bridge_session_id, std::string_view run_id, const MonotonicClock& now) {
  // Copied because the pending id may be reset below.
  const std::string shipment_id = *state.pending_shipment_id;
  const auto retry = [&] { return wait_until_next(state, now, kRetryDelay); };
  // A malformed id can never print, so it is excluded rather than retried.
  if (!is_run_identifier(run_id) || !is_run_identifier(shipment_id)) return exclude(state, now, shipment_id);

  const ShipmentPrintTools& tools = context.tools();
  // An interrupted attempt of this bridge session must be resumed before a new print; until then
  // the shipment stays pending and is retried every 2 s.
  if (!shipping::resume_print_attempt(tools.shipping, tools.journal, tools.printer, bridge_session_id, *tools.clock)) {
    return retry();
  }
  // Derived from the run and shipment ids, so a retry of the same shipment reuses the same attempt
  // id.
  auto run_key = shipping::derive_initial_print_attempt_id(run_id, shipment_id);
  if (!run_key || !context.device_id()) return retry();

  const AutomationFailureRef ref{*context.device_id(), std::string(run_id), std::string(bridge_session_id)};
  auto printed =
      context.print_shipment_parcels(bridge_session_id, *run_key, shipment_id, ref, &state.recorded_failures);
  if (printed) {
    state.pending_shipment_id.reset();
    return next_order(state, now);
  }
  // These failures are not the shipment's fault: it stays pending and is retried. Any other error
  // excludes it.
  if (printed.error().code == AgentErrorCode::AUTHORIZATION_REJECTED ||
      printed.error().code == AgentErrorCode::LOCAL_CONFIGURATION_FAILED) {
    return retry();
  }
  return exclude(state, now, shipment_id);
}

}  // namespace

void reset_automatic_run(AutomaticRunState& state) { state = AutomaticRunState{}; }

// Forces an account reload and drops the cool-down, so the next round does work at once.
void note_failed_cycle(AutomaticRunState& state) {
  state.accounts.reload_requested = true;
  state.next_poll_at.reset();
}

// The shared expiry is cleared only when no excluded id remains.
void lift_exclusions(AutomaticRunState& state, const std::vector<std::string>& shipment_unique_ids) {
  if (shipment_unique_ids.empty()) return;
  auto& excluded = state.excluded_shipment_ids;
  std::erase_if(excluded, [&](const std::string& id) {
    return std::find(shipment_unique_ids.begin(), shipment_unique_ids.end(), id) != shipment_unique_ids.end();
  });
  if (excluded.empty()) state.exclusion_expires_at.reset();
}

nanoseconds run_automatic_round(AutomaticRunState& state, const ShipmentPrintContext& context,
                                std::string_view bridge_session_id, std::string_view run_id,
                                const MonotonicClock& now) {
  // 1. Print targets.
  const ShipmentPrintTools& tools = context.tools();
  // Without a ready renderer the printer is not queried; the not-ready error takes the failure
  // path below.
  Result<std::vector<ShippingPrinterTargetV1>, AgentError> targets =
      tools.renderer != nullptr && tools.renderer->ready()
          ? shipping::check_print_target_once(tools.host, tools.printer)
          : Result<std::vector<ShippingPrinterTargetV1>, AgentError>(fail(render::LabelRenderer::not_ready_error()));
  if (!targets) {
    const AgentErrorCode code = targets.error().code;
    // Only these two codes set a waiting reason with printer issues; other errors clear it.
    if (code == AgentErrorCode::CONFIGURATION_MISSING || code == AgentErrorCode::PRINTER_UNAVAILABLE) {
      state.waiting = AutoPrintWaitingV1{code == AgentErrorCode::CONFIGURATION_MISSING
                                             ? AutoPrintWaitingReasonV1::CONFIGURATION_MISSING
                                             : AutoPrintWaitingReasonV1::PRINTER_UNAVAILABLE,
                                         std::move(targets.error().printer_issues)};
    } else {
      state.waiting.reset();
    }
    return wait_until_next(state, now, kRetryDelay);
  }
  state.waiting.reset();

  // 2. A new session or run starts from nothing.
  if (state.last_bridge_session_id != bridge_session_id || state.last_run_id != run_id) {
    // Clears everything, exclusions and the pending shipment included, before storing the new ids.
    reset_automatic_run(state);
    state.last_bridge_session_id = std::string(bridge_session_id);
    state.last_run_id = std::string(run_id);
  }

  // 3. Accounts.
  if (auto refreshed = shipping::refresh_automation_run_accounts(state.accounts, tools.shipping, bridge_session_id,
                                                                 run_id);
      !refreshed) {
    return failure_delay(state, now, refreshed.error());
  }

  // 4. Cooling down.
  if (state.next_poll_at) {
    const auto current = now();
    // Still cooling down: returns only the remaining time, e.g. 1.5 s left of a 2 s wait.
    if (*state.next_poll_at > current) return *state.next_poll_at - current;
    state.next_poll_at.reset();
  }

  // 5. A pending shipment first.
  if (state.pending_shipment_id) return process_shipment(state, context, bridge_session_id, run_id, now);

  // 6. The next shipment.
  const std::vector<std::string> excluded(state.excluded_shipment_ids.begin(), state.excluded_shipment_ids.end());
  auto pick = shipping::pick_next_automation_shipment(state.accounts, tools.shipping, bridge_session_id, run_id,
                                                      excluded, *targets);
  if (!pick) return failure_delay(state, now, pick.error());
  if (const auto* idle = std::get_if<shipping::AutomationIdlePick>(&*pick)) {
    // Expired exclusions are dropped only on an idle pick, so excluded shipments return once
    // nothing else can be picked and the 30 s have passed.
    if (state.exclusion_expires_at && *state.exclusion_expires_at <= now()) {
      state.excluded_shipment_ids.clear();
      state.exclusion_expires_at.reset();
    }
    return wait_until_next(state, now, std::max(idle->delay, kShortestDelay));
  }
  auto& shipment = std::get<shipping::AutomationShipmentPick>(*pick);
  // A pick with an unusable id is not printed; the round waits 2 s.
  if (!is_run_identifier(shipment.shipment.unique_id)) return wait_until_next(state, now, kRetryDelay);
  // Kept for the wait after this shipment finishes or is excluded.
  state.next_order_delay = shipment.delay;
  state.pending_shipment_id = shipment.shipment.unique_id;
  return process_shipment(state, context, bridge_session_id, run_id, now);
}

}  // namespace brenvia::service
