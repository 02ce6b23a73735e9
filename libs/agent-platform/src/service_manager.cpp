/*
 * Provides two service back ends behind ServiceManager and picks between them: systemd, driven
 * through systemctl, or a stand-alone manager that starts programs through the keeper and reads
 * the status record the keeper writes. Both take registration and start type from the unit-file
 * layout under the system root: a unit file means registered, a unit file that is a link to
 * /dev/null means disabled, and an entry in multi-user.target.wants means automatic start. Every
 * public entry checks that the service name is one plain file name before it builds a path from
 * it. Status records are "state=<n>\npid=<pid>\n" lines, read back by the stand-alone status.
 */
#include "agent-platform/service_manager.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/process.hpp"
#include "proc_text.hpp"
#include "service_keeper.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string>
#include <vector>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnitFolder = "/etc/systemd/system";
constexpr std::string_view kWantsFolder = "multi-user.target.wants";
// Past this limit run_systemctl gives up on the child and reports ETIMEDOUT.
constexpr std::chrono::seconds kSystemctlTimeout{30};

// Each enablement switch takes a distinct value, so concurrent switches in this process never
// share a temporary link name.
std::atomic<std::uint64_t> g_link_counter{0};

Result<void, PlatformError> check_name(std::string_view service_name) {
  if (!is_plain_file_name(service_name)) return fail(PlatformError{EINVAL, "service name is not one plain file name"});
  return {};
}

std::string unit_name(std::string_view service_name) { return std::string(service_name) + ".service"; }

