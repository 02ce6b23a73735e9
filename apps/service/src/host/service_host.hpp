// Vornhost's life under its service manager: the dispatcher with its three callback slots, the
// service main with every status report, the STOP control (SIGTERM), and the main loop that
// paces health events and authorizations.
#pragma once

#include "host/service_flags.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/service_notify.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace brenvia::service {

inline constexpr std::uint32_t kStartWaitHintMs = 10000;
inline constexpr std::uint32_t kStopWaitHintMs = 5000;
inline constexpr std::chrono::seconds kHealthInterval{30};
inline constexpr std::chrono::seconds kHealthyAuthorizationInterval{300};
inline constexpr std::chrono::seconds kFailedAuthorizationInterval{30};

// What the service main talks to besides its flags and slots. The dispatcher fills it with the service
// manager's notifier, the monotonic clock and the real pipe thread; tests give a clock that waiting moves
// forward.
struct ServiceMainEnvironment {
  // Sends one status report (skipped by the caller once the service has stopped).
  std::function<void(const platform::ServiceStatusReport&)> report;
  // Tells the service manager which event the service main just recorded (systemd's STATUS=).
  std::function<void(std::string_view event)> announce;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits until `deadline`, or less when the flags' generation moves away from `seen` (a flag changed).
  std::function<void(std::uint64_t seen, std::chrono::steady_clock::time_point deadline)> wait;
  // Starts the configuration pipe thread with the configuration callback.
  std::function<void(const ConfigurationCallback&)> start_configuration_pipe;
};

// The service main: runs on a thread of the dispatcher until the service has stopped.
void service_main(ServiceFlags& flags, ServiceCallbackSlots& slots, const ServiceMainEnvironment& environment);

// Stores the three callbacks (the event callback, the authorization callback, the configuration
// callback) in `slots`, connects to the service manager ($NOTIFY_SOCKET) and returns once the service has
// stopped. Without a service manager it fails with the Win32 number 1063. The failure's message is the text
// the caller records as "service_start_error".
Result<void, AgentError> run_service_dispatcher(ServiceFlags& flags, ServiceCallbackSlots& slots,
                                                ServiceEventCallback on_event, AuthorizationCallback authorize,
                                                ConfigurationCallback configure);

}  // namespace brenvia::service
