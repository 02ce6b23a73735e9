// Stands in for the management side of the Windows service control manager (OpenServiceW,
// QueryServiceConfigW, QueryServiceStatusEx, ChangeServiceConfigW): systemd's own file layout,
// resolved under BRENVIA_ROOT.
//   registered ("installed")  <root>/etc/systemd/system/<name>.service exists
//   automatic start           <root>/etc/systemd/system/multi-user.target.wants/<name>.service
//                             exists (the unit is enabled)
//   disabled                  the unit file is a link to /dev/null (masked)
//   demand start              registered, neither of the two
// Two back ends read that layout. Where systemd is PID 1 and the root is "/", the systemd back
// end changes the start type with `systemctl enable|disable` and asks systemd for the state;
// elsewhere (containers, CI, tests under a temporary root) the stand-alone back end changes the
// link itself and answers the state from the status record that whoever runs the service keeps
// (the test supervisor, the stand-alone start), checked against the live pid.
// Starting and stopping do not wait (StartServiceW and ControlService return once the request is
// taken): the systemd back end runs `systemctl start|stop --no-block`; the stand-alone back end
// starts the unit's ExecStart under the notify protocol from a detached keeper process that
// keeps the status record until the program ends, and stops it with SIGTERM.
// Cannot keep: service access rights (only "may this process change the service" is told,
// by write access to the unit folder), and masking a unit whose file lives in /etc (systemd
// refuses that too): setting "disabled" there fails with EOPNOTSUPP.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace brenvia::platform {

// Start types, by their Win32 numbers.
enum class ServiceStartType : std::uint32_t {
  automatic = 2,  // SERVICE_AUTO_START
  demand = 3,     // SERVICE_DEMAND_START
  disabled = 4,   // SERVICE_DISABLED
};

// Current states, by their Win32 numbers.
enum class ServiceState : std::uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
};

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  pid_t pid = 0;  // the main process while not stopped; 0 when stopped
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// <root>/etc/systemd/system/<name>.service
std::filesystem::path unit_file_path(std::string_view service_name);
// <root>/etc/systemd/system/multi-user.target.wants/<name>.service
std::filesystem::path enablement_link_path(std::string_view service_name);
// <root>/run/brenvia-services/<name>.status: the stand-alone back end's status record.
std::filesystem::path service_status_record_path(std::string_view service_name);

// Writes the stand-alone status record (crash-safe, mode 0644): the state and the main pid.
// Called by whoever runs the service without systemd, after each report it receives.
Result<void, PlatformError> write_service_status_record(std::string_view service_name, const ServiceStatus& status);
// Removes the record (the service has stopped); a missing record is fine.
Result<void, PlatformError> remove_service_status_record(std::string_view service_name);

// The state a notify message moves a supervised service to: READY=1 running, STOPPING=1 stop
// pending; none for any other message. Allocation-free: the stand-alone keeper calls it in a
// forked process.
std::optional<ServiceState> service_state_after_notify(std::string_view message) noexcept;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Whether the unit file exists (following a link, so a masked unit counts as registered).
  // EINVAL for a name that is not one plain file name.
  virtual Result<bool, PlatformError> is_registered(std::string_view service_name) = 0;
  // EACCES when this process may not change the service's configuration or run it.
  virtual Result<void, PlatformError> check_change_access(std::string_view service_name) = 0;
  // ENOENT when the service is not registered.
  virtual Result<ServiceStartType, PlatformError> start_type(std::string_view service_name) = 0;
  virtual Result<void, PlatformError> set_start_type(std::string_view service_name, ServiceStartType type) = 0;
  virtual Result<ServiceStatus, PlatformError> status(std::string_view service_name) = 0;
  // Asks for the service to start and returns without waiting for it. ENOENT when it is not
  // registered, EALREADY when it runs or is starting already (Win32 1056), EOPNOTSUPP when it
  // is disabled (masked).
  virtual Result<void, PlatformError> start(std::string_view service_name) = 0;
  // Asks a running service to stop (SIGTERM) and returns without waiting. ESRCH when it is not
  // running (Win32 1062).
  virtual Result<void, PlatformError> stop(std::string_view service_name) = 0;
};

// The back end for this machine: systemd when it runs as PID 1 and BRENVIA_ROOT is "/",
// the stand-alone back end otherwise. Read at each call.
std::unique_ptr<ServiceManager> system_service_manager();
std::unique_ptr<ServiceManager> standalone_service_manager();
std::unique_ptr<ServiceManager> systemd_service_manager();

// Whether systemd manages this machine (/run/systemd/system exists, as sd_booted() checks).
bool systemd_is_running();

}  // namespace brenvia::platform