// stat follows links, so a masked unit (a link to /dev/null) still counts as registered; ENOTDIR,
// like ENOENT, means not registered rather than an error.
Result<bool, PlatformError> unit_file_exists(std::string_view service_name) {
  if (auto ok = check_name(service_name); !ok) return fail(std::move(ok).error());
  struct stat info {};
  if (::stat(unit_file_path(service_name).c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(last_error("inspect service unit file"));
}

// Any failure to read the link, including the unit file not being a link, means not masked.
bool is_masked(std::string_view service_name) {
  std::error_code error;
  fs::path target = fs::read_symlink(unit_file_path(service_name), error);
  return !error && target == "/dev/null";
}

// The mask is checked before the enablement link, so a masked unit reads as disabled even when
// enabled; lstat lets a dangling enablement link still count as automatic.
Result<ServiceStartType, PlatformError> start_type_from_files(std::string_view service_name) {
  auto registered = unit_file_exists(service_name);
  if (!registered) return fail(std::move(registered).error());
  if (!*registered) return fail(PlatformError{ENOENT, "read service start type"});
  if (is_masked(service_name)) return ServiceStartType::disabled;
  struct stat info {};
  if (::lstat(enablement_link_path(service_name).c_str(), &info) == 0) return ServiceStartType::automatic;
  if (errno == ENOENT || errno == ENOTDIR) return ServiceStartType::demand;
  return fail(last_error("inspect service enablement link"));
}

Result<void, PlatformError> check_write_access(std::string_view service_name) {
  if (auto ok = check_name(service_name); !ok) return fail(std::move(ok).error());
  // Write access to the unit folder stands for the right to change any unit; the wants folder
  // below it is not checked on its own.
  if (::access(system_path(kUnitFolder).c_str(), W_OK) != 0) {
    // A folder that does not exist yet is judged by the closest folder above it that does.
    if (errno != ENOENT) return fail(last_error("check service configuration access"));
    fs::path folder = system_path(kUnitFolder);
    // For example, with no /etc/systemd/system, /etc/systemd is tried and then /etc; the walk
    // stops at the root, whose parent is itself.
    while (folder.has_parent_path() && folder != folder.parent_path()) {
      folder = folder.parent_path();
      if (::access(folder.c_str(), F_OK) == 0) break;
    }
    if (::access(folder.c_str(), W_OK) != 0) return fail(last_error("check service configuration access"));
  }
  return {};
}

// Only a whole run of decimal digits is accepted: "12a", "" and values past 64 bits all give
// nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Lines "name=value"; the value of `name`, if any.
std::optional<std::string_view> value_of(std::string_view text, std::string_view name) {
  std::optional<std::string_view> value;
  detail::for_each_line(text, [&](std::string_view line) {
    // The first matching line wins, since returning true stops the walk; "MainPID=42" gives "42",
    // but "MainPIDX=1" does not match, and "MainPID=" gives an empty value that parse_number
    // refuses.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=') {
      value = line.substr(name.size() + 1);
    }
    return value.has_value();
  });
  return value;
}

std::optional<std::uint64_t> number_of(std::string_view text, std::string_view name) {
  auto value = value_of(text, name);
  if (!value) return std::nullopt;
  return parse_number(*value);
}

// Both back ends read registration and start type from the unit-file layout.
class UnitFileServiceManager : public ServiceManager {
 public:
  Result<bool, PlatformError> is_registered(std::string_view service_name) override {
    return unit_file_exists(service_name);
  }

  Result<void, PlatformError> check_change_access(std::string_view service_name) override {
    return check_write_access(service_name);
  }

  Result<ServiceStartType, PlatformError> start_type(std::string_view service_name) override {
    return start_type_from_files(service_name);
  }

  Result<void, PlatformError> set_start_type(std::string_view service_name, ServiceStartType type) final {
    auto current = start_type_from_files(service_name);
    if (!current) return fail(std::move(current).error());
    // Asking for the current type succeeds without touching any file.
    if (*current == type) return {};
    // The unit file itself lives in /etc: it can be neither masked nor unmasked in place.
    if (*current == ServiceStartType::disabled || type == ServiceStartType::disabled) {
      return fail(PlatformError{EOPNOTSUPP, "mask or unmask service unit"});
    }
    return switch_enablement(service_name, type);
  }

 protected:
  // Moves a registered, unmasked unit between automatic and demand start (`type` is one of those).
  virtual Result<void, PlatformError> switch_enablement(std::string_view service_name, ServiceStartType type) = 0;
};

class StandaloneServiceManager final : public UnitFileServiceManager {
 private:
  Result<void, PlatformError> switch_enablement(std::string_view service_name, ServiceStartType type) override {
    const fs::path link = enablement_link_path(service_name);
    if (type == ServiceStartType::demand) {
      // Demand start is just the absence of the link, so a link already missing counts as done.
      if (::unlink(link.c_str()) != 0 && errno != ENOENT) return fail(last_error("remove service enablement link"));
      return {};
    }
    if (auto made = create_folders(link.parent_path(), 0755); !made) return fail(std::move(made).error());
    // A link made beside the final name and renamed over it: the enablement appears whole.
    const fs::path temporary = pending_file_path(link, g_link_counter.fetch_add(1));
    if (::symlink(unit_file_path(service_name).c_str(), temporary.c_str()) != 0) {
      return fail(last_error("create service enablement link"));
    }
    // rename replaces any existing link in one step; the error is taken before unlink so that
    // unlink cannot overwrite errno.
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
      PlatformError error = last_error("install service enablement link");
      ::unlink(temporary.c_str());
      return fail(std::move(error));
    }
    return {};
  }

 public:
  // A missing record reads as a stopped service, the default ServiceStatus.
  Result<ServiceStatus, PlatformError> status(std::string_view service_name) override {
    if (auto ok = check_name(service_name); !ok) return fail(std::move(ok).error());
    ReadFileOptions options;
    options.max_bytes = 4096;
    auto record = read_whole_file(service_status_record_path(service_name), options);
    if (!record) {
      if (record.error().errno_value == ENOENT) return ServiceStatus{};
      return fail(std::move(record).error());
    }
    auto state = number_of(*record, "state");
    auto pid = number_of(*record, "pid");
    // For example "state=2\npid=77\n" passes; a record missing either line, with a state outside 1
    // to 4, or with a non-numeric value is refused with EINVAL.
    if (!state || !pid || *state < 1 || *state > 4) return fail(PlatformError{EINVAL, "read service status record"});
    // A record left by a supervisor that died with its service says nothing any more.
    if (*state == static_cast<std::uint64_t>(ServiceState::stopped) || !process_alive(static_cast<pid_t>(*pid))) {
      return ServiceStatus{};
    }
    return ServiceStatus{static_cast<ServiceState>(*state), static_cast<pid_t>(*pid)};
  }

  // Checks run from the cheapest up: start type, then the current status, then the unit's
  // ExecStart, and only then the keeper, which also refuses with EALREADY under its own lock.
  Result<void, PlatformError> start(std::string_view service_name) override {
    auto type = start_type_from_files(service_name);
    if (!type) return fail(std::move(type).error());
    if (*type == ServiceStartType::disabled) return fail(PlatformError{EOPNOTSUPP, "start a disabled service"});
    auto current = status(service_name);
    if (!current) return fail(std::move(current).error());
    if (current->state != ServiceState::stopped) return fail(PlatformError{EALREADY, "start service"});
    auto command = detail::unit_exec_start(service_name);
    if (!command) return fail(std::move(command).error());
    return detail::start_kept_service(service_name, *command);
  }

  Result<void, PlatformError> stop(std::string_view service_name) override {
    auto current = status(service_name);
    if (!current) return fail(std::move(current).error());
    if (current->state == ServiceState::stopped) return fail(PlatformError{ESRCH, "stop service"});
    // SIGTERM is the STOP control; the keeper records the stop when the service reports it and ends.
    if (::kill(current->pid, SIGTERM) != 0) return fail(last_error("stop service"));
    return {};
  }
};

