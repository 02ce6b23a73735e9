// The installer's first stage against the real vornhost under the test supervisor, configured for a test account:
// the installer (root, elevated, in an active login session: logind's records in the root) asks the service to
// pause its command work and waits until it has, after the desktop window (the tests' stub served from the
// install root as vornpanel) has left; a window that never leaves is withdrawn once and refuses the run.
#include "peers/env_override.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/system_accounts.hpp"
#include "peers/temp_folder.hpp"
#include "service_test_cloud.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/process.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/configuration_pipe_records.hpp"
#include "agent-windows/desktop_window_channel.hpp"
#include "agent-windows/runtime_stop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class RuntimeStopService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
    ::chmod(root_.c_str(), 0755);
    account_ = std::make_unique<test_peers::TemporaryAccount>("/bin/sh", "brenvia-stop-");
    ASSERT_TRUE(account_->created());
    // Root and the person each in an active login session.
    fs::create_directories(root_ / "run/systemd/seats");
    fs::create_directories(root_ / "run/systemd/users");
    std::ofstream(root_ / "run/systemd/users/0") << "STATE=active\n";
    std::ofstream(root_ / "run/systemd/users" / std::to_string(account_->uid())) << "STATE=active\n";

    layout_ = windows::installation_layout();
    fs::create_directories(layout_.install_root);
    fs::copy_file(fs::path(BRENVIA_BIN_DIR) / "vornhost", layout_.install_root / "vornhost");

    auto cloud = integration::start_cloud_on_build_port();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    ASSERT_TRUE(cloud_->set_replies(integration::idle_device_replies(integration::kAuthorizationBody)));

    auto registered = test_peers::register_service_unit(name_, layout_.install_root / "vornhost", false);
    ASSERT_TRUE(registered) << registered.error();
    test_peers::ServiceSupervisorOptions service;
    service.program = layout_.install_root / "vornhost";
    service.root = root_;
    service.program_data = root_ / "ProgramData";
    service.service_name = name_;
    service.environment.emplace_back("CUPS_SERVER", (root_ / "no-cups.sock").string());
    auto supervisor = test_peers::ServiceSupervisor::start(service);
    ASSERT_TRUE(supervisor) << supervisor.error();
    service_ = std::move(*supervisor);
    ASSERT_TRUE(service_->wait_for_report("READY=1", 60s));

    // The person binds the device: the service then serves the installer on the person's behalf.
    const auto& identity = instance::build_identity();
    const fs::path configuration_socket =
        *platform::pipe_socket_path(*platform::run_folder(identity.DATA_DIRECTORY), identity.CONFIGURATION_PIPE);
    windows::DeviceConfigurationRequestV1 request(1, "machine-token-1");
    auto reply = test_peers::exchange_as_user(
        configuration_socket, test_peers::configuration_frame(*windows::write_device_configuration_request(request)),
        false, account_->uid(), 65534, 60s);
    ASSERT_TRUE(reply && reply->connected) << (reply ? "" : reply.error());
    ASSERT_NE(reply->received.find(R"("success":true)"), std::string::npos) << reply->received;
  }

  void TearDown() override { service_.reset(); }

  // The person's desktop window, served by the tests' stub as the installed vornpanel; `leave` as the stub takes it.
  platform::ChildProcess desktop(std::string_view leave) {
    const fs::path program = layout_.install_root / "vornpanel";
    fs::copy_file(fs::path(BRENVIA_BINARY_DIR) / "tests/runtime-stop-desktop-stub", program,
                  fs::copy_options::overwrite_existing);
    const fs::path socket =
        *windows::window_socket_path_for_user(account_->uid(), instance::build_identity().BRIDGE_WINDOW_CLASS);
    fs::create_directories(socket.parent_path());
    fs::remove(socket);  // an ended stub's socket must not pass for this one's
    platform::ProcessOptions options;
    options.arguments = {socket.string(), (root_ / "window-record").string(), std::string(leave)};
    options.capture_output = false;
    auto child = platform::ChildProcess::spawn(program, options);
    EXPECT_TRUE(child) << child.error().describe();
    // The socket file appears only once the window listens (it is renamed into place after listen).
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    return std::move(*child);
  }

  auto stop(windows::RuntimeStopState& state) {
    windows::RuntimeStopTimings timings;
    timings.exit_wait = 3s;
    timings.maintenance_wait = 30s;
    return windows::stop_runtime(layout_, kRequester, registration_, state, timings);
  }

  // The service's maintenance flags as the installer sees them.
  std::optional<std::pair<bool, bool>> maintenance() {
    windows::ControlPipeConnectOptions options;
    options.start_stopped_service = false;
    auto client = windows::connect_control_pipe(options);
    if (!client) return std::nullopt;
    auto status = windows::request_background_status(*client, kRequester);
    if (!status) return std::nullopt;
    return std::pair{status->maintenance_pending, status->maintenance_ready};
  }

  static constexpr std::string_view kRequester = "installer-4242";
  test_peers::TempFolder temp_{"brenvia-runtime-stop"};
  fs::path root_ = temp_.path();
  test_peers::EnvOverride env_{{"BRENVIA_ROOT", root_.string()}, {"PROGRAMDATA", (root_ / "ProgramData").string()}};
  const std::string name_ = instance::build_identity().SERVICE_NAME;
  windows::InstallationLayout layout_;
  std::unique_ptr<test_peers::TemporaryAccount> account_;
  std::unique_ptr<test_peers::FakeCloud> cloud_;
  std::unique_ptr<test_peers::ServiceSupervisor> service_;
  std::unique_ptr<platform::ServiceManager> manager_ = platform::standalone_service_manager();
  windows::ServiceRegistration registration_{*manager_};
};

TEST_F(RuntimeStopService, TheDesktopLeavesAndTheServicePausesForTheInstaller) {
  // A window that never leaves: withdrawn once, the run refused before the service is asked.
  auto never = desktop("never");
  windows::RuntimeStopState state;
  auto refused = stop(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "程序没能在 40 秒内安全退出（可能有面单正在打印或后台任务尚未结束），请稍后再试。");
  EXPECT_EQ(read_all(root_ / "window-record"), "ASK_EXIT\nWITHDRAW\n");
  EXPECT_FALSE(state.maintenance_requested);
  EXPECT_EQ(maintenance(), std::pair(false, false));
  (void)never.terminate(2s);

  // A window that leaves a moment after it is asked: then the real service pauses its command work.
  fs::remove(root_ / "window-record");
  auto late = desktop("300");
  state = {};
  auto stopped = stop(state);
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(state.note, std::nullopt);
  EXPECT_TRUE(state.maintenance_requested);
  EXPECT_EQ(read_all(root_ / "window-record"), "ASK_EXIT\n");
  auto left = late.wait(2s);
  EXPECT_TRUE(left && *left) << "the window has left";
  EXPECT_EQ(maintenance(), std::pair(true, true)) << "the pause stands for the StopRuntime step";
  auto status = manager_->status(name_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, platform::ServiceState::running) << "stop_runtime leaves the service running";
  EXPECT_EQ(status->pid, service_->pid());
}

}  // namespace
}  // namespace brenvia
