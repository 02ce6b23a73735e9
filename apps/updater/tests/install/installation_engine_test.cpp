#include "install/installation_engine.hpp"

#include <pthread.h>

#include <atomic>

#include "agent-windows/startup_registration.hpp"
#include "install/install_commands.hpp"
#include "install_test_support.hpp"
#include "peers/silent_fuse.hpp"

namespace brenvia::updater::test {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using windows::SavedAbsent;
using windows::SavedPresent;

// The lines of steps that finished; `total` is the operation's step count (all of `steps` by default).
std::vector<std::string> progress_lines(const std::vector<JournalStep>& steps, std::size_t total = 0) {
  std::vector<std::string> lines;
  if (total == 0) total = steps.size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string prefix = "[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] ";
    lines.push_back(prefix + std::string(journal_step_title(steps[i])) + " ……");
    lines.push_back(prefix + "完成");
  }
  return lines;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<JournalStep> kInstallSteps = {JournalStep::StopRuntime,       JournalStep::SwapDirectory,
                                                JournalStep::VerifyProgram,     JournalStep::RegisterService,
                                                JournalStep::HardenCredentials, JournalStep::WriteRegistration};

class InstallationEngineTest : public InstallFixture {};

TEST_F(InstallationEngineTest, FreshInstallRegistersTheServiceStoppedForDemandStart) {
  ASSERT_EQ(install("0.1.20"), OperationOutcome(Succeeded{}));
  EXPECT_EQ(log.lines, concat({{"原安装目录：不存在；原服务：未注册；原服务运行中：否"},
                               progress_lines(kInstallSteps),
                               {"全部步骤完成。"}}));
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.20");
  EXPECT_FALSE(fs::exists(layout.staging));
  auto record = service.read_service_record();
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->start_type, 3u);
  EXPECT_EQ((*record)->binary_path, "\"" + (layout.install_root / "vornhost").string() + "\"");
  EXPECT_EQ(service_state(), ServiceState::stopped);
  EXPECT_TRUE(fs::is_directory(windows::install_context(layout).credentials_folder));
  const Journal journal = disk_journal();
  EXPECT_EQ(journal.state, JournalState::Committed);
  EXPECT_EQ(journal.completed, kInstallSteps);
  EXPECT_FALSE(journal.previous_service);
}

// Update rows: the service running (7 steps, started again) or stopped (6 steps, stays stopped); the
// start type the service has is kept; the backup goes after the commit.
TEST_F(InstallationEngineTest, UpdatesKeepTheStartTypeAndTheRunningState) {
  ASSERT_EQ(install("0.1.19"), OperationOutcome(Succeeded{}));
  ServiceRecord automatic = **service.read_service_record();
  automatic.start_type = 2;
  ASSERT_TRUE(service.register_agent_service(automatic));

  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    if (running) {
      ASSERT_TRUE(service.start_agent_service());
    } else {
      ASSERT_TRUE(service.stop_agent_service());
    }
    log.lines.clear();
    ASSERT_EQ(install(running ? "0.1.20" : "0.1.21"), OperationOutcome(Succeeded{}));
    std::vector<JournalStep> steps = kInstallSteps;
    if (running) steps.push_back(JournalStep::StartService);
    EXPECT_EQ(log.lines, concat({{std::string("原安装目录：存在；原服务：已注册；原服务运行中：") + (running ? "是" : "否")},
                                 progress_lines(steps),
                                 {"全部步骤完成。", "已删除旧版本备份：" + layout.backup.string()}}));
    EXPECT_EQ(service_state(), running ? ServiceState::running : ServiceState::stopped);
    EXPECT_EQ((*service.read_service_record())->start_type, 2u);
    EXPECT_FALSE(fs::exists(layout.backup));
  }
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.21");
}

