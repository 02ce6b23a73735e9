// Kill tests in the style of SQLite's crash tests: a forked child runs the engine with the real steps and is
// killed (SIGKILL) right after one of its journal writes, or between the two moves of SwapDirectory or of its
// undo; the recovery then leaves the machine exactly as it was before, or exactly committed when the kill came
// after the commit, and a release staged again installs. Killed with every writer's temporary file left behind,
// the recovery command (its lock and its sweep) leaves none of them.
#include <signal.h>

#include <functional>
#include <map>
#include <set>

#include "agent-platform/atomic_file.hpp"
#include "agent-windows/startup_registration.hpp"
#include "install/install_commands.hpp"
#include "install/stale_temporary_files.hpp"
#include "install_test_support.hpp"
#include "peers/crash_child.hpp"
#include "peers/tree_snapshot.hpp"

namespace brenvia::updater::test {
namespace {

using namespace std::chrono_literals;

// The journal of the child: after the write numbered `kill_after` the child dies, `before_kill` done first.
class KillingJournal final : public JournalStore {
 public:
  KillingJournal(JournalStore& real, int kill_after, std::function<void()> before_kill)
      : real_(real), kill_after_(kill_after), before_kill_(std::move(before_kill)) {}
  Result<std::optional<Journal>, InstallError> read() override { return real_.read(); }
  Result<void, InstallError> write(const Journal& journal) override {
    auto written = real_.write(journal);
    if (++writes_ == kill_after_) {
      if (before_kill_) before_kill_();
      ::raise(SIGKILL);
    }
    return written;
  }
  int writes() const { return writes_; }

 private:
  JournalStore& real_;
  int kill_after_;
  std::function<void()> before_kill_;
  int writes_ = 0;
};

// What the machine holds: every entry under the root (type, mode, owner, bytes or link target) but the
// journal, run logs and run-time records, and the service's state.
struct Machine {
  std::map<std::string, std::string> entries;
  platform::ServiceState service = platform::ServiceState::stopped;
  friend bool operator==(const Machine&, const Machine&) = default;
};

// Where two snapshots differ, entry by entry (values cut short).
void PrintTo(const Machine& machine, std::ostream* out) {
  *out << "service " << static_cast<int>(machine.service) << "\n";
  for (const auto& [path, value] : machine.entries) *out << "  " << path << " = " << value.substr(0, 40) << "\n";
}

class InstallKillTest : public PersonInstallFixture {
 protected:
  windows::InstallPlan plan() { return person_plan(); }

  Machine machine() {
    Machine snapshot;
    snapshot.entries = test_peers::tree_snapshot(
        root.path(), {root / "run", layout.data_folder / "Installation", root_log_copy_path(layout, "recover")});
    snapshot.service = service_state();
    return snapshot;
  }

  // Runs `operation` in a child whose journal and steps are decorated to die after journal write `kill_write`
  // or folder move `kill_move` (0: never); the child's exit (128 + 9 when killed). A child that lives reports
  // how many writes and moves it made.
  int run_killed(const std::function<void(EngineParts)>& operation, int kill_write, int kill_move,
                 int* writes = nullptr, int* moves = nullptr) {
    test_peers::StepPipe counts;
    const pid_t child = test_peers::fork_child([&] {
      KillingJournal killing_journal(journal, kill_write, before_kill);
      KillingMoves killing_moves(steps, kill_move);
      operation(EngineParts{killing_journal, killing_moves, log});
      counts.report(killing_journal.writes() * 100 + killing_moves.moves());
      return 0;
    });
    const int exit = test_peers::wait_child(child);
    if (exit == 0 && writes != nullptr) {
      const auto reported = counts.next();
      *writes = static_cast<int>(reported.value_or(0) / 100);
      *moves = static_cast<int>(reported.value_or(0) % 100);
    }
    return exit;
  }

