// panel-idle: what the desktop program costs while nothing changes. The real vornpanel (offscreen) runs as an
// interactive user from the installation folder beside a configured vornhost (the fake cloud on the build's
// cloud port) and polls it; then, in the same run (the service serves one control connection at a time), the
// floor: a bare client without Qt
// that makes the same BACKGROUND_STATUS exchanges at 2/s over the control-pipe client and builds the same
// self-check report every 30 s. Prints the CPU time of each (clock_getcpuclockid; /proc ticks are too coarse),
// the ratio beside its goal, and each one's peak RSS.
//
//   build/test/bin/panel-idle-bench [seconds]      (default 120; run as root, like the integration tests)
#include "peers/fake_cloud.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/system_accounts.hpp"
#include "peers/temp_folder.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"
#include "agent-windows/configuration_pipe_records.hpp"
#include "agent-windows/control_pipe_client.hpp"
#include "agent-windows/self_check_report.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace brenvia;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kGoalRatio = 1.5;

const std::string kAuthorizationBody =
    R"({"success":true,"code":200,"message":"ok","data":{"organizationUniqueId":"org-1",)"
    R"("organizationName":"示例医药有限公司","externalDatabaseSourceUniqueId":"erp-1","boundUserUniqueId":"u-1",)"
    R"("boundUserAccount":"warehouse","boundUserRole":"ADMIN","deviceUniqueId":"device-1","clientId":"client-1",)"
    R"("deviceName":"一号仓前台","capabilities":["SHIPPING_PRINT","ERP_SYNC"],"status":"NORMAL"}})";

int give_up(const std::string& why) {
  std::fprintf(stderr, "panel-idle-bench: %s\n", why.c_str());
  return 1;
}

// CPU seconds a process has used so far (its CPU-time clock).
double cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec value{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &value) != 0) return -1;
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_nsec) / 1e9;
}

