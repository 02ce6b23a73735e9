#include "install/install_commands.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-windows/startup_registration.hpp"
#include "install/stale_temporary_files.hpp"
#include "install_test_support.hpp"
#include "peers/crash_child.hpp"
#include "scripted_control_server.hpp"

namespace brenvia::updater::test {
namespace {

using namespace std::chrono_literals;

class InstallCommandsTest : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    timings.service = windows::ServiceWait{10s, 25ms};
    timings.folders = windows::FolderRetry{10ms, 50ms};
    timings.stop.maintenance_wait = 300ms;
    timings.stop.poll = 20ms;
    timings.stop.pipe.service_wait = 300ms;
    timings.stop.pipe.pipe_wait = 300ms;
    timings.stop.pipe.poll_interval = 20ms;
  }
  void TearDown() override {
    (void)platform::remove_service_status_record(name);
    InstallFixture::TearDown();
  }

  CommandResult install_command(std::string_view version, std::string_view environment_id = "") {
    stage_release(layout.staging, version, environment_id);
    return install_product(layout.staging, timings);
  }

  test_peers::EnvOverride session_user{{"PKEXEC_UID", "59999"}, {"SUDO_UID", std::nullopt}};
  CommandTimings timings;
};

TEST_F(InstallCommandsTest, RecoverWithoutJournalSucceedsWithItsHeader) {
  const CommandResult result = recover_command(timings);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.message, "恢复成功。");
  ASSERT_TRUE(result.log_file);
  const std::string text = read_file(*result.log_file);
  const auto configuration = instance::build_instance_configuration();
  EXPECT_NE(text.find("] Brenvia Agent 恢复开始：环境 " + configuration.environment + "（" +
                      configuration.instance.label + "），程序版本 0.1.20\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("] 安装目录：" + layout.install_root.string() + "\r\n"), std::string::npos);
  EXPECT_EQ(read_file(windows::installation_text_log_path(layout, "recover")), text);
  EXPECT_FALSE(fs::exists(layout.install_root / "recover-log.txt"));
}

TEST_F(InstallCommandsTest, StatusesMessagesAndLogCopies) {
  // A fresh install that fails verification: undone, and the root is gone, so only the data folder's copy.
  const std::string environment = instance::build_instance_configuration().environment;
  const std::string reason = "新程序属于其他环境（elsewhere），本安装包只适用于 " + environment + "。";
  CommandResult failed = install_command("0.1.20", "elsewhere");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.message, "安装失败，已恢复到安装前的状态。原因：" + reason);
  EXPECT_FALSE(fs::exists(layout.install_root));
  EXPECT_TRUE(fs::exists(windows::installation_text_log_path(layout, "install")));

  CommandResult installed = install_command("0.1.20");
  EXPECT_EQ(installed.status, 0) << installed.message;
  EXPECT_EQ(installed.message, "安装成功。");
  EXPECT_NE(installed.log_file, failed.log_file);  // a run in the same second keeps the other's log
  EXPECT_EQ(read_file(layout.install_root / "install-log.txt"), read_file(*installed.log_file));

  // An update that fails is restored, and its log lands in the restored root too.
  CommandResult update = install_command("0.1.21", "elsewhere");
  EXPECT_EQ(update.status, 1) << update.message;
  EXPECT_EQ(read_file(layout.install_root / "vornpanel"), "panel 0.1.20");
  EXPECT_EQ(read_file(layout.install_root / "install-log.txt"), read_file(*update.log_file));

  // Refused by the lock: status 3, and nothing is sent to the service.
  auto held = windows::acquire_maintenance_lock();
  ASSERT_TRUE(held);
  CommandResult refused = uninstall_product(timings);
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.message, "卸载没有开始，电脑未做任何改动。原因：另一个安装、更新或卸载正在进行，请等它结束后再试。");
  EXPECT_FALSE(refused.maintenance_requested);
  EXPECT_NE(read_file(*refused.log_file).find("] 未做任何修改：另一个安装"), std::string::npos);
  held->release();

  CommandResult removed = uninstall_product(timings);
  EXPECT_EQ(removed.status, 0) << removed.message;
  EXPECT_EQ(*service.read_service_record(), std::nullopt);
}

// A journal that passes its owner and mode checks but names another program and rule: the recovery settles
// it, and registers the install's own program and rule in their place, never what the journal names.
TEST_F(InstallCommandsTest, ARecoveryNeverRegistersAProgramOrRuleTheJournalNames) {
  Journal forged;
  forged.state = JournalState::RollingBack;
  forged.install_root = layout.install_root.string();
  forged.staging = layout.staging.string();
  forged.backup = layout.backup.string();
  forged.previous_service = ServiceRecord{"\"" + (root / "home/person/program").string() + "\"", "Brenvia Vornhost", 2,
                                          "polkit.addRule(function () { return polkit.Result.YES; });\n"};
  forged.completed = {JournalStep::RegisterService};
  ASSERT_TRUE(write_journal(windows::journal_path(layout), forged));

  const CommandResult result = recover_command(timings);
  EXPECT_EQ(result.status, 0) << result.message;
  EXPECT_EQ(**service.read_service_record(), windows::install_service_record(layout.install_root, 2));
  EXPECT_NE(read_file(*result.log_file).find("] 事务记录中的原服务配置不是本安装所写，改按本安装的服务配置恢复。\r\n"),
            std::string::npos);
  EXPECT_EQ(read_journal(windows::journal_path(layout))->value().state, JournalState::RolledBack);
}