  // An install of `version`, staged first, killed as run_killed says.
  int run_killed_install(std::string_view version, std::string_view environment_id, int kill_write, int kill_move,
                         int* writes = nullptr, int* moves = nullptr) {
    stage_release(layout.staging, version, environment_id);
    return run_killed([&](EngineParts parts) { (void)run_install_steps(parts, plan()); }, kill_write, kill_move,
                      writes, moves);
  }

  // An uninstall (the person's start-up entry among what it removes), killed as run_killed says.
  int run_killed_uninstall(int kill_write, int* writes = nullptr) {
    const windows::UninstallPlan plan{layout.install_root, layout.staging, layout.backup,
                                      platform::sid_text_for_uid(uid_)};
    int moves = 0;
    return run_killed([&](EngineParts parts) { (void)run_uninstall_steps(parts, plan); }, kill_write, 0, writes,
                      &moves);
  }

  Result<void, InstallError> recover() { return recover_interrupted_operation(EngineParts{journal, steps, log}); }

  // What a killed child does last, when set.
  std::function<void()> before_kill;
};

TEST_F(InstallKillTest, AFailedUpdateKilledAnywhereRecoversToTheStateBefore) {
  ASSERT_EQ(run_install_steps(parts(), plan()), OperationOutcome(NotStarted{"安装文件暂存目录不存在：" + layout.staging.string()}));
  stage_release(layout.staging, "0.1.19");
  ASSERT_EQ(run_install_steps(parts(), plan()), OperationOutcome(Succeeded{}));
  ASSERT_TRUE(service.start_agent_service());
  // Before the run: the machine with the new release staged, as the setup leaves it.
  stage_release(layout.staging, "0.1.20", "elsewhere");
  const Machine before = machine();
  ASSERT_EQ(before.service, platform::ServiceState::running);
  EXPECT_TRUE(before.entries.count("home/person/.config/autostart/" + instance::build_identity().STARTUP_NAME + ".desktop"));

  int writes = 0;
  int moves = 0;
  ASSERT_EQ(run_killed_install("0.1.20", "elsewhere", 0, 0, &writes, &moves), 0);
  ASSERT_EQ(writes, 8);  // created, 2 + 2 around the first two steps, VerifyProgram pending, RollingBack, RolledBack
  ASSERT_EQ(moves, 4);
  EXPECT_EQ(machine(), before);

  for (int kill = 1; kill <= writes; ++kill) {
    SCOPED_TRACE("killed after journal write " + std::to_string(kill));
    ASSERT_EQ(run_killed_install("0.1.20", "elsewhere", kill, 0), 128 + SIGKILL);
    ASSERT_TRUE(recover());
    EXPECT_EQ(machine(), before);
  }
  for (int kill : {1, 3}) {  // between the two moves of SwapDirectory, and of its undo
    SCOPED_TRACE("killed after folder move " + std::to_string(kill));
    ASSERT_EQ(run_killed_install("0.1.20", "elsewhere", 0, kill), 128 + SIGKILL);
    ASSERT_TRUE(recover());
    EXPECT_EQ(machine(), before);
  }

  // Staged again, the release installs (the last kill left no staging folder in the way).
  stage_release(layout.staging, "0.1.20");
  ASSERT_EQ(run_install_steps(parts(), plan()), OperationOutcome(Succeeded{}));
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.20");
}

TEST_F(InstallKillTest, AnUpdateKilledAnywhereIsUndoneOrExactlyCommitted) {
  stage_release(layout.staging, "0.1.19");
  ASSERT_EQ(run_install_steps(parts(), plan()), OperationOutcome(Succeeded{}));
  stage_release(layout.staging, "0.1.20");
  const Machine before = machine();

  int writes = 0;
  int moves = 0;
  ASSERT_EQ(run_killed_install("0.1.20", "", 0, 0, &writes, &moves), 0);
  ASSERT_EQ(writes, 14);  // created, 2 per step for 6 steps, committed
  const Machine committed = machine();
  ASSERT_NE(committed, before);
  // Back to the release before, the way an operator would: the old release installed again.
  auto reinstall_old = [&] {
    stage_release(layout.staging, "0.1.19");
    ASSERT_EQ(run_install_steps(parts(), plan()), OperationOutcome(Succeeded{}));
    stage_release(layout.staging, "0.1.20");
    ASSERT_EQ(machine(), before);
  };
  reinstall_old();

  for (int kill = 1; kill <= writes; ++kill) {
    SCOPED_TRACE("killed after journal write " + std::to_string(kill));
    ASSERT_EQ(run_killed_install("0.1.20", "", kill, 0), 128 + SIGKILL);
    ASSERT_TRUE(recover());
    if (kill == writes) {
      EXPECT_EQ(machine(), committed);
      reinstall_old();
    } else {
      EXPECT_EQ(machine(), before);
    }
  }
  SCOPED_TRACE("killed between the two moves of SwapDirectory");
  ASSERT_EQ(run_killed_install("0.1.20", "", 0, 1), 128 + SIGKILL);
  // The setup stages the release again before it runs the install: the recovery must still restore.
  stage_release(layout.staging, "0.1.20");
  ASSERT_EQ(run_install_steps(parts(), plan()), OperationOutcome(Succeeded{}));
  EXPECT_EQ(machine(), committed);
}

}  // namespace
}  // namespace brenvia::updater::test

