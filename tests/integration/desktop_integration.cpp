// vornpanel as a person meets it: the real program on a private X server, run as an interactive user from the
// installation folder beside the real vornhost (the only place the control pipe gives it full access), with the
// fake cloud behind the service. The window is looked at through screenshots and driven through its window
// channel as the updater and a second start drive it.
#include "service_root.hpp"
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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
    // Made before the fork: the child of a process with other threads must not allocate.
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(120);
      }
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
  // The areas of a window's screenshot (width, height) left out of the comparison.
  using Mask = std::function<std::vector<test_peers::PixelRect>(std::uint32_t, std::uint32_t)>;

  Desktop() {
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
  }

  // `extra`: replies scripted after the standard ones (see cloud_script).
  void start_service(const std::string& authorization_body, std::vector<test_peers::FakeReply> extra = {}) {
    authorization_body_ = authorization_body;
    ASSERT_NO_FATAL_FAILURE(service_root_.start_cloud(cloud_script(std::move(extra))));
    service_root_.register_unit(install_ / "vornhost");
    ASSERT_NO_FATAL_FAILURE(service_root_.start_service(
        install_ / "vornhost", {{"CUPS_SERVER", (root_ / "no-cups.sock").string()}}, 30s));
  }

  // The standard replies (authorization, a heartbeat every 2 s, no commands) and then `extra`.
  std::vector<test_peers::FakeReply> cloud_script(std::vector<test_peers::FakeReply> extra = {},
                                                  std::uint32_t heartbeat_delay_ms = 0) const {
    auto replies = integration::idle_device_replies(authorization_body_);
    for (auto& reply : replies) {
      if (reply.path.ends_with("/heartbeat")) reply.delay_ms = heartbeat_delay_ms;
    }
    replies.insert(replies.end(), extra.begin(), extra.end());
    return replies;
  }

  static std::string ok(const std::string& data) {
    return R"({"success":true,"code":0,"message":"ok","data":)" + data + "}";
  }

  void configure() {
    windows::DeviceConfigurationRequestV1 request(1, "machine-token-1");
    auto reply = test_peers::exchange_as_user(
        configuration_socket_, test_peers::configuration_frame(*windows::write_device_configuration_request(request)),
        false, uid_, 65534, 60s);
    ASSERT_TRUE(reply && reply->connected) << (reply ? "" : reply.error());
    ASSERT_NE(reply->received.find(R"("success":true)"), std::string::npos) << reply->received;
  }

  // trayer at the screen's top right edge, as wide as its icons; `tray` keeps it running. Its panel window.
  std::uint64_t start_tray(std::optional<platform::ChildProcess>& tray) {
    platform::ProcessOptions tray_options;
    tray_options.arguments = {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"};
    tray_options.environment = platform::environment_with({{"DISPLAY", display_->name()}});
    auto started = platform::ChildProcess::spawn("/usr/bin/trayer", tray_options);
    EXPECT_TRUE(started) << started.error().describe();
    if (!started) return 0;
    tray.emplace(std::move(*started));
    auto panel = display_->find_window("^panel$", 10s);
    EXPECT_TRUE(panel) << "no tray panel";
    return panel.value_or(0);
  }

  // The tray's icon, once the panel has put it there (the tray's only one): its frame, waited for up to 20 s;
  // none without a tray panel.
  std::optional<test_peers::ScreenRect> tray_icon(std::uint64_t tray_panel) {
    if (tray_panel == 0) return std::nullopt;
    std::optional<test_peers::ScreenRect> icon;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      icon = display_->window_frame(tray_panel);
      if (icon && icon->width >= 16) return icon;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // How many heartbeats the cloud has seen since request number `from`, and how many requests in all.
  std::pair<std::size_t, std::size_t> heartbeats(std::size_t from) {
    auto log = cloud_->log(0);
    std::size_t count = 0;
    std::size_t total = 0;
    if (log) {
      total = log->requests.size();
      for (std::size_t i = from; i < total; ++i) {
        if (log->requests[i].request_line.find("/machine-agent/heartbeat") != std::string::npos) ++count;
      }
    }
    return std::pair{count, total};
  }

  // Makes the cloud answer heartbeats after 6 s and waits until the service's worker is inside one.
  void hold_in_slow_heartbeat() {
    ASSERT_TRUE(cloud_->set_replies(cloud_script({}, 6000)));
    const std::size_t before = heartbeats(0).second;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (heartbeats(before).first == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(heartbeats(before).first, 0u) << "no heartbeat";
  }

  // The panel runs on after `settle`, and a click on its tray icon shows the window again.
  void runs_on_and_comes_back_from_the_tray(UserProgram& panel, const test_peers::ScreenRect& icon,
                                            std::chrono::seconds settle) {
    std::this_thread::sleep_for(settle);
    EXPECT_FALSE(panel.wait(0ms)) << "the panel ended";
    ASSERT_TRUE(display_->click(icon.x + icon.width / 2, icon.y + icon.height / 2));
    EXPECT_TRUE(main_window(10s)) << "the window did not come back";
  }

  // Closes the window as its close button does and waits until it is hidden.
  bool closes_to_tray(std::uint64_t window) {
    if (!display_->request_close(window)) return false;
    const auto hidden = std::chrono::steady_clock::now() + 5s;
    while (display_->window_visible(window) && std::chrono::steady_clock::now() < hidden) {
      std::this_thread::sleep_for(50ms);
    }
    return !display_->window_visible(window);
  }

  // The runtime folder named as a session has it: without one Qt makes /tmp/runtime-<account>, which outlives
  // the test and its account.
  UserProgram& start_panel(std::vector<std::string> extra = {}) {
    std::vector<std::string> environment = {
        "BRENVIA_ROOT=" + root_.string(), "PROGRAMDATA=" + (root_ / "ProgramData").string(),
        "HOME=" + home_.string(),         "XDG_RUNTIME_DIR=" + runtime_.string(),
        display_->environment_entry(),    "QT_QPA_PLATFORM=xcb",
        "PATH=/usr/bin:/bin",             "CUPS_SERVER=" + (root_ / "no-cups.sock").string()};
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
    return settles_as(window, name, timeout, self_check_mask(1));
  }
  // The self-check box of a main window shown at `scale` (what differs from machine to machine).
  static Mask self_check_mask(std::uint32_t scale) {
    return [scale](std::uint32_t width, std::uint32_t height) {
      return std::vector<test_peers::PixelRect>{{16 * scale, 106 * scale, width - 32 * scale, height - 198 * scale}};
    };
  }
  static Mask unmasked() {
    return [](std::uint32_t, std::uint32_t) { return std::vector<test_peers::PixelRect>{}; };
  }
  // `settle`: how long a state lasts before its reference is written.
  ::testing::AssertionResult settles_as(
      std::uint64_t window, const std::string& name, std::chrono::seconds timeout,
      const Mask& masked,
      std::chrono::seconds settle = 8s) {
    const char* update = std::getenv("BRENVIA_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") std::this_thread::sleep_for(settle);
    const auto until = std::chrono::steady_clock::now() + timeout;
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no screenshot of " << name;
    while (true) {
      auto pixels = display_->grab_window(window);
      if (pixels) {
        const test_peers::ImageView view{pixels->rgbx.data(), pixels->width, pixels->height,
                                         std::size_t{pixels->width} * 4};
        last = test_peers::matches_golden(
            view, std::string(BRENVIA_SOURCE_DIR) + "/tests/integration/golden/" + name + ".png",
            {.max_differing = 0.01, .channel_tolerance = 48, .masked = masked(pixels->width, pixels->height)});
        if (last) return last;
      }
      if (std::chrono::steady_clock::now() >= until) return last;
      std::this_thread::sleep_for(300ms);
    }
  }

  integration::ServiceRoot service_root_{"brenvia-desktop"};
  fs::path root_ = service_root_.path();
  fs::path install_, home_, runtime_, window_socket_, configuration_socket_;
  uid_t uid_ = 0;
  std::string title_;
  std::string authorization_body_;
  std::unique_ptr<test_peers::TemporaryAccount> account_;
  std::optional<test_peers::XvfbDisplay> display_;
  std::unique_ptr<test_peers::FakeCloud>& cloud_ = service_root_.cloud;
  std::vector<std::unique_ptr<UserProgram>> panels_;
};

TEST_F(Desktop, ShowsTheServiceStateKeepsOneInstanceAndStepsAsideForTheUpdater) {
  ASSERT_TRUE(display_);
  ASSERT_TRUE(account_->created());
  std::string authorization = integration::kAuthorizationBody;
  authorization.replace(authorization.find("一号仓前台"), std::string("一号仓前台").size(), kLongName);
  ASSERT_NO_FATAL_FAILURE(start_service(authorization));

  // A desktop with a tray: closing the window hides it.
  std::optional<platform::ChildProcess> tray;
  ASSERT_NE(start_tray(tray), 0u);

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

// `count` print checks as the cloud lists them, from number `first` on, each with a 600-byte pharmacy name.
std::string print_check_list(int first, int count) {
  std::string pharmacy;
  while (pharmacy.size() < 600) pharmacy += "仁心大药房连锁";
  pharmacy.resize(600);
  std::string items;
  for (int number = first; number < first + count; ++number) {
    char id[16];
    std::snprintf(id, sizeof id, "%02d", number);
    if (!items.empty()) items += ",";
    items += std::string(R"({"attemptId":"attempt-)") + id + R"(","shipmentUniqueId":"shipment-)" + id +
             R"(","parcelUniqueId":"parcel-)" + id + R"(","parcelSequence":1,"plannedPackageCount":2,)" +
             R"("waybillNo":"SF10000000000)" + id + R"(","sourceOrderNo":"SO-2026-)" + id +
             R"(","pharmacyName":")" + pharmacy + R"("})";
  }
  return R"({"success":true,"code":0,"message":"ok","data":{"items":[)" + items + "]}}";
}