std::optional<fs::path> systemctl_program() {
  // The first of these that this process may execute is used.
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

// Any non-zero exit or abnormal end of systemctl becomes EIO; the child's standard output is
// returned as text for callers that parse it.
Result<std::string, PlatformError> run_systemctl(std::vector<std::string> arguments, const char* action) {
  auto program = systemctl_program();
  if (!program) return fail(PlatformError{ENOENT, action});
  ProcessOptions options;
  options.arguments = std::move(arguments);
  auto run = run_process(*program, options, kSystemctlTimeout);
  if (!run) return fail(std::move(run).error());
  if (run->timed_out) return fail(PlatformError{ETIMEDOUT, action});
  if (!run->status.success()) return fail(PlatformError{EIO, action});
  return std::move(run->standard_output.text);
}

class SystemdServiceManager final : public UnitFileServiceManager {
 private:
  Result<void, PlatformError> switch_enablement(std::string_view service_name, ServiceStartType type) override {
    const char* verb = type == ServiceStartType::automatic ? "enable" : "disable";
    auto run = run_systemctl({verb, "--quiet", unit_name(service_name)}, "change service start type");
    if (!run) return fail(std::move(run).error());
    return {};
  }

 public:
  Result<ServiceStatus, PlatformError> status(std::string_view service_name) override {
    if (auto ok = check_name(service_name); !ok) return fail(std::move(ok).error());
    // systemctl show prints "ActiveState=..." and "MainPID=..." lines, which value_of and
    // number_of pick apart.
    auto shown = run_systemctl({"show", "--property=ActiveState", "--property=MainPID", unit_name(service_name)},
                               "query service status");
    if (!shown) return fail(std::move(shown).error());
    std::string_view active = value_of(*shown, "ActiveState").value_or("");
    // A missing or unreadable MainPID becomes 0.
    auto pid = number_of(*shown, "MainPID").value_or(0);
    ServiceStatus status;
    // States such as "inactive" and "failed", and any other value, leave the default stopped state
    // with pid 0.
    if (active == "active" || active == "reloading") {
      status.state = ServiceState::running;
    } else if (active == "activating") {
      status.state = ServiceState::start_pending;
    } else if (active == "deactivating") {
      status.state = ServiceState::stop_pending;
    }
    if (status.state != ServiceState::stopped) status.pid = static_cast<pid_t>(pid);
    return status;
  }

  Result<void, PlatformError> start(std::string_view service_name) override {
    if (auto ok = check_name(service_name); !ok) return fail(std::move(ok).error());
    auto registered = unit_file_exists(service_name);
    if (!registered) return fail(std::move(registered).error());
    if (!*registered) return fail(PlatformError{ENOENT, "start service"});
    // With --no-block systemctl returns once the job is queued, so success does not mean the
    // service is already running.
    auto run = run_systemctl({"start", "--no-block", unit_name(service_name)}, "start service");
    if (!run) return fail(std::move(run).error());
    return {};
  }

  Result<void, PlatformError> stop(std::string_view service_name) override {
    if (auto ok = check_name(service_name); !ok) return fail(std::move(ok).error());
    // Unlike start, this does not check for the unit file first.
    auto run = run_systemctl({"stop", "--no-block", unit_name(service_name)}, "stop service");
    if (!run) return fail(std::move(run).error());
    return {};
  }
};

}  // namespace

