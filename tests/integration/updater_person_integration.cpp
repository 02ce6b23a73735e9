// A person runs the interactive update under Xvfb. First with a stand-in release: the real vornrefit against
// the fake cloud offering 0.1.21 with its package, Enter on the question chooses "立即安装", the scripted elevator stands in for pkexec and
// ends with each setup exit code, the desktop program (a stub that answers PING on the desktop window's
// socket) is started again, and Enter closes the result page. The exit status and the update log's lines are
// what the person's desktop program and support staff see. Then with the release file built from the tree,
// which the elevator really installs.
#include "service_test_cloud.hpp"

#include "peers/env_override.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/system_accounts.hpp"
#include "peers/temp_folder.hpp"
#include "peers/tree_snapshot.hpp"
#include "peers/xvfb_display.hpp"

#include "agent-core/crypto.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/process.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/installation_layout.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <thread>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_peers::FakeCloud;
using test_peers::FakeReply;

const std::string kUpdater = std::string(BRENVIA_BIN_DIR) + "/vornrefit";
const std::string kManifestPath = "/api/v1/client-updates/brenvia-agent/manifest?architecture=x64";
const std::string kInstallerPath = "/api/v1/client-updates/brenvia-agent/installers/0.1.21?architecture=x64";

// The desktop program's stand-in: answers the window messages on its socket until it is ended.
constexpr std::string_view kDesktopStub = R"(#!/usr/bin/python3
import os, socket, struct, sys
path = os.path.join(os.environ["XDG_RUNTIME_DIR"], sys.argv[1] if len(sys.argv) > 1 else "%CLASS%")
try:
    os.unlink(path)
except FileNotFoundError:
    pass
with open(os.path.join(os.environ["BRENVIA_ROOT"], "desktop-stub.pid"), "a") as pids:
    pids.write("%d\n" % os.getpid())
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(4)
while True:
    connection, _ = server.accept()
    try:
        while True:
            head = connection.recv(4, socket.MSG_WAITALL)
            if len(head) < 4:
                break
            body = connection.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL).decode()
            answer = b"7 100 100 800 600" if body == "PING" else b"0"
            connection.sendall(struct.pack("<I", len(answer)) + answer)
    finally:
        connection.close()
)";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();  // the release file too: not a character at a time
  return std::move(bytes).str();
}

