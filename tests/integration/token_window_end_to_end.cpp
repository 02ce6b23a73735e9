// Vornsetup as a person uses it: under Xvfb, owned by a desktop window, against the real vornhost (under the
// test supervisor, with the fake cloud), clicked and typed into with xdotool, its screen compared with kept PNGs,
// and its memory searched for the token afterwards. The desktop window is a stand-in that serves the desktop's
// window socket and records what it is told.
#include "process_memory_scan.hpp"
#include "service_test_cloud.hpp"

#include "peers/fake_cloud.hpp"
#include "peers/golden_image.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/system_accounts.hpp"
#include "peers/temp_folder.hpp"
#include "peers/xvfb_display.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using integration::kAuthorizationBody;
using integration::kAuthorizationPath;
using test_peers::FakeReply;

const std::string kTitle = "Brenvia Agent \\[测试环境\\] - 设备授权";

class TokenWindowEndToEnd : public ::testing::Test {
 protected:
  TokenWindowEndToEnd() {
    ::chmod(root_.c_str(), 0755);
    ::setenv("BRENVIA_ROOT", root_.c_str(), 1);
    ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    const auto& identity = instance::build_identity();
    service_name_ = identity.SERVICE_NAME;
    EXPECT_TRUE(account_.created());
    // The person's own folders: home and runtime folder (the desktop window's socket lives there).
    for (const fs::path& folder : {home_, runtime_}) {
      fs::create_directories(folder);
      EXPECT_EQ(::chown(folder.c_str(), uid_, kGroup), 0);
      ::chmod(folder.c_str(), 0700);
    }
    ::chmod(temp_.path().c_str(), 0755);

    auto registered = test_peers::register_service_unit(service_name_, fs::path(BRENVIA_BIN_DIR) / "vornhost", false);
    EXPECT_TRUE(registered) << (registered ? "" : registered.error());

    auto display = test_peers::XvfbDisplay::start();
    EXPECT_TRUE(display) << (display ? "" : display.error());
    if (display) display_ = std::make_unique<test_peers::XvfbDisplay>(std::move(*display));
  }
  ~TokenWindowEndToEnd() override {
    setup_.reset();
    desktop_.reset();
    display_.reset();
    service_.reset();
    cloud_.reset();
    ::unsetenv("BRENVIA_ROOT");
    ::unsetenv("PROGRAMDATA");
  }

  void start_cloud() {
    test_peers::FakeCloudOptions cloud_options;
    cloud_options.tls = test_peers::FakeCloudTls::None;
    cloud_options.port = integration::cloud_port();
    auto cloud = test_peers::FakeCloud::start(cloud_options);
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
  }

  void start_service(const fs::path& program = fs::path(BRENVIA_BIN_DIR) / "vornhost") {
    test_peers::ServiceSupervisorOptions options;
    options.program = program;
    options.root = root_;
    options.service_name = service_name_;
    options.environment.emplace_back("CUPS_SERVER", (root_ / "no-cups.sock").string());
    auto service = test_peers::ServiceSupervisor::start(options);
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
    ASSERT_TRUE(service_->wait_for_report("READY=1", 10s));
  }

  // A program of the person's session: their uid, their display, their folders.
  Result<platform::ChildProcess, platform::PlatformError> run_as_person(const fs::path& program,
                                                                         std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.arguments = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(kGroup), "--clear-groups",
                         program.string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = platform::environment_with({{"DISPLAY", display_->name()},
                                                      {"HOME", home_.string()},
                                                      {"XDG_RUNTIME_DIR", runtime_.string()},
                                                      {"QT_QPA_PLATFORM", "xcb"},
                                                      {"LSAN_OPTIONS", "suppressions=" BRENVIA_SOURCE_DIR
                                                                       "/apps/configure/lsan-qt.supp"},
                                                      {"CUPS_SERVER", (root_ / "no-cups.sock").string()},
                                                      {"XDG_DATA_HOME", std::nullopt}});
    return platform::ChildProcess::spawn("/usr/bin/setpriv", options);
  }

