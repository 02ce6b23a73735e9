/*
 * Registers the agent service as a unit built from one fixed template, and keeps a separate
 * access-rule file beside it. The ServiceRecord field binary_path maps to ExecStart, display_name
 * to Description, and dacl_sddl holds the rule text. service_unit_text and read_service_unit_text
 * are inverses, with '%' doubled on the way out and undoubled on the way back. ServiceRegistration
 * wraps a ServiceManager for one service name. Its start, stop and delete calls poll through
 * wait_for_service_state until the wanted state or the time limit is reached.
 */
#include "agent-windows/service_registration.hpp"

#include <thread>

#include "agent-core/unicode.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-instance/instance_configuration.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/paths.hpp"
#include "agent-windows/installation_layout.hpp"

namespace brenvia::windows {

namespace fs = std::filesystem;
using platform::ServiceStartType;
using platform::ServiceState;

namespace {

// Upper bound for reading the access rule back; a larger file fails the read.
constexpr std::size_t kMaxRuleBytes = 64 * 1024;

// The one template of the unit: the production unit in apps/service/systemd is its output.
constexpr std::string_view kUnitHead =
    "# Vornhost, the Brenvia site agent's service, as the installer registers it. The service reports\n"
    "# START_PENDING (EXTEND_TIMEOUT_USEC), RUNNING (READY=1) and STOP_PENDING (STOPPING=1) through the notify\n"
    "# protocol and takes SIGTERM as its STOP control. Enabled (WantedBy below) means \"starts automatically\";\n"
    "# the service enables itself after every successful device authorization.\n"
    "[Unit]\n"
    "Description=";
// Text between the Description value and the ExecStart value.
constexpr std::string_view kUnitMiddle =
    "\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "# The recovery pass at start asks the print scheduler for the state of unfinished jobs; one still starting would\n"
    "# turn printed labels into print checks.\n"
    "After=cups.service\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "NotifyAccess=main\n"
    "ExecStart=";
// Text after the ExecStart value, through the end of the unit.
constexpr std::string_view kUnitTail =
    "\n"
    "# STOP is SIGTERM to the main process only; the service leaves on its own within its stop wait hint.\n"
    "KillMode=mixed\n"
    "KillSignal=SIGTERM\n"
    "TimeoutStartSec=30\n"
    "TimeoutStopSec=30\n"
    "UMask=0022\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Doubles each '%' so the unit reader takes it literally; for example, "50%" becomes "50%%".
std::string escape_specifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Reverses escape_specifiers: "50%%" gives "50%". A lone '%', as in "%h" or a trailing "%", gives
// nullopt.
std::optional<std::string> unescape_specifiers(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%') {
      if (at + 1 >= text.size() || text[at + 1] != '%') return std::nullopt;  // a specifier this template never writes
      ++at;
    }
    out += text[at];
  }
  return out;
}

std::string win32_text(const platform::PlatformError& error) { return std::to_string(error.win32_error()); }

// Removes every leading and trailing quote; for example, "\"\"a\"" becomes "a". Quotes inside the
// text are kept.
std::string strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// For a service named x, this is the rules.d folder joined with "50-x.rules".
fs::path service_access_rule_path(std::string_view service_name) {
  return platform::system_path("/etc/polkit-1/rules.d") / ("50-" + std::string(service_name) + ".rules");
}

// A control character such as a newline would start a new line in the unit and break the
// line-by-line read-back, so such values are refused, as is invalid UTF-8.
Result<std::string, InstallError> service_unit_text(const ServiceRecord& record) {
  if (contains_control(record.binary_path) || contains_control(record.display_name) ||
      !is_valid_utf8(record.binary_path) || !is_valid_utf8(record.display_name)) {
    return fail(install_error("修改 Vornhost 程序路径失败（Win32 87）。"));
  }
  std::string text(kUnitHead);
  text += escape_specifiers(record.display_name);
  text += kUnitMiddle;
  text += escape_specifiers(record.binary_path);
  text += kUnitTail;
  return text;
}