TEST_F(InstallationEngineTest, AFailingVerificationIsUndoneNewestFirst) {
  ASSERT_EQ(install("0.1.19"), OperationOutcome(Succeeded{}));
  ASSERT_TRUE(service.start_agent_service());
  log.lines.clear();
  const std::string environment = instance::build_instance_configuration().environment;
  const std::string error = "新程序属于其他环境（elsewhere），本安装包只适用于 " + environment + "。";
  ASSERT_EQ(install("0.1.20", "elsewhere"), OperationOutcome(RolledBack{error}));
  EXPECT_EQ(log.lines, concat({{"原安装目录：存在；原服务：已注册；原服务运行中：是"},
                               progress_lines({JournalStep::StopRuntime, JournalStep::SwapDirectory}, 7),
                               {"[3/7] 检查新程序能否在本机运行 ……", "[3/7] 失败：" + error,
                                "开始回滚，恢复到之前的状态。", "已撤销：检查新程序能否在本机运行", "已撤销：替换安装目录",
                                "已撤销：停止本环境正在运行的程序和服务", "回滚完成，电脑已恢复到之前的状态。"}}));
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.19");
  EXPECT_EQ(read_file(layout.staging / "vornpanel"), "panel 0.1.20");
  EXPECT_FALSE(fs::exists(layout.backup));
  EXPECT_EQ(service_state(), ServiceState::running);
  const Journal journal = disk_journal();
  EXPECT_EQ(journal.state, JournalState::RolledBack);
  EXPECT_EQ(journal.pending, std::nullopt);
  EXPECT_TRUE(journal.completed.empty());
}

TEST_F(InstallationEngineTest, StaleBackupGoesFirstOrTheInstallDoesNotStart) {
  ASSERT_EQ(install("0.1.19"), OperationOutcome(Succeeded{}));
  write_file(layout.backup / "old", "x");
  faulty.fail_delete = [&](const fs::path& folder) -> std::optional<std::string> {
    if (folder == layout.backup) return "busy";
    return std::nullopt;
  };
  ASSERT_EQ(install("0.1.20"), OperationOutcome(NotStarted{"清理上次升级留下的备份目录失败：busy"}));
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.19");
  faulty.fail_delete = nullptr;
  log.lines.clear();
  ASSERT_EQ(install("0.1.20"), OperationOutcome(Succeeded{}));
  // The committed journal's recovery takes the folder this time, before the starting state is read.
  EXPECT_EQ(log.lines[0], "已删除旧版本备份：" + layout.backup.string());
  EXPECT_EQ(log.lines[1], "原安装目录：存在；原服务：已注册；原服务运行中：否");
}

TEST_F(InstallationEngineTest, CommittedJournalWithBackupIsCleanedAndAWarningDoesNotFailTheInstall) {
  ASSERT_EQ(install("0.1.19"), OperationOutcome(Succeeded{}));
  faulty.fail_delete = [&](const fs::path& folder) -> std::optional<std::string> {
    if (folder == layout.backup) return "busy";
    return std::nullopt;
  };
  const std::string warning = "旧版本备份暂时无法删除，下次安装时会再清理：" + layout.backup.string() + "（busy）";
  ASSERT_EQ(install("0.1.20"), OperationOutcome(Succeeded{{warning}}));
  EXPECT_EQ(log.lines.back(), warning);
  EXPECT_TRUE(fs::exists(layout.backup));
  faulty.fail_delete = nullptr;
  log.lines.clear();
  ASSERT_TRUE(recover_interrupted_operation(parts()));
  EXPECT_EQ(log.lines, std::vector<std::string>{"已删除旧版本备份：" + layout.backup.string()});
  EXPECT_FALSE(fs::exists(layout.backup));
}

