// One turn of the device's conversation with the cloud: the heartbeat, the stop request it may carry, the claim
// of at most one command, and that command's execution and acknowledgement. The cloud may hand out a command
// more than once (a lost acknowledgement, a time-out on its side), so every executed command is remembered per
// bridge session and a repeat is answered from memory instead of being carried out twice.
//
// Everything here runs on the machine-control worker's thread and works on that thread's MachineAgentState.
#pragma once

#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/machine_agent_state.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-core/build_config.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/device_heartbeat_records.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia::service {

// The service event recorded when a claimed command can be neither executed nor acknowledged: its commandId did
// not read, or the acknowledgement path would refuse it. The detail says which, with the id when there is one.
inline constexpr std::string_view kClaimedCommandDroppedEvent = "machine_command_dropped";

// Where the cycle reports such events (the worker hands in the root's service-event recorder). May be empty.
using MachineAgentEventSink = std::function<void(std::string_view event, std::string_view detail)>;

// What the worker knows about the device for this turn's heartbeat.
struct HeartbeatFacts {
  std::string_view client_version = build::kProductVersion;
  MiddlewareDeviceServiceState service_state = MiddlewareDeviceServiceState::RUNNING;
  std::optional<std::uint32_t> applied_print_profile_version;
  PrinterSummaryV1 printer_summary;
};

struct MachineAgentCycleOutcome {
  MiddlewareDeviceHeartbeatOutV1 heartbeat;
  // The cloud's answer to this turn's acknowledgement; none when nothing was acknowledged (no command, a
  // diagnostics command, a dropped item).
  std::optional<MiddlewareDeviceCommandAckOutV1> acknowledged;
  // The acknowledged command was REFRESH_PRINTERS and the cloud took it as APPLIED.
  bool refreshed_printers_applied = false;
};

// Heartbeat, stop request, claim, then at most one command. Fails with the first failing step's error; a claim of
// more than one item (unreadable and dropped ones counted) is INVALID_SERVER_RESPONSE and nothing is run.
Result<MachineAgentCycleOutcome, AgentError> run_machine_agent_cycle(MachineAgentState& state,
                                                                     const MachineAgentOps& ops,
                                                                     const CommandHandlers& handlers,
                                                                     const HeartbeatFacts& facts,
                                                                     const MachineAgentEventSink& events);

// Clears the active run when the heartbeat asks to stop exactly that run, and remembers it as stopped.
void apply_stop_request(MachineAgentState& state, const std::optional<std::string>& run_id);

// Adds the run id to the stopped runs unless it is there already; the oldest beyond 128 are forgotten.
void remember_stopped_run(MachineAgentState& state, std::string_view run_id);

// A repeat is answered from memory (another kind or expected run is INVALID_SERVER_RESPONSE, nothing sent); a new
// command is executed and remembered before its acknowledgement is sent, so a lost acknowledgement is re-sent
// unchanged next time. After the cloud takes an applied print-profile revision as APPLIED, the revision is
// activated (again on every repeat).
Result<MiddlewareDeviceCommandAckOutV1, AgentError> dispatch_claimed_command(MachineAgentState& state,
                                                                             const MachineAgentOps& ops,
                                                                             const CommandHandlers& handlers,
                                                                             MiddlewareDeviceCommandClaimItemV1 item);

// A claimed item of which only the commandId read: never executed, acknowledged REJECTED INVALID_SERVER_RESPONSE
// and remembered like any other result. A readable claim of a remembered unreadable id is a conflict.
Result<MiddlewareDeviceCommandAckOutV1, AgentError> dispatch_unreadable_command(MachineAgentState& state,
                                                                                const MachineAgentOps& ops,
                                                                                const CommandHandlers& handlers,
                                                                                const UnreadableCommandClaimItem& item);

// The form the acknowledgement path takes: 1 to 64 characters, each an ASCII letter, digit or "-".
bool is_acknowledgeable_command_id(std::string_view command_id) noexcept;

}  // namespace brenvia::service
