// idle-bench: what a configured, authorized vornhost costs while it has nothing to do. The real program runs
// under the test supervisor in a temporary root against the fake cloud over HTTPS, as production talks to the
// cloud, on the build's cloud port; the cloud asks for a heartbeat every 10 s and has no commands, and the
// organisation has neither a staging database nor an ERP database configured. The service is configured
// through its configuration socket and is then left alone while its CPU time (its CPU-time clock, in
// nanoseconds) and resident memory are sampled. Prints the CPU share and the RSS beside their goals, and
// what the service asked the cloud meanwhile. The CPU goal is relative: at most twice the CPU floor below. The RSS is also printed beside its floor measured in the same run:
// idle-floor, a program that loads the service's shared libraries and runs nothing else.
//
// The CPU floor, same run: after the window the service is stopped and a minimal OpenSSL client (one SSL_CTX,
// the trust store parsed once, a fresh TLS 1.2 connection per exchange) sends every request the service made,
// head and body as the cloud received them, at the same offsets in a second window of the same length. Its CPU
// over that window is what the service's cloud exchanges alone cost at the pacing the cloud and the service's
// loops set; the bench prints it beside the service's share with their ratio, judged against the goal, and the
// CPU per exchange of both. Without a floor (the replay could not start) the goal counts as not met.
// The window thus takes twice its length.
//
// Needs a build whose cloud base URL is https on loopback and that trusts a test CA file; the bench puts the
// fake cloud's CA there before the service starts. Configured, for example, with
//   cmake -S . -B build/opt-https -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIA_ENVIRONMENT=test
//     -DBRENVIA_API_BASE_URL=https://127.0.0.1:47802/api/v1 -DBRENVIA_TEST_CA_FILE=$PWD/build/opt-https/idle-bench-ca.pem
//   build/opt-https/bin/idle-bench [seconds]      (default 60; run as root, like the integration tests)
#include "tls_floor_client.hpp"

#include "peers/fake_cloud.hpp"
#include "peers/process_status.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/temp_folder.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/file_stamp.hpp"
#include "agent-platform/paths.hpp"
#include "agent-windows/configuration_pipe_records.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using brenvia::test_peers::status_kib;

using namespace brenvia;
using namespace std::chrono_literals;

// The service's CPU over the window, as a multiple of the floor's.
constexpr double kGoalCpuRatio = 2.0;
constexpr long long kGoalRssKib = 30 * 1024;

const std::string kHeartbeatBody =
    R"({"success":true,"code":0,"message":"ok","data":{"serverTime":"2026-12-14T08:00:00Z",)"
    R"("heartbeatIntervalSeconds":10,"onlineWindowSeconds":30}})";
const std::string kPrintersBody =
    R"({"success":true,"code":0,"message":"ok","data":{"observedAt":"2026-12-14T08:00:00Z"}})";
const std::string kNoPrintChecksBody = R"({"success":true,"code":0,"message":"ok","data":{"items":[]}})";
const std::string kEmptyClaimBody =
    R"({"success":true,"code":0,"message":"ok","data":{"items":[],"serverTime":"2026-12-14T08:00:00Z"}})";
// The organisation has no staging database: the cloud says so in the configuration itself, and the exchange
// then only sends its heartbeat once a minute.
const std::string kStagingNotConfiguredBody =
    R"({"success":true,"code":0,"message":"ok","data":{"configured":false,"version":1,"organizationUniqueId":"org-1",)"
    R"("envelopeScopeId":"org-1","readinessStatus":"NOT_CONFIGURED","contractVersion":"0.1","expectedTables":[]}})";
const std::string kExchangeHeartbeatBody =
    R"({"success":true,"code":0,"message":"ok","data":{"serverTime":"2026-12-14T08:00:00Z",)"
    R"("readinessStatus":"NOT_CONFIGURED","driverSupported":true}})";
// Nor an ERP database: the configuration's "not found", as the cloud answers it; the ERP heartbeat is taken.
const std::string kNoErpConfigurationBody = R"({"success":false,"code":404,"message":"not configured","data":null})";
const std::string kErpHeartbeatBody = R"({"success":true,"code":0,"message":"ok","data":null})";

const std::string kAuthorizationBody =
    R"({"success":true,"code":200,"message":"ok","data":{"organizationUniqueId":"org-1",)"
    R"("organizationName":"示例医药有限公司","externalDatabaseSourceUniqueId":"erp-1","boundUserUniqueId":"u-1",)"
    R"("boundUserAccount":"warehouse","boundUserRole":"ADMIN","deviceUniqueId":"device-1","clientId":"client-1",)"
    R"("deviceName":"一号仓前台","capabilities":["SHIPPING_PRINT","ERP_SYNC","ERP_EXCHANGE"],"status":"NORMAL"}})";