TEST_F(InstallationEngineTest, AFailedUndoStaysRollingBackAndRecoveryRepeatsTheWholeList) {
  ASSERT_EQ(install("0.1.19"), OperationOutcome(Succeeded{}));
  ASSERT_TRUE(service.start_agent_service());
  faulty.fail_start = [] { return std::optional<std::string>("启动 Vornhost 失败（Win32 5）。"); };
  auto outcome = install("0.1.20", "elsewhere");
  ASSERT_TRUE(std::holds_alternative<RollbackIncomplete>(outcome));
  EXPECT_EQ(std::get<RollbackIncomplete>(outcome).failures,
            std::vector<std::string>{"停止本环境正在运行的程序和服务：启动 Vornhost 失败（Win32 5）。"});
  EXPECT_EQ(log.lines.back(), "回滚未完全成功，下次运行安装程序时会继续恢复。");
  Journal left = disk_journal();
  EXPECT_EQ(left.state, JournalState::RollingBack);
  EXPECT_EQ(left.pending, JournalStep::VerifyProgram);
  EXPECT_EQ(service_state(), ServiceState::stopped);

  // Still failing: the recovery's own error names the failures.
  auto again = recover_interrupted_operation(parts());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "上次中断的安装或卸载未能完全恢复：停止本环境正在运行的程序和服务：启动 Vornhost 失败（Win32 5）。");
  faulty.fail_start = nullptr;
  log.lines.clear();
  ASSERT_TRUE(recover_interrupted_operation(parts()));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"检测到上次安装或卸载没有完成，先恢复到之前的状态。",
                                                 "开始回滚，恢复到之前的状态。", "已撤销：检查新程序能否在本机运行",
                                                 "已撤销：替换安装目录", "已撤销：停止本环境正在运行的程序和服务",
                                                 "回滚完成，电脑已恢复到之前的状态。", "上次中断的操作已恢复。"}));
  EXPECT_EQ(service_state(), ServiceState::running);
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.19");
}

// An update cut off between the two moves of SwapDirectory, then staged again by the setup: the undo
// cannot put the new root back onto the staging path, so it goes to "<root>.rollback" and the new
// install removes it.
TEST_F(InstallationEngineTest, AnInterruptedUpdateStagedAgainIsRecoveredAndInstalled) {
  ASSERT_EQ(install("0.1.19"), OperationOutcome(Succeeded{}));
  Journal cut = disk_journal();
  cut.operation = JournalOperation::Install;
  cut.state = JournalState::Applying;
  cut.had_previous_install = true;
  cut.previous_service = *service.read_service_record();
  cut.completed = {JournalStep::StopRuntime};
  cut.pending = JournalStep::SwapDirectory;
  ASSERT_TRUE(journal.write(cut));
  fs::rename(layout.install_root, layout.backup);
  stage_release(layout.staging, "0.1.20-partial");
  fs::rename(layout.staging, layout.install_root);
  stage_release(layout.staging, "0.1.20");

  log.lines.clear();
  ASSERT_EQ(run_install_steps(parts(), install_plan()), OperationOutcome(Succeeded{}));
  EXPECT_EQ(log.lines[0], "检测到上次安装或卸载没有完成，先恢复到之前的状态。");
  EXPECT_EQ(log.lines[5], "上次中断的操作已恢复。");
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.20");
  EXPECT_FALSE(fs::exists(rollback_folder(layout.install_root)));
  EXPECT_FALSE(fs::exists(layout.backup));
}

// The saved record is what the install found: an administrator's edit of the rule makes the next committed
// journal hold a rule that is not the install's, and that must not stop the install after it.
TEST_F(InstallationEngineTest, ACommittedJournalHoldingAnotherRuleLetsTheNextInstallRun) {
  ASSERT_EQ(install("0.1.19"), OperationOutcome(Succeeded{}));
  const fs::path rule = windows::service_access_rule_path(name);
  const std::string edited = "// 本机管理员的修改\n" + read_file(rule);
  write_file(rule, edited);
  ASSERT_EQ(install("0.1.20"), OperationOutcome(Succeeded{}));
  ASSERT_EQ(disk_journal().previous_service->dacl_sddl, edited);
  EXPECT_EQ(install("0.1.21"), OperationOutcome(Succeeded{}));
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.21");
}