// Reads the unit line by line, tracking the last "[...]" header. The result is (ExecStart value,
// Description value), in that order; a key that is missing gives an empty string.
Result<std::pair<std::string, std::string>, InstallError> read_service_unit_text(std::string_view unit_text) {
  std::optional<std::string> description;
  std::optional<std::string> exec_start;
  std::string_view section;
  bool bad = !is_valid_utf8(unit_text);
  std::size_t at = 0;
  while (!bad && at < unit_text.size()) {
    std::size_t end = unit_text.find('\n', at);
    if (end == std::string_view::npos) end = unit_text.size();
    std::string_view line = unit_text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with('[')) {
      section = line;
      continue;
    }
    // A key counts only at the very start of a line and inside its own section. A second
    // occurrence, or an escape that does not undo, marks the whole text as bad.
    auto take = [&](std::string_view key, std::string_view wanted_section, std::optional<std::string>& into) {
      if (!line.starts_with(key) || section != wanted_section) return;
      auto value = unescape_specifiers(line.substr(key.size()));
      if (into || !value) {
        bad = true;
        return;
      }
      into = std::move(*value);
    };
    take("Description=", "[Unit]", description);
    take("ExecStart=", "[Service]", exec_start);
  }
  if (bad) return fail(install_error("读取 Vornhost 启动类型失败（Win32 13）。"));
  return std::pair<std::string, std::string>(exec_start.value_or(""), description.value_or(""));
}

// The rule lets only local, active sessions start the unit.
std::string interactive_start_rule(std::string_view service_name) {
  const std::string unit = std::string(service_name) + ".service";
  return "// Lets the people at this machine (local, active sessions) start " + unit +
         " and read its state.\n"
         "polkit.addRule(function (action, subject) {\n"
         "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
         "      action.lookup(\"unit\") == \"" + unit + "\" &&\n"
         "      action.lookup(\"verb\") == \"start\" &&\n"
         "      subject.local && subject.active) {\n"
         "    return polkit.Result.YES;\n"
         "  }\n"
         "});\n";
}

// The program path is written quoted, and dacl_sddl carries the rule text that goes into the rule
// file.
ServiceRecord install_service_record(const fs::path& install_root, std::uint32_t start_type) {
  const auto configuration = instance::build_instance_configuration();
  ServiceRecord record;
  record.binary_path = "\"" + (install_root / "vornhost").string() + "\"";
  record.display_name = "Brenvia Vornhost [" + configuration.instance.label + "]";
  record.start_type = start_type;
  record.dacl_sddl = interactive_start_rule(instance::build_identity().SERVICE_NAME);
  return record;
}

bool is_restorable_service_record(const ServiceRecord& record, const fs::path& install_root) {
  // What this installer writes, quoted or not (an older unit may hold the bare path), or nothing (masked).
  const ServiceRecord own = install_service_record(install_root, record.start_type);
  const bool own_program = record.binary_path.empty() || record.binary_path == own.binary_path ||
                           "\"" + record.binary_path + "\"" == own.binary_path;
  const bool own_rule = record.dacl_sddl.empty() || record.dacl_sddl == own.dacl_sddl;
  // The same start-type range that register_agent_service accepts. The service_unit_text test
  // ensures the record can be written back as it is.
  const bool known_type = record.start_type >= 2 && record.start_type <= 4;
  return own_program && own_rule && known_type && service_unit_text(record).has_value();
}

// The manager is held by reference and must outlive this object.
ServiceRegistration::ServiceRegistration(platform::ServiceManager& manager, ServiceWait wait)
    : manager_(manager), wait_(wait), name_(instance::build_identity().SERVICE_NAME) {}

