/*
 * Runs install and uninstall as journaled step sequences. Each public operation first recovers
 * whatever an earlier interrupted run left in the journal, then captures the service and start-up
 * registration state. It then writes a fresh journal in the Applying state and hands a fixed step
 * list and an action lambda to run_steps. run_steps writes the journal around every step, then
 * marks it Committed. Any step or journal-write failure goes to roll_back_journal, which works out
 * every undo from the journal's own fields, so recovery after a crash behaves the same as an
 * in-process roll back.
 */
#include "install/installation_engine.hpp"

#include <algorithm>
#include <functional>

#include "agent-windows/service_registration.hpp"
#include "agent-windows/startup_registration.hpp"

namespace brenvia::updater {

namespace fs = std::filesystem;
using windows::SavedAbsent;
using windows::SavedPresent;
using windows::SavedRegistryValue;
using windows::SavedUnavailable;

namespace {

// What one step does; its notes are logged as lines of their own.
using StepAction = std::function<Result<std::vector<std::string>, InstallError>(JournalStep)>;

// Adapts a step that yields no notes to the StepAction result: an error passes through unchanged,
// and success becomes an empty note list.
Result<std::vector<std::string>, InstallError> no_notes(Result<void, InstallError> done) {
  if (!done) return fail(std::move(done).error());
  return std::vector<std::string>{};
}

// The separator goes in only once some text has built up. So {"a", "b"} with "、" gives "a、b", and
// leading empty parts add no leading separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Widens RollbackOutcome into OperationOutcome; anything that is not RolledBack is
// RollbackIncomplete, so the std::get here cannot throw.
OperationOutcome as_operation(RollbackOutcome outcome) {
  if (auto* rolled = std::get_if<RolledBack>(&outcome)) return std::move(*rolled);
  return std::get<RollbackIncomplete>(std::move(outcome));
}

// Moves the install root out of the way before the backup comes back: onto the staging path when it is
// free, else onto "<root>.rollback" (emptied first: it only ever holds a release that was undone).
Result<void, InstallError> move_root_aside(EngineParts& parts, const Journal& journal) {
  const fs::path root = journal.install_root;
  auto staging_taken = parts.steps.path_exists(journal.staging);
  // A failed existence check stops the undo instead of guessing which target is free.
  if (!staging_taken) return fail(std::move(staging_taken).error());
  if (!*staging_taken) return parts.steps.move_directory(root, journal.staging);
  const fs::path aside = rollback_folder(root);
  // The delete comes first so the move has a free target: root "C:\App" goes to "C:\App.rollback".
  if (auto cleared = parts.steps.delete_directory(aside); !cleared) return cleared;
  return parts.steps.move_directory(root, aside);
}

// Reverses SwapDirectory from what is on disk now, so it works whether the swap never started,
// stopped between its two moves or finished.
Result<void, InstallError> undo_swap(EngineParts& parts, const Journal& journal) {
  const fs::path root = journal.install_root;
  auto root_exists = parts.steps.path_exists(root);
  if (!root_exists) return fail(std::move(root_exists).error());
  if (journal.had_previous_install) {
    auto backup_exists = parts.steps.path_exists(journal.backup);
    if (!backup_exists) return fail(std::move(backup_exists).error());
    // No backup means the old root was never moved away, so the root still holds the previous
    // install and there is nothing to undo.
    if (!*backup_exists) return {};
    // A root present here is the new release; it is moved aside so the backup's move back has a
    // free target.
    if (*root_exists) {
      if (auto aside = move_root_aside(parts, journal); !aside) return aside;
    }
    return parts.steps.move_directory(journal.backup, root);
  }
  // Without a previous install, any root present can only be the new release, so it is moved aside
  // and no backup is restored.
  if (!*root_exists) return {};
  return move_root_aside(parts, journal);
}

// What the undo of RegisterService and DeleteService registers. The journal may be old or edited, and the
// record holds what the install found (an administrator may have edited the rule): recovery never
// registers a program or a rule that it names, so a record this install root's installer cannot have
// written goes back as the install's own.
ServiceRecord restorable_service(EngineParts& parts, const Journal& journal) {
  // Only reached when previous_service is set; undo_step checks this before calling.
  const ServiceRecord& previous = *journal.previous_service;
  if (windows::is_restorable_service_record(previous, journal.install_root)) return previous;
  parts.log.write("事务记录中的原服务配置不是本安装所写，改按本安装的服务配置恢复。");
  // A start type outside 2..4 is replaced: a saved type of 0 is rebuilt with 3, while 2, 3 or 4
  // carry over.
  const bool known_type = previous.start_type >= 2 && previous.start_type <= 4;
  return windows::install_service_record(journal.install_root, known_type ? previous.start_type : 3);
}

// The start-up registration the undo puts back, bound as the service record is: a user's entry only for an
// ordinary account, and only as the install's own command or absent, so that recovery never writes a
// command the journal names into someone's autostart.
RegistrationRecord restorable_registration(EngineParts& parts, const Journal& journal) {
  RegistrationRecord record = journal.previous_registration;
  // Nothing was captured for the user's entry, so the record is returned unchanged.
  if (std::holds_alternative<SavedUnavailable>(record.run_value)) return record;
  // A record without user_sid skips the account check and goes straight to the command check.
  if (record.user_sid && !windows::is_ordinary_user_sid(*record.user_sid)) {
    parts.log.write("事务记录中的开机启动用户不是普通账户，不恢复其开机启动项。");
    record.run_value = SavedUnavailable{};
    return record;
  }
  const auto* present = std::get_if<SavedPresent>(&record.run_value);
  // Only a present value differing from this root's startup command is replaced; SavedAbsent and
  // matching text pass through.
  if (present && present->text != windows::startup_command(journal.install_root)) {
    parts.log.write("事务记录中的开机启动项不是本安装所写，改按不存在恢复。");
    record.run_value = SavedAbsent{};
  }
  return record;
}

// The undo of WriteRegistration and RemoveRegistration. The user's own entry goes back best effort: the user
// can keep it unwritable for good, and the journal must still settle. The record of the start-up user is
// root's and goes back as any other undo.
Result<void, InstallError> undo_registration(EngineParts& parts, const Journal& journal) {
  const RegistrationRecord previous = restorable_registration(parts, journal);
  // The user's entry is written first with startup_user_sid blanked, so this write touches only
  // the run value.
  RegistrationRecord entry = previous;
  entry.startup_user_sid = SavedUnavailable{};
  // A failure here is only logged and does not fail the undo.
  if (auto restored = parts.steps.write_startup_registration(entry); !restored) {
    parts.log.write("用户的开机启动项未能恢复，已跳过：" + restored.error().text);
  }
  // The second write carries only the saved start-up user SID, with no user and no run value; its
  // result is the undo's result.
  return parts.steps.write_startup_registration(
      RegistrationRecord{std::nullopt, SavedUnavailable{}, previous.startup_user_sid});
}

// Maps each step to its inverse. VerifyProgram and HardenCredentials have none. RegisterService
// and DeleteService share one, which returns the service to how the journal found it.
Result<void, InstallError> undo_step(EngineParts& parts, const Journal& journal, JournalStep step) {
  switch (step) {
    case JournalStep::StopRuntime:
      // The service is restarted only if it was running when the operation began.
      if (journal.service_was_running) return parts.steps.start_agent_service();
      return {};
    case JournalStep::SwapDirectory: return undo_swap(parts, journal);
    case JournalStep::VerifyProgram:
    case JournalStep::HardenCredentials: return {};
    case JournalStep::RegisterService:
    case JournalStep::DeleteService:
      // No service existed before, so the inverse is to delete whatever the operation registered.
      if (!journal.previous_service) return parts.steps.delete_agent_service();
      return parts.steps.register_agent_service(restorable_service(parts, journal));
    case JournalStep::WriteRegistration:
    case JournalStep::RemoveRegistration: return undo_registration(parts, journal);
    case JournalStep::StartService: return parts.steps.stop_agent_service();
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

// Index 2 of 7 gives "[2/7] ".
std::string progress(std::size_t index, std::size_t count) {
  return "[" + std::to_string(index) + "/" + std::to_string(count) + "] ";
}

// The per-step protocol and the commit; the outcome of a roll back when one was needed.
std::optional<RollbackOutcome> run_steps(EngineParts& parts, Journal& journal, const std::vector<JournalStep>& steps,
                                         const StepAction& action) {
  // The journal is written with the step as pending before it runs and with it in completed after.
  // A crash at any point therefore leaves a journal naming every step that may have changed the
  // machine.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const JournalStep step = steps[i];
    const std::string prefix = progress(i + 1, steps.size());
    journal.pending = step;
    if (auto written = parts.journal.write(journal); !written) {
      // The step never ran, so pending is cleared and the roll back does not try to undo it.
      journal.pending.reset();
      return roll_back_journal(parts, journal, written.error().text);
    }
    parts.log.write(prefix + std::string(journal_step_title(step)) + " ……");
    auto notes = action(step);
    if (!notes) {
      parts.log.write(prefix + "失败：" + notes.error().text);
      return roll_back_journal(parts, journal, notes.error().text);
    }
    for (const auto& note : *notes) parts.log.write(note);
    journal.completed.push_back(step);
    journal.pending.reset();
    if (auto written = parts.journal.write(journal); !written) {
      // The step is already in completed, so the roll back undoes it too.
      return roll_back_journal(parts, journal, written.error().text);
    }
    parts.log.write(prefix + "完成");
  }
  // Committed is written only after every step has succeeded; from then on, recovery only retries
  // the backup cleanup.
  journal.state = JournalState::Committed;
  if (auto written = parts.journal.write(journal); !written) {
    // The state goes back to Applying in memory before the roll back, which then records
    // RollingBack itself.
    journal.state = JournalState::Applying;
    return roll_back_journal(parts, journal, written.error().text);
  }
  parts.log.write("全部步骤完成。");
  // nullopt means the journal reached Committed and no roll back ran.
  return std::nullopt;
}

// The starting state every operation captures before its first journal write.
struct StartingState {
  // Empty when no service was registered at capture.
  std::optional<ServiceRecord> previous_service;
  // Read only when a service exists; stays false otherwise.
  bool service_was_running = false;
  RegistrationRecord previous_registration;
};

// Runs before the first journal write, so any failed read leaves the operation NotStarted with
// nothing changed.
Result<StartingState, InstallError> capture_starting_state(EngineParts& parts, const std::optional<std::string>& sid) {
  StartingState state;
  auto service = parts.steps.read_service_record();
  if (!service) return fail(std::move(service).error());
  state.previous_service = std::move(*service);
  if (state.previous_service) {
    auto running = parts.steps.service_is_running();
    if (!running) return fail(std::move(running).error());
    state.service_was_running = *running;
  }
  auto registration = parts.steps.capture_startup_registration(sid);
  if (!registration) return fail(std::move(registration).error());
  state.previous_registration = std::move(*registration);
  return state;
}

// Starts in Applying with pending and completed left at their defaults; the folders are stored as
// strings.
Journal new_journal(JournalOperation operation, const fs::path& root, const fs::path& staging, const fs::path& backup,
                    bool had_previous_install, StartingState state) {
  Journal journal;
  journal.operation = operation;
  journal.state = JournalState::Applying;
  journal.install_root = root.string();
  journal.staging = staging.string();
  journal.backup = backup.string();
  journal.had_previous_install = had_previous_install;
  journal.service_was_running = state.service_was_running;
  journal.previous_service = std::move(state.previous_service);
  journal.previous_registration = std::move(state.previous_registration);
  return journal;
}

// Ended program names become one note: {"a.exe", "b.exe"} gives a single line listing
// "a.exe、b.exe". If nothing had to be ended, there is no note.
Result<std::vector<std::string>, InstallError> stop_runtime_step(EngineParts& parts) {
  auto ended = parts.steps.stop_service_and_programs();
  if (!ended) return fail(std::move(ended).error());
  if (ended->empty()) return std::vector<std::string>{};
  return std::vector<std::string>{"已结束正在运行的程序：" + join(*ended, "、")};
}

}  // namespace

// Plain string concatenation, so "C:\App" gives "C:\App.rollback" and "C:\App\" gives
// "C:\App\.rollback".
fs::path rollback_folder(const fs::path& install_root) { return install_root.string() + ".rollback"; }

// The journal is taken by value, so the caller's copy is left as it was; EngineParts holds
// references, so both share the same store, steps and log.
RollbackOutcome roll_back_journal(EngineParts parts, Journal journal, const std::string& error) {
  journal.state = JournalState::RollingBack;
  // Failing to record RollingBack does not stop the undo; the journal on disk still says Applying,
  // which recovery also rolls back.
  if (auto written = parts.journal.write(journal); !written) {
    parts.log.write("记录回滚状态失败（仍继续回滚）：" + written.error().text);
  }
  std::vector<JournalStep> undo;
  // The pending step goes first, then completed steps newest first; a step already listed is
  // dropped, so each is undone once.
  if (journal.pending) undo.push_back(*journal.pending);
  for (auto it = journal.completed.rbegin(); it != journal.completed.rend(); ++it) {
    if (std::find(undo.begin(), undo.end(), *it) == undo.end()) undo.push_back(*it);
  }
  parts.log.write("开始回滚，恢复到之前的状态。");
  std::vector<std::string> failures;
  // Every undo is tried even after one fails, and each failure is collected for the outcome.
  for (JournalStep step : undo) {
    const std::string title(journal_step_title(step));
    if (auto undone = undo_step(parts, journal, step); undone) {
      parts.log.write("已撤销：" + title);
    } else {
      parts.log.write("撤销失败：" + title + "：" + undone.error().text);
      failures.push_back(title + "：" + undone.error().text);
    }
  }
  // On any failure the journal is left unsettled, so the next recovery runs the whole undo list
  // again.
  if (!failures.empty()) {
    parts.log.write("回滚未完全成功，下次运行安装程序时会继续恢复。");
    return RollbackIncomplete{error, std::move(failures)};
  }
  journal.state = JournalState::RolledBack;
  journal.pending.reset();
  journal.completed.clear();
  // A failure to record RolledBack is only logged; the next recovery then repeats the undo from
  // the journal last on disk.
  if (auto written = parts.journal.write(journal); !written) {
    parts.log.write("记录回滚完成状态失败：" + written.error().text);
  }
  parts.log.write("回滚完成，电脑已恢复到之前的状态。");
  return RolledBack{error};
}

std::optional<std::string> delete_old_backup(EngineParts parts, const fs::path& backup) {
  auto exists = parts.steps.path_exists(backup);
  // Only a confirmed absence skips the delete; a failed existence check still tries to delete.
  if (exists && !*exists) return std::nullopt;
  auto deleted = parts.steps.delete_directory(backup);
  // Success or absence returns nullopt; a failure returns the logged warning so callers can report
  // it.
  if (deleted) {
    parts.log.write("已删除旧版本备份：" + backup.string());
    return std::nullopt;
  }
  std::string warning = "旧版本备份暂时无法删除，下次安装时会再清理：" + backup.string() + "（" + deleted.error().text + "）";
  parts.log.write(warning);
  return warning;
}

Result<void, InstallError> recover_interrupted_operation(EngineParts parts) {
  auto read = parts.journal.read();
  if (!read) return fail(std::move(read).error());
  // No journal on disk means there is nothing to recover.
  if (!read->has_value()) return {};
  Journal& journal = **read;
  switch (journal.state) {
    case JournalState::RolledBack: return {};
    // The operation finished; only the old backup's removal is retried, and its warning is
    // dropped.
    case JournalState::Committed: (void)delete_old_backup(parts, journal.backup); return {};
    case JournalState::Applying:
    case JournalState::RollingBack: break;
  }
  parts.log.write("检测到上次安装或卸载没有完成，先恢复到之前的状态。");
  // Applying and RollingBack both mean the last run did not settle, so its steps are undone with a
  // fixed reason.
  auto outcome = roll_back_journal(parts, journal, "上次操作被中断");
  if (auto* incomplete = std::get_if<RollbackIncomplete>(&outcome)) {
    // Failures are joined with "；" into a single error, and the new operation does not start.
    return fail(windows::install_error("上次中断的安装或卸载未能完全恢复：" + join(incomplete->failures, "；")));
  }
  parts.log.write("上次中断的操作已恢复。");
  return {};
}

OperationOutcome run_install_steps(EngineParts parts, const windows::InstallPlan& plan) {
  // Recovery runs first, so the new journal never overwrites one that is still unsettled.
  if (auto recovered = recover_interrupted_operation(parts); !recovered) return NotStarted{recovered.error().text};
  auto staged = parts.steps.path_exists(plan.staging);
  if (!staged) return NotStarted{staged.error().text};
  if (!*staged) return NotStarted{"安装文件暂存目录不存在：" + plan.staging.string()};
  // The old backup, and a release an earlier undo had to put aside, go before anything else.
  for (const fs::path& leftover : {plan.backup, rollback_folder(plan.install_root)}) {
    auto exists = parts.steps.path_exists(leftover);
    if (!exists) return NotStarted{"清理上次升级留下的备份目录失败：" + exists.error().text};
    if (!*exists) continue;
    if (auto removed = parts.steps.delete_directory(leftover); !removed) {
      return NotStarted{"清理上次升级留下的备份目录失败：" + removed.error().text};
    }
  }
  // Whether the root exists now decides had_previous_install, and with it whether SwapDirectory
  // makes a backup.
  auto had_previous = parts.steps.path_exists(plan.install_root);
  if (!had_previous) return NotStarted{had_previous.error().text};
  auto state = capture_starting_state(parts, plan.user_sid);
  if (!state) return NotStarted{state.error().text};
  parts.log.write(std::string("原安装目录：") + (*had_previous ? "存在" : "不存在") + "；原服务：" +
                  (state->previous_service ? "已注册" : "未注册") + "；原服务运行中：" +
                  (state->service_was_running ? "是" : "否"));

  ServiceRecord service = plan.service;
  // Keeps the start type of an already registered service; a fresh service gets 3.
  service.start_type = state->previous_service ? state->previous_service->start_type : 3;
  RegistrationRecord registration;
  registration.user_sid = plan.user_sid;
  // The run value follows the capture: if the user's entry could not be captured, none is written;
  // otherwise it is set to the plan's command.
  registration.run_value = std::holds_alternative<SavedUnavailable>(state->previous_registration.run_value)
                               ? SavedRegistryValue{SavedUnavailable{}}
                               : SavedRegistryValue{SavedPresent{plan.startup_command}};
  registration.startup_user_sid =
      plan.user_sid ? SavedRegistryValue{SavedPresent{*plan.user_sid}} : SavedRegistryValue{SavedUnavailable{}};

  std::vector<JournalStep> steps = {JournalStep::StopRuntime,       JournalStep::SwapDirectory,
                                    JournalStep::VerifyProgram,     JournalStep::RegisterService,
                                    JournalStep::HardenCredentials, JournalStep::WriteRegistration};
  // StartService is added only when the service was running before.
  if (state->service_was_running) steps.push_back(JournalStep::StartService);

  Journal journal = new_journal(JournalOperation::Install, plan.install_root, plan.staging, plan.backup, *had_previous,
                                std::move(*state));
  // This first write comes before any step, so its failure changes nothing and reports NotStarted.
  if (auto written = parts.journal.write(journal); !written) return NotStarted{written.error().text};

  const bool had_previous_install = journal.had_previous_install;
  auto action = [&](JournalStep step) -> Result<std::vector<std::string>, InstallError> {
    switch (step) {
      case JournalStep::StopRuntime: return stop_runtime_step(parts);
      case JournalStep::SwapDirectory:
        // The old root goes to the backup first and staging becomes the root second. If the second
        // move fails, SwapDirectory is still pending, and its undo brings the backup back.
        if (had_previous_install) {
          if (auto moved = parts.steps.move_directory(plan.install_root, plan.backup); !moved) {
            return fail(std::move(moved).error());
          }
        }
        return no_notes(parts.steps.move_directory(plan.staging, plan.install_root));
      case JournalStep::VerifyProgram: return no_notes(parts.steps.verify_installed_program());
      case JournalStep::RegisterService: return no_notes(parts.steps.register_agent_service(service));
      case JournalStep::HardenCredentials: return no_notes(parts.steps.harden_credentials_directory());
      case JournalStep::WriteRegistration: return no_notes(parts.steps.write_startup_registration(registration));
      case JournalStep::StartService: return no_notes(parts.steps.start_agent_service());
      // Steps not in this operation's list produce no notes.
      default: return std::vector<std::string>{};
    }
  };
  if (auto rolled = run_steps(parts, journal, steps, action)) return as_operation(std::move(*rolled));
  Succeeded succeeded;
  // A backup that cannot be removed leaves the install succeeded, with the warning attached.
  if (auto warning = delete_old_backup(parts, plan.backup)) succeeded.warnings.push_back(std::move(*warning));
  return succeeded;
}

OperationOutcome run_uninstall_steps(EngineParts parts, const windows::UninstallPlan& plan) {
  if (auto recovered = recover_interrupted_operation(parts); !recovered) return NotStarted{recovered.error().text};
  auto state = capture_starting_state(parts, plan.user_sid);
  if (!state) return NotStarted{state.error().text};
  const auto& previous = state->previous_registration;
  RegistrationRecord registration;
  registration.user_sid = previous.user_sid;
  // A value that could not be captured stays untouched; anything else is written as absent.
  auto removal = [](const SavedRegistryValue& before) {
    return std::holds_alternative<SavedUnavailable>(before) ? SavedRegistryValue{SavedUnavailable{}}
                                                            : SavedRegistryValue{SavedAbsent{}};
  };
  registration.run_value = removal(previous.run_value);
  registration.startup_user_sid = removal(previous.startup_user_sid);

  Journal journal =
      new_journal(JournalOperation::Uninstall, plan.install_root, plan.staging, plan.backup, true, std::move(*state));
  if (auto written = parts.journal.write(journal); !written) return NotStarted{written.error().text};
  auto action = [&](JournalStep step) -> Result<std::vector<std::string>, InstallError> {
    switch (step) {
      case JournalStep::StopRuntime: return stop_runtime_step(parts);
      case JournalStep::DeleteService: return no_notes(parts.steps.delete_agent_service());
      case JournalStep::RemoveRegistration: return no_notes(parts.steps.write_startup_registration(registration));
      default: return std::vector<std::string>{};
    }
  };
  // Uninstall changes only the service and start-up entries; the install folders stay in place.
  const std::vector<JournalStep> steps = {JournalStep::StopRuntime, JournalStep::DeleteService,
                                          JournalStep::RemoveRegistration};
  if (auto rolled = run_steps(parts, journal, steps, action)) return as_operation(std::move(*rolled));
  return Succeeded{};
}

}  // namespace brenvia::updater
