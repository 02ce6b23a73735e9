#include "agent-windows/runtime_stop.hpp"

#include "agent-core/ascii.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/process.hpp"

namespace brenvia::windows {

namespace fs = std::filesystem;

namespace {

bool is_product_program(std::string_view file_name) {
  for (std::string_view name : kProductPrograms) {
    if (ascii_iequals(file_name, name)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>, InstallError> terminate_product_processes(const fs::path& install_root,
                                                                           std::chrono::milliseconds wait) {
  auto processes = platform::list_processes();
  if (!processes) {
    return fail(install_error("列出正在运行的程序失败（Win32 " + std::to_string(processes.error().win32_error()) + "）。"));
  }
  const pid_t self = platform::current_process_id();
  std::vector<std::string> ended;
  for (const auto& process : *processes) {
    if (process.pid == 0 || process.pid == self || !process.executable) continue;
    const fs::path& image = *process.executable;
    const std::string file_name = image.filename().string();
    // Programs in a subfolder of the install root, or elsewhere, are left alone.
    if (!is_product_program(file_name) || !paths_equal(image.parent_path(), install_root)) continue;
    auto terminated = platform::terminate_process(process.pid, wait);
    if (!terminated) {
      return fail(install_error("无法结束正在运行的 " + file_name + "（进程 " + std::to_string(process.pid) + "，Win32 " +
                                std::to_string(terminated.error().win32_error()) + "）。"));
    }
    if (!*terminated) {
      return fail(install_error("等待 " + file_name + "（进程 " + std::to_string(process.pid) + "）退出超时。"));
    }
    ended.push_back(file_name);
  }
  return ended;
}

Result<std::vector<std::string>, InstallError> stop_service_and_programs(const InstallContext& context,
                                                                         ServiceRegistration& service) {
  if (auto stopped = service.stop_agent_service(); !stopped) return fail(std::move(stopped).error());
  auto kind = platform::entry_kind(context.install_root);
  if (!kind || *kind == platform::EntryKind::absent) return std::vector<std::string>{};
  return terminate_product_processes(context.install_root);
}

}  // namespace brenvia::windows