namespace brenvia::updater::test {
namespace {

TEST_F(InstallKillTest, AnUninstallKilledAnywhereIsUndoneOrExactlyUninstalled) {
  // Installed and running, the person's start-up entry written: as an operator finds the machine.
  auto install_running = [&] {
    stage_release(layout.staging, "0.1.19");
    ASSERT_EQ(run_install_steps(parts(), plan()), OperationOutcome(Succeeded{}));
    ASSERT_TRUE(service.start_agent_service());
  };
  install_running();
  const Machine before = machine();
  ASSERT_EQ(before.service, platform::ServiceState::running);
  ASSERT_TRUE(before.entries.count("home/person/.config/autostart/" + instance::build_identity().STARTUP_NAME +
                                   ".desktop"));

  int writes = 0;
  ASSERT_EQ(run_killed_uninstall(0, &writes), 0);
  ASSERT_EQ(writes, 8);  // created, 2 per step for 3 steps, committed
  const Machine uninstalled = machine();
  EXPECT_FALSE(uninstalled.entries.count(fs::relative(platform::unit_file_path(name), root.path()).string()));
  EXPECT_FALSE(uninstalled.entries.count("home/person/.config/autostart/" + instance::build_identity().STARTUP_NAME +
                                         ".desktop"));
  EXPECT_FALSE(uninstalled.entries.count(fs::relative(windows::startup_user_record_path(), root.path()).string()));
  EXPECT_TRUE(uninstalled.entries.count(fs::relative(layout.install_root / "vornhost", root.path()).string()))
      << "the uninstall itself removes no files";
  install_running();
  ASSERT_EQ(machine(), before);

  for (int kill = 1; kill <= writes; ++kill) {
    SCOPED_TRACE("killed after journal write " + std::to_string(kill));
    ASSERT_EQ(run_killed_uninstall(kill), 128 + SIGKILL);
    ASSERT_TRUE(recover());
    if (kill == writes) {
      EXPECT_EQ(machine(), uninstalled);
      install_running();
    }
    EXPECT_EQ(machine(), before);
  }
}

}  // namespace
}  // namespace brenvia::updater::test

namespace brenvia::updater::test {
namespace {

// The temporary names (a writer's ".pending", a shell's ".tmp") in `folders`, with their paths.
std::vector<std::string> temporary_names(const std::set<fs::path>& folders) {
  std::vector<std::string> names;
  for (const fs::path& folder : folders) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".pending") || name.ends_with(".tmp")) names.push_back(entry.path().string());
    }
  }
  return names;
}

