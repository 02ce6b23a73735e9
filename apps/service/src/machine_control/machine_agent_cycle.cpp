/*
 * Runs one heartbeat-claim-acknowledge turn against MachineAgentState. The heartbeat is built from
 * the state and facts, and any stop request in its reply is applied before claiming. Exactly one
 * claimed item is then routed to one of four paths: a dropped-item event, the unreadable path, the
 * diagnostics path, or the readable path. Results are stored in command_results and command_order,
 * keyed by command id, before they are acknowledged. A command the cloud hands out again is
 * therefore answered from memory and never executed twice. The dropped-command and stopped-run
 * lists are kept deduplicated and bounded in the same state.
 */
#include "machine_control/machine_agent_cycle.hpp"

#include "agent-cloud/machine_agent_commands.hpp"

#include "machine_control/command_execution.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-protocol/command_payload.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace brenvia::service {
namespace {

using Kind = MiddlewareDeviceCommandKind;

AgentError invalid_server_response() { return AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// auto_state is RUNNING exactly when a run is active; auto_waiting is filled in only then and
// otherwise stays at its default.
MiddlewareDeviceHeartbeatInV1 build_heartbeat(const MachineAgentState& state, const CommandHandlers& handlers,
                                              const HeartbeatFacts& facts) {
  MiddlewareDeviceHeartbeatInV1 heartbeat;
  heartbeat.bridge_session_id = state.bridge_session_id;
  heartbeat.bridge_version = std::string(facts.client_version);
  heartbeat.auto_run_id = state.active_run_id;
  heartbeat.auto_state = state.active_run_id ? MiddlewareDeviceAutoState::RUNNING : MiddlewareDeviceAutoState::STOPPED;
  heartbeat.service_state = facts.service_state;
  heartbeat.applied_print_profile_version = facts.applied_print_profile_version;
  heartbeat.printer_summary = facts.printer_summary;
  heartbeat.label_renderer = handlers.renderer_runtime;
  if (state.active_run_id) heartbeat.auto_waiting = state.auto_waiting;
  heartbeat.printer_inventory_sha256 = state.printer_inventory_sha256;
  return heartbeat;
}

// Cloud texts go into the event row short and without control characters.
std::string shown(std::string_view text) { return replace_control_characters(truncate_utf8_bytes(text, 96)); }

// A dropped command is claimed again every cycle until the cloud lets it expire: it is recorded once per bridge
// session.
void report_dropped(MachineAgentState& state, const MachineAgentEventSink& events,
                    const std::optional<std::string>& command_id, std::string_view detail) {
  // The list holds optionals, so every id-less drop compares equal: after the first, later id-less
  // drops raise no event while that entry is remembered. The list is capped at
  // kRememberedCommands, dropping the oldest first, and an empty sink simply skips the event.
  auto& reported = state.dropped_commands;
  if (std::find(reported.begin(), reported.end(), command_id) != reported.end()) return;
  reported.push_back(command_id);
  while (reported.size() > kRememberedCommands) reported.pop_front();
  if (events) events(kClaimedCommandDroppedEvent, detail);
}

// Diagnostics commands report to the cloud themselves and are never acknowledged; a mismatched one is left alone.
void run_diagnostics_command(const MachineAgentState& state, const MachineAgentOps& ops,
                             const MiddlewareDeviceCommandClaimItemV1& item) {
  // A diagnostics command carrying an expected run, or a payload that does not read, is ignored.
  // The ops' results are discarded either way.
  if (item.expected_run_id) return;
  auto payload = read_command_payload(item.payload);
  if (!payload) return;
  // Each kind runs only with its matching payload alternative. The else branch is reached only for
  // GENERATE_DIAGNOSTIC_PACKAGE, the one other kind the cycle sends here.
  if (item.kind == Kind::READ_DIAGNOSTICS) {
    if (const auto* query = std::get_if<ReadDiagnosticsPayload>(&*payload)) {
      (void)ops.read_diagnostics(state.bridge_session_id, item.command_id, *query);
    }
  } else if (std::holds_alternative<GenerateDiagnosticPackagePayload>(*payload)) {
    // The package's scope has one value only; it is not passed on.
    (void)ops.generate_diagnostic_package(state.bridge_session_id, item.command_id);
  }
}

// Callers remember only ids not already in command_results, so command_order lists each id once.
// Once it grows past kRememberedCommands, the oldest id's stored result is erased together with
// it, and a later claim of that id runs it again.
void remember(MachineAgentState& state, const std::string& command_id, CommandResultRecord record) {
  state.command_order.push_back(command_id);
  state.command_results.insert_or_assign(command_id, std::move(record));
  while (state.command_order.size() > kRememberedCommands) {
    state.command_results.erase(state.command_order.front());
    state.command_order.pop_front();
  }
}

// Sends the acknowledgement, checks the reply names this command, and activates an applied print-profile revision
// once the cloud has taken it as APPLIED.
Result<MiddlewareDeviceCommandAckOutV1, AgentError> acknowledge(const MachineAgentOps& ops,
                                                                const CommandHandlers& handlers,
                                                                const std::string& command_id,
                                                                const MiddlewareDeviceCommandAckInV1& ack) {
  // A failed send returns the error, but the result is already remembered, so the next claim of
  // this id re-sends the same acknowledgement.
  auto reply = ops.ack_command(command_id, ack);
  if (!reply) return fail(std::move(reply).error());
  if (reply->command_id != command_id) return fail(invalid_server_response());
  // Activation needs the cloud's status and our own ack to both be APPLIED, with a version
  // present. A missing host then fails with LOCAL_CONFIGURATION_FAILED even though the cloud has
  // already accepted.
  if (reply->status == DeviceCommandStatus::APPLIED && ack.result == CommandAckStatusV1::APPLIED &&
      ack.applied_version) {
    if (handlers.host == nullptr) return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    if (auto activated = handlers.host->activate_pending_print_profile(*ack.applied_version); !activated) {
      return fail(std::move(activated).error());
    }
  }
  return std::move(*reply);
}

}  // namespace

bool is_acknowledgeable_command_id(std::string_view command_id) noexcept {
  return cloud::is_machine_command_id(command_id);
}

void remember_stopped_run(MachineAgentState& state, std::string_view run_id) {
  auto& stopped = state.stopped_run_ids;
  // Adding a run id already present changes nothing, so its place in the eviction order is not
  // refreshed.
  if (std::find(stopped.begin(), stopped.end(), run_id) != stopped.end()) return;
  stopped.emplace_back(run_id);
  while (stopped.size() > kRememberedStoppedRuns) stopped.pop_front();
}

void apply_stop_request(MachineAgentState& state, const std::optional<std::string>& run_id) {
  // Only an exact match with the active run does anything. A stop for another run, or one sent
  // while idle, neither clears the run nor records it as stopped.
  if (!run_id || !state.active_run_id || *state.active_run_id != *run_id) return;
  state.active_run_id.reset();
  remember_stopped_run(state, *run_id);
}

Result<MiddlewareDeviceCommandAckOutV1, AgentError> dispatch_claimed_command(MachineAgentState& state,
                                                                             const MachineAgentOps& ops,
                                                                             const CommandHandlers& handlers,
                                                                             MiddlewareDeviceCommandClaimItemV1 item) {
  MiddlewareDeviceCommandAckInV1 ack;
  if (const auto known = state.command_results.find(item.command_id); known != state.command_results.end()) {
    // The same id must mean the same command; anything else is the cloud contradicting itself.
    const CommandResultRecord& record = known->second;
    // record.kind is empty for items remembered as unreadable, so a readable claim of such an id
    // also fails this comparison.
    if (record.kind != item.kind || record.expected_run_id != item.expected_run_id) {
      return fail(invalid_server_response());
    }
    ack = record.acknowledgement;
  } else {
    ack = execute_claimed_command(state, ops, handlers, item);
    // Remembered before it is sent: a lost acknowledgement is re-sent, never re-executed.
    remember(state, item.command_id, CommandResultRecord{ack, item.expected_run_id, item.kind});
  }
  return acknowledge(ops, handlers, item.command_id, ack);
}

Result<MiddlewareDeviceCommandAckOutV1, AgentError> dispatch_unreadable_command(MachineAgentState& state,
                                                                                const MachineAgentOps& ops,
                                                                                const CommandHandlers& handlers,
                                                                                const UnreadableCommandClaimItem& item) {
  MiddlewareDeviceCommandAckInV1 ack;
  if (const auto known = state.command_results.find(item.command_id); known != state.command_results.end()) {
    // Only an item that was unreadable before may come back unreadable.
    if (known->second.kind) return fail(invalid_server_response());
    ack = known->second.acknowledgement;
  } else {
    ack = not_wired_result(state, agent_error_code_text(AgentErrorCode::INVALID_SERVER_RESPONSE));
    remember(state, item.command_id, CommandResultRecord{ack, std::nullopt, std::nullopt});
  }
  return acknowledge(ops, handlers, item.command_id, ack);
}

Result<MachineAgentCycleOutcome, AgentError> run_machine_agent_cycle(MachineAgentState& state,
                                                                     const MachineAgentOps& ops,
                                                                     const CommandHandlers& handlers,
                                                                     const HeartbeatFacts& facts,
                                                                     const MachineAgentEventSink& events) {
  // A failed heartbeat ends the turn before any claim. The stop request is applied first, so a
  // command claimed in the same turn already sees the cleared run.
  auto heartbeat = ops.send_heartbeat(build_heartbeat(state, handlers, facts));
  if (!heartbeat) return fail(std::move(heartbeat).error());
  apply_stop_request(state, heartbeat->stop_requested_run_id);

  auto claim = ops.claim_commands(MiddlewareDeviceCommandClaimInV1{state.bridge_session_id, 1});
  if (!claim) return fail(std::move(claim).error());
  auto& items = claim->items;
  // One was asked for; more is a cloud that does not follow the claim, and none of them is trusted.
  if (items.readable.size() + items.unreadable.size() + items.dropped > 1) return fail(invalid_server_response());

  MachineAgentCycleOutcome outcome{std::move(*heartbeat), std::nullopt, false};
  // The count check allows at most one item in total, so exactly one of the branches below can
  // apply. A dropped item is acknowledged to no one and stored nowhere but the dropped list.
  if (items.dropped == 1) {
    report_dropped(state, events, std::nullopt, "claimed command without a readable commandId");
    return outcome;
  }
  if (!items.unreadable.empty()) {
    const auto& item = items.unreadable.front();
    // Such an item is not put in command_results, so it is reported once and then silently skipped
    // each time it is claimed again.
    if (!is_acknowledgeable_command_id(item.command_id)) {
      report_dropped(state, events, item.command_id, "unreadable claimed command with an unacknowledgeable commandId " +
                                 shown(item.command_id) + ": " + shown(item.reason));
      return outcome;
    }
    auto acknowledged = dispatch_unreadable_command(state, ops, handlers, item);
    if (!acknowledged) return fail(std::move(acknowledged).error());
    outcome.acknowledged = std::move(*acknowledged);
    return outcome;
  }
  // An empty claim returns just the heartbeat, with acknowledged empty and
  // refreshed_printers_applied false.
  if (items.readable.empty()) return outcome;

  auto& item = items.readable.front();
  // Diagnostics commands skip the id check and the result memory, and outcome.acknowledged stays
  // empty.
  if (item.kind == Kind::READ_DIAGNOSTICS || item.kind == Kind::GENERATE_DIAGNOSTIC_PACKAGE) {
    run_diagnostics_command(state, ops, item);
    return outcome;
  }
  // A command whose acknowledgement could never be sent is not carried out: it would fail every cycle after it ran.
  if (!is_acknowledgeable_command_id(item.command_id)) {
    report_dropped(state, events, item.command_id, "claimed " + std::string(middleware_device_command_kind_text(item.kind)) +
                               " command with an unacknowledgeable commandId " + shown(item.command_id));
    return outcome;
  }
  // The kind is copied before item is moved into dispatch, because the refresh flag below needs it
  // afterwards.
  const Kind kind = item.kind;
  auto acknowledged = dispatch_claimed_command(state, ops, handlers, std::move(item));
  if (!acknowledged) return fail(std::move(acknowledged).error());
  // A repeat answered from memory sets the flag too, whenever the cloud's reply to it is APPLIED.
  outcome.refreshed_printers_applied =
      kind == Kind::REFRESH_PRINTERS && acknowledged->status == DeviceCommandStatus::APPLIED;
  outcome.acknowledged = std::move(*acknowledged);
  return outcome;
}

}  // namespace brenvia::service