fs::path unit_file_path(std::string_view service_name) {
  return system_path(kUnitFolder) / unit_name(service_name);
}

fs::path enablement_link_path(std::string_view service_name) {
  return system_path(kUnitFolder) / kWantsFolder / unit_name(service_name);
}

fs::path service_status_record_path(std::string_view service_name) {
  return system_path("/run/brenvia-services") / (std::string(service_name) + ".status");
}

Result<void, PlatformError> write_service_status_record(std::string_view service_name, const ServiceStatus& status) {
  if (auto ok = check_name(service_name); !ok) return fail(std::move(ok).error());
  const fs::path path = service_status_record_path(service_name);
  if (auto made = create_folders(path.parent_path(), 0755); !made) return fail(std::move(made).error());
  // Same text as the keeper's own record writer produces, with the state written as its number.
  std::string text = "state=" + std::to_string(static_cast<std::uint32_t>(status.state)) +
                     "\npid=" + std::to_string(status.pid) + "\n";
  AtomicWriteOptions options;
  options.mode = 0644;
  auto written = write_file_atomically(path, text, options);
  if (!written) return fail(static_cast<PlatformError>(std::move(written).error()));
  return {};
}

Result<void, PlatformError> remove_service_status_record(std::string_view service_name) {
  if (auto ok = check_name(service_name); !ok) return fail(std::move(ok).error());
  // A record that is already gone counts as removed.
  if (::unlink(service_status_record_path(service_name).c_str()) != 0 && errno != ENOENT) {
    return fail(last_error("remove service status record"));
  }
  return {};
}

// Every line of one message is read, because the lambda never stops the walk, and the last known
// line wins: "READY=1\nSTOPPING=1" gives stop_pending. Other lines are ignored, and a message with
// neither known line gives nullopt.
std::optional<ServiceState> service_state_after_notify(std::string_view message) noexcept {
  std::optional<ServiceState> state;
  detail::for_each_line(message, [&](std::string_view line) {
    if (line == "READY=1") state = ServiceState::running;
    if (line == "STOPPING=1") state = ServiceState::stop_pending;
    return false;
  });
  return state;
}

bool systemd_is_running() {
  struct stat info {};
  // lstat means only a real directory counts here, not a link to one.
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<ServiceManager> standalone_service_manager() { return std::make_unique<StandaloneServiceManager>(); }

std::unique_ptr<ServiceManager> systemd_service_manager() { return std::make_unique<SystemdServiceManager>(); }

std::unique_ptr<ServiceManager> system_service_manager() {
  // Under any root other than "/", the stand-alone manager is used even on a host where systemd is
  // running.
  if (systemd_is_running() && brenvia_root() == fs::path("/")) return systemd_service_manager();
  return standalone_service_manager();
}

}  // namespace brenvia::platform