// The process's CPU time so far (every thread's, those that ended included) in nanoseconds, or -1. Read from its
// CPU-time clock rather than from utime + stime of /proc/<pid>/stat, whose 10 ms ticks are a sixth of the whole
// goal over a minute.
long long cpu_ns(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return -1;
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The resident set of idle-floor (the service's shared libraries loaded, nothing run), or -1.
long long library_floor_kib() {
  const auto program = std::filesystem::path(BRENVIA_BIN_DIR) / "idle-floor";
  std::FILE* out = ::popen(program.c_str(), "r");
  if (out == nullptr) return -1;
  long long kib = -1;
  if (std::fscanf(out, "%lld", &kib) != 1) kib = -1;
  return ::pclose(out) == 0 ? kib : -1;
}

struct FloorRun {
  double cpu_ms = 0;
  double cpu_percent = 0;
  int failed = 0;
};

// CPU time of the calling thread so far, in milliseconds.
double thread_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The CPU floor of the window: the minimal OpenSSL client sends each exchange the service made, head and body
// as the cloud received them, at the same offset from the start of a window of the same length, and its CPU
// over that window is the share a client costs that does nothing but these exchanges at this pacing.
std::optional<FloorRun> replay_exchanges(test_peers::FakeCloud& cloud,
                                         const std::vector<test_peers::RecordedRequest>& requests,
                                         std::chrono::steady_clock::time_point window_start, double window_seconds) {
  bench::TlsFloorClient client(cloud.port(), cloud.ca_file());
  if (!client.ready()) return std::nullopt;
  FloorRun run;
  const auto replay_start = std::chrono::steady_clock::now();
  const double before = thread_cpu_ms();
  for (const auto& request : requests) {
    if (request.received_at) {
      std::this_thread::sleep_until(replay_start + (std::chrono::steady_clock::time_point(*request.received_at) -
                                                    window_start));
    }
    if (client.exchange(request.head, request.body).empty()) ++run.failed;
  }
  run.cpu_ms = thread_cpu_ms() - before;
  std::this_thread::sleep_until(replay_start + std::chrono::duration<double>(window_seconds));
  run.cpu_percent = 100.0 * run.cpu_ms / 1000.0 / window_seconds;
  return run;
}

int give_up(const std::string& why) {
  std::fprintf(stderr, "idle-bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) return give_up("usage: idle-bench [seconds]");
  auto base = cloud::validate_cloud_base_url(build::kApiBaseUrl, build::kEnvironment);
  if (!base || !base->secure || build::kTestCaFile.empty()) {
    return give_up("needs a build whose cloud base URL is https on loopback with a test CA file (see the header)");
  }

  auto temp = test_peers::TempFolder::make("brenvia-idle");
  if (!temp) return give_up("no temporary folder");
  const auto root = temp->path();
  ::chmod(root.c_str(), 0755);
  ::setenv("BRENVIA_ROOT", root.c_str(), 1);
  ::setenv("PROGRAMDATA", (root / "ProgramData").c_str(), 1);
  const auto& identity = instance::build_identity();

  test_peers::FakeCloudOptions cloud_options;
  cloud_options.port = base->port;
  auto cloud = test_peers::FakeCloud::start(cloud_options);
  if (!cloud) return give_up("fake cloud: " + cloud.error());
  // The build trusts the CA at its test CA path: this cloud's CA goes there, replacing any earlier one whole.
  const std::filesystem::path trusted_ca(build::kTestCaFile);
  std::error_code copy_error;
  std::filesystem::copy_file((*cloud)->ca_file(), trusted_ca.string() + ".new",
                             std::filesystem::copy_options::overwrite_existing, copy_error);
  if (!copy_error) std::filesystem::rename(trusted_ca.string() + ".new", trusted_ca, copy_error);
  if (copy_error) return give_up("cannot place the fake cloud's CA at " + trusted_ca.string());
  // The service keeps its parsed trust store only once the CA file's last change is older than a stamp can
  // tell apart; the file was written just now, so starting at once would put a re-read of the whole trust
  // store inside the window, which a service whose CA files were not just rewritten never makes.
  std::this_thread::sleep_for(platform::kStampSettleTime + 100ms);
  if (!(*cloud)->set_replies(
          {test_peers::FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, kAuthorizationBody),
           test_peers::FakeReply::json("POST", "/api/v1/machine-agent/heartbeat", 200, kHeartbeatBody),
           test_peers::FakeReply::json("POST", "/api/v1/machine-agent/commands/claim", 200, kEmptyClaimBody),
           test_peers::FakeReply::json("POST", "/api/v1/machine-agent/printers", 200, kPrintersBody),
           test_peers::FakeReply::json("GET", "/api/v1/machine-shipping/print-checks", 200, kNoPrintChecksBody),
           test_peers::FakeReply::json("GET", "/api/v1/machine-erp/staging-configuration", 200,
                                       kStagingNotConfiguredBody),
           test_peers::FakeReply::json("POST", "/api/v1/machine-erp/heartbeat", 200, kExchangeHeartbeatBody),
           test_peers::FakeReply::json("GET", "/api/v1/external-database/configuration", 404,
                                       kNoErpConfigurationBody),
           test_peers::FakeReply::json("POST", "/api/v1/external-database/heartbeat", 200, kErpHeartbeatBody)})) {
    return give_up("cannot script the fake cloud");
  }
  const auto program = std::filesystem::path(BRENVIA_BIN_DIR) / "vornhost";
  if (auto registered = test_peers::register_service_unit(identity.SERVICE_NAME, program, false); !registered) {
    return give_up(registered.error());
  }
  test_peers::ServiceSupervisorOptions options;
  options.program = program;
  options.root = root;
  options.service_name = identity.SERVICE_NAME;
  auto service = test_peers::ServiceSupervisor::start(options);
  if (!service) return give_up(service.error());
  if (!(*service)->wait_for_report("READY=1", 30s)) return give_up("the service did not become ready");

  const auto socket = platform::pipe_socket_path(*platform::run_folder(identity.DATA_DIRECTORY),
                                                 identity.CONFIGURATION_PIPE);
  windows::DeviceConfigurationRequestV1 request(1, "idle-bench-token");
  auto reply = test_peers::exchange_as_user(
      *socket, test_peers::configuration_frame(*windows::write_device_configuration_request(request)), false, 1000,
      1000, 30s);
  if (!reply || !reply->connected || reply->received.find("\"success\":true") == std::string::npos) {
    return give_up("configuration failed: " + (reply ? reply->received : reply.error()));
  }
  if (!(*service)->wait_for_event("service_authorization_restored", 30s)) return give_up("not authorized");

  const pid_t pid = (*service)->pid();
  std::this_thread::sleep_for(2s);  // let the configuration's own work settle
  if (!(*cloud)->clear_log()) return give_up("cannot clear the fake cloud's log");
  const long long before = cpu_ns(pid);
  const auto started = std::chrono::steady_clock::now();
  long long peak_rss = 0;
  for (int second = 0; second < seconds; ++second) {
    std::this_thread::sleep_for(1s);
    peak_rss = std::max(peak_rss, status_kib(pid, "VmRSS"));
  }
  const long long after = cpu_ns(pid);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (before < 0 || after < 0) return give_up("cannot read the service's CPU-time clock");
  const double cpu_percent = 100.0 * static_cast<double>(after - before) / 1e9 / elapsed;
  const long long rss = status_kib(pid, "VmRSS");
  const long long threads = status_kib(pid, "Threads");
  (void)(*service)->stop(10s);
  auto log = (*cloud)->log(1000);
  std::map<std::string, int> asked;
  if (log) {
    for (const auto& request : log->requests) {
      ++asked[request.request_line + (request.tls_version ? " (" + *request.tls_version + ")" : " (plain)")];
    }
  }
  const std::size_t exchanges = log ? log->requests.size() : 0;
  const auto floor = log ? replay_exchanges(**cloud, log->requests, started, elapsed) : std::optional<FloorRun>{};

  std::printf("idle vornhost over %.1f s (configured, authorized, %lld threads), cloud over HTTPS, heartbeat 10 s\n",
              elapsed, threads);
  if (floor && floor->cpu_percent > 0) {
    const double ratio = cpu_percent / floor->cpu_percent;
    std::printf("  CPU  %.3f %%   floor %.3f %%   ratio %.2fx   goal <= %.1fx the floor   %s\n", cpu_percent,
                floor->cpu_percent, ratio, kGoalCpuRatio, ratio <= kGoalCpuRatio ? "met" : "NOT MET");
  } else {
    std::printf("  CPU  %.3f %%   floor (replay failed)   goal <= %.1fx the floor   NOT MET\n", cpu_percent,
                kGoalCpuRatio);
  }
  if (exchanges > 0) {
    const double per_minute = 60.0 * static_cast<double>(exchanges) / elapsed;
    const double service_ms = 10.0 * cpu_percent * elapsed / static_cast<double>(exchanges);
    std::printf("  cloud exchanges: %zu (%.1f a minute); CPU per exchange: service %.2f ms (all its CPU over the "
                "window)",
                exchanges, per_minute, service_ms);
    if (floor) std::printf(", floor %.2f ms", floor->cpu_ms / static_cast<double>(exchanges));
    std::printf("\n");
    if (floor) {
      std::printf("  floor: a minimal OpenSSL client replaying the same %zu exchanges at the same times (a fresh TLS "
                  "1.2 connection each, trust store parsed once); %d failed\n",
                  exchanges, floor->failed);
    }
  }
  std::printf("  RSS  %lld KiB highest sample (%lld KiB at the end)   goal <= %lld KiB   %s\n", peak_rss, rss,
              kGoalRssKib, peak_rss <= kGoalRssKib ? "met" : "NOT MET");
  const long long floor_kib = library_floor_kib();
  if (floor_kib > 0) {
    std::printf("  RSS floor: the same shared libraries loaded by a program that runs nothing: %lld KiB "
                "(service %.2fx; the goal leaves %lld KiB above it)\n",
                floor_kib, static_cast<double>(peak_rss) / static_cast<double>(floor_kib), kGoalRssKib - floor_kib);
  }
  std::printf("  asked of the cloud meanwhile:%s\n", asked.empty() ? " nothing" : "");
  for (const auto& [line, count] : asked) std::printf("    %4d x %s\n", count, line.c_str());
  return 0;
}
