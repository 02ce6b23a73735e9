/*
 * Carries out the install, uninstall and recover commands. run_mode checks elevation, opens the
 * run's log, takes the maintenance lock and sweeps stale temporary files. It then either recovers
 * an interrupted operation, or stops the runtime and runs an install or uninstall plan through the
 * engine. The engine's outcome variant alone decides the message and status, and the log copies
 * are written before the lock is released. The public entries lift resource limits, print the
 * report and withdraw a maintenance request only when this run sent one and failed.
 */
#include "install/install_commands.hpp"

#include <cstdio>

#include "agent-core/build_config.hpp"
#include "agent-core/unicode.hpp"
#include "agent-instance/instance_configuration.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/named_mutex.hpp"
#include "agent-platform/process.hpp"
#include "agent-windows/control_pipe_client.hpp"
#include "agent-windows/installation_log.hpp"
#include "agent-windows/installation_plans.hpp"
#include "install/installation_engine.hpp"
#include "install/stale_temporary_files.hpp"
#include "install/system_install_steps.hpp"

namespace brenvia::updater {

namespace fs = std::filesystem;

namespace {

// The program's version in the log header.
constexpr std::string_view kProgramVersion = build::kProductVersion;

enum class Mode { install, uninstall, recover };

struct ModeNames {
  std::string_view key;
  std::string_view text;
};

// Gives the mode's log-file key and its display text; the return after the switch is reached only
// for a value outside the three enumerators.
ModeNames names_of(Mode mode) {
  switch (mode) {
    case Mode::install: return {"install", "安装"};
    case Mode::uninstall: return {"uninstall", "卸载"};
    case Mode::recover: return {"recover", "恢复"};
  }
  return {"install", "安装"};
}

std::string not_started_message(std::string_view text, const std::string& error) {
  return std::string(text) + "没有开始，电脑未做任何改动。原因：" + error;
}

bool is_folder(const fs::path& path) {
  auto kind = platform::entry_kind(path);
  return kind && *kind == platform::EntryKind::folder;
}

CommandResult run_mode(Mode mode, const fs::path& staging, const CommandTimings& timings) {
  const ModeNames names = names_of(mode);
  // The log and the lock are root's: without elevation the run ends before it tries either, with the reason
  // the person can act on.
  if (!windows::is_process_elevated()) {
    // Status 3 with no log file: nothing is opened or locked before elevation is known.
    return CommandResult{not_started_message(names.text, std::string(windows::kElevationRequired)), std::nullopt, 3};
  }
  const windows::InstallationLayout layout = windows::installation_layout();
  // The log's name joins the mode key with a compact local time stamp, so each run writes its own
  // file.
  auto opened = windows::open_install_log(
      windows::installation_log_path(layout, names.key, windows::compact_time_stamp(windows::local_time_now())));
  // If the log cannot be opened, the run stops before the lock with status 3 and no log path.
  if (!opened) return CommandResult{not_started_message(names.text, opened.error().text), std::nullopt, 3};
  windows::InstallLog log = std::move(*opened);
  const auto configuration = instance::build_instance_configuration();
  log.write("Brenvia Agent " + std::string(names.text) + "开始：环境 " + configuration.environment + "（" +
            configuration.instance.label + "），程序版本 " + std::string(kProgramVersion));
  log.write("安装目录：" + layout.install_root.string());

  CommandResult result;
  auto manager = platform::system_service_manager();
  windows::ServiceRegistration service(*manager, timings.service);
  // Each branch below replaces this value, and only the variant decides the message and status at
  // the end.
  OperationOutcome outcome = NotStarted{};
  auto lock = windows::acquire_maintenance_lock();
  if (!lock) {
    outcome = NotStarted{lock.error().text};
  } else {
    // First, while no other run can write: what writers of an earlier run cut off mid-write left. The setup
    // stub's file may be live only around an install (stale_temporary_files).
    const auto setup_action = mode == Mode::install ? SetupActionTemporary::keep : SetupActionTemporary::remove;
    // Each note from the sweep is logged before any plan is prepared.
    for (const auto& note : remove_stale_temporary_files(layout, setup_action)) log.write(note);
    const windows::InstallContext context = windows::install_context(layout);
    SystemInstallSteps steps(context, service, log, timings.folders);
    FileJournalStore journal(layout);
    EngineParts parts{journal, steps, log};
    // Recover replays the interrupted operation without stopping the runtime first; its failure is
    // reported as RollbackIncomplete, which is status 2.
    if (mode == Mode::recover) {
      if (auto recovered = recover_interrupted_operation(parts); recovered) {
        outcome = Succeeded{};
      } else {
        outcome = RollbackIncomplete{"上次安装或卸载被中断", {recovered.error().text}};
      }
    } else {
      windows::RuntimeStopState stop_state;
      auto stopped = windows::stop_runtime(layout, requester_id(), service, stop_state, timings.stop);
      // This is recorded even when stopping fails, so a failed run still knows it must withdraw
      // its own request.
      result.maintenance_requested = stop_state.maintenance_requested;
      if (stop_state.note) log.write(*stop_state.note);
      if (!stopped) {
        outcome = NotStarted{stopped.error().text};
      } else if (mode == Mode::install) {
        auto plan = windows::prepare_install_plan(layout, staging, service, log);
        outcome = plan ? run_install_steps(parts, *plan) : OperationOutcome(NotStarted{plan.error().text});
      } else {
        auto plan = windows::prepare_uninstall_plan(layout, service, log);
        outcome = plan ? run_uninstall_steps(parts, *plan) : OperationOutcome(NotStarted{plan.error().text});
      }
    }
  }

  const std::string text(names.text);
  // The outcome maps to a status: Succeeded is 0, with its warnings logged; RolledBack is 1;
  // RollbackIncomplete is 2; NotStarted is 3.
  if (auto* succeeded = std::get_if<Succeeded>(&outcome)) {
    for (const auto& warning : succeeded->warnings) log.write("提示：" + warning);
    log.write(text + "成功。");
    result.message = text + "成功。";
    result.status = 0;
  } else if (auto* rolled = std::get_if<RolledBack>(&outcome)) {
    result.message = text + "失败，已恢复到" + text + "前的状态。原因：" + rolled->error;
    result.status = 1;
  } else if (auto* incomplete = std::get_if<RollbackIncomplete>(&outcome)) {
    std::string failures;
    // Joins the failures with a full-width semicolon, so the failures "a" and "b" become "a；b".
    for (const auto& failure : incomplete->failures) failures += (failures.empty() ? "" : "；") + failure;
    result.message = text + "失败，且未能完全恢复：" + failures +
                     "。请不要删除安装目录，重新运行安装程序会继续恢复。原因：" + incomplete->error;
    result.status = 2;
  } else {
    const auto& error = std::get<NotStarted>(outcome).error;
    log.write("未做任何修改：" + error);
    result.message = not_started_message(names.text, error);
    result.status = 3;
  }
  // The copies are written under the lock too: no other run's sweep, nor its move of the install root, meets
  // one half written.
  if (is_folder(layout.install_root)) log.copy_to(root_log_copy_path(layout, names.key));
  log.copy_to(windows::installation_text_log_path(layout, names.key));
  // The lock is released only after both copies are written.
  if (lock) lock->release();
  // The log path is set for every run that got past opening the log.
  result.log_file = log.path();
  return result;
}

int print_and_finish(const CommandResult& result) {
  print_report(result.message, result.log_file);
  // The withdrawal uses the default timings here.
  return cancel_maintenance_after_failure(result);
}

}  // namespace

void print_report(std::string_view message, const std::optional<fs::path>& log_file) {
  // Each part passes through single_line_text, so the report is always one line, or two lines when
  // there is a log file.
  std::string out = single_line_text(message) + "\n";
  if (log_file) out += single_line_text(log_file->string()) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The same id is used for stop_runtime and for cancel_maintenance, so the withdrawal names the
// request this process made, for example "installer-4120" for process 4120.
std::string requester_id() { return "installer-" + std::to_string(platform::current_process_id()); }

CommandResult install_product(const fs::path& staging, const CommandTimings& timings) {
  return run_mode(Mode::install, staging, timings);
}
CommandResult uninstall_product(const CommandTimings& timings) { return run_mode(Mode::uninstall, {}, timings); }
CommandResult recover_command(const CommandTimings& timings) { return run_mode(Mode::recover, {}, timings); }

int cancel_maintenance_after_failure(const CommandResult& result, const CommandTimings& timings) {
  // On success, or when this run sent no request, nothing is sent and the status is returned
  // unchanged.
  if (result.status == 0 || !result.maintenance_requested) return result.status;
  windows::ControlPipeConnectOptions options = timings.stop.pipe;
  // This connection must not start a stopped service.
  options.start_stopped_service = false;
  auto client = windows::connect_control_pipe(options);
  // A failed connection or cancel is ignored, and the run's status is still returned.
  if (client) (void)windows::cancel_maintenance(*client, requester_id());
  return result.status;
}

int run_install_command(std::string_view staging) {
  // Limits are lifted before the run starts.
  platform::lift_resource_limits();
  return print_and_finish(install_product(fs::path(staging)));
}
int run_uninstall_command() {
  platform::lift_resource_limits();
  return print_and_finish(uninstall_product());
}
int run_recover_command() {
  platform::lift_resource_limits();
  return print_and_finish(recover_command());
}

}  // namespace brenvia::updater
