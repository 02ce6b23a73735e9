// vornpanel as a person meets it: the real program on a private X server, run as an interactive user from the
// installation folder beside the real vornhost (the only place the control pipe gives it full access), with the
// fake cloud behind the service. The window is looked at through screenshots and driven through its window
// channel as the updater and a second start drive it.
#include "service_test_cloud.hpp"

#include "peers/fake_cloud.hpp"
#include "peers/golden_image.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/system_accounts.hpp"
#include "peers/temp_folder.hpp"
#include "peers/xvfb_display.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-instance/instance_configuration.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/process.hpp"
#include "agent-windows/configuration_pipe_records.hpp"
#include "agent-windows/desktop_window_channel.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLongName = "华东大区第三十七号连锁药房收银台东侧靠窗那台打印电脑的设备名字非常非常长而且还要再长一些";

// A program started as another user, with its environment given whole.
class UserProgram {
 public:
  UserProgram(const fs::path& program, uid_t uid, gid_t gid, std::vector<std::string> environment) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(120);
      }
      std::vector<char*> env;
      for (auto& entry : environment) env.push_back(entry.data());
      env.push_back(nullptr);
      std::string path = program.string();
      char* argv[] = {path.data(), nullptr};
      ::execve(path.c_str(), argv, env.data());
      ::_exit(127);
    }
  }
  ~UserProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code; none while it runs past the timeout (or when a signal ended it: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    return status_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Desktop : public ::testing::Test {
 protected:
  Desktop() {
    ::chmod(root_.c_str(), 0755);
    ::setenv("BRENVIA_ROOT", root_.c_str(), 1);
    ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    const auto& identity = instance::build_identity();
    // The installation folder: the programs linked in beside each other (same file system as the build).
    install_ = root_ / "opt" / "BrenviaAgent";
    fs::create_directories(install_);
    for (const char* name : {"vornhost", "vornpanel"}) {
      std::error_code error;
      fs::create_hard_link(fs::path(BRENVIA_BIN_DIR) / name, install_ / name, error);
      if (error) fs::copy_file(fs::path(BRENVIA_BIN_DIR) / name, install_ / name);
    }
    // The interactive user: a login shell, a home and logind's runtime folder.
    account_ = std::make_unique<test_peers::TemporaryAccount>("/bin/bash");
    uid_ = account_->uid();
    home_ = root_ / "home" / "user";
    runtime_ = root_ / "run" / "user" / std::to_string(uid_);
    for (const auto& folder : {home_, runtime_}) {
      fs::create_directories(folder);
      ::chown(folder.c_str(), uid_, 65534);
      ::chmod(folder.c_str(), 0700);
    }
    window_socket_ = runtime_ / identity.BRIDGE_WINDOW_CLASS;
    configuration_socket_ =
        *platform::pipe_socket_path(*platform::run_folder(identity.DATA_DIRECTORY), identity.CONFIGURATION_PIPE);
    const auto configuration = instance::build_instance_configuration();
    title_ = "Brenvia Agent [" + std::string(*instance::environment_label(configuration.environment)) + "]";
    auto display = test_peers::XvfbDisplay::start(1024, 800);
    EXPECT_TRUE(display) << (display ? "" : display.error());
    if (display) display_.emplace(std::move(*display));
  }
  ~Desktop() override {
    panels_.clear();
    service_.reset();
    cloud_.reset();
    ::unsetenv("BRENVIA_ROOT");
    ::unsetenv("PROGRAMDATA");
  }

  void start_service(const std::string& authorization_body) {
    test_peers::FakeCloudOptions options;
    options.tls = test_peers::FakeCloudTls::None;
    options.port = integration::cloud_port();
    auto cloud = test_peers::FakeCloud::start(options);
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    ASSERT_TRUE(cloud_->set_replies(integration::idle_device_replies(authorization_body)));
    const auto& identity = instance::build_identity();
    auto registered = test_peers::register_service_unit(identity.SERVICE_NAME, install_ / "vornhost", false);
    ASSERT_TRUE(registered) << registered.error();
    test_peers::ServiceSupervisorOptions service;
    service.program = install_ / "vornhost";
    service.root = root_;
    service.service_name = identity.SERVICE_NAME;
    service.environment.emplace_back("CUPS_SERVER", (root_ / "no-cups.sock").string());
    auto supervisor = test_peers::ServiceSupervisor::start(service);
    ASSERT_TRUE(supervisor) << supervisor.error();
    service_ = std::move(*supervisor);
    ASSERT_TRUE(service_->wait_for_report("READY=1", 30s));
  }

  void configure() {
    windows::DeviceConfigurationRequestV1 request(1, "machine-token-1");
    auto reply = test_peers::exchange_as_user(
        configuration_socket_, test_peers::configuration_frame(*windows::write_device_configuration_request(request)),
        false, uid_, 65534, 60s);
    ASSERT_TRUE(reply && reply->connected) << (reply ? "" : reply.error());
    ASSERT_NE(reply->received.find(R"("success":true)"), std::string::npos) << reply->received;
  }

  UserProgram& start_panel(std::vector<std::string> extra = {}) {
    std::vector<std::string> environment = {
        "BRENVIA_ROOT=" + root_.string(), "PROGRAMDATA=" + (root_ / "ProgramData").string(),
        "HOME=" + home_.string(),         display_->environment_entry(),
        "QT_QPA_PLATFORM=xcb",            "PATH=/usr/bin:/bin",
        "CUPS_SERVER=" + (root_ / "no-cups.sock").string()};
    if (const char* options = std::getenv("ASAN_OPTIONS")) environment.push_back(std::string("ASAN_OPTIONS=") + options);
    environment.insert(environment.end(), extra.begin(), extra.end());
    panels_.push_back(std::make_unique<UserProgram>(install_ / "vornpanel", uid_, 65534, environment));
    return *panels_.back();
  }

  std::optional<std::uint64_t> main_window(std::chrono::milliseconds timeout = 60s) {
    // xdotool matches the name in the X server's own encoding, not UTF-8: only its ASCII parts are compared.
    return display_->find_window("^Brenvia Agent \\[.*\\]$", timeout);
  }

  // Waits until the window looks as its reference (the self-check box left out); with BRENVIA_UPDATE_GOLDEN=1
  // the reference is written after the window has had time to settle.
  ::testing::AssertionResult settles_as(std::uint64_t window, const std::string& name, std::chrono::seconds timeout) {
    const char* update = std::getenv("BRENVIA_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") std::this_thread::sleep_for(8s);
    const auto until = std::chrono::steady_clock::now() + timeout;
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no screenshot of " << name;
    while (true) {
      auto pixels = display_->grab_window(window);
      if (pixels) {
        const test_peers::ImageView view{pixels->rgbx.data(), pixels->width, pixels->height,
                                         std::size_t{pixels->width} * 4};
        // The local status box holds this machine's facts.
        last = test_peers::matches_golden(
            view, std::string(BRENVIA_SOURCE_DIR) + "/tests/integration/golden/" + name + ".png",
            {.max_differing = 0.01, .channel_tolerance = 48, .masked = {{16, 106, pixels->width - 32, pixels->height - 198}}});
        if (last) return last;
      }
      if (std::chrono::steady_clock::now() >= until) return last;
      std::this_thread::sleep_for(300ms);
    }
  }

  test_peers::TempFolder temp_{"brenvia-desktop"};
  fs::path root_ = temp_.path();
  fs::path install_, home_, runtime_, window_socket_, configuration_socket_;
  uid_t uid_ = 0;
  std::string title_;
  std::unique_ptr<test_peers::TemporaryAccount> account_;
  std::optional<test_peers::XvfbDisplay> display_;
  std::unique_ptr<test_peers::FakeCloud> cloud_;
  std::unique_ptr<test_peers::ServiceSupervisor> service_;
  std::vector<std::unique_ptr<UserProgram>> panels_;
};

TEST_F(Desktop, ShowsTheServiceStateKeepsOneInstanceAndStepsAsideForTheUpdater) {
  ASSERT_TRUE(display_);
  ASSERT_TRUE(account_->created());
  std::string authorization = integration::kAuthorizationBody;
  authorization.replace(authorization.find("一号仓前台"), std::string("一号仓前台").size(), kLongName);
  ASSERT_NO_FATAL_FAILURE(start_service(authorization));

  // A desktop with a tray: closing the window hides it.
  platform::ProcessOptions tray_options;
  tray_options.arguments = {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"};
  tray_options.environment = platform::environment_with({{"DISPLAY", display_->name()}});
  auto tray = platform::ChildProcess::spawn("/usr/bin/trayer", tray_options);
  ASSERT_TRUE(tray) << tray.error().describe();
  ASSERT_TRUE(display_->find_window("^panel$", 10s));

  // Before any token the service refuses the panel: the "not bound" line, not a network failure.
  UserProgram& panel = start_panel();
  auto window = main_window();
  ASSERT_TRUE(window) << "no main window";
  EXPECT_TRUE(settles_as(*window, "desktop_unbound", 30s));

  // Configured as that user: online, and the long device name cut to two lines.
  ASSERT_NO_FATAL_FAILURE(configure());
  EXPECT_TRUE(settles_as(*window, "desktop_online_long_name", 30s));

  // Closed, it hides behind its tray icon; a second start raises it and ends with 0.
  ASSERT_TRUE(display_->request_close(*window));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(display_->window_visible(*window));
  EXPECT_FALSE(panel.wait(0ms));
  UserProgram& second = start_panel();
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_TRUE(main_window(10s));

  // A peer's DISABLE greys the window for as long as its connection holds it.
  auto before = display_->grab_window(*window);
  ASSERT_TRUE(before);
  {
    auto holder = windows::WindowChannelClient::connect(window_socket_, platform::deadline_after(5s));
    ASSERT_TRUE(holder) << holder.error().describe();
    ASSERT_TRUE(holder->send(windows::WindowMessage::disable, platform::deadline_after(5s)));
    std::this_thread::sleep_for(500ms);
    auto greyed = display_->grab_window(*window);
    ASSERT_TRUE(greyed);
    EXPECT_NE(greyed->rgbx, before->rgbx);
  }
  EXPECT_TRUE(settles_as(*window, "desktop_online_long_name", 10s));

  // The updater asks: the panel asks the service for maintenance and exits 0 once it is granted.
  auto ping = windows::ping_window(window_socket_, platform::deadline_after(5s));
  ASSERT_TRUE(ping) << ping.error().describe();
  EXPECT_EQ(ping->window_id, *window);
  // The service refuses while an automatic run holds the command session: the panel then shows its refusal box
  // and stays, and the updater asks again later.
  std::optional<int> exit_code;
  for (int attempt = 0; attempt < 3 && !exit_code; ++attempt) {
    EXPECT_EQ(*windows::send_window_message(window_socket_, windows::WindowMessage::ask_exit,
                                            platform::deadline_after(5s)),
              1);
    exit_code = panel.wait(15s);
    for (auto box : display_->windows_named("^Brenvia Agent \\[.*\\]$")) {
      if (box != *window) display_->request_close(box);
    }
  }
  EXPECT_EQ(exit_code, 0);
}

TEST_F(Desktop, WithoutATrayClosingTheWindowEndsTheProgram) {
  ASSERT_TRUE(display_);
  ASSERT_TRUE(account_->created());
  UserProgram& panel = start_panel();
  auto window = main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(display_->request_close(*window));
  EXPECT_EQ(panel.wait(30s), 0);
}

}  // namespace
}  // namespace brenvia
