// A person runs the interactive update under Xvfb: the real vornrefit against the fake cloud offering 0.1.21
// with its package, Enter on the question chooses "立即安装", the scripted elevator stands in for pkexec and
// ends with each setup exit code, the desktop program (a stub that answers PING on the desktop window's
// socket) is started again, and Enter closes the result page. The exit status and the update log's lines are
// what the person's desktop program and support staff see.
#include "peers/fake_cloud.hpp"
#include "peers/temp_folder.hpp"
#include "peers/xvfb_display.hpp"

#include "agent-core/crypto.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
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
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UpdaterPerson : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = test_peers::XvfbDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_.emplace(std::move(*display));
    test_peers::FakeCloudOptions options;
    options.tls = test_peers::FakeCloudTls::None;
    options.port = 47801;
    auto cloud = FakeCloud::start(options);
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);

    const auto& identity = instance::build_identity();
    install_root_ = root_ / "opt/Brenvia/Agent-test";
    fs::create_directories(install_root_);
    std::string stub(kDesktopStub);
    stub.replace(stub.find("%CLASS%"), 7, identity.BRIDGE_WINDOW_CLASS);
    std::ofstream(install_root_ / "vornpanel") << stub;
    ::chmod((install_root_ / "vornpanel").c_str(), 0755);
    fs::create_directories(root_ / "runtime");
    ::chmod((root_ / "runtime").c_str(), 0700);

    std::string package(150'000, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(root_ / "package.bin", std::ios::binary) << package;
    const std::string manifest =
        R"({"success":true,"code":0,"message":"ok","data":{"product":"brenvia-agent","version":"0.1.21",)"
        R"("architecture":"x64","installerFileName":"BrenviaAgent-Setup-0.1.21-x64.exe","installerSha256":")" +
        *sha256_hex(package) + R"(","installerSize":150000,"releaseNotes":"修复面单重复打印的问题。"}})";
    FakeReply installer = FakeReply::json("GET", kInstallerPath, 200, "");
    installer.body_file = (root_ / "package.bin").string();
    ASSERT_TRUE(cloud_->set_replies({FakeReply::json("GET", kManifestPath, 200, manifest), installer}));
  }

  void TearDown() override { stop_desktop_stub(); }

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

  // The person points at the window's title and presses Enter.
  void press_enter_on_window() {
    auto window = display_->find_window("Brenvia Agent", 20s);
    ASSERT_TRUE(window);
    std::optional<test_peers::ScreenRect> frame;
    for (int i = 0; i < 50 && !(frame = display_->window_frame(*window)); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(display_->click(frame->x + frame->width / 2, frame->y + 30));
    ASSERT_TRUE(display_->key("Return"));
  }

  // Ends every desktop stub the runs started (they outlive the updater, as the real program does).
  void stop_desktop_stub() {
    std::ifstream pids(root_ / "desktop-stub.pid");
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    std::error_code ignored;
    fs::remove(root_ / "desktop-stub.pid", ignored);
  }

  test_peers::TempFolder temp_{"brenvia-updater-person"};
  fs::path root_ = temp_.path();
  fs::path install_root_;
  std::optional<test_peers::XvfbDisplay> display_;
  std::unique_ptr<FakeCloud> cloud_;
};

TEST_F(UpdaterPerson, EachSetupOutcomeReachesItsPageAndExitStatus) {
  struct Case {
    int setup_exit;
    std::string result_line;  // in the update log; empty: the failure page
    int exit_status;
    bool desktop_reopened;
  };
  const std::vector<Case> cases{
      {0, "结果 UPDATED：更新成功", 0, true},
      {1, "结果 RESTORED：更新失败，已恢复原版本", 1, true},
      {2, "结果 ROLLBACK_INCOMPLETE：更新失败，且没能完全恢复", 2, true},
      {3, "结果 NOT_STARTED：更新没有开始", 3, true},
      {7, "结果 FAILED：更新程序异常退出", 7, true},
      {126, "结果 CANCELLED：已取消更新", 0, false},
      {127, "", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("setup exit " + std::to_string(c.setup_exit));
    fs::create_directories(root_ / "update-elevator");
    std::ofstream(root_ / "update-elevator/exit-code") << c.setup_exit;
    std::error_code ignored;
    fs::remove(update_log(), ignored);

    platform::ProcessOptions options;
    options.arguments = {"--prompt"};
    options.environment = environment();
    auto prompt = platform::ChildProcess::spawn(kUpdater, options);
    ASSERT_TRUE(prompt) << prompt.error().describe();
    ASSERT_TRUE(wait_for_log("服务器版本 0.1.21（安装包 150000 字节）", 30s)) << read_all(update_log());

    if (c.setup_exit == 0) {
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
    const std::string calls = read_all(root_ / "update-elevator/calls");
    EXPECT_NE(calls.find((install_root_ / "vornrefit-setup").string() + " "), std::string::npos) << calls;
    EXPECT_NE(calls.find("BrenviaAgent-Setup-0.1.21-x64.exe /S"), std::string::npos) << calls;
    stop_desktop_stub();
  }
}

}  // namespace
}  // namespace brenvia
