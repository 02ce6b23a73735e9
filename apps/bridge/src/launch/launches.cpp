/*
 * Starts the two helper programs that sit beside the running program. run_updater_check runs the
 * updater's check to its end and hands the exit status and captured output to read_update_check.
 * read_update_check turns them into "update available or not", or an error code. start_updater and
 * launch_configure_program start their programs detached and report only whether starting worked.
 */
#include "launch/launches.hpp"

#include "agent-core/unicode.hpp"
#include "agent-json/tree.hpp"

#include <sys/stat.h>

#include <cstring>

namespace brenvia::bridge {
namespace {

// run_updater_check captures one byte more than this limit, so output of exactly 64 KiB is
// accepted and anything longer is rejected.
constexpr std::size_t kCheckOutputLimit = 65536;

// A linear scan that returns the first matching key; null for a non-object tree or an absent key.
const json::OrderedTree* member(const json::OrderedTree& tree, std::string_view name) {
  const auto* object = tree.as_object();
  if (object == nullptr) return nullptr;
  for (const auto& [key, value] : *object) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Result<bool, std::string> read_update_check(const platform::ProcessResult& result) {
  if (result.timed_out || !result.status.success()) {
    const std::string code = trimmed(result.standard_error.text);
    // Only a short constant-style name is passed on. For example, " NO_NETWORK\n" becomes
    // "NO_NETWORK", while "E404" (digits) or any lowercase text falls back to UPDATE_CHECK_FAILED.
    const bool upper = !code.empty() && code.size() <= 64 && is_valid_utf8(code) &&
                       code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
    return fail(upper ? code : std::string(kUpdateCheckFailed));
  }
  const std::string& output = result.standard_output.text;
  if (result.standard_output.truncated || output.size() > kCheckOutputLimit) return fail(std::string(kUpdateCheckFailed));
  auto tree = json::parse_tree_k(output);
  if (!tree) return fail(std::string(kUpdateCheckFailed));
  const auto* schema = member(*tree, "schemaVersion");
  const auto* available = member(*tree, "available");
  // Both members must have exactly the expected type: {"schemaVersion":2,...} fails, and so does
  // {"schemaVersion":1,"available":"yes"}.
  if (schema == nullptr || schema->as_u64() == nullptr || *schema->as_u64() != 1 || available == nullptr ||
      available->as_bool() == nullptr) {
    return fail(std::string(kUpdateCheckFailed));
  }
  return *available->as_bool();
}

Result<bool, std::string> run_updater_check(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return fail(std::string(kUpdateProcessFailed));
  platform::ProcessOptions options;
  options.arguments = {"--check"};
  options.output_limit = kCheckOutputLimit + 1;
  auto child = platform::ChildProcess::spawn(*folder / kUpdaterProgram, options);
  if (!child) return fail(std::string(kUpdateProcessFailed));
  // No time limit: the check thread waits for the updater whatever it takes, and only this thread waits.
  auto ended = child->wait(std::nullopt);
  // A failed wait, or one that produced no exit status, counts as a process failure; timed_out is
  // false below because there was no deadline.
  if (!ended || !*ended) return fail(std::string(kUpdateProcessFailed));
  return read_update_check({**ended, child->standard_output(), child->standard_error(), false});
}

bool start_updater(const std::optional<std::filesystem::path>& folder, std::vector<std::string> arguments) {
  if (!folder) return false;
  platform::ProcessOptions options;
  options.arguments = std::move(arguments);
  return platform::start_detached(*folder / kUpdaterProgram, options).has_value();
}

std::optional<std::string> launch_configure_program(
    const Result<std::filesystem::path, platform::PlatformError>& running_program, std::uint64_t window_id) {
  if (!running_program) return "定位 Bridge 程序失败：" + running_program.error().os_error_text();
  if (!running_program->has_parent_path()) return "无法定位安装目录。";
  const auto folder = running_program->parent_path();
  const auto program = folder / kConfigureProgram;
  struct stat info {};
  // Checked with stat so that a missing path or a folder gives error text naming the path instead
  // of a failed start.
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "未找到设备配置程序：" + program.string();
  platform::ProcessOptions options;
  // The window id as the owner's: the configuration window disables it while it is open (the window channel).
  options.arguments = {"--owner-window", std::to_string(static_cast<std::int64_t>(window_id))};
  options.working_folder = folder;
  auto started = platform::start_detached(program, options);
  if (!started) {
    return "启动设备配置程序失败（ShellExecute 错误 " + std::to_string(started.error().win32_error()) + "）。";
  }
  return std::nullopt;
}

}  // namespace brenvia::bridge