// An absent registration gives an empty optional. Empty unit text leaves the path and display name
// empty. A missing rule file (ENOENT) leaves dacl_sddl empty, and any other read failure fails the
// call, a symlinked rule included.
Result<std::optional<ServiceRecord>, InstallError> ServiceRegistration::read_service_record() {
  auto unit = manager_.read_registration(name_);
  if (!unit) return fail(install_error("读取 Vornhost 启动类型失败（Win32 " + win32_text(unit.error()) + "）。"));
  if (!unit->has_value()) return std::optional<ServiceRecord>{};
  ServiceRecord record;
  record.start_type = static_cast<std::uint32_t>((*unit)->start_type);
  if (!(*unit)->unit_text.empty()) {
    auto fields = read_service_unit_text((*unit)->unit_text);
    if (!fields) return fail(std::move(fields).error());
    record.binary_path = std::move(fields->first);
    record.display_name = std::move(fields->second);
  }
  const fs::path rule = service_access_rule_path(name_);
  platform::ReadFileOptions options;
  options.max_bytes = kMaxRuleBytes;
  options.refuse_symlink = true;
  auto text = platform::read_whole_file(rule, options);
  if (text) {
    record.dacl_sddl = std::move(*text);
  } else if (text.error().errno_value != ENOENT) {
    return fail(install_error("读取 Vornhost 权限失败（Win32 " + win32_text(text.error()) + "）。"));
  }
  return std::optional<ServiceRecord>(std::move(record));
}

Result<bool, InstallError> ServiceRegistration::service_is_running() {
  auto registered = manager_.is_registered(name_);
  if (!registered) return fail(install_error("打开 Vornhost 失败（Win32 " + win32_text(registered.error()) +
                                             "）。请确认当前管理员账号有权修改服务。"));
  if (!*registered) return false;
  auto status = manager_.status(name_);
  if (!status) return fail(install_error("读取 Vornhost 运行状态失败（Win32 " + win32_text(status.error()) + "）。"));
  // A pending start counts as running; a pending stop does not.
  return status->state == ServiceState::running || status->state == ServiceState::start_pending;
}

// Returns the kServiceNotInstalled and kServiceStopped constants unchanged, because callers
// compare against them.
Result<std::string, InstallError> ServiceRegistration::describe_service_state() {
  auto registered = manager_.is_registered(name_);
  if (!registered) return fail(install_error("打开 Vornhost 失败（Win32 " + win32_text(registered.error()) +
                                             "）。请确认当前管理员账号有权修改服务。"));
  if (!*registered) return std::string(kServiceNotInstalled);
  auto status = manager_.status(name_);
  if (!status) return fail(install_error("读取 Vornhost 运行状态失败（Win32 " + win32_text(status.error()) + "）。"));
  switch (status->state) {
    case ServiceState::stopped: return std::string(kServiceStopped);
    case ServiceState::start_pending: return std::string("正在启动");
    case ServiceState::stop_pending: return std::string("正在停止");
    case ServiceState::running: return std::string("运行中");
  }
  return std::string("状态未知");
}

// The unit is written before the rule, so a rule failure leaves the new unit in place. An empty
// dacl_sddl removes the rule file; otherwise the rule is written atomically with mode 0644 under
// the service owner.
Result<void, InstallError> ServiceRegistration::register_agent_service(const ServiceRecord& record) {
  if (record.start_type < 2 || record.start_type > 4) {
    return fail(install_error("修改 Vornhost 启动类型失败（Win32 87）。"));
  }
  auto text = service_unit_text(record);
  if (!text) return fail(std::move(text).error());
  const auto type = static_cast<ServiceStartType>(record.start_type);
  if (auto written = manager_.write_registration(name_, *text, type); !written) {
    return fail(install_error("修改 Vornhost 程序路径失败（Win32 " + win32_text(written.error()) + "）。"));
  }
  const fs::path rule = service_access_rule_path(name_);
  if (record.dacl_sddl.empty()) {
    if (auto removed = platform::remove_file(rule); !removed) {
      return fail(install_error("设置 Vornhost 权限失败（Win32 " + win32_text(removed.error()) + "）。"));
    }
    return {};
  }
  if (auto made = platform::create_folders(rule.parent_path(), 0755); !made) {
    return fail(install_error("设置 Vornhost 权限失败（Win32 " + win32_text(made.error()) + "）。"));
  }
  platform::AtomicWriteOptions options;
  options.mode = 0644;
  options.owner = platform::service_owner();
  if (auto written = platform::write_file_atomically(rule, record.dacl_sddl, options); !written) {
    return fail(install_error("设置 Vornhost 权限失败（Win32 " + win32_text(written.error()) + "）。"));
  }
  return {};
}