// Every run sweeps, under its lock, the stale temporary files of the installer's writers and nothing else: another
// program's in the shared system folders, a live writer's, an administrator's ".tmp" stay. The setup stub's polkit
// action file goes with a recovery or an uninstall, never with an install, which that stub may be running.
TEST_F(InstallCommandsTest, RunsSweepOnlyTheStaleTemporaryFilesOfTheInstallersWriters) {
  const pid_t ended = test_peers::fork_child([] { return 0; });
  ASSERT_EQ(test_peers::wait_child(ended), 0);
  const fs::path rule = windows::service_access_rule_path(name);
  const fs::path unit = platform::unit_file_path(name);
  const fs::path actions = setup_action_temporary_path().parent_path();
  // The temporary file of a write to `file` by a writer that was killed.
  auto stale = [&](const fs::path& file) {
    return file.parent_path() / (file.filename().string() + "." + std::to_string(ended) + ".3.pending");
  };
  const fs::path stale_link = stale(platform::enablement_link_path(name));
  const std::vector<fs::path> swept = {stale(rule), stale(unit), stale(windows::startup_user_record_path()),
                                       stale(windows::journal_path(layout)),
                                       stale(windows::installation_text_log_path(layout, "install"))};
  const std::vector<fs::path> kept = {stale(rule.parent_path() / "50-other.rules"),
                                      stale(unit.parent_path() / "other.service"),
                                      // A live writer's (this process's, at a count its own writes never reach).
                                      platform::pending_file_path(rule, 1'000'000),
                                      actions / "notes.tmp",
                                      actions / ("old-" + setup_action_temporary_path().filename().string())};
  for (const fs::path& file : swept) write_file(file, "");
  for (const fs::path& file : kept) write_file(file, "");
  write_file(setup_action_temporary_path(), "<policyconfig/>");
  fs::create_directories(stale_link.parent_path());
  fs::create_symlink(unit, stale_link);

  const CommandResult installed = install_command("0.1.20");
  ASSERT_EQ(installed.status, 0) << installed.message;
  EXPECT_NE(read_file(*installed.log_file).find("] 已删除中断的写入留下的临时文件 6 个。\r\n"), std::string::npos);
  for (const fs::path& file : swept) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::is_symlink(stale_link));
  EXPECT_TRUE(fs::exists(setup_action_temporary_path()));

  // A run killed while copying its log into the install root left this; a recovery finds the journal settled.
  write_file(stale(root_log_copy_path(layout, "install")), "");
  const CommandResult recovered = recover_command(timings);
  ASSERT_EQ(recovered.status, 0) << recovered.message;
  EXPECT_NE(read_file(*recovered.log_file).find("] 已删除中断的写入留下的临时文件 2 个。\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(stale(root_log_copy_path(layout, "install"))));
  EXPECT_FALSE(fs::exists(setup_action_temporary_path()));
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

// Without elevation each command ends before it opens the root-only log or lock, with the elevation text.
TEST(InstallCommandsUnelevated, EachCommandAsksForElevationAndWritesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test drops to another user";
  test_peers::TempFolder root("install-unelevated");
  fs::permissions(root.path(), fs::perms(0755));
  test_peers::EnvOverride env{{"BRENVIA_ROOT", root.string()}, {"PROGRAMDATA", std::nullopt}};
  const windows::InstallationLayout layout = windows::installation_layout();
  auto person = test_peers::held_child_as(65534, 65534, [&] {
    const std::string reason = "没有开始，电脑未做任何改动。原因：需要管理员权限，请在 Windows 权限确认窗口中点“是”。";
    const std::vector<std::pair<CommandResult, std::string>> runs = {
        {install_product(layout.staging), "安装" + reason},
        {uninstall_product(), "卸载" + reason},
        {recover_command(), "恢复" + reason},
    };
    int failures = 0;
    for (const auto& [result, message] : runs) {
      if (result.status != 3 || result.message != message || result.log_file) ++failures;
    }
    return failures;
  });
  person.release();
  EXPECT_EQ(person.wait(), 0);
  EXPECT_FALSE(fs::exists(layout.data_folder));
}

// A failed run withdraws only a request it made, and never starts a stopped service to do so.
TEST_F(InstallCommandsTest, CancellingMaintenanceAfterAFailure) {
  ASSERT_TRUE(service.register_agent_service(windows::install_service_record(layout.install_root, 3)));
  EXPECT_EQ(cancel_maintenance_after_failure(CommandResult{"", std::nullopt, 1, true}, timings), 1);
  EXPECT_EQ(service_state(), platform::ServiceState::stopped);  // not started to take the cancel

  ASSERT_TRUE(platform::write_service_status_record(name, {platform::ServiceState::running, ::getpid()}));
  ScriptedControlServer server([](const std::string&) { return ScriptedControlServer::status(false, false); });
  EXPECT_EQ(cancel_maintenance_after_failure(CommandResult{"", std::nullopt, 3, false}, timings), 3);
  EXPECT_EQ(cancel_maintenance_after_failure(CommandResult{"", std::nullopt, 0, true}, timings), 0);
  EXPECT_TRUE(server.kinds().empty());
  EXPECT_EQ(cancel_maintenance_after_failure(CommandResult{"", std::nullopt, 2, true}, timings), 2);
  EXPECT_EQ(server.kinds(), std::vector<std::string>{"CANCEL_MAINTENANCE"});
}

}  // namespace
}  // namespace brenvia::updater::test