// A kill at each step of an install and of an uninstall, each leaving what every writer cut off mid-write leaves
// (a temporary file beside each file the run writes, the enablement link's a link as its writer makes it, and the
// setup stub's polkit action file); then the recovery as the setup runs it. It leaves no temporary name and
// exactly the machine before the operation, or after it when the kill came after the commit.
TEST_F(InstallKillTest, ARecoveryAfterAKillAtAnyStepLeavesNoTemporaryFileAndOneRelease) {
  const fs::path actions = setup_action_temporary_path().parent_path();
  const fs::path wants = platform::enablement_link_path(name).parent_path();
  const std::vector<fs::path> written = {root_log_copy_path(layout, "install"),
                                         windows::journal_path(layout),
                                         windows::installation_text_log_path(layout, "install"),
                                         platform::unit_file_path(name),
                                         windows::service_access_rule_path(name),
                                         windows::startup_user_record_path()};
  before_kill = [&] {
    // In the folders there are at this step: a writer creates its file only in a folder it has.
    for (const fs::path& file : written) {
      if (fs::is_directory(file.parent_path())) write_file(platform::pending_file_path(file, 0), "");
    }
    const fs::path link = platform::enablement_link_path(name);
    fs::create_symlink(platform::unit_file_path(name), platform::pending_file_path(link, 0));
    write_file(setup_action_temporary_path(), "<policyconfig/>");
  };
  std::set<fs::path> folders = {actions, wants};
  for (const fs::path& file : written) folders.insert(file.parent_path());

  // Installed and running, with the folders of a real machine and the setup's polkit action.
  auto install_running = [&] {
    stage_release(layout.staging, "0.1.19");
    ASSERT_EQ(run_install_steps(parts(), plan()), OperationOutcome(Succeeded{}));
    ASSERT_TRUE(service.start_agent_service());
    fs::create_directories(wants);
    write_file(actions / (std::string(BRENVIA_ACTION_ID) + ".policy"), "<policyconfig/>");
  };
  struct Case {
    std::string_view operation;
    std::function<void()> prepare;
    std::function<int(int kill_write, int* writes)> run;
  };
  const std::vector<Case> cases = {
      {"update",
       [&] {
         install_running();
         stage_release(layout.staging, "0.1.20");
       },
       [&](int kill_write, int* writes) {
         int moves = 0;
         return run_killed_install("0.1.20", "", kill_write, 0, writes, &moves);
       }},
      {"uninstall", install_running,
       [&](int kill_write, int* writes) { return run_killed_uninstall(kill_write, writes); }},
  };
  CommandTimings timings;
  timings.service = windows::ServiceWait{std::chrono::seconds(10), std::chrono::milliseconds(25)};
  timings.folders = windows::FolderRetry{std::chrono::milliseconds(10), std::chrono::milliseconds(50)};

  for (const Case& operation : cases) {
    SCOPED_TRACE(operation.operation);
    operation.prepare();
    const Machine before = machine();
    int writes = 0;
    ASSERT_EQ(operation.run(0, &writes), 0);
    ASSERT_GE(writes, 8);
    const Machine done = machine();
    ASSERT_NE(done, before);
    operation.prepare();
    ASSERT_EQ(machine(), before);

    for (int kill = 1; kill <= writes; ++kill) {
      SCOPED_TRACE("killed after journal write " + std::to_string(kill));
      ASSERT_EQ(operation.run(kill, nullptr), 128 + SIGKILL);
      ASSERT_FALSE(temporary_names(folders).empty());
      const CommandResult recovered = recover_command(timings);
      ASSERT_EQ(recovered.status, 0) << recovered.message;
      EXPECT_EQ(temporary_names(folders), std::vector<std::string>{});
      EXPECT_EQ(machine(), kill == writes ? done : before);
      if (kill == writes) operation.prepare();
    }
  }
}

}  // namespace
}  // namespace brenvia::updater::test
