/*
 * Stops this installation's running parts before it is changed, along two paths.
 * stop_service_and_programs stops the service, then ends each product program whose image lies
 * directly in the install root. stop_runtime works more gently and in a fixed order. It first asks
 * each desktop window served by the installed vornpanel to exit. It then asks the service, over
 * its control pipe, to pause new tasks, and keeps the resulting log note in RuntimeStopState.
 * Last, it refuses to go on while the print journal holds unfinished attempts.
 */
#include "agent-windows/runtime_stop.hpp"

#include <charconv>
#include <thread>

#include "agent-core/ascii.hpp"
#include "agent-core/client_update.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/process.hpp"
#include "agent-storage/print_journal_probe.hpp"
#include "agent-windows/desktop_window_channel.hpp"

namespace brenvia::windows {

namespace fs = std::filesystem;

namespace {

// Compares only the bare file name, case-insensitively, against kProductPrograms; the folder is
// checked by the caller.
bool is_product_program(std::string_view file_name) {
  for (std::string_view name : kProductPrograms) {
    if (ascii_iequals(file_name, name)) return true;
  }
  return false;
}

}  // namespace

// Walks the process list once and stops at the first process that cannot be ended, so later
// matches keep running. The result lists each ended program's file name in list order, once per
// process, so two instances give the same name twice.
Result<std::vector<std::string>, InstallError> terminate_product_processes(const fs::path& install_root,
                                                                           std::chrono::milliseconds wait) {
  auto processes = platform::list_processes();
  if (!processes) {
    return fail(install_error("列出正在运行的程序失败（Win32 " + std::to_string(processes.error().win32_error()) + "）。"));
  }
  // Skipping our own pid keeps an installer that runs from the install root from ending itself.
  const pid_t self = platform::current_process_id();
  std::vector<std::string> ended;
  for (const auto& process : *processes) {
    // A process whose image path cannot be read is skipped, since it cannot be matched to the
    // install root.
    if (process.pid == 0 || process.pid == self || !process.executable) continue;
    const fs::path& image = *process.executable;
    const std::string file_name = image.filename().string();
    // Programs in a subfolder of the install root, or elsewhere, are left alone.
    if (!is_product_program(file_name) || !paths_equal(image.parent_path(), install_root)) continue;
    // Two layers of result: an error means the process could not be ended, false means it did not
    // exit within wait, and true means it is gone.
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

// The service is stopped before any program is ended. If the install root is absent, or its kind
// cannot be read, nothing is ended and the list is empty.
Result<std::vector<std::string>, InstallError> stop_service_and_programs(const InstallContext& context,
                                                                         ServiceRegistration& service) {
  if (auto stopped = service.stop_agent_service(); !stopped) return fail(std::move(stopped).error());
  auto kind = platform::entry_kind(context.install_root);
  if (!kind || *kind == platform::EntryKind::absent) return std::vector<std::string>{};
  return terminate_product_processes(context.install_root);
}

}  // namespace brenvia::windows

namespace brenvia::windows {

namespace {

using Clock = std::chrono::steady_clock;

// Built on steady_clock, so wall-clock changes neither shorten nor stretch the span.
platform::Deadline deadline_in(std::chrono::milliseconds span) { return Clock::now() + span; }

// The desktop windows of this installation: each user's window socket whose server runs the installed
// vornpanel (anything else listening under that name is not asked).
std::vector<fs::path> product_window_sockets(const fs::path& install_root) {
  std::vector<fs::path> sockets;
  // If the per-user folder cannot be listed, no window is asked and the run goes on.
  auto users = platform::folder_entry_names(platform::system_path("/run/user"));
  if (!users) return sockets;
  const std::string& window_class = instance::build_identity().BRIDGE_WINDOW_CLASS;
  for (const std::string& name : *users) {
    uid_t uid = 0;
    // Only entries whose whole name is a decimal uid are used. For example, "1000" is taken, while
    // "1000x", "gdm" or a value too large for uid_t are skipped.
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), uid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    auto socket = window_socket_path_for_user(uid, window_class);
    if (!socket) continue;
    // Each user costs at most 500 ms; a user with no window listening just fails to connect and is
    // skipped.
    auto stream = platform::connect_local(*socket, deadline_in(std::chrono::milliseconds(500)));
    if (!stream) continue;
    auto peer = stream->peer();
    if (!peer || !peer->executable || !paths_equal(*peer->executable, install_root / "vornpanel")) continue;
    sockets.push_back(*socket);
  }
  return sockets;
}

// Each message and ping gets its own ask_exit deadline, while exit_wait bounds the whole wait. The
// ping comes before the deadline test, so one last ping is still sent after time runs out. With an
// exit_wait of 40 s and a poll of 250 ms, for example, about 160 pings are sent.
Result<void, InstallError> ask_desktop_to_exit(const fs::path& socket, const RuntimeStopTimings& timings) {
  if (!send_window_message(socket, WindowMessage::ask_exit, deadline_in(timings.ask_exit))) {
    return fail(install_error("程序窗口没有响应，请关闭程序后再试。"));
  }
  const auto deadline = Clock::now() + timings.exit_wait;
  for (;;) {
    // Gone: the window no longer answers.
    if (!ping_window(socket, deadline_in(timings.ask_exit))) return {};
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(timings.poll);
  }
  (void)send_window_message(socket, WindowMessage::withdraw, deadline_in(timings.ask_exit));
  return fail(install_error("程序没能在 40 秒内安全退出（可能有面单正在打印或后台任务尚未结束），请稍后再试。"));
}

// Asks the service to pause new tasks; the note for the log, when the run goes on without the pause.
Result<std::optional<std::string>, InstallError> pause_service(std::string_view requester_id,
                                                               ServiceRegistration& service, RuntimeStopState& state,
                                                               const RuntimeStopTimings& timings) {
  // If the service is not installed or is stopped, there is nothing to pause and no note. If the
  // state cannot be read, the pipe is still tried.
  auto described = service.describe_service_state();
  if (described && (*described == kServiceNotInstalled || *described == kServiceStopped)) {
    return std::optional<std::string>{};
  }
  // An unreachable pipe is not an error: the note tells the user that the install will stop the
  // service outright.
  auto client = connect_control_pipe(timings.pipe);
  if (!client) {
    return std::optional<std::string>("未能连接后台服务（" + client.error().text +
                                      "）；确认没有面单正在打印后继续，安装会直接停止正在运行的服务。");
  }
  const auto deadline = Clock::now() + timings.maintenance_wait;
  // Set before the request is sent, so the state shows a request even when it fails or times out.
  state.maintenance_requested = true;
  auto status = request_maintenance(*client, requester_id);
  if (!status) {
    // CONFIGURATION_MISSING lets the run go on with no note. The two refusal codes are read as an
    // older service, and the run goes on with a note. Any other code fails the run.
    switch (status.error().code) {
      case AgentErrorCode::CONFIGURATION_MISSING: return std::optional<std::string>{};
      case AgentErrorCode::AUTHORIZATION_REJECTED:
      case AgentErrorCode::BACKEND_UNAVAILABLE:
        return std::optional<std::string>(
            "已安装的后台服务版本较早，不接受安装程序暂停新任务的请求；确认没有面单正在打印后直接停止服务，"
            "正在进行的其它后台任务会在下次运行时继续。");
      default: return fail(install_error("无法让后台服务暂停新任务：" + agent_error_debug_text(status.error())));
    }
  }
  // Each round either returns ready, gives up, or waits one poll and reads the status again under
  // the same requester_id.
  for (;;) {
    if (status->maintenance_ready) return std::optional<std::string>{};
    // No request held (an automatic run refuses it) or the time is up: withdraw and refuse at once.
    if (!status->maintenance_pending || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(timings.poll);
    status = request_background_status(*client, requester_id);
    if (!status) return fail(install_error("读取后台服务状态失败：" + agent_error_debug_text(status.error())));
  }
  (void)cancel_maintenance(*client, requester_id);
  return fail(install_error("后台服务的当前任务没能在 40 秒内结束，请稍后再试。"));
}

}  // namespace

// Windows are asked one at a time, and the first window that will not exit ends the run, so later
// windows are not asked. state.note is then overwritten, even with an empty note. The journal is
// checked only when the store path is a regular file; if it is absent or of any other kind, the
// check is skipped.
Result<void, InstallError> stop_runtime(const InstallationLayout& layout, std::string_view requester_id,
                                        ServiceRegistration& service, RuntimeStopState& state,
                                        const RuntimeStopTimings& timings) {
  for (const fs::path& socket : product_window_sockets(layout.install_root)) {
    if (auto exited = ask_desktop_to_exit(socket, timings); !exited) return exited;
  }
  auto paused = pause_service(requester_id, service, state, timings);
  if (!paused) return fail(std::move(paused).error());
  state.note = std::move(*paused);
  const fs::path store = service_store_path(layout);
  auto kind = platform::entry_kind(store);
  if (kind && *kind == platform::EntryKind::file) {
    auto unfinished = storage::has_unfinished_print_attempts(store);
    // A journal that cannot be read counts as a refusal, because a print that might be in progress
    // cannot be ruled out.
    if (!unfinished) {
      return fail(install_error("无法读取打印记录，不能确认是否有面单正在打印；为避免重复打印，暂不操作。"));
    }
    if (*unfinished) return fail(install_error("有面单正在打印或等待确认，请等打印完成后再操作。"));
  }
  return {};
}

}  // namespace brenvia::windows