long long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// The floor: the same exchanges and reports without a window, in a child of its own.
[[noreturn]] void floor_client(int seconds, const std::string& service_name) {
  auto client = windows::connect_control_pipe();
  if (!client) ::_exit(2);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto next_report = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (std::chrono::steady_clock::now() >= next_report) {
      (void)windows::build_self_check_report(windows::gather_self_check_facts(service_name));
      next_report += 30s;
    }
    if (!windows::request_background_status(*client, "ui-floor")) ::_exit(3);
    std::this_thread::sleep_for(500ms);
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  if (seconds <= 0) return give_up("usage: panel-idle-bench [seconds]");
  auto base = cloud::validate_cloud_base_url(build::kApiBaseUrl, build::kEnvironment);
  if (!base || base->secure) return give_up("needs a build whose cloud base URL is plain http on loopback (the test preset)");

  auto temp = test_peers::TempFolder::make("brenvia-panel-idle");
  if (!temp) return give_up("no temporary folder");
  const auto root = temp->path();
  ::chmod(root.c_str(), 0755);
  ::setenv("BRENVIA_ROOT", root.c_str(), 1);
  ::setenv("PROGRAMDATA", (root / "ProgramData").c_str(), 1);
  ::setenv("CUPS_SERVER", (root / "no-cups.sock").c_str(), 1);
  const auto& identity = instance::build_identity();

  // The installation folder, the interactive user (with an active logind record, as root's for the floor).
  const auto install = root / "opt" / "BrenviaAgent";
  fs::create_directories(install);
  for (const char* name : {"vornhost", "vornpanel"}) {
    std::error_code error;
    fs::create_hard_link(fs::path(BRENVIA_BIN_DIR) / name, install / name, error);
    if (error) fs::copy_file(fs::path(BRENVIA_BIN_DIR) / name, install / name);
  }
  test_peers::TemporaryAccount account("/bin/bash");
  if (!account.created()) return give_up("cannot add the interactive user");
  const uid_t uid = account.uid();
  const auto home = root / "home" / "user";
  const auto runtime = root / "run" / "user" / std::to_string(uid);
  for (const auto& folder : {home, runtime}) {
    fs::create_directories(folder);
    (void)::chown(folder.c_str(), uid, 65534);
    (void)::chmod(folder.c_str(), 0700);
  }
  fs::create_directories(root / "run/systemd/seats");
  fs::create_directories(root / "run/systemd/users");
  std::ofstream(root / "run/systemd/users/0") << "STATE=active\n";
  std::ofstream(root / "run/systemd/users" / std::to_string(uid)) << "STATE=active\n";

  test_peers::FakeCloudOptions cloud_options;
  cloud_options.tls = test_peers::FakeCloudTls::None;
  cloud_options.port = base->port;
  auto cloud = test_peers::FakeCloud::start(cloud_options);
  if (!cloud) return give_up("fake cloud: " + cloud.error());
  if (!(*cloud)->set_replies({test_peers::FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200,
                                                           kAuthorizationBody)})) {
    return give_up("cannot script the fake cloud");
  }
  if (auto registered = test_peers::register_service_unit(identity.SERVICE_NAME, install / "vornhost", false);
      !registered) {
    return give_up(registered.error());
  }
  test_peers::ServiceSupervisorOptions options;
  options.program = install / "vornhost";
  options.root = root;
  options.service_name = identity.SERVICE_NAME;
  options.environment.emplace_back("CUPS_SERVER", (root / "no-cups.sock").string());
  auto service = test_peers::ServiceSupervisor::start(options);
  if (!service) return give_up(service.error());
  if (!(*service)->wait_for_report("READY=1", 30s)) return give_up("the service did not become ready");
  const auto socket = platform::pipe_socket_path(*platform::run_folder(identity.DATA_DIRECTORY),
                                                 identity.CONFIGURATION_PIPE);
  windows::DeviceConfigurationRequestV1 request(1, "panel-idle-token");
  auto reply = test_peers::exchange_as_user(
      *socket, test_peers::configuration_frame(*windows::write_device_configuration_request(request)), false, uid,
      65534, 30s);
  if (!reply || !reply->connected || reply->received.find("\"success\":true") == std::string::npos) {
    return give_up("configuration failed: " + (reply ? std::to_string(reply->connected) + " " + std::to_string(reply->timed_out) + " " + reply->received : reply.error()));
  }

  // The service serves one control connection at a time: the panel's phase first, then the floor's.
  // The panel, offscreen, as the interactive user.
  const pid_t panel = ::fork();
  if (panel == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(120);
    }
    ::setenv("HOME", home.c_str(), 1);
    // Qt's fallback, /tmp/runtime-<account>, would outlive the run and its account.
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string program = (install / "vornpanel").string();
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(3s);  // connected and past its start
  const double panel_before = cpu_seconds(panel);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double panel_cpu = cpu_seconds(panel) - panel_before;
  const long long panel_rss = peak_rss_kib(panel);
  int status = 0;
  if (::waitpid(panel, &status, WNOHANG) == panel) return give_up("vornpanel ended early: " + std::to_string(status));
  ::kill(panel, SIGTERM);
  ::waitpid(panel, &status, 0);

  const pid_t floor = ::fork();
  if (floor == 0) floor_client(seconds + 6, identity.SERVICE_NAME);
  std::this_thread::sleep_for(3s);
  const double floor_before = cpu_seconds(floor);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double floor_cpu = cpu_seconds(floor) - floor_before;
  const long long floor_rss = peak_rss_kib(floor);
  ::waitpid(floor, &status, 0);
  const bool floor_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  (void)(*service)->stop(10s);
  if (panel_before < 0 || floor_before < 0) return give_up("cannot read the CPU clocks");

  const double ratio = floor_cpu > 0 ? panel_cpu / floor_cpu : 0;
  std::printf("panel-idle over %d s each (one status exchange every 500 ms, a report every 30 s)\n", seconds);
  std::printf("  vornpanel   CPU %.3f s   peak RSS %lld KiB\n", panel_cpu, panel_rss);
  std::printf("  floor       CPU %.3f s   peak RSS %lld KiB%s\n", floor_cpu, floor_rss,
              floor_ok ? "" : "   (the floor client failed an exchange)");
  std::printf("  ratio %.2f   goal <= %.1f   %s\n", ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "NOT MET");
  return 0;
}
