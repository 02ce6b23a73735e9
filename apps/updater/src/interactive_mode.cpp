/*
 * Implements the three window-facing modes: showing a check failure, running the interactive
 * update, and launching a runner copy of this program. launch_update_runner first clears runner
 * folders whose lock is free. It then copies the running executable into a fresh folder named by a
 * UUID and starts the copy detached with `--prompt`. run_prompt_window, running as that copy,
 * takes its own folder's lock, so a later sweep skips the folder while the runner lives. Both
 * window modes first take the update instance and quit with status 0 when another update window
 * already holds it.
 */
#include "interactive_mode.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "agent-core/client_update.hpp"
#include "agent-core/uuid.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/named_mutex.hpp"
#include "agent-platform/process.hpp"
#include "prompt_flow.hpp"
#include "update_check.hpp"
#include "update_folders.hpp"
#include "update_instance.hpp"
#include "update_log.hpp"
#include "update_window.hpp"

#include <unistd.h>

#include <optional>

namespace brenvia::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWindowTitle = "Brenvia Agent [正式环境] 更新";
constexpr std::string_view kRunnerName = "vornrefit";
// Lock file inside each runner folder; while a live runner holds it, clean_runner_folders leaves
// that folder alone.
constexpr std::string_view kRunnerLock = "runner.lock";

// Reads the /proc/self/exe link to get the running executable's path; none when the link cannot be
// read.
std::optional<fs::path> own_program() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

// The outcome when the update window itself could not be run, as distinct from an error reported
// inside it.
ModeOutcome window_failed() { return ModeOutcome::update_error(std::string(kUpdateProcessFailed)); }

// Removes the runner folders whose runner has ended (its lock can be taken). Links are neither followed nor
// removed; every failure is ignored.
void clean_runner_folders() {
  // Without a runners path there is nothing to sweep; launch_update_runner asks again and reports
  // that error itself.
  auto runners = update_runners_path();
  if (!runners) return;
  std::error_code error;
  // The error-code iterator ends the loop instead of throwing, so an unreadable directory just
  // stops the sweep.
  for (fs::directory_iterator entry(*runners, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code kind_error;
    // A link is skipped even when it points at a directory, and an entry whose kind cannot be read
    // counts as not a directory.
    if (!entry->is_directory(kind_error) || entry->is_symlink(kind_error)) continue;
    auto lock = platform::NamedMutex::try_acquire(entry->path() / kRunnerLock);
    // A failed or empty acquire means a live runner holds the lock, so its folder stays; a taken
    // lock lives until the end of this iteration, across the removal.
    if (!lock || !*lock) continue;
    std::error_code removed;
    fs::remove_all(entry->path(), removed);
  }
}

}  // namespace

ModeOutcome show_check_failed_message(std::string_view code_argument) {
  UpdateInstance instance = acquire_update_instance();
  // Another update window is already up: this start quietly ends with status 0 instead of opening
  // a second window.
  if (instance.other_window) return ModeOutcome::exit_status(0);
  const std::string code = check_failure_code(code_argument);
  {
    auto log = UpdateLog::open();
    log->write("检查更新失败：" + code);
  }
  // The callback's return becomes the exit status; with a single button it is 0 whenever the
  // window runs.
  auto run = run_update_window(kWindowTitle, [&](const UpdateWindowHandle& window) -> std::uint32_t {
    ask_update_choice(window, UpdateIcon::error, "检查更新失败", describe_check_failure(code), "", "", {"确定"});
    return 0;
  });
  if (!run) return window_failed();
  return ModeOutcome::exit_status(*run);
}

ModeOutcome run_prompt_window() {
  UpdateInstance instance = acquire_update_instance();
  if (instance.other_window) return ModeOutcome::exit_status(0);
  PromptFlowOptions options;
  options.endpoint = cloud::default_cloud_endpoint();
  const auto program = own_program();
  if (!program) return ModeOutcome::update_error(std::string(client_update_error_text(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED)));
  // The installer is downloaded next to this program, which for a runner is its own folder under
  // the runners path.
  options.download_folder = program->parent_path();
  // A runner holds its folder's lock for its whole life, so a later clean-up leaves the folder alone.
  std::optional<platform::NamedMutex> runner_lock;
  // The lock is taken only when this program runs from a direct child of the runners folder; if it
  // cannot be taken, the flow still runs without it.
  if (auto runners = update_runners_path(); runners && options.download_folder.parent_path() == *runners) {
    if (auto lock = platform::NamedMutex::try_acquire(options.download_folder / kRunnerLock); lock && *lock) {
      runner_lock.emplace(std::move(**lock));
    }
  }

  auto log = UpdateLog::open();
  log->write("检查更新：环境 " + std::string(build::kEnvironment) + "，本机版本 " +
             std::string(build::kProductVersion) + "，" + std::string(kClientArchitecture));
  auto run = run_update_window(kWindowTitle, [&](const UpdateWindowHandle& window) -> std::uint32_t {
    ModeOutcome outcome = run_prompt_flow(window, *log, options);
    std::uint32_t status = 0;
    // An error is shown in the window together with the log's path, and it becomes status 1; a
    // normal outcome passes its status through unchanged.
    if (outcome.is_error()) {
      log->write("失败：" + outcome.error_text());
      const auto path = log->path();
      ask_update_choice(window, UpdateIcon::error, "无法完成更新",
                        describe_update_failure(outcome.error_text(),
                                                path ? std::optional<std::string>(path->string()) : std::nullopt),
                        "", "", {"确定"});
      status = 1;
    } else {
      status = outcome.status();
    }
    // The status is logged as a signed number.
    log->write("结束，退出代码 " + std::to_string(static_cast<std::int32_t>(status)));
    return status;
  });
  // The log is closed whether or not the window could run.
  log->close();
  if (!run) return window_failed();
  return ModeOutcome::exit_status(*run);
}

ModeOutcome launch_update_runner() {
  // An update window already running means nothing new is started; the launch still ends with
  // status 0.
  if (is_update_window_running()) return ModeOutcome::exit_status(0);
  // The sweep runs before the new folder exists, so the new runner's folder can never be swept by
  // it.
  clean_runner_folders();
  auto runners = update_runners_path();
  if (!runners) return ModeOutcome::update_error(runners.error());
  const std::string io_failed(client_update_error_text(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED));
  const fs::path folder = *runners / uuid_v4();
  // Mode 0700 keeps the new folder to its owner alone.
  if (!platform::create_folders(folder, 0700)) return ModeOutcome::update_error(io_failed);
  const auto program = own_program();
  if (!program) return ModeOutcome::update_error(io_failed);
  const fs::path runner = folder / kRunnerName;
  std::error_code error;
  fs::copy_file(*program, runner, error);
  if (error) return ModeOutcome::update_error(io_failed);
  // Permissions are set explicitly: the owner may read, write and execute, the group may read and
  // execute, others get nothing.
  fs::permissions(runner, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, error);
  if (error) return ModeOutcome::update_error(io_failed);

  platform::ProcessOptions options;
  options.arguments = {"--prompt"};
  // Output is not captured, because this launcher exits right after the spawn.
  options.capture_output = false;
  auto child = platform::ChildProcess::spawn(runner, options);
  if (!child) return ModeOutcome::update_error(std::string(kUpdateProcessFailed));
  (void)std::move(*child).detach();
  return ModeOutcome::exit_status(0);
}

}  // namespace brenvia::updater
