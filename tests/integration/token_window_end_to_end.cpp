// Vornsetup as a person uses it: under Xvfb, started from the real desktop program's "配置设备 Token" button,
// both installed beside the real vornhost (under the test supervisor, with the fake cloud), clicked and typed
// into with xdotool, its screen compared with kept PNGs, and its memory searched for the token afterwards. The
// desktop's side (greyed while the token window is open, enabled and in front afterwards) is looked at on the
// screen as well.
#include "process_memory_scan.hpp"
#include "service_root.hpp"

#include "peers/golden_image.hpp"
#include "peers/system_accounts.hpp"
#include "peers/xvfb_display.hpp"

#include "agent-platform/process.hpp"
#include "ui/view/main_layout.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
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
// xdotool matches the name in the X server's own encoding, not UTF-8: only the ASCII parts are compared; the
// anchor keeps the token window's longer title out.
const std::string kPanelTitle = "^Brenvia Agent \\[.*\\]$";

class TokenWindowEndToEnd : public ::testing::Test {
 protected:
  TokenWindowEndToEnd() {
    EXPECT_TRUE(account_.created());
    // The person's own folders: home and runtime folder (the desktop window's socket lives there).
    for (const fs::path& folder : {home_, runtime_}) {
      fs::create_directories(folder);
      EXPECT_EQ(::chown(folder.c_str(), uid_, kGroup), 0);
      ::chmod(folder.c_str(), 0700);
    }
    // The installation folder: the desktop program starts vornsetup from its own folder, and the control pipe
    // serves only the vornpanel beside the running vornhost.
    fs::create_directories(install_);
    for (const char* name : {"vornhost", "vornpanel", "vornsetup"}) {
      std::error_code error;
      fs::create_hard_link(fs::path(BRENVIA_BIN_DIR) / name, install_ / name, error);
      if (error) fs::copy_file(fs::path(BRENVIA_BIN_DIR) / name, install_ / name);
    }
    root_.register_unit(install_ / "vornhost");

    auto display = test_peers::XvfbDisplay::start(1024, 800);
    EXPECT_TRUE(display) << (display ? "" : display.error());
    if (display) display_ = std::make_unique<test_peers::XvfbDisplay>(std::move(*display));
  }
  ~TokenWindowEndToEnd() override {
    // A vornsetup the desktop started is not this test's child: it is ended by its pid.
    if (auto setup = setup_pid()) ::kill(*setup, SIGKILL);
    setup_.reset();
    panel_.reset();
    display_.reset();
  }

  void start_service() {
    ASSERT_NO_FATAL_FAILURE(root_.start_service(install_ / "vornhost", {{"CUPS_SERVER", no_cups_.string()}}));
  }

  // A program of the person's session: their uid, their display, their folders.
  Result<platform::ChildProcess, platform::PlatformError> run_as_person(const fs::path& program,
                                                                         std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.arguments = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(kGroup), "--clear-groups",
                         program.string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // Under the sanitizers a report (a leak at exit included) goes to a file of its own: a vornsetup started by
    // the desktop is not this test's child, so its exit status is not seen here.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer_options =
        std::string(sanitizer != nullptr ? sanitizer : "") + ":log_path=" + sanitizer_log_.string();
    options.environment = platform::environment_with({{"DISPLAY", display_->name()},
                                                      {"ASAN_OPTIONS", sanitizer_options},
                                                      {"HOME", home_.string()},
                                                      {"XDG_RUNTIME_DIR", runtime_.string()},
                                                      {"QT_QPA_PLATFORM", "xcb"},
                                                      {"LSAN_OPTIONS", "suppressions=" BRENVIA_SOURCE_DIR
                                                                       "/apps/configure/lsan-qt.supp:print_suppressions=0"},
                                                      {"CUPS_SERVER", no_cups_.string()},
                                                      {"XDG_DATA_HOME", std::nullopt}});
    return platform::ChildProcess::spawn("/usr/bin/setpriv", options);
  }

  // Starts the desktop program from the installation folder: its window, once its buttons are drawn.
  std::optional<std::uint64_t> start_panel() {
    auto panel = run_as_person(install_ / "vornpanel", {});
    EXPECT_TRUE(panel) << (panel ? "" : panel.error().describe());
    if (!panel) return std::nullopt;
    panel_ = std::make_unique<platform::ChildProcess>(std::move(*panel));
    auto window = display_->find_window(kPanelTitle, 60s);
    EXPECT_TRUE(window) << "no desktop window";
    if (!window) return std::nullopt;
    EXPECT_TRUE(panel_becomes(*window, false)) << "the desktop's buttons are not drawn";
    return window;
  }

