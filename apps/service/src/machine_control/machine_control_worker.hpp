// The machine-control worker: the service thread that talks to the cloud as a device. Each turn it sends a
// heartbeat, claims at most one command, has it executed and acknowledged (the machine-agent cycle), then hands
// the heartbeat's hints to the ERP sync and publishes the printer inventory. Around the cycle it holds the
// machine-wide command session, answers maintenance requests, and keeps the worker status that the desktop
// program reads.
//
// Everything the loop touches comes in through MachineControlWorkerDependencies, the clock and the sleep
// included, so the loop runs in-process in tests against scripted cycles.
#pragma once

#include "host/device_authorization.hpp"
#include "machine_control/machine_agent_cycle.hpp"
#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/machine_agent_state.hpp"
#include "machine_control/printing_handlers.hpp"
#include "host/service_flags.hpp"
#include "shipping/shipping_failure_outbox.hpp"
#include "host/store_access.hpp"
#include "erp_sync/sync_signals.hpp"
#include "machine_control/worker_status.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-render/label_renderer.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/device_heartbeat_records.hpp"
#include "agent-protocol/printer_records.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvia::service {

// One machine-agent cycle as the worker runs it (run_machine_agent_cycle with the service's event sink, or a
// scripted one in tests).
using MachineAgentCycleRunner = std::function<Result<MachineAgentCycleOutcome, AgentError>(
    MachineAgentState& state, const MachineAgentOps& ops, const CommandHandlers& handlers,
    const HeartbeatFacts& facts)>;

struct MachineControlWorkerDependencies {
  ServiceFlags& flags;
  WorkerStatus& status;
  MachineHeartbeatHints& hints;
  AuthorizationState& authorization;
  // The authorization's status code, shown while no capability is granted.
  const std::atomic<std::uint8_t>& authorization_outcome;
  StoreAccess store;
  const MachineAgentOps& ops;
  const MachineControlHost& host;
  // The lock file of the machine-wide command session; none when it could not be named, which the worker
  // treats like a lock that cannot be created.
  std::optional<std::filesystem::path> command_session_lock;
  MachineAgentCycleRunner cycle;
  // The monotonic clock and one bounded sleep step (at most `longest_sleep_step` is ever asked for).
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // A new bridge session id; none means new_bridge_session_id.
  std::function<std::string()> new_session_id;
  // The cloud's shipping operations; with them, and SHIPPING_PRINT granted, each successful cycle resolves the
  // desktop program's print-check answers and keeps the pending list fresh. None: print checks are not served.
  const shipping::ShippingOperations* shipping = nullptr;
  // Settles the print attempts a crash or a failed settlement left unfinished, under the given bridge session;
  // run before every cycle so that no new print work starts over them. Its failures are its own to drop.
  // None: nothing is reconciled.
  std::function<void(std::string_view bridge_session_id)> reconcile_print_attempts;
  // The failure reports the outbox worker delivered: each iteration takes them all and lets the automatic run
  // consider this device's shipments again. None: not looked at.
  DeliveredFailureReportQueue* delivered_failures = nullptr;
  // What the printing commands print with. None: their slots stay empty and they answer as not wired.
  const PrintingServices* printing = nullptr;
  // Opens the label renderer once, when the worker starts, on the worker's thread (the renderer serves only the
  // thread that opened it). None: no renderer, the heartbeat reports it not ready.
  std::function<render::LabelRenderer()> open_renderer;
  // How long one step of a sleep may last before the worker looks at the ready flag and the maintenance
  // request again. 200 ms when only looking can tell; longer only where `sleep` is woken by every change of the
  // ready flag and every recorded maintenance request (the step then only bounds how late a wake-up that came
  // between a look and the sleep is noticed).
  std::chrono::milliseconds longest_sleep_step{200};
};

// The thread body: returns once the ready flag, after having been set, is found clear.
void run_machine_control_worker(const MachineControlWorkerDependencies& dependencies);

// Waits `duration` in steps of at most `longest_sleep_step`; returns at once when the ready flag is clear, and
// early when a maintenance request is pending that the worker has not yet granted. True only in that last case.
bool sleep_unless_maintenance(const MachineControlWorkerDependencies& dependencies, std::chrono::milliseconds duration);

// A bridge session id: 36 characters laid out like a version-4 UUID, built from the Unix time in nanoseconds,
// the process id and a process-wide call counter, so two calls never give the same text. Thread-safe.
std::string new_bridge_session_id();
// The id those three values give: the time as the two halves of a 128-bit count of nanoseconds, the counter
// being its value before this call's increment.
std::string bridge_session_id_of(std::uint64_t nanoseconds_high, std::uint64_t nanoseconds_low,
                                 std::uint32_t process_id, std::uint64_t counter);

// A copy of the device id of the last successful authorization: CONFIGURATION_MISSING when none is cached,
// LOCAL_CONFIGURATION_FAILED when the authorization state's lock is broken. The lock is held only for the copy.
Result<std::string, AgentError> current_device_authorization(AuthorizationState& authorization);

// Whether the control pipe server should stop once its client has left. Nothing in the service asks for that,
// so the pipe never starts its idle watchdog.
bool control_pipe_idle_stop_requested() noexcept;

// The heartbeat's interval as the worker cycles at it: below 3 s gives 2 s, above 60 s gives 60 s.
std::chrono::seconds machine_agent_cycle_interval(std::uint32_t heartbeat_interval_seconds) noexcept;

// The heartbeat's printer summary: physical, available queues with at least one paper form and one resolution
// count as available, every other queue as unavailable; both saturate.
PrinterSummaryV1 summarize_printers(std::span<const PrinterQueueV1> queues) noexcept;

// Writes a heartbeat reply's configuration versions (none as kNoPublishedVersion), its exports-pending flag
// (set only) and its two wake signals (set only) where the ERP sync threads read them.
void publish_heartbeat_hints(MachineHeartbeatHints& hints, const MiddlewareDeviceHeartbeatOutV1& heartbeat) noexcept;

}  // namespace brenvia::service
