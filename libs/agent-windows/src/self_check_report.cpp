/*
 * Gathers facts about the machine, the service, the print scheduler and the program folder, then
 * formats them as a text report. gather_self_check_facts fills SelfCheckFacts, with each fact held
 * as a Result. build_self_check_report turns each failure into a short text with its error code,
 * so one unreadable fact never stops the report. The queue result is read twice: once for whether
 * the scheduler runs, and once for the queue list.
 */
#include "agent-windows/self_check_report.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-platform/print_spooler.hpp"
#include "agent-platform/process.hpp"
#include "agent-platform/program_folder.hpp"
#include "agent-platform/system_facts.hpp"

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace brenvia::windows {
namespace {

using platform::PlatformError;

// The prefix is expected to open the full-width parenthesis that this closes. For example, with
// code 5 and the prefix "无法读取（Win32 ", the result is "无法读取（Win32 5）".
std::string win32(const char* prefix, const PlatformError& error) {
  return std::string(prefix) + std::to_string(error.win32_error()) + "）";
}

// T must be convertible to std::string.
template <class T>
std::string value_or_read_failure(const Result<T, PlatformError>& value) {
  return value ? std::string(*value) : win32("无法读取（Win32 ", value.error());
}

// The platform's description of a file-system failure: "<system text> (os error <n>)".
std::string os_error_text(int errno_value) { return PlatformError{errno_value, {}}.os_error_text(); }

// ENOENT means not installed; gather_self_check_facts sets it for a service that has no unit. A
// state not listed here reads as unknown.
std::string service_text(const Result<platform::ServiceStatus, PlatformError>& service) {
  if (!service) {
    return service.error().errno_value == ENOENT ? "未安装" : win32("无法查询（Win32 ", service.error());
  }
  switch (service->state) {
    case platform::ServiceState::stopped: return "已停止";
    case platform::ServiceState::start_pending: return "正在启动";
    case platform::ServiceState::stop_pending: return "正在停止";
    case platform::ServiceState::running: return "运行中";
    default: return "状态未知";
  }
}

// The scheduler answered with an IPP failure (EIO, EACCES, ENOENT); any other failure is the connection's, so
// the scheduler is not running.
bool scheduler_absent(const PlatformError& error) {
  return error.errno_value != EIO && error.errno_value != EACCES && error.errno_value != ENOENT;
}

// Reads as running when the list was read or when the failure came from the scheduler itself. For
// example, EACCES reads as running and a refused connection as stopped.
std::string scheduler_text(const Result<std::vector<std::string>, PlatformError>& queues) {
  return queues || !scheduler_absent(queues.error()) ? "运行中" : "已停止";
}

// A stopped scheduler shows no queues rather than an error. Names are sorted on a copy, and only
// the first kMaxListedPrinters are listed. With a limit of 20 and 25 queues, for example, the
// count line says 25, twenty names follow, and a last line reports 5 not shown.
std::string queue_block(const Result<std::vector<std::string>, PlatformError>& queues) {
  if (!queues) return scheduler_absent(queues.error()) ? "未检测到队列" : win32("无法枚举（Win32 ", queues.error());
  if (queues->empty()) return "未检测到队列";
  std::vector<std::string> names = *queues;
  std::sort(names.begin(), names.end());
  const std::size_t kept = std::min(names.size(), kMaxListedPrinters);
  std::string block = "共 " + std::to_string(names.size()) + " 个";
  for (std::size_t i = 0; i < kept; ++i) block += "\n" + names[i];
  if (names.size() > kMaxListedPrinters) {
    block += "\n其余 " + std::to_string(names.size() - kMaxListedPrinters) + " 个未展开";
  }
  return block;
}

}  // namespace

// Maps the machine names that uname reports to the labels shown; any other value is shown raw
// inside the unknown label.
std::string architecture_text(const std::string& machine) {
  if (machine == "x86_64") return "x64";
  if (machine == "i386" || machine == "i686") return "x86";
  if (machine == "aarch64") return "ARM64";
  return "未知 (" + machine + ")";
}

std::string write_test_text(const std::filesystem::path& folder) {
  // Clamped at zero so a clock set before the epoch still gives a non-negative name part.
  const auto nanoseconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
  // The pid and nanosecond stamp keep two checks, even in one process, from using the same probe
  // name.
  const auto probe = folder / (".brenvia-write-check-" + std::to_string(platform::current_process_id()) + "-" +
                               std::to_string(nanoseconds) + ".tmp");
  auto created = platform::create_new_file(probe, 0600);
  if (!created) return "不可写（" + os_error_text(created.error().errno_value) + "）";
  // The handle is released before the probe is removed.
  created->reset();
  std::error_code removed;
  // remove returns false without an error code when nothing was there; that case is reported as
  // ENOENT.
  if (!std::filesystem::remove(probe, removed) || removed) {
    return "可写；清理检测文件失败（" + os_error_text(removed ? removed.value() : ENOENT) + "）";
  }
  return "可写";
}

// The lines always appear in the same order. The kernel is added only when the OS name itself was
// read. Module lines after the first are joined with a newline and two spaces, to match the indent
// written before the first one. The TLS line is fixed text.
std::string build_self_check_report(const SelfCheckFacts& facts) {
  std::string os = value_or_read_failure(facts.os_name);
  if (facts.os_name && facts.kernel) os += " (" + *facts.kernel + ")";
  std::string modules;
  for (const auto& [name, loaded] : facts.modules) {
    if (!modules.empty()) modules += "\n  ";
    modules += name + " " + (loaded ? "已加载" : "未加载（可能为静态链接或无依赖）");
  }
  return "计算机：" + value_or_read_failure(facts.computer) +              //
         "\nWindows：" + os +                                               //
         "\n系统架构：" +
         (facts.machine ? architecture_text(*facts.machine) : win32("无法读取（Win32 ", facts.machine.error())) +
         "\n当前用户：" + value_or_read_failure(facts.user) +               //
         "\n用户会话：" + (facts.session ? "会话 " + *facts.session : win32("无法读取（Win32 ", facts.session.error())) +
         "\nVornhost：" + service_text(facts.service) +                     //
         "\n打印服务：" + scheduler_text(facts.queues) +                    //
         "\n程序目录写入：" + facts.write_test +                            //
         "\n运行库模块：\n  " + modules +                                   //
         "\nTLS 连接：未验证（配置设备 Token 时通过 HTTPS 验证）" +         //
         "\n打印机队列：\n" + queue_block(facts.queues);
}

SelfCheckFacts gather_self_check_facts(const std::string& service_name) {
  SelfCheckFacts facts;
  facts.computer = platform::host_name();
  facts.os_name = platform::os_pretty_name();
  facts.kernel = platform::kernel_release();
  facts.machine = platform::machine_name();
  facts.user = platform::user_name();
  // The USER variable is used only when the platform lookup fails and the variable is set and
  // non-empty.
  if (!facts.user) {
    if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') facts.user = std::string(user);
  }
  if (auto session = platform::login_session_of(::getpid())) {
    facts.session = *session;
  } else {
    // The lookup's own reason is not kept: any failure is reported as ENOENT.
    facts.session = fail(PlatformError{ENOENT, "read the login session"});
  }
  auto manager = platform::system_service_manager();
  auto registered = manager->is_registered(service_name);
  // Three outcomes: the query failed, no unit exists (ENOENT, shown as not installed), or the live
  // status is read.
  if (!registered) {
    facts.service = fail(std::move(registered).error());
  } else if (!*registered) {
    facts.service = fail(PlatformError{ENOENT, "no service unit"});
  } else {
    facts.service = manager->status(service_name);
  }
  auto folder = platform::running_program_folder();
  facts.write_test = folder ? write_test_text(*folder)
                            : "无法定位程序目录（" + os_error_text(folder.error().errno_value) + "）";
  for (const char* module : {"libstdc++.so.6", "libgcc_s.so.1", "libc.so.6"}) {
    facts.modules.emplace_back(module, platform::library_loaded(module));
  }
  // The local scheduler's queues only: never a browse of the network.
  auto queues = platform::list_spooler_queues(4096);
  if (queues) {
    std::vector<std::string> names;
    // Only queue names are kept for the report.
    for (const auto& queue : *queues) names.push_back(queue.name);
    facts.queues = std::move(names);
  } else {
    facts.queues = fail(std::move(queues).error());
  }
  return facts;
}

}  // namespace brenvia::windows