// The display, the fake cloud on the test build's cloud port and a root of the person's programs; the update
// log, and the person's Enter on the update window.
class UpdaterDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = test_peers::XvfbDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_.emplace(std::move(*display));
    auto cloud = integration::start_cloud_on_build_port();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    install_root_ = root_ / "opt/Brenvia/Agent-test";
    fs::create_directories(root_ / "runtime");
    ::chmod((root_ / "runtime").c_str(), 0700);
  }

  // The cloud offers `package` as release 0.1.21.
  void offer_release_0_1_21(const fs::path& package) {
    const std::string bytes = read_all(package);
    const std::string manifest =
        R"({"success":true,"code":0,"message":"ok","data":{"product":"brenvia-agent","version":"0.1.21",)"
        R"("architecture":"x64","installerFileName":"BrenviaAgent-Setup-0.1.21-x64.exe","installerSha256":")" +
        *sha256_hex(bytes) + R"(","installerSize":)" + std::to_string(bytes.size()) +
        R"(,"releaseNotes":"修复面单重复打印的问题。"}})";
    FakeReply installer = FakeReply::json("GET", kInstallerPath, 200, "");
    installer.body_file = package.string();
    ASSERT_TRUE(cloud_->set_replies({FakeReply::json("GET", kManifestPath, 200, manifest), installer}));
  }

  std::vector<std::string> environment() const {
    return platform::environment_with({{"BRENVIA_ROOT", root_.string()},
                                       {"XDG_DATA_HOME", (root_ / "data").string()},
                                       {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
                                       {"DISPLAY", display_->name()},
                                       {"QT_QPA_PLATFORM", "xcb"}});
  }

  fs::path update_log() const { return root_ / "data/BrenviaAgent-test/Update/update-log.txt"; }

  // Waits until the update log holds `text`.
  bool wait_for_log(const std::string& text, std::chrono::seconds timeout) const {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      if (read_all(update_log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The person points at the update window's title and presses Enter. The window is the one found first in
  // this run (a desktop program's window may share its name's ASCII part).
  void press_enter_on_window() {
    if (!update_window_) update_window_ = display_->find_window("Brenvia Agent", 20s);
    ASSERT_TRUE(update_window_);
    std::optional<test_peers::ScreenRect> frame;
    for (int i = 0; i < 50 && !(frame = display_->window_frame(*update_window_)); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(frame);
    // Never the same point twice in a row: xdotool's synchronous move waits for the pointer to move.
    ASSERT_TRUE(display_->click(frame->x + frame->width / 2 + (presses_++ % 2) * 5, frame->y + 30));
    ASSERT_TRUE(display_->key("Return"));
  }

  test_peers::TempFolder temp_{"brenvia-updater-person"};
  fs::path root_ = temp_.path();
  fs::path install_root_;
  std::optional<test_peers::XvfbDisplay> display_;
  std::unique_ptr<FakeCloud> cloud_;
  std::optional<std::uint64_t> update_window_;
  int presses_ = 0;
};

// The installed desktop program is a stub and the cloud's release a block of bytes: the elevator ends with
// the scripted setup exit code.
class UpdaterPerson : public UpdaterDisplay {
 protected:
  void SetUp() override {
    UpdaterDisplay::SetUp();
    if (HasFatalFailure()) return;
    const auto& identity = instance::build_identity();
    fs::create_directories(install_root_);
    std::string stub(kDesktopStub);
    stub.replace(stub.find("%CLASS%"), 7, identity.BRIDGE_WINDOW_CLASS);
    std::ofstream(install_root_ / "vornpanel") << stub;
    ::chmod((install_root_ / "vornpanel").c_str(), 0755);

    std::string package(150'000, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(root_ / "package.bin", std::ios::binary) << package;
    ASSERT_NO_FATAL_FAILURE(offer_release_0_1_21(root_ / "package.bin"));
  }

  void TearDown() override { stop_desktop_stub(); }

  // Ends every desktop stub the runs started (they outlive the updater, as the real program does).
  void stop_desktop_stub() {
    std::ifstream pids(root_ / "desktop-stub.pid");
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    std::error_code ignored;
    fs::remove(root_ / "desktop-stub.pid", ignored);
  }
};

TEST_F(UpdaterPerson, EachSetupOutcomeReachesItsPageAndExitStatus) {
  struct Case {
    int setup_exit;
    std::string result_line;  // in the update log; empty: the failure page
    int exit_status;
    bool desktop_reopened;
    bool desktop_fails = false;  // the new desktop program ends at once with 1
  };
  const std::vector<Case> cases{
      {0, "结果 UPDATED：更新成功", 0, true},
      {1, "结果 RESTORED：更新失败，已恢复原版本", 1, true},
      {2, "结果 ROLLBACK_INCOMPLETE：更新失败，且没能完全恢复", 2, true},
      {3, "结果 NOT_STARTED：更新没有开始", 3, true},
      {7, "结果 FAILED：更新程序异常退出", 7, true},
      {126, "结果 CANCELLED：已取消更新", 0, false},
      {127, "", 1, false},
      {0, "结果 UPDATED_UI_NOT_STARTED：更新成功，但窗口未能打开", 4, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("setup exit " + std::to_string(c.setup_exit));
    update_window_.reset();
    fs::create_directories(root_ / "update-elevator");
    std::ofstream(root_ / "update-elevator/exit-code") << c.setup_exit;
    std::error_code ignored;
    fs::remove(update_log(), ignored);
    if (c.desktop_fails) std::ofstream(install_root_ / "vornpanel", std::ios::trunc) << "#!/bin/sh\nexit 1\n";

    platform::ProcessOptions options;
    options.arguments = {"--prompt"};
    options.environment = environment();
    auto prompt = platform::ChildProcess::spawn(kUpdater, options);
    ASSERT_TRUE(prompt) << prompt.error().describe();
    ASSERT_TRUE(wait_for_log("服务器版本 0.1.21（安装包 150000 字节）", 30s)) << read_all(update_log());

    if (c.setup_exit == 0 && !c.desktop_fails) {
      // While the window is up, another interactive start only brings it forward.
      platform::ProcessOptions second;
      second.arguments = {"--interactive"};
      second.environment = environment();
      auto run = platform::run_process(kUpdater, second, 60s);
      ASSERT_TRUE(run);
      EXPECT_EQ(run->status.exit_code, 0);
      EXPECT_FALSE(fs::exists(root_ / "data/BrenviaAgent-test/UpdateRunners")) << "no second runner";
    }

    press_enter_on_window();  // "立即安装"
    ASSERT_TRUE(wait_for_log("用户确认安装", 20s)) << read_all(update_log());
    const std::string last_line = c.result_line.empty() ? "失败：UPDATE_ELEVATION_FAILED" : c.result_line;
    ASSERT_TRUE(wait_for_log(last_line, 60s)) << read_all(update_log());
    std::this_thread::sleep_for(300ms);
    press_enter_on_window();  // "完成" / "确定"
    auto status = prompt->wait(60000ms);
    ASSERT_TRUE(status && *status) << "the window ends with its page";
    EXPECT_EQ((*status)->exit_code, c.exit_status);

    const std::string log = read_all(update_log());
    EXPECT_EQ(log.rfind("\xEF\xBB\xBF[", 0), 0u);
    EXPECT_NE(log.find("安装包已下载并通过大小和 SHA256 校验："), std::string::npos);
    EXPECT_NE(log.find("结束，退出代码 " + std::to_string(c.exit_status)), std::string::npos) << log;
    if (c.setup_exit != 126 && c.setup_exit != 127) {
      EXPECT_NE(log.find("安装程序退出代码 " + std::to_string(c.setup_exit)), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("程序窗口已重新打开") != std::string::npos, c.desktop_reopened) << log;
    if (c.desktop_fails) {
      EXPECT_NE(log.find("程序窗口未能重新打开：程序启动后退出（退出代码 1）"), std::string::npos) << log;
    }
    const std::string calls = read_all(root_ / "update-elevator/calls");
    EXPECT_NE(calls.find((install_root_ / "vornrefit-setup").string() + " "), std::string::npos) << calls;
    EXPECT_NE(calls.find("BrenviaAgent-Setup-0.1.21-x64.exe /S"), std::string::npos) << calls;
    stop_desktop_stub();
  }
}

// The desktop program reports a failed check: the page names the code's text, Enter closes it; a malformed code
// becomes UPDATE_CHECK_FAILED; while one update window is open a second report shows nothing and ends at once.
TEST_F(UpdaterPerson, ACheckFailureIsShownOnceAndLogged) {
  for (const auto& [argument, logged] : std::vector<std::pair<std::string, std::string>>{
           {"UPDATE_UNAVAILABLE", "检查更新失败：UPDATE_UNAVAILABLE"},
           {"update_unavailable", "检查更新失败：UPDATE_CHECK_FAILED"}}) {
    SCOPED_TRACE(argument);
    update_window_.reset();
    std::error_code ignored;
    fs::remove(update_log(), ignored);
    platform::ProcessOptions options;
    options.arguments = {"--check-failed", argument};
    options.environment = environment();
    auto report = platform::ChildProcess::spawn(kUpdater, options);
    ASSERT_TRUE(report) << report.error().describe();
    ASSERT_TRUE(wait_for_log(logged, 20s)) << read_all(update_log());
    ASSERT_TRUE(display_->find_window("Brenvia Agent", 20s));

    // A second report while this window is up.
    auto second = platform::run_process(kUpdater, options, 60s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.exit_code, 0);
    const std::string log = read_all(update_log());
    EXPECT_EQ(log.find(logged), log.rfind(logged)) << "the second report wrote nothing";

    press_enter_on_window();
    auto status = report->wait(60000ms);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->exit_code, 0);
  }
}

// `--interactive` copies the program into a runner folder of its own and ends; the runner shows the question,
// Escape means "暂不更新". The next start removes the folder of the runner that has ended.
TEST_F(UpdaterPerson, TheInteractiveStartRunsACopyAndCleansUpAfterIt) {
  const fs::path runners = root_ / "data/BrenviaAgent-test/UpdateRunners";
  auto runner_folders = [&] {
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator entry(runners, error), end; !error && entry != end; entry.increment(error)) {
      folders.push_back(entry->path());
    }
    return folders;
  };
  platform::ProcessOptions options;
  options.arguments = {"--interactive"};
  options.environment = environment();
  std::vector<fs::path> first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::error_code ignored;
    fs::remove(update_log(), ignored);
    auto run = platform::run_process(kUpdater, options, 60s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.exit_code, 0);
    const auto folders = runner_folders();
    ASSERT_EQ(folders.size(), 1u) << "the ended runner's folder is gone, the new one is there";
    EXPECT_EQ(folders[0].filename().string().size(), 36u);
    EXPECT_TRUE(fs::exists(folders[0] / "vornrefit"));
    if (round == 1) {
      EXPECT_NE(folders[0], first[0]);
    }
    first = folders;
    ASSERT_TRUE(wait_for_log("服务器版本 0.1.21", 30s)) << read_all(update_log());
    auto window = display_->find_window("Brenvia Agent", 20s);
    ASSERT_TRUE(window);
    auto frame = display_->window_frame(*window);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(display_->click(frame->x + frame->width / 2 + (presses_++ % 2) * 5, frame->y + 30));
    ASSERT_TRUE(display_->key("Escape"));
    ASSERT_TRUE(wait_for_log("结束，退出代码 0", 20s)) << read_all(update_log());
    EXPECT_NE(read_all(update_log()).find("用户选择暂不更新"), std::string::npos);
    // The runner has ended once its window is gone.
    for (int i = 0; i < 100 && !display_->windows_named("Brenvia Agent").empty(); ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(300ms);
  }
}


// ---------------------------------------------------------------------------------------------------------------
// The release file built from the tree: installed with sh, started as a service, then offered by the cloud as
// 0.1.21 and installed through the person's update window; the elevator runs vornrefit-setup as root the way
// pkexec does (PKEXEC_UID the person's). The runner and the installer run as root in an active login session
// (logind's records in the root), as pkexec's programs do in the person's session.

class UpdaterPersonUpdate : public UpdaterDisplay {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing runs as root";
    UpdaterDisplay::SetUp();
    if (HasFatalFailure()) return;
    ::chmod(root_.c_str(), 0755);
    account_ = std::make_unique<test_peers::TemporaryAccount>("/bin/sh", "brenvia-upd-", home());
    ASSERT_TRUE(account_->created());
    fs::create_directories(home());
    ASSERT_EQ(::chown(home().c_str(), account_->uid(), 65534), 0);
    fs::create_directories(root_ / "run/systemd/seats");
    fs::create_directories(root_ / "run/systemd/users");
    std::ofstream(root_ / "run/systemd/users/0") << "STATE=active\n";
    fs::create_directories(root_ / "update-elevator");
    std::ofstream(root_ / "update-elevator/pkexec-uid") << account_->uid();
    ASSERT_NO_FATAL_FAILURE(offer_release_0_1_21(kPackage));
  }

  void TearDown() override {
    end_programs_in(install_root_ / "vornpanel");
    auto status = services_->status(name_);
    if (status && status->state != platform::ServiceState::stopped) {
      (void)services_->stop(name_);
      wait_for_service([](const platform::ServiceStatus& now) { return now.state == platform::ServiceState::stopped; });
    }
    end_programs_in(root_);  // runners left by a failed run
  }

  fs::path home() const { return root_ / "home/person"; }

  // Ends every process whose program is `path` or lies under it (the desktop program outlives the runner
  // that started it, as a person's does).
  static void end_programs_in(const fs::path& path) {
    auto processes = platform::list_processes();
    if (!processes) return;
    for (const auto& process : *processes) {
      if (!process.executable) continue;
      const std::string program = process.executable->string();
      if (program == path.string() || program.rfind(path.string() + "/", 0) == 0) {
        (void)platform::terminate_process(process.pid, 2s);
      }
    }
  }

  platform::ServiceStatus wait_for_service(const std::function<bool(const platform::ServiceStatus&)>& done) {
    platform::ServiceStatus last;
    for (int i = 0; i < 600; ++i) {
      if (auto status = services_->status(name_)) {
        last = *status;
        if (done(last)) break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  // The person starts the update from the desktop program, confirms "立即安装", waits for the result page,
  // closes the desktop program the update reopened and closes the page; the runner's exit status. Nobody reads
  // the output of the interactive start once it has ended (the runner inherits that pipe; the setup and the
  // install write to the runner's own), as nobody reads a desktop program's.
  void update_as_person(const std::string& result_line, int exit_status) {
    std::error_code ignored;
    fs::remove(update_log(), ignored);
    update_window_.reset();
    platform::ProcessOptions options;
    options.arguments = {"--interactive"};
    options.environment = environment();
    options.environment->push_back("HOME=" + (root_ / "data/home").string());  // not the person's home
    auto run = platform::run_process(install_root_ / "vornrefit", options, 60s);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->status.exit_code, 0);
    ASSERT_TRUE(wait_for_log("服务器版本 0.1.21（安装包 ", 60s)) << read_all(update_log());
    press_enter_on_window();  // "立即安装"
    ASSERT_TRUE(wait_for_log("用户确认安装", 20s)) << read_all(update_log());
    ASSERT_TRUE(wait_for_log("结果 ", 400s)) << read_all(update_log());
    const std::string log = read_all(update_log());
    ASSERT_NE(log.find(result_line), std::string::npos)
        << log << read_all(windows::installation_layout().data_folder / "Installation/install-log.txt");
    end_programs_in(install_root_ / "vornpanel");
    std::this_thread::sleep_for(300ms);
    press_enter_on_window();  // "完成"
    ASSERT_TRUE(wait_for_log("结束，退出代码 " + std::to_string(exit_status), 30s)) << read_all(update_log());
    EXPECT_NE(read_all(root_ / "update-elevator/calls").find((install_root_ / "vornrefit-setup").string() + " "),
              std::string::npos);
  }

  // What the product holds on the machine: its trees, the unit, the polkit files, the registration and the
  // person's autostart entry; not the copy of the last run's log that every run leaves in the install root.
  std::map<std::string, std::string> machine() const {
    std::map<std::string, std::string> entries;
    for (const char* top : {"opt", "etc", "home", "usr"}) {
      for (auto& [path, value] : test_peers::tree_snapshot(root_ / top, {install_root_ / "install-log.txt"})) {
        entries[top + ("/" + path)] = value;
      }
    }
    return entries;
  }

  const fs::path kPackage = fs::path(BRENVIA_BINARY_DIR) / "BrenviaAgent-Setup-0.1.20-x64.exe";
  const std::string name_ = instance::build_identity().SERVICE_NAME;
  test_peers::EnvOverride env_{{"BRENVIA_ROOT", root_.string()},
                               {"PROGRAMDATA", std::nullopt},
                               {"CUPS_SERVER", (root_ / "no-cups.sock").string()}};
  std::unique_ptr<test_peers::TemporaryAccount> account_;
  std::unique_ptr<platform::ServiceManager> services_ = platform::standalone_service_manager();
};

TEST_F(UpdaterPersonUpdate, TheTreesReleaseUpdatesThroughTheWindowAndAPrintInProgressStopsIt) {
  platform::ProcessOptions sh;
  sh.arguments = {kPackage.string(), "--silent"};
  sh.environment = platform::environment_with(
      {{"SUDO_UID", std::to_string(account_->uid())}, {"PKEXEC_UID", std::nullopt}});
  sh.capture_output = false;
  auto installed = platform::run_process("/bin/sh", sh, 300s);
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->status.exit_code, 0);
  ASSERT_TRUE(services_->start(name_));
  const platform::ServiceStatus before = wait_for_service(
      [](const platform::ServiceStatus& status) { return status.state == platform::ServiceState::running; });
  ASSERT_EQ(before.state, platform::ServiceState::running);
  struct stat old_root {};
  ASSERT_EQ(::stat(install_root_.c_str(), &old_root), 0);

  ASSERT_NO_FATAL_FAILURE(update_as_person("结果 UPDATED", 0));
  const auto layout = windows::installation_layout();
  EXPECT_NE(read_all(layout.data_folder / "Installation/install-log.txt").find("安装成功。"), std::string::npos);
  EXPECT_NE(read_all(install_root_ / "install-log.txt").find("安装成功。"), std::string::npos);
  struct stat new_root {};
  ASSERT_EQ(::stat(install_root_.c_str(), &new_root), 0);
  EXPECT_NE(new_root.st_ino, old_root.st_ino) << "the release's own folder became the install root";
  EXPECT_FALSE(fs::exists(layout.backup));
  EXPECT_FALSE(fs::exists(layout.staging));
  // It was running: it runs again, the new program.
  const platform::ServiceStatus after = wait_for_service(
      [](const platform::ServiceStatus& status) { return status.state == platform::ServiceState::running; });
  ASSERT_EQ(after.state, platform::ServiceState::running);
  EXPECT_NE(after.pid, before.pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(after.pid) + "/exe"), install_root_ / "vornhost");
  EXPECT_TRUE(fs::exists(root_ / "home/person/.config/autostart" / (instance::build_identity().STARTUP_NAME + ".desktop")));

  // A label is being printed: the update does not start and changes nothing.
  const fs::path store = windows::service_store_path(layout);
  fs::create_directories(store.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_busy_timeout(db, 5000), SQLITE_OK);
  const int inserted = sqlite3_exec(db,
                                    "CREATE TABLE IF NOT EXISTS print_recovery(attempt_id TEXT PRIMARY KEY, phase TEXT "
                                    "NOT NULL, fact_json TEXT NOT NULL, updated_at_unix INTEGER NOT NULL);"
                                    "INSERT INTO print_recovery VALUES('attempt-1', 'JOB_SUBMITTED', '{}', 1);",
                                    nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(inserted, SQLITE_OK);
  const auto unchanged = machine();
  ASSERT_NO_FATAL_FAILURE(update_as_person("结果 NOT_STARTED：更新没有开始", 3));
  EXPECT_EQ(test_peers::snapshot_differences(unchanged, machine()), "");
  EXPECT_EQ(services_->status(name_).value_or(platform::ServiceStatus{}), after);
  for (const fs::path& copy : {layout.data_folder / "Installation/install-log.txt", install_root_ / "install-log.txt"}) {
    EXPECT_NE(read_all(copy).find("未做任何修改：有面单正在打印或等待确认，请等打印完成后再操作。"), std::string::npos)
        << copy;
  }
}

}  // namespace
}  // namespace brenvia
