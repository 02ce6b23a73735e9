// Carrying out one claimed command and choosing what the cloud is told about it: APPLIED, REJECTED or
// RESULT_UNKNOWN with a code text the person who queued the command sees. Execution never fails; every check or
// handler failure becomes a REJECTED or RESULT_UNKNOWN acknowledgement. RESULT_UNKNOWN is used where the device
// cannot know whether the cloud or the printer acted, so that the cloud treats the command as possibly done.
#pragma once

#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/machine_agent_state.hpp"

#include "agent-cloud/machine_agent_commands.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service {

// The machine-agent endpoints take bodies of at most this many bytes; an acknowledgement that does not fit could
// never be sent.
inline constexpr std::size_t kMaxAcknowledgementBytes = cloud::kMaxMachineAgentJsonBodyBytes;

// Runs the claimed command by its kind (payload, expected run and active run checked first, in the order each
// kind needs) and builds its acknowledgement. Blocking: handlers may print, render and call the cloud.
MiddlewareDeviceCommandAckInV1 execute_claimed_command(MachineAgentState& state, const MachineAgentOps& ops,
                                                       const CommandHandlers& handlers,
                                                       const MiddlewareDeviceCommandClaimItemV1& item);

// REJECTED with this code and nothing else.
MiddlewareDeviceCommandAckInV1 not_wired_result(const MachineAgentState& state, std::string_view code);

// Run ids the device keeps: 1 to 64 characters, each an ASCII letter, digit, "-" or "_"; never trimmed.
bool is_auto_run_id(std::string_view run_id) noexcept;

// START_AUTO: the run id to acknowledge, or the refusal's code. A repeat of the active run is accepted; a new run
// becomes the active one.
Result<std::string, std::string_view> start_auto_result(MachineAgentState& state,
                                                        const std::optional<std::string>& run_id);
// STOP_AUTO: stops the active run when it is this one, and accepts a run this session stopped already.
Result<std::string, std::string_view> stop_auto_result(MachineAgentState& state,
                                                       const std::optional<std::string>& run_id);

// Publishes the catalogue just read under the state's bridge session.
Result<void, AgentError> refresh_printers_result(const MachineAgentOps& ops, const MachineAgentState& state,
                                                 const std::vector<PrinterQueueV1>& catalogue);

// Stages the fetched revision as the pending print profile when it is the requested one.
Result<std::uint32_t, AgentError> apply_print_profile_result(std::uint32_t requested_version,
                                                             const MachineControlHost& host,
                                                             const DevicePrintProfileRevisionV1& revision);

// The staging problem a print-profile failure names in its message, else "LOCAL_CONFIGURATION_FAILED".
std::string_view print_profile_error_code(const AgentError& error) noexcept;

// The PREVIEW_* (or own-name) code of a failed label-PDF preview, from the stage its message names.
std::string map_label_preview_failure(const AgentError& error);

}  // namespace brenvia::service