// No registration passes. Otherwise the two paths are compared with surrounding quotes removed, so
// a quoted unit path matches a bare program path.
Result<void, InstallError> ServiceRegistration::check_service_owner(std::string_view program_path) {
  auto record = read_service_record();
  if (!record) return fail(std::move(record).error());
  if (!record->has_value()) return {};
  if (paths_equal(strip_quotes((*record)->binary_path), strip_quotes(program_path))) return {};
  return fail(install_error("同名服务 " + name_ + " 指向其他程序（" + (*record)->binary_path + "），拒绝修改。"));
}

// Each round reads the status first, so at least one read happens. A start or stop is issued only
// from the opposite settled state, and a pending state is simply waited out. A service seen
// stopped again is started again on that round. With a limit of 30 s and an interval of 500 ms,
// for example, there are about 60 rounds.
Result<void, InstallError> ServiceRegistration::wait_for_service_state(Target target) {
  const auto deadline = std::chrono::steady_clock::now() + wait_.limit;
  for (;;) {
    auto status = manager_.status(name_);
    if (!status) return fail(install_error("读取 Vornhost 运行状态失败（Win32 " + win32_text(status.error()) + "）。"));
    if (target == Target::running) {
      if (status->state == ServiceState::running) return {};
      if (status->state == ServiceState::stopped) {
        // A start that another caller made meanwhile (EALREADY, Win32 1056) is no failure.
        if (auto started = manager_.start(name_); !started && started.error().errno_value != EALREADY) {
          return fail(install_error("启动 Vornhost 失败（Win32 " + win32_text(started.error()) + "）。"));
        }
      }
    } else {
      if (status->state == ServiceState::stopped) return {};
      if (status->state == ServiceState::running) {
        // Already gone (ESRCH, Win32 1062) is what the wait is for.
        if (auto stopped = manager_.stop(name_); !stopped && stopped.error().errno_value != ESRCH) {
          return fail(install_error("停止 Vornhost 失败（Win32 " + win32_text(stopped.error()) + "）。"));
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(install_error(target == Target::running ? "等待 Vornhost 进入运行状态超时。" : "等待 Vornhost 完全停止超时。"));
    }
    std::this_thread::sleep_for(wait_.interval);
  }
}

Result<void, InstallError> ServiceRegistration::start_agent_service() {
  auto registered = manager_.is_registered(name_);
  if (!registered) return fail(install_error("打开 Vornhost 失败（Win32 " + win32_text(registered.error()) +
                                             "）。请确认当前管理员账号有权修改服务。"));
  if (!*registered) return fail(install_error("Vornhost 未注册，无法启动。"));
  return wait_for_service_state(Target::running);
}

Result<void, InstallError> ServiceRegistration::stop_agent_service() {
  auto registered = manager_.is_registered(name_);
  if (!registered) return fail(install_error("打开 Vornhost 失败（Win32 " + win32_text(registered.error()) +
                                             "）。请确认当前管理员账号有权修改服务。"));
  // Nothing to stop when no unit is registered.
  if (!*registered) return {};
  return wait_for_service_state(Target::stopped);
}

// The service is stopped before its unit is deleted.
Result<void, InstallError> ServiceRegistration::delete_agent_service() {
  auto registered = manager_.is_registered(name_);
  if (!registered) return fail(install_error("打开 Vornhost 失败（Win32 " + win32_text(registered.error()) +
                                             "）。请确认当前管理员账号有权修改服务。"));
  if (*registered) {
    if (auto stopped = wait_for_service_state(Target::stopped); !stopped) return stopped;
    if (auto deleted = manager_.delete_registration(name_); !deleted) {
      return fail(install_error("删除 Vornhost 失败（Win32 " + win32_text(deleted.error()) + "）。"));
    }
  }
  // The access rule goes with the service, also when an earlier run removed the unit already.
  if (auto removed = platform::remove_file(service_access_rule_path(name_)); !removed) {
    return fail(install_error("删除 Vornhost 失败（Win32 " + win32_text(removed.error()) + "）。"));
  }
  return {};
}

}  // namespace brenvia::windows
