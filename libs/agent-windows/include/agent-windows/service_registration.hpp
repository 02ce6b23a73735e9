// The service's registration as the installer captures, writes, restores and deletes it, and the
// start and stop waits around it. On this platform the unit file is the registration, written from
// one template (service_unit_text): ExecStart = binary_path, Description = display_name; start type
// 2/3/4 = enabled / neither / masked (a masked unit has no text, so its record has an empty program
// path and no owner check can pass). The access list is a polkit rule that lets the people at the
// machine (local, active sessions) start the unit and read its state; its text is the record's
// dacl_sddl ("" = no rule), restored byte for byte.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent-core/result.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/installation_records.hpp"

namespace brenvia::windows {

// <root>/etc/polkit-1/rules.d/50-<service name>.rules
std::filesystem::path service_access_rule_path(std::string_view service_name);

// The unit file of a registration. Fails for a program path or display name holding a control
// character (a line break would add directives to the unit); '%' is written as systemd's "%%".
Result<std::string, InstallError> service_unit_text(const ServiceRecord& record);
// Program path and display name back from a unit file this template wrote (each key at most once in
// its section; a missing key reads as empty text).
Result<std::pair<std::string, std::string>, InstallError> read_service_unit_text(std::string_view unit_text);

// The access rule an install gives the service: interactive users may start it and read its state.
std::string interactive_start_rule(std::string_view service_name);

// The registration an install writes for `install_root` (start type from the caller).
ServiceRecord install_service_record(const std::filesystem::path& install_root, std::uint32_t start_type);
// Whether an undo may put `record` back as it is under `install_root`: its program that root's vornhost
// (quoted or not) or none (a masked unit), its access rule the install's or none, a start type of 2 to 4
// and a unit the template can write. A journal may be old or edited and hold anything else.
bool is_restorable_service_record(const ServiceRecord& record, const std::filesystem::path& install_root);

// The service-state texts the installer logs and decides by.
inline constexpr std::string_view kServiceNotInstalled = "未安装";
inline constexpr std::string_view kServiceStopped = "已停止";

struct ServiceWait {
  std::chrono::milliseconds limit{60000};
  std::chrono::milliseconds interval{250};
};

// The installer's view of the service, over one service manager and this build's service name.
class ServiceRegistration {
 public:
  explicit ServiceRegistration(platform::ServiceManager& manager, ServiceWait wait = {});

  Result<std::optional<ServiceRecord>, InstallError> read_service_record();
  Result<bool, InstallError> service_is_running();
  Result<std::string, InstallError> describe_service_state();
  // Creates or replaces the unit, start type and access rule of `record`.
  Result<void, InstallError> register_agent_service(const ServiceRecord& record);
  // Done when the service's registered program is `program_path` (quotes ignored) or nothing is registered.
  Result<void, InstallError> check_service_owner(std::string_view program_path);

  enum class Target : std::uint8_t { running, stopped };
  // Polls until the service is in `target`, asking for the start (stop) at every poll that still finds
  // it stopped (running); other states are only waited on.
  Result<void, InstallError> wait_for_service_state(Target target);
  // Not registered is an error.
  Result<void, InstallError> start_agent_service();
  // Not registered counts as done.
  Result<void, InstallError> stop_agent_service();
  // Stops the service, then removes unit, enablement link and access rule; not registered counts as done.
  Result<void, InstallError> delete_agent_service();

 private:
  platform::ServiceManager& manager_;
  ServiceWait wait_;
  std::string name_;
};

}  // namespace brenvia::windows