  // Starts the desktop window; its X window id.
  std::uint64_t start_desktop() {
    auto desktop = run_as_person(fs::path(BRENVIA_BINARY_DIR) / "tests" / "desktop-window-stub", {desktop_log_.string()});
    EXPECT_TRUE(desktop) << (desktop ? "" : desktop.error().describe());
    if (!desktop) return 0;
    desktop_ = std::make_unique<platform::ChildProcess>(std::move(*desktop));
    EXPECT_TRUE(wait_for_desktop_line("READY ", 20s)) << [this] {
      (void)desktop_->wait(0ms);
      return desktop_->standard_error().text;
    }();
    for (const auto& line : desktop_lines()) {
      if (line.rfind("READY ", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
  }

  std::vector<std::string> desktop_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(desktop_log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool wait_for_desktop_line(const std::string& prefix, std::chrono::milliseconds timeout, std::size_t count = 1) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      std::size_t seen = 0;
      for (const auto& line : desktop_lines()) seen += line.rfind(prefix, 0) == 0 ? 1 : 0;
      if (seen >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Starts vornsetup owned by `owner` and waits for a window with its title: that window's id.
  std::optional<std::uint64_t> start_setup(const std::string& owner) {
    auto setup = run_as_person(fs::path(BRENVIA_BIN_DIR) / "vornsetup", {"--owner-window", owner});
    EXPECT_TRUE(setup) << (setup ? "" : setup.error().describe());
    if (!setup) return std::nullopt;
    setup_ = std::make_unique<platform::ChildProcess>(std::move(*setup));
    return display_->find_window(kTitle, 20s);
  }

  // A point of the window's client area on the screen.
  void click_in(std::uint64_t window, int x, int y) {
    auto frame = display_->window_frame(window);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(display_->click(frame->x + x, frame->y + y));
  }
  void click_token_box(std::uint64_t window) { click_in(window, 60, 96 + 16); }
  // xdotool's synchronous move waits for the pointer to move: a second click on the same button goes elsewhere
  // on it.
  void click_verify(std::uint64_t window, int shift = 0) { click_in(window, 20 + 66 + shift, 322 + 18); }

  std::size_t authorization_requests() {
    auto log = cloud_->log();
    if (!log) return 0;
    std::size_t count = 0;
    for (const auto& request : log->requests) {
      count += request.request_line.rfind("GET " + kAuthorizationPath + " ", 0) == 0 ? 1 : 0;
    }
    return count;
  }
  bool wait_for_authorizations(std::size_t count, std::chrono::seconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      if (authorization_requests() >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The window as a person sees it, compared with the kept PNG (waited for: the screen follows the service's
  // answer within moments).
  ::testing::AssertionResult screen_matches(std::uint64_t window, const std::string& name,
                                            std::vector<test_peers::PixelRect> masked = {}) {
    const fs::path reference = fs::path(BRENVIA_SOURCE_DIR) / "apps/configure/tests/golden" / (name + ".png");
    test_peers::GoldenOptions options;
    options.channel_tolerance = 32;
    options.masked = std::move(masked);
    const bool updating = std::getenv("BRENVIA_UPDATE_GOLDEN") != nullptr;
    if (updating) std::this_thread::sleep_for(1500ms);
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no screenshot of " << name;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto pixels = display_->grab_window(window);
      if (pixels) {
        last = test_peers::matches_golden({pixels->rgbx.data(), pixels->width, pixels->height, pixels->width * 4u},
                                          reference, options);
        if (last || updating) return last;
      }
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }

  static constexpr gid_t kGroup = 65534;
  test_peers::TempFolder temp_{"brenvia-setup-e2e"};
  fs::path root_ = temp_.path() / "root";
  fs::path home_ = temp_.path() / "home";
  fs::path runtime_ = temp_.path() / "runtime";
  fs::path desktop_log_ = home_ / "desktop.log";
  std::string service_name_;
  test_peers::TemporaryAccount account_{"/bin/bash"};
  uid_t uid_ = account_.uid();
  std::unique_ptr<test_peers::FakeCloud> cloud_;
  std::unique_ptr<test_peers::ServiceSupervisor> service_;
  std::unique_ptr<test_peers::XvfbDisplay> display_;
  std::unique_ptr<platform::ChildProcess> desktop_;
  std::unique_ptr<platform::ChildProcess> setup_;
};

// The real desktop program as the owner: installed beside the service (where the control pipe serves it), its
// window found on the screen, vornsetup started with that window as it is started from the desktop's button.
class TokenWindowOwnedByThePanel : public TokenWindowEndToEnd {
 protected:
  TokenWindowOwnedByThePanel() {
    fs::create_directories(install_);
    for (const char* name : {"vornhost", "vornpanel"}) {
      std::error_code error;
      fs::create_hard_link(fs::path(BRENVIA_BIN_DIR) / name, install_ / name, error);
      if (error) fs::copy_file(fs::path(BRENVIA_BIN_DIR) / name, install_ / name);
    }
    auto registered = test_peers::register_service_unit(service_name_, install_ / "vornhost", false);
    EXPECT_TRUE(registered) << (registered ? "" : registered.error());
  }
  ~TokenWindowOwnedByThePanel() override { panel_.reset(); }

  // The bottom row of the panel (its buttons): greyed while the panel is disabled, whatever the status says.
  std::optional<std::vector<std::uint8_t>> panel_buttons(std::uint64_t panel) {
    auto pixels = display_->grab_window(panel);
    if (!pixels || pixels->height < 90) return std::nullopt;
    const std::size_t row = std::size_t{pixels->width} * 4;
    return std::vector<std::uint8_t>(pixels->rgbx.end() - static_cast<std::ptrdiff_t>(90 * row), pixels->rgbx.end());
  }
  bool buttons_become(std::uint64_t panel, const std::vector<std::uint8_t>& wanted, bool equal) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto now = panel_buttons(panel);
      if (now && (*now == wanted) == equal) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  fs::path install_ = root_ / "opt" / "BrenviaAgent";
  std::unique_ptr<platform::ChildProcess> panel_;
};

TEST_F(TokenWindowEndToEnd, RefusedThenAcceptedTokenLeavesNoCopyAndGivesTheDesktopBack) {
  ASSERT_TRUE(display_);
  ASSERT_NO_FATAL_FAILURE(start_cloud());
  FakeReply refused = FakeReply::json("GET", kAuthorizationPath, 401, R"({"success":false,"code":401,"message":"bad"})");
  refused.times = 1;
  refused.delay_ms = 3000;  // long enough to try closing the window meanwhile
  ASSERT_TRUE(cloud_->set_replies({refused, FakeReply::json("GET", kAuthorizationPath, 200, kAuthorizationBody)}));
  ASSERT_NO_FATAL_FAILURE(start_service());
  const std::uint64_t desktop = start_desktop();
  ASSERT_NE(desktop, 0u);

  auto window = start_setup(std::to_string(desktop));
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for_desktop_line("ENABLED 0", 10s)) << "the desktop stays usable under the token window";
  EXPECT_TRUE(screen_matches(*window, "xvfb-token-window-input"));
  // Window managers keep it above its owner.
  platform::ProcessOptions xprop;
  xprop.arguments = {"-id", std::to_string(*window), "WM_TRANSIENT_FOR"};
  xprop.environment = platform::environment_with({{"DISPLAY", display_->name()}});
  auto transient = platform::run_process("/usr/bin/xprop", xprop, 10s);
  ASSERT_TRUE(transient);
  std::ostringstream owner_hex;
  owner_hex << "0x" << std::hex << desktop;
  EXPECT_NE(transient->standard_output.text.find("window id # " + owner_hex.str()), std::string::npos)
      << transient->standard_output.text;

  // Typed, not yet sent: the box holds it, and the search sees it there.
  // No run of consecutive characters: those sit in every font's and keyboard's tables.
  const std::string refused_token = "refused-Tk7Qx2Pm9Vb4Zr";
  click_token_box(*window);
  ASSERT_TRUE(display_->type(refused_token));
  std::vector<integration::SecretSighting> typed;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (typed.empty() && std::chrono::steady_clock::now() < give_up) {
    typed = integration::find_secret_in_memory(setup_->pid(), refused_token);
  }
  ASSERT_FALSE(typed.empty()) << "the memory search does not see a typed token";
  EXPECT_EQ(typed.front().form, "UTF-16LE");

  click_verify(*window);
  // While the service works (the cloud answers after 3 s), the title bar's close button is answered with a
  // message box and the window stays.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(display_->request_close(*window));
  const auto box_deadline = std::chrono::steady_clock::now() + 10s;
  while (display_->windows_named(kTitle).size() < 2 && std::chrono::steady_clock::now() < box_deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(display_->windows_named(kTitle).size(), 2u) << "no message box while busy";
  ASSERT_TRUE(display_->key("Return"));
  ASSERT_TRUE(wait_for_authorizations(1, 20s));
  // Whether the box has the focus back after the message box depends on a window manager: left out.
  EXPECT_TRUE(screen_matches(*window, "xvfb-token-window-refused", {{20, 96, 640, 32}}));

  const std::string accepted_token = "accepted-Hq3Wn8Ls5Dc1Yf";
  click_token_box(*window);
  ASSERT_TRUE(display_->type(accepted_token));
  click_verify(*window);
  ASSERT_TRUE(wait_for_authorizations(2, 20s));
  EXPECT_TRUE(screen_matches(*window, "xvfb-token-window-accepted"));

  // Both attempts are over and the window is still open: no copy of either token is left.
  for (const auto& token : {refused_token, accepted_token}) {
    for (const auto& sighting : integration::find_secret_in_memory(setup_->pid(), token)) {
      ADD_FAILURE() << token << " found as " << sighting.form << " in " << sighting.mapping;
    }
  }

  // "完成" closes the window and gives the desktop back, in front.
  click_verify(*window, 20);
  auto ended = setup_->wait(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code, 0);
  EXPECT_TRUE(wait_for_desktop_line("ENABLED 1", 5s));
  EXPECT_TRUE(wait_for_desktop_line("ACTIVATE", 5s));
}

TEST_F(TokenWindowEndToEnd, AKilledSetupLeavesTheDesktopEnabled) {
  ASSERT_TRUE(display_);
  const std::uint64_t desktop = start_desktop();
  ASSERT_NE(desktop, 0u);
  ASSERT_TRUE(start_setup(std::to_string(desktop)));
  ASSERT_TRUE(wait_for_desktop_line("ENABLED 0", 10s));
  ASSERT_EQ(::kill(setup_->pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_for_desktop_line("ENABLED 1", 10s));
}

TEST_F(TokenWindowEndToEnd, AnOwnerThatIsNotTheDesktopWindowIsRefused) {
  ASSERT_TRUE(display_);
  const std::uint64_t desktop = start_desktop();
  ASSERT_NE(desktop, 0u);
  auto box = start_setup(std::to_string(desktop + 1));
  ASSERT_TRUE(box) << "no message box";
  EXPECT_TRUE(screen_matches(*box, "xvfb-owner-gone"));
  ASSERT_TRUE(display_->key("Return"));
  auto ended = setup_->wait(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code, 0);
  for (const auto& line : desktop_lines()) EXPECT_NE(line, "ENABLED 0") << "the desktop was disabled";
}

TEST_F(TokenWindowOwnedByThePanel, GreysThePanelConfiguresTheDeviceAndGivesThePanelBack) {
  ASSERT_TRUE(display_);
  ASSERT_NO_FATAL_FAILURE(start_cloud());
  const std::string agent = "/api/v1/machine-agent";
  auto ok = [](const std::string& data) { return R"({"success":true,"code":0,"message":"ok","data":)" + data + "}"; };
  ASSERT_TRUE(cloud_->set_replies({
      FakeReply::json("GET", kAuthorizationPath, 200, kAuthorizationBody),
      FakeReply::json("POST", agent + "/heartbeat", 200,
                      ok(R"({"serverTime":"2026-12-15T08:00:00Z","heartbeatIntervalSeconds":2,)"
                         R"("onlineWindowSeconds":30,"signals":[]})")),
      FakeReply::json("POST", agent + "/commands/claim", 200, ok(R"({"items":[],"serverTime":"2026-12-15T08:00:00Z"})")),
  }));
  ASSERT_NO_FATAL_FAILURE(start_service(install_ / "vornhost"));
  auto panel = run_as_person(install_ / "vornpanel", {});
  ASSERT_TRUE(panel) << panel.error().describe();
  panel_ = std::make_unique<platform::ChildProcess>(std::move(*panel));
  auto panel_window = display_->find_window("^Brenvia Agent \\[.*\\]$", 60s);
  ASSERT_TRUE(panel_window) << "no desktop window";
  std::this_thread::sleep_for(1s);  // its first status
  auto enabled = panel_buttons(*panel_window);
  ASSERT_TRUE(enabled);

  auto window = start_setup(std::to_string(*panel_window));
  ASSERT_TRUE(window) << "no token window";
  EXPECT_TRUE(buttons_become(*panel_window, *enabled, false)) << "the panel is not greyed";

  click_token_box(*window);
  ASSERT_TRUE(display_->type("panel-Jx4Rk8Tw2Nq6Vz"));
  click_verify(*window);
  ASSERT_TRUE(wait_for_authorizations(1, 20s));
  EXPECT_TRUE(screen_matches(*window, "xvfb-token-window-accepted"));
  click_verify(*window, 20);
  auto ended = setup_->wait(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code, 0);
  EXPECT_TRUE(buttons_become(*panel_window, *enabled, true)) << "the panel did not come back enabled";
  EXPECT_TRUE(screen_matches(*panel_window, "xvfb-panel-after-configuration", {{16, 106, 728, 562}}));
}

}  // namespace
}  // namespace brenvia
