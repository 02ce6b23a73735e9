// The desktop program's self-check: a plain-text report about this machine for whoever supports it: computer and
// user, system and architecture, the service's and the print scheduler's state, whether the program folder is
// writable, the runtime libraries, and the print queues. Each fact that cannot be read writes its failure into its
// own line, so the report always comes out.
//
// Linux stand-ins: the labels and fixed texts stay as the Windows report has them ("Windows：" too); the values
// are the Linux facts (system_facts.hpp), the service manager's state, the CUPS scheduler for the spooler and the
// C and C++ runtimes for the runtime modules. Lines end in "\n" (the text box shows "\r" as a character).
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-platform/service_manager.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace brenvia::windows {

inline constexpr std::size_t kMaxListedPrinters = 20;

struct SelfCheckFacts {
  Result<std::string, platform::PlatformError> computer = std::string();
  Result<std::string, platform::PlatformError> os_name = std::string();
  Result<std::string, platform::PlatformError> kernel = std::string();
  Result<std::string, platform::PlatformError> machine = std::string();
  Result<std::string, platform::PlatformError> user = std::string();
  Result<std::string, platform::PlatformError> session = std::string();
  // ENOENT: no unit.
  Result<platform::ServiceStatus, platform::PlatformError> service = platform::ServiceStatus{};
  // The program folder's write test: its text ("可写", "不可写（…）" …).
  std::string write_test;
  // Each runtime library and whether it is loaded.
  std::vector<std::pair<std::string, bool>> modules;
  // The print queues' names in the scheduler's order, or why they could not be listed (an IPP failure, EIO,
  // EACCES or ENOENT, comes from a running scheduler; any other failure means it is not running).
  Result<std::vector<std::string>, platform::PlatformError> queues = std::vector<std::string>();
};

// The report from gathered facts (pure).
std::string build_self_check_report(const SelfCheckFacts& facts);

// "x64", "x86", "ARM64", or "未知 (<machine>)".
std::string architecture_text(const std::string& machine);

// "可写", or the failure: "不可写（<system text> (os error <n>)）" …, probing `folder` with a file of its own.
std::string write_test_text(const std::filesystem::path& folder);

// Gathers every fact of this process and machine: blocking (service manager, file system, print scheduler).
SelfCheckFacts gather_self_check_facts(const std::string& service_name);

}  // namespace brenvia::windows