const std::string kChecksPath = integration::kShipping + "/print-checks";

TEST_F(Desktop, ShowsWaitingPrintChecksOnTopAndSendsThePersonsAnswer) {
  ASSERT_TRUE(display_);
  ASSERT_TRUE(account_->created());
  // 25 waiting checks whose pharmacy names together overflow the service's status reply: the panel still gets
  // the first ones and the full count.
  const auto listed = [](int first, int count) {
    return test_peers::FakeReply::json("GET", kChecksPath, 200, print_check_list(first, count));
  };
  // The cloud takes its time over the answer, so that the service's SUBMITTING notice can be seen.
  auto resolution = test_peers::FakeReply::json(
      "POST", kChecksPath + "/attempt-01/resolution", 200,
      ok(R"({"attemptId":"attempt-01","shipmentUniqueId":"shipment-01","applied":true,"outcome":"NOT_OUTPUT"})"));
  resolution.delay_ms = 4000;
  ASSERT_NO_FATAL_FAILURE(start_service(integration::kAuthorizationBody, {listed(1, 25), resolution}));
  start_panel();
  auto main = main_window();
  ASSERT_TRUE(main) << "no main window";
  ASSERT_NO_FATAL_FAILURE(configure());

  // The check window comes up by itself, above the main window and marked to stay there.
  auto checks = display_->find_window(" - Brenvia Agent$", 60s);
  ASSERT_TRUE(checks) << "no print-check window";
  const auto states = display_->window_states(*checks);
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
  EXPECT_TRUE(display_->stacked_above(*checks, *main));
  // The long pharmacy name wraps within the window; the box holds its first line, and the mouse wheel over the
  // box brings its end into view.
  EXPECT_TRUE(settles_as(*checks, "print_check_waiting", 30s, unmasked()));
  auto frame = display_->window_frame(*checks);
  ASSERT_TRUE(frame);
  for (int wheel = 0; wheel < 6; ++wheel) ASSERT_TRUE(display_->click(frame->x + 20 + 235, frame->y + 50 + 55, 5));
  EXPECT_TRUE(settles_as(*checks, "print_check_waiting_end", 10s, unmasked(), 2s));

  // "未出纸": the answer reaches the cloud as NOT_OUTPUT, the notices follow (the name stays where the person
  // scrolled it), and the next check is shown from its first line.
  ASSERT_TRUE(cloud_->set_replies(cloud_script({listed(2, 24), resolution})));
  ASSERT_TRUE(display_->click(frame->x + 186 + 75, frame->y + 200 + 22));
  EXPECT_TRUE(settles_as(*checks, "print_check_submitting", 10s, unmasked(), 1s));
  EXPECT_TRUE(settles_as(*checks, "print_check_answered", 30s, unmasked()));
  auto log = cloud_->log();
  ASSERT_TRUE(log) << log.error();
  int answers = 0;
  for (const auto& request : log->requests) {
    if (request.request_line.find("/print-checks/attempt-01/resolution") == std::string::npos) continue;
    ++answers;
    EXPECT_NE(request.body.find(R"("outcome":"NOT_OUTPUT")"), std::string::npos) << request.body;
  }
  EXPECT_EQ(answers, 1);
}