TEST_F(InstallationEngineTest, UninstallRunsThreeStepsAndRemovesNoFiles) {
  ASSERT_EQ(install("0.1.20"), OperationOutcome(Succeeded{}));
  ASSERT_TRUE(service.start_agent_service());
  log.lines.clear();
  ASSERT_EQ(run_uninstall_steps(parts(), uninstall_plan()), OperationOutcome(Succeeded{}));
  EXPECT_EQ(log.lines, concat({progress_lines({JournalStep::StopRuntime, JournalStep::DeleteService,
                                               JournalStep::RemoveRegistration}),
                               {"全部步骤完成。"}}));
  EXPECT_EQ(*service.read_service_record(), std::nullopt);
  EXPECT_FALSE(fs::exists(windows::service_access_rule_path(name)));
  EXPECT_TRUE(fs::exists(layout.install_root / "vornhost"));
  EXPECT_EQ(disk_journal().operation, JournalOperation::Uninstall);
}

TEST_F(InstallationEngineTest, StopRuntimeEndsTheProductsProgramsInTheRootOnly) {
  ASSERT_EQ(install("0.1.19"), OperationOutcome(Succeeded{}));
  // Two of the product's programs from the install root, and one of the same name elsewhere.
  fs::copy_file("/bin/sleep", layout.install_root / "vornpanel", fs::copy_options::overwrite_existing);
  fs::copy_file("/bin/sleep", layout.install_root / "vornsetup", fs::copy_options::overwrite_existing);
  fs::create_directories(root / "elsewhere");
  fs::copy_file("/bin/sleep", root / "elsewhere/vornpanel");
  std::vector<platform::ChildProcess> children;
  for (const fs::path& program : {layout.install_root / "vornpanel", layout.install_root / "vornsetup", root / "elsewhere/vornpanel"}) {
    platform::ProcessOptions options;
    options.arguments = {"30"};
    options.capture_output = false;
    children.push_back(*platform::ChildProcess::spawn(program, options));
  }
  auto ended = steps.stop_service_and_programs();
  ASSERT_TRUE(ended) << ended.error().text;
  std::sort(ended->begin(), ended->end());
  EXPECT_EQ(*ended, (std::vector<std::string>{"vornpanel", "vornsetup"}));
  EXPECT_TRUE(platform::process_alive(children[2].pid()));
}

// The person's start-up entry, and undos that read the records of an earlier install.
class PersonEngineTest : public PersonInstallFixture {
 protected:
  fs::path entry() const { return windows::autostart_entry_path(home()); }
  std::string own_command() const { return windows::startup_command(layout.install_root); }
  std::optional<std::string> entry_command() const {
    if (!fs::exists(entry())) return std::nullopt;
    return windows::read_autostart_exec(read_file(entry()));
  }
  bool logged(std::string_view line) const {
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
  }
  void install_person(std::string_view version) {
    stage_release(layout.staging, version);
    ASSERT_EQ(run_install_steps(parts(), person_plan()), OperationOutcome(Succeeded{}));
  }
};

constexpr std::string_view kServiceSubstituted = "事务记录中的原服务配置不是本安装所写，改按本安装的服务配置恢复。";
constexpr std::string_view kEntrySubstituted = "事务记录中的开机启动项不是本安装所写，改按不存在恢复。";