  // The desktop's buttons as the layout places them for its client area, in screen coordinates.
  std::optional<test_peers::ScreenRect> panel_button(std::uint64_t panel, bridge::view::MainControl control) {
    auto frame = display_->window_frame(panel);
    if (!frame) return std::nullopt;
    auto layout = bridge::view::layout_main_controls(frame->width, frame->height);
    if (!layout) return std::nullopt;
    const auto& rect = bridge::view::at(*layout, control);
    return test_peers::ScreenRect{frame->x + rect.x, frame->y + rect.y, rect.width, rect.height};
  }

  // Whether the desktop's button row shows no dark text: every button's label is drawn grey while the window is
  // disabled, black (the pointer's hover and the focus frame change only the buttons' faces) while it is not.
  std::optional<bool> panel_greyed(std::uint64_t panel) {
    auto frame = display_->window_frame(panel);
    auto first = panel_button(panel, bridge::view::MainControl::configure_button);
    auto last = panel_button(panel, bridge::view::MainControl::update_button);
    auto pixels = display_->grab_window(panel);
    if (!frame || !first || !last || !pixels) return std::nullopt;
    std::size_t dark = 0;
    for (int y = first->y - frame->y; y < first->y - frame->y + first->height; ++y) {
      for (int x = first->x - frame->x; x < last->x - frame->x + last->width; ++x) {
        if (x < 0 || y < 0 || x >= static_cast<int>(pixels->width) || y >= static_cast<int>(pixels->height)) continue;
        const std::uint8_t* p = &pixels->rgbx[(static_cast<std::size_t>(y) * pixels->width + x) * 4];
        dark += (p[0] < 0x50 && p[1] < 0x50 && p[2] < 0x50) ? 1 : 0;
      }
    }
    return dark == 0;
  }
  bool panel_becomes(std::uint64_t panel, bool greyed, std::chrono::milliseconds timeout = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      if (panel_greyed(panel) == greyed) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The vornsetup running from the installation folder, whoever started it.
  std::optional<pid_t> setup_pid() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code unreadable;
      if (fs::read_symlink(entry.path() / "exe", unreadable) == install_ / "vornsetup") return std::stoi(name);
    }
    return std::nullopt;
  }
  // What the sanitizers reported about that process, if anything.
  std::string sanitizer_report(pid_t pid) const {
    std::ifstream in(sanitizer_log_.string() + "." + std::to_string(pid));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool setup_ends(std::chrono::milliseconds timeout) const {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (setup_pid()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // A person's click on "配置设备 Token": the token window it opens, and the vornsetup behind it.
  std::optional<std::uint64_t> open_token_window(std::uint64_t panel) {
    auto button = panel_button(panel, bridge::view::MainControl::configure_button);
    EXPECT_TRUE(button);
    if (!button || !display_->click(button->x + button->width / 2, button->y + button->height / 2)) return std::nullopt;
    auto window = display_->find_window(kTitle, 30s);
    EXPECT_TRUE(window) << "no token window";
    EXPECT_TRUE(setup_pid()) << "no vornsetup beside the desktop program";
    return window;
  }

  // Starts vornsetup directly with `arguments`, and waits for a window with its title: that window's id.
  std::optional<std::uint64_t> start_setup(std::vector<std::string> arguments) {
    auto setup = run_as_person(install_ / "vornsetup", std::move(arguments));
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

  // Another program of the person's session copies `text`: xclip owns the clipboard until the object goes. Waited
  // for until a reader gets the text back.
  std::unique_ptr<platform::ChildProcess> copy_to_clipboard(const std::string& text) {
    const fs::path file = root_.scratch() / "copied.txt";
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0644);
    auto owner = run_as_person("/usr/bin/xclip", {"-selection", "clipboard", "-quiet", "-in", file.string()});
    EXPECT_TRUE(owner) << (owner ? "" : owner.error().describe());
    if (!owner) return nullptr;
    auto copied = std::make_unique<platform::ChildProcess>(std::move(*owner));
    platform::ProcessOptions reader;
    reader.arguments = {"-selection", "clipboard", "-out"};
    reader.environment = platform::environment_with({{"DISPLAY", display_->name()}});
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto read = platform::run_process("/usr/bin/xclip", reader, 10s);
      if (read && read->standard_output.text == text) return copied;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "xclip does not own the clipboard";
    return nullptr;
  }

  std::size_t authorization_requests() {
    auto log = root_.cloud->log();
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
  integration::ServiceRoot root_{"brenvia-setup-e2e"};
  fs::path home_ = root_.scratch() / "home";
  fs::path runtime_ = root_.scratch() / "runtime";
  fs::path install_ = root_.path() / "opt" / "BrenviaAgent";
  fs::path no_cups_ = root_.path() / "no-cups.sock";
  fs::path sanitizer_log_ = home_ / "sanitizer";
  test_peers::TemporaryAccount account_{"/bin/bash"};
  uid_t uid_ = account_.uid();
  std::unique_ptr<test_peers::XvfbDisplay> display_;
  std::unique_ptr<platform::ChildProcess> panel_;
  std::unique_ptr<platform::ChildProcess> setup_;
};

TEST_F(TokenWindowEndToEnd, ConfiguresTheDeviceFromTheDesktopButtonAndLeavesNoCopyOfTheToken) {
  ASSERT_TRUE(display_);
  const std::string agent = "/api/v1/machine-agent";
  auto ok = [](const std::string& data) { return R"({"success":true,"code":0,"message":"ok","data":)" + data + "}"; };
  FakeReply refused = FakeReply::json("GET", kAuthorizationPath, 401, R"({"success":false,"code":401,"message":"bad"})");
  refused.times = 1;
  refused.delay_ms = 3000;  // long enough to try closing the window meanwhile
  ASSERT_NO_FATAL_FAILURE(root_.start_cloud({
      refused,
      FakeReply::json("GET", kAuthorizationPath, 200, kAuthorizationBody),
      FakeReply::json("POST", agent + "/heartbeat", 200,
                      ok(R"({"serverTime":"2026-12-15T08:00:00Z","heartbeatIntervalSeconds":2,)"
                         R"("onlineWindowSeconds":30,"signals":[]})")),
      FakeReply::json("POST", agent + "/commands/claim", 200, ok(R"({"items":[],"serverTime":"2026-12-15T08:00:00Z"})")),
  }));
  ASSERT_NO_FATAL_FAILURE(start_service());
  auto panel = start_panel();
  ASSERT_TRUE(panel);

  // The button opens the token window over the desktop, which is greyed while it is open.
  auto window = open_token_window(*panel);
  ASSERT_TRUE(window);
  EXPECT_TRUE(panel_becomes(*panel, true)) << "the desktop is not greyed under the token window";
  EXPECT_TRUE(screen_matches(*window, "xvfb-token-window-input"));
  // Window managers keep it above its owner.
  platform::ProcessOptions xprop;
  xprop.arguments = {"-id", std::to_string(*window), "WM_TRANSIENT_FOR"};
  xprop.environment = platform::environment_with({{"DISPLAY", display_->name()}});
  auto transient = platform::run_process("/usr/bin/xprop", xprop, 10s);
  ASSERT_TRUE(transient);
  std::ostringstream owner_hex;
  owner_hex << "0x" << std::hex << *panel;
  EXPECT_NE(transient->standard_output.text.find("window id # " + owner_hex.str()), std::string::npos)
      << transient->standard_output.text;

  // Typed, not yet sent: the box holds it, and the search sees it there.
  // No run of consecutive characters: those sit in every font's and keyboard's tables.
  const auto setup = setup_pid();
  ASSERT_TRUE(setup);
  const std::string refused_token = "refused-Tk7Qx2Pm9Vb4Zr";
  click_token_box(*window);
  ASSERT_TRUE(display_->type(refused_token));
  std::vector<integration::SecretSighting> typed;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (typed.empty() && std::chrono::steady_clock::now() < give_up) {
    typed = integration::find_secret_in_memory(*setup, refused_token);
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
  // The refusal's text and the verify button again. Whether the box has the focus back after the message box
  // depends on a window manager: left out.
  EXPECT_TRUE(screen_matches(*window, "xvfb-token-window-refused", {{20, 96, 640, 32}}));
  EXPECT_EQ(panel_greyed(*panel), true) << "the desktop came back while the token window is open";

  // The second token is pasted from another program. Once it is in the box, the box's UTF-16 units are its only
  // copy here: the bytes read from the clipboard are wiped already.
  const std::string accepted_token = "accepted-Hq3Wn8Ls5Dc1Yf";
  auto copied = copy_to_clipboard(accepted_token);
  ASSERT_TRUE(copied);
  click_token_box(*window);
  ASSERT_TRUE(display_->key("ctrl+v"));
  std::vector<integration::SecretSighting> pasted;
  const auto paste_deadline = std::chrono::steady_clock::now() + 10s;
  while (pasted.empty() && std::chrono::steady_clock::now() < paste_deadline) {
    pasted = integration::find_secret_in_memory(*setup, accepted_token);
  }
  ASSERT_FALSE(pasted.empty()) << "the pasted token is not in the box";
  for (const auto& sighting : pasted) {
    EXPECT_EQ(sighting.form, "UTF-16LE") << "a copy of the clipboard's bytes in " << sighting.mapping << " at 0x"
                                         << std::hex << sighting.address << ": " << sighting.around;
  }
  click_verify(*window);
  ASSERT_TRUE(wait_for_authorizations(2, 20s));
  EXPECT_TRUE(screen_matches(*window, "xvfb-token-window-accepted"));

  // Both attempts are over and the window is still open: no copy of either token is left.
  for (const auto& token : {refused_token, accepted_token}) {
    for (const auto& sighting : integration::find_secret_in_memory(*setup, token)) {
      ADD_FAILURE() << token << " found as " << sighting.form << " in " << sighting.mapping << " at 0x" << std::hex
                    << sighting.address << ": " << sighting.around;
    }
  }

  // "完成" closes the window and gives the desktop back: enabled, in front, and online within seconds.
  click_verify(*window, 20);
  ASSERT_TRUE(setup_ends(10s)) << "vornsetup still runs after \"完成\"";
  const std::string report = sanitizer_report(*setup);
  EXPECT_EQ(report.find("ERROR:"), std::string::npos) << report;
  EXPECT_TRUE(panel_becomes(*panel, false)) << "the desktop did not come back enabled";
  EXPECT_EQ(display_->focused_window(), panel) << "the desktop is not in front";
  EXPECT_TRUE(screen_matches(*panel, "xvfb-panel-after-configuration", {{16, 106, 728, 562}}));
}

TEST_F(TokenWindowEndToEnd, AKilledSetupLeavesTheDesktopEnabled) {
  ASSERT_TRUE(display_);
  auto panel = start_panel();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(open_token_window(*panel));
  ASSERT_TRUE(panel_becomes(*panel, true));
  const auto setup = setup_pid();
  ASSERT_TRUE(setup);
  ASSERT_EQ(::kill(*setup, SIGKILL), 0);
  EXPECT_TRUE(panel_becomes(*panel, false)) << "the desktop stays greyed after vornsetup died";
}

// Qt's own options are unknown arguments like any other: Qt never gets to take them out of the command line
// first (which would leave a valid-looking "--owner-window 1" and the owner-gone text instead).
TEST_F(TokenWindowEndToEnd, QtOptionsAreRefusedLikeAnyOtherArgument) {
  ASSERT_TRUE(display_);
  const std::vector<std::vector<std::string>> command_lines = {
      {"-platform", "xcb", "--owner-window", "1"},
      {"--owner-window", "1", "--style", "fusion"},
  };
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(arguments.front() + " ... " + arguments.back());
    auto box = start_setup(arguments);
    ASSERT_TRUE(box) << "no message box";
    EXPECT_TRUE(screen_matches(*box, "xvfb-arguments-invalid"));
    ASSERT_TRUE(display_->key("Return"));
    auto ended = setup_->wait(10s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->exit_code, 0);
  }
}

// The desktop is there, but the id given is not its window's: vornsetup refuses to open and never greys it.
TEST_F(TokenWindowEndToEnd, AnOwnerThatIsNotTheDesktopWindowIsRefused) {
  ASSERT_TRUE(display_);
  auto panel = start_panel();
  ASSERT_TRUE(panel);
  auto box = start_setup({"--owner-window", std::to_string(*panel + 1)});
  ASSERT_TRUE(box) << "no message box";
  EXPECT_TRUE(screen_matches(*box, "xvfb-owner-gone"));
  EXPECT_EQ(panel_greyed(*panel), false) << "the desktop was disabled";
  ASSERT_TRUE(display_->key("Return"));
  auto ended = setup_->wait(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code, 0);
  EXPECT_EQ(panel_greyed(*panel), false) << "the desktop was disabled";
}

}  // namespace
}  // namespace brenvia