TEST_F(Desktop, AtTwiceTheScaleTheWindowKeepsItsLayout) {
  ASSERT_TRUE(account_->created());
  // A screen that holds the window at 2×.
  auto large = test_peers::XvfbDisplay::start(1600, 1600);
  ASSERT_TRUE(large) << large.error();
  display_.emplace(std::move(*large));
  std::string authorization = integration::kAuthorizationBody;
  authorization.replace(authorization.find("一号仓前台"), std::string("一号仓前台").size(), kLongName);
  ASSERT_NO_FATAL_FAILURE(start_service(authorization));
  start_panel({"QT_SCALE_FACTOR=2"});
  auto window = main_window();
  ASSERT_TRUE(window) << "no main window";
  EXPECT_TRUE(settles_as(*window, "desktop_unbound_2x", 30s, self_check_mask(2)));
  ASSERT_NO_FATAL_FAILURE(configure());
  EXPECT_TRUE(settles_as(*window, "desktop_online_long_name_2x", 30s, self_check_mask(2)));
}

TEST_F(Desktop, AWithdrawnUpdaterRequestIsCancelledAtTheServiceAndThePanelStays) {
  ASSERT_TRUE(display_);
  ASSERT_TRUE(account_->created());
  ASSERT_NO_FATAL_FAILURE(start_service(integration::kAuthorizationBody));
  UserProgram& panel = start_panel();
  ASSERT_TRUE(main_window()) << "no main window";
  ASSERT_NO_FATAL_FAILURE(configure());

  // The service's worker is held in a slow heartbeat: a maintenance request waits there, neither granted nor
  // refused, as while a label prints.
  ASSERT_NO_FATAL_FAILURE(hold_in_slow_heartbeat());

  // The updater asks, then withdraws before the service could answer.
  EXPECT_EQ(*windows::send_window_message(window_socket_, windows::WindowMessage::ask_exit, platform::deadline_after(5s)),
            1);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(*windows::send_window_message(window_socket_, windows::WindowMessage::withdraw, platform::deadline_after(5s)),
            1);
  std::this_thread::sleep_for(1500ms);

  // Had the request stayed, the worker would grant it after the slow heartbeat and hold still for its lifetime;
  // cancelled, it goes on beating.
  ASSERT_TRUE(cloud_->set_replies(cloud_script()));
  const std::size_t mark = heartbeats(0).second;
  const auto beating = std::chrono::steady_clock::now() + 20s;
  while (heartbeats(mark).first < 2 && std::chrono::steady_clock::now() < beating) std::this_thread::sleep_for(200ms);
  EXPECT_GE(heartbeats(mark).first, 2u);
  // The panel stays, without a refusal box.
  EXPECT_FALSE(panel.wait(0ms));
  EXPECT_EQ(display_->windows_named("^Brenvia Agent \\[.*\\]$").size(), 1u);
}