// An update cut off after it registered the service and wrote the entry, whose journal holds records an
// install did not write (found on the machine, left by an older release, or edited): the undo registers
// only the install's own program and rule and writes only the install's own command, and says so.
TEST_F(PersonEngineTest, AnInterruptedUpdateIsUndoneWithOnlyTheInstallsOwnRecords) {
  install_person("0.1.19");
  const ServiceRecord own = windows::install_service_record(layout.install_root, 3);
  const std::string sid = platform::sid_text_for_uid(uid_);
  Journal cut = disk_journal();
  cut.state = JournalState::Applying;
  cut.completed = {JournalStep::RegisterService, JournalStep::WriteRegistration};
  cut.previous_service = own;
  cut.previous_registration = {sid, SavedPresent{own_command()}, SavedPresent{sid}};
  auto with = [&](auto change) {
    Journal journal = cut;
    change(journal);
    return journal;
  };
  struct Row {
    const char* name;
    Journal journal;
    bool service_substituted;
    std::optional<std::string> command;  // the entry after the undo
  };
  const std::vector<Row> rows = {
      {"as the install wrote them", cut, false, own_command()},
      {"an administrator's rule", with([](Journal& j) { j.previous_service->dacl_sddl.insert(0, "// local\n"); }),
       true, own_command()},
      {"another program", with([](Journal& j) { j.previous_service->binary_path = "\"/bin/sh\""; }), true,
       own_command()},
      {"an unknown start type", with([](Journal& j) { j.previous_service->start_type = 9; }), true, own_command()},
      {"another command", with([](Journal& j) { j.previous_registration.run_value = SavedPresent{"\"/bin/sh\""}; }),
       false, std::nullopt},
      {"the command with a control character",
       with([&](Journal& j) { j.previous_registration.run_value = SavedPresent{own_command() + "\t"}; }), false,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(entry());
    ASSERT_TRUE(journal.write(row.journal));
    log.lines.clear();
    auto recovered = recover_interrupted_operation(parts());
    ASSERT_TRUE(recovered) << recovered.error().text;
    EXPECT_EQ(disk_journal().state, JournalState::RolledBack);
    EXPECT_EQ(**service.read_service_record(), own);
    EXPECT_EQ(logged(kServiceSubstituted), row.service_substituted);
    EXPECT_EQ(entry_command(), row.command);
    EXPECT_EQ(logged(kEntrySubstituted), !row.command);
  }

  // Nor is an entry written for an account that is not an ordinary user's.
  const fs::path other_home = root / "home/system";
  test_peers::TemporaryAccount system_account("/usr/sbin/nologin", "brenvia-inst-", other_home);
  ASSERT_TRUE(system_account.created());
  fs::create_directories(other_home);
  ASSERT_EQ(::chown(other_home.c_str(), system_account.uid(), 65534), 0);
  ASSERT_TRUE(journal.write(with([&](Journal& j) {
    j.previous_registration.user_sid = platform::sid_text_for_uid(system_account.uid());
  })));
  log.lines.clear();
  ASSERT_TRUE(recover_interrupted_operation(parts()));
  EXPECT_FALSE(fs::exists(windows::autostart_entry_path(other_home)));
  EXPECT_TRUE(logged("事务记录中的开机启动用户不是普通账户，不恢复其开机启动项。"));
}

// The person keeps their autostart folder unwritable: the install's write of the entry fails and so does
// its undo, which is only a warning, so the update still ends undone and nothing is left to recover.
TEST_F(PersonEngineTest, AnUnwritableAutostartFolderIsAWarningAndTheUpdateIsUndone) {
  install_person("0.1.19");
  fs::permissions(entry().parent_path(), fs::perms(0555));
  stage_release(layout.staging, "0.1.20");
  const std::string error = "写入注册表 " + entry().string() + " 失败（Win32 5）。";
  EXPECT_EQ(run_install_steps(parts(), person_plan()), OperationOutcome(RolledBack{error}));
  EXPECT_TRUE(logged("用户的开机启动项未能恢复，已跳过：" + error));
  EXPECT_EQ(disk_journal().state, JournalState::RolledBack);
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.19");
  EXPECT_EQ(entry_command(), own_command());
  EXPECT_TRUE(recover_interrupted_operation(parts()));
}

// The person stopping the child that writes their entry, as they can (it has their uid): armed, the next
// fork's child stops itself before it does anything.
std::atomic<bool> stop_next_fork{false};
bool stop_this_child = false;  // set in the parent just before the fork, so that the child's copy holds it

void arm_stop_of_next_fork() {
  static const bool registered =
      ::pthread_atfork([] { stop_this_child = stop_next_fork.exchange(false); }, [] { stop_this_child = false; },
                       [] {
                         if (stop_this_child) ::raise(SIGSTOP);
                       }) == 0;
  ASSERT_TRUE(registered);
  stop_next_fork = true;
}

class StoppedEntryWrite final : public ForwardingSteps {
 public:
  using ForwardingSteps::ForwardingSteps;
  Result<void, InstallError> write_startup_registration(const RegistrationRecord& record) override {
    if (!stopped_) {
      stopped_ = true;
      arm_stop_of_next_fork();
    }
    return ForwardingSteps::write_startup_registration(record);
  }

 private:
  bool stopped_ = false;
};

TEST_F(PersonEngineTest, AStoppedUserJobFailsItsStepAtTheLimitAndTheUpdateIsUndone) {
  install_person("0.1.19");
  ASSERT_TRUE(service.start_agent_service());
  SystemInstallSteps bounded{windows::install_context(layout), service, log, windows::FolderRetry{10ms, 50ms}, 2s};
  StoppedEntryWrite person{bounded};
  stage_release(layout.staging, "0.1.20");
  const std::string error = "写入注册表 " + entry().string() + " 失败（2 秒内没有完成）。";
  EXPECT_EQ(run_install_steps(EngineParts{journal, person, log}, person_plan()), OperationOutcome(RolledBack{error}));
  EXPECT_EQ(service_state(), ServiceState::running);
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.19");
  EXPECT_EQ(entry_command(), own_command());
  EXPECT_EQ(disk_journal().state, JournalState::RolledBack);
}

constexpr std::string_view kChildLeft = "开机启动项的用户进程在期限后仍未结束，已放弃等待。";

// The person mounts a file system of their own over their autostart folder that takes the install's requests and
// never answers them, holding the child that reads or writes their entry where not even SIGKILL ends it. The
// install gives that child up after the limit and a short grace and goes on as after any job that missed its
// limit: with the changes held, the write fails and the update is undone (the entry's own undo, held too, only a
// warning); with everything held, the capture fails and the update does not start. The child keeps none of root's
// descriptors, so the recovery right after takes both locks while it is still held. Mounted over the whole home
// (allow_other, so that root would be held too), only the children are held: root looks at no path of the person's.
TEST_F(PersonEngineTest, AFileSystemOfThePersonsThatNeverAnswersHoldsUpNeitherTheUpdateNorTheLocks) {
  using test_peers::SilentFuse;
  if (auto reason = SilentFuse::unavailable()) GTEST_SKIP() << *reason;
  install_person("0.1.19");
  ASSERT_TRUE(service.start_agent_service());
  const auto limit = 2s;
  const std::string write_error = "写入注册表 " + entry().string() + " 失败（2 秒内没有完成）。";
  const std::string read_error = "读取注册表 " + entry().string() + " 失败（2 秒内没有完成）。";
  const std::string delete_error = "删除注册表 " + entry().string() + " 失败（2 秒内没有完成）。";
  const std::string write_step = "[6/7] " + std::string(journal_step_title(JournalStep::WriteRegistration));
  struct Row {
    const char* name;
    SilentFuse::Holds holds;
    OperationOutcome outcome;
    std::optional<JournalState> journal_state;  // none: the journal is left as it was
    std::vector<std::string> lines;  // consecutive lines of the log
    long children_left;
    bool over_home = false;  // mounted over the whole home, else over the autostart folder
  };
  const std::vector<Row> rows = {
      {"changes held", SilentFuse::Holds::writes, RolledBack{write_error}, JournalState::RolledBack,
       {write_step + " ……", std::string(kChildLeft), "[6/7] 失败：" + write_error, "开始回滚，恢复到之前的状态。",
        std::string(kChildLeft), "用户的开机启动项未能恢复，已跳过：" + write_error},
       2},
      {"everything held", SilentFuse::Holds::everything, NotStarted{read_error}, std::nullopt,
       {std::string(kChildLeft)}, 1},
      {"everything held over the home", SilentFuse::Holds::everything, NotStarted{read_error}, std::nullopt,
       {std::string(kChildLeft)}, 1, true},
      {"changes held over the home", SilentFuse::Holds::writes, RolledBack{write_error}, JournalState::RolledBack,
       {write_step + " ……", std::string(kChildLeft), "[6/7] 失败：" + write_error, "开始回滚，恢复到之前的状态。",
        std::string(kChildLeft), "用户的开机启动项未能恢复，已跳过：" + delete_error},
       2, true},
  };
  CommandTimings timings;
  timings.service = windows::ServiceWait{10s, 25ms};
  timings.folders = windows::FolderRetry{10ms, 50ms};
  const std::map<std::string, std::string> files = {
      {entry().filename().string(), *windows::autostart_entry_text(own_command())}};

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stage_release(layout.staging, "0.1.20");
    log.lines.clear();
    const Journal before = disk_journal();
    std::vector<pid_t> held;
    {
      // What the installer holds while it runs: its own lock, and that of the setup that started it.
      auto maintenance = windows::acquire_maintenance_lock();
      ASSERT_TRUE(maintenance) << maintenance.error().text;
      auto setup = windows::acquire_setup_lock(layout);
      ASSERT_TRUE(setup) << setup.error().text;
      SilentFuse fuse(row.over_home ? home() : entry().parent_path(), row.holds, uid_, files);
      ASSERT_TRUE(fuse.mounted()) << fuse.failure();
      SystemInstallSteps bounded{windows::install_context(layout), service, log, windows::FolderRetry{10ms, 50ms},
                                 limit};
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(run_install_steps(EngineParts{journal, bounded, log}, person_plan()), row.outcome);
      // Each job given up on costs its limit and the grace, never a wait with the child (a generous bound on that).
      EXPECT_LT(std::chrono::steady_clock::now() - started,
                row.children_left * (limit + platform::kUserJobKillGrace) + 60s);
      EXPECT_FALSE(fuse.gave_up());
      EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), kChildLeft), row.children_left);
      EXPECT_NE(std::search(log.lines.begin(), log.lines.end(), row.lines.begin(), row.lines.end()), log.lines.end())
          << ::testing::PrintToString(log.lines);
      const Journal settled = disk_journal();
      if (row.journal_state) {
        EXPECT_EQ(settled.state, *row.journal_state);
      } else {
        EXPECT_EQ(settled, before);
      }
      EXPECT_EQ(service_state(), ServiceState::running);
      EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.19");
      EXPECT_FALSE(fs::exists(layout.backup));
      held = fuse.held_callers();
      ASSERT_FALSE(held.empty());
      for (const pid_t pid : held) {
        auto caller = test_peers::process_line(pid);
        EXPECT_TRUE(caller && caller->uid == uid_ && pid != ::getpid()) << pid;
      }

      // The installer ends, its given-up child still held: the recovery takes both locks all the same.
      maintenance->release();
      setup->release();
      const CommandResult recovered = recover_command(timings);
      EXPECT_EQ(recovered.status, 0) << recovered.message;
      EXPECT_TRUE(windows::acquire_setup_lock(layout));
      for (const pid_t pid : held) EXPECT_EQ(test_peers::process_state(pid), 'D') << pid;
    }
    // The file system gone, the children it held have ended, and the entry under it is as it was.
    for (const pid_t pid : held) EXPECT_NE(test_peers::process_state(pid), 'D') << pid;
    EXPECT_EQ(entry_command(), own_command());
  }
}

}  // namespace
}  // namespace brenvia::updater::test