TEST_F(Desktop, TheTrayIconBringsTheWindowBackAndItsMenuEndsTheProgram) {
  ASSERT_TRUE(display_);
  ASSERT_TRUE(account_->created());
  std::optional<platform::ChildProcess> tray;
  const std::uint64_t tray_panel = start_tray(tray);
  ASSERT_NE(tray_panel, 0u);
  UserProgram& panel = start_panel();
  auto window = main_window();
  ASSERT_TRUE(window) << "no main window";
  const auto icon = tray_icon(tray_panel);
  ASSERT_TRUE(icon) << "no tray icon";
  const int icon_x = icon->x + icon->width / 2;
  const int icon_y = icon->y + icon->height / 2;

  ASSERT_TRUE(closes_to_tray(*window));
  ASSERT_TRUE(display_->click(icon_x, icon_y));
  EXPECT_TRUE(main_window(10s));

  // The menu: "打开 " and the title, a separator, "退出"; "退出" ends the program at once.
  ASSERT_TRUE(display_->click(icon_x, icon_y, 3));
  std::optional<std::uint64_t> popup;
  const auto shown = std::chrono::steady_clock::now() + 10s;
  while (!popup && std::chrono::steady_clock::now() < shown) {
    // Qt names both the menu and the tray icon's own window after the program; the icon is the small one.
    for (auto candidate : display_->windows_named(".*")) {
      auto frame = display_->window_frame(candidate);
      if (display_->window_name(candidate) == "vornpanel" && frame && frame->width > icon->width * 2) popup = candidate;
    }
    if (!popup) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(popup) << "no tray menu";
  EXPECT_TRUE(settles_as(*popup, "tray_menu", 10s, unmasked(), 2s));
  auto frame = display_->window_frame(*popup);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(display_->click(frame->x + frame->width / 2, frame->y + frame->height - 12));
  EXPECT_EQ(panel.wait(30s), 0);
}

// Started at logon before the desktop's tray: the icon appears once the tray does, and closing the window then
// hides it instead of ending the program.
TEST_F(Desktop, ATrayStartedAfterThePanelGetsItsIconAndClosingHidesTheWindow) {
  ASSERT_TRUE(display_);
  ASSERT_TRUE(account_->created());
  UserProgram& panel = start_panel();
  auto window = main_window();
  ASSERT_TRUE(window) << "no main window";
  std::this_thread::sleep_for(1s);  // the panel has looked for a tray and found none

  std::optional<platform::ChildProcess> tray;
  const auto icon = tray_icon(start_tray(tray));
  ASSERT_TRUE(icon) << "no tray icon";
  ASSERT_TRUE(closes_to_tray(*window));
  runs_on_and_comes_back_from_the_tray(panel, *icon, 1s);
}

// An administrator's update refused while the window is in the tray: the person closes the refusal box and
// the panel stays, reachable through its icon.
TEST_F(Desktop, ClosingTheRefusalBoxWhileTheWindowIsInTheTrayKeepsThePanel) {
  ASSERT_TRUE(display_);
  ASSERT_TRUE(account_->created());
  ASSERT_NO_FATAL_FAILURE(start_service(integration::kAuthorizationBody));
  std::optional<platform::ChildProcess> tray;
  const std::uint64_t tray_panel = start_tray(tray);
  UserProgram& panel = start_panel();
  auto window = main_window();
  ASSERT_TRUE(window) << "no main window";
  ASSERT_NO_FATAL_FAILURE(configure());
  const auto icon = tray_icon(tray_panel);
  ASSERT_TRUE(icon) << "no tray icon";
  ASSERT_TRUE(closes_to_tray(*window));

  // The service's worker is held in a slow heartbeat, so the maintenance request stays pending; then the
  // service goes away under it, and the panel's request is answered as refused.
  ASSERT_NO_FATAL_FAILURE(hold_in_slow_heartbeat());
  EXPECT_EQ(*windows::send_window_message(window_socket_, windows::WindowMessage::ask_exit,
                                          platform::deadline_after(5s)),
            1);
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(panel.wait(0ms)) << "maintenance was granted: the refusal could not be shown";
  auto stopped = service_root_.service->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();

  auto box = display_->find_window("^Brenvia Agent \\[.*\\]$", 30s);
  ASSERT_TRUE(box) << "no refusal box";
  ASSERT_NE(*box, *window);
  EXPECT_TRUE(settles_as(*box, "refusal_box", 10s, unmasked(), 2s));
  ASSERT_TRUE(display_->request_close(*box));
  runs_on_and_comes_back_from_the_tray(panel, *icon, 3s);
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

// Focus requests carry a time and X11 refuses one older than the last focus change: a panel that has had no
// input since another program took the focus must still get it back when asked to come to the front.
TEST_F(Desktop, ActivateTakesTheKeyboardFocusBackFromAnotherProgram) {
  ASSERT_TRUE(display_);
  ASSERT_TRUE(account_->created());
  start_panel();
  auto window = main_window();
  ASSERT_TRUE(window) << "no main window";
  const auto gets_focus = [&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (display_->focused_window() != window && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    return display_->focused_window() == window;
  };

  // Another program's ACTIVATE over the window socket.
  ASSERT_TRUE(display_->focus_root());
  ASSERT_NE(display_->focused_window(), window);
  auto answer = windows::send_window_message(window_socket_, windows::WindowMessage::activate,
                                             platform::deadline_after(5s));
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_TRUE(gets_focus()) << "the focus stayed elsewhere after ACTIVATE";

  // A second start raises the first and ends.
  ASSERT_TRUE(display_->focus_root());
  ASSERT_NE(display_->focused_window(), window);
  EXPECT_EQ(start_panel().wait(60s), 0);
  EXPECT_TRUE(gets_focus()) << "the focus stayed elsewhere after a second start";
}

}  // namespace
}  // namespace brenvia
