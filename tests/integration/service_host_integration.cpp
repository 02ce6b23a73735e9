// The real vornhost under the test supervisor, in a temporary root, against the fake cloud on the
// port of the build's cloud base URL, configured through its real configuration socket by a process of
// an interactive user (uid 1000).
#include "service_test_cloud.hpp"

#include "peers/fake_cloud.hpp"
#include "peers/mariadb_server.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/temp_folder.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/process.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-windows/configuration_pipe_records.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using integration::cloud_port;
using integration::kAuthorizationBody;
using integration::kAuthorizationPath;
using test_peers::FakeCloud;
using test_peers::FakeReply;
using test_peers::ServiceSupervisor;

// The port the build's cloud base URL names: vornhost talks to nothing else.
constexpr uid_t kUser = 1000;


const std::string kSuccessReply =
    R"({"protocolVersion":1,"success":true,"organizationName":"示例医药有限公司","deviceName":"一号仓前台",)"
    R"("capabilities":["SHIPPING_PRINT","ERP_SYNC"],"servicePolicy":"AUTOMATIC_AND_RUNNING","errorCode":null})";

const std::vector<std::string> kLifeReports = {"EXTEND_TIMEOUT_USEC=10000000", "READY=1",
                                               "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000"};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class ServiceHost : public ::testing::Test {
 protected:
  ServiceHost() {
    ::chmod(root_.c_str(), 0755);  // the interactive user's client must reach the socket
    ::setenv("BRENVIA_ROOT", root_.c_str(), 1);
    ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    const auto& identity = instance::build_identity();
    service_name_ = identity.SERVICE_NAME;
    socket_ = *platform::pipe_socket_path(*platform::run_folder(identity.DATA_DIRECTORY), identity.CONFIGURATION_PIPE);
    data_ = root_ / "ProgramData" / identity.DATA_DIRECTORY;

    auto cloud = integration::start_cloud_on_build_port();
    EXPECT_TRUE(cloud) << (cloud ? "" : cloud.error());
    if (cloud) cloud_ = std::move(*cloud);
    auto registered = test_peers::register_service_unit(service_name_, program(), false);
    EXPECT_TRUE(registered) << (registered ? "" : registered.error());
  }
  ~ServiceHost() override {
    service_.reset();
    cloud_.reset();
    ::unsetenv("BRENVIA_ROOT");
    ::unsetenv("PROGRAMDATA");
  }

  static fs::path program() { return fs::path(BRENVIA_BIN_DIR) / "vornhost"; }

  void start_service() {
    launch_service();
    ASSERT_TRUE(service_ && service_->wait_for_report("READY=1", 10s));
  }

  void stop_service() {
    auto status = service_->stop(10s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->exit_code, 0);
  }

  void script_cloud(int status, const std::string& body) {
    ASSERT_TRUE(cloud_->set_replies({FakeReply::json("GET", kAuthorizationPath, status, body)}));
  }

  std::string exchange(const std::string& bytes, bool half_close = false) {
    auto got = test_peers::exchange_as_user(socket_, bytes, half_close, kUser, kUser, 30s);
    EXPECT_TRUE(got && got->connected) << (got ? "" : got.error());
    return got ? got->received : std::string();
  }

  // The reply body to one request with this token; empty without a reply.
  std::string configure(const std::string& token) {
    windows::DeviceConfigurationRequestV1 request(1, token);
    return test_peers::configuration_frame_body(
               exchange(test_peers::configuration_frame(*windows::write_device_configuration_request(request))))
        .value_or("");
  }

  // The authorization reply, dripped one byte every 200 ms: every header line arrives well within the receive
  // time-out, so only the call's overall limit ends it (the whole reply would take minutes).
  void script_dripping_cloud(std::optional<int> after_failures = std::nullopt) {
    std::vector<FakeReply> replies;
    if (after_failures) {
      FakeReply failure = FakeReply::json("GET", kAuthorizationPath, 503, R"({"success":false,"code":503})");
      failure.times = *after_failures;
      replies.push_back(failure);
    }
    FakeReply drip = FakeReply::json("GET", kAuthorizationPath, 200, kAuthorizationBody);
    drip.drip_ms = 200;
    replies.push_back(drip);
    ASSERT_TRUE(cloud_->set_replies(replies));
  }

  // Waits until the cloud has received `count` authorization requests (the last one may still be in flight).
  bool wait_for_requests(std::size_t count, std::chrono::seconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      auto log = cloud_->log(0);
      if (log && log->requests.size() >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Starts the service without waiting for it to be ready.
  void launch_service() {
    test_peers::ServiceSupervisorOptions options;
    options.program = program();
    options.root = root_;
    options.service_name = service_name_;
    auto service = ServiceSupervisor::start(options);
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
  }

  // SIGTERM; the service must be gone within its stop wait hint (5 s) and a little for a loaded machine.
  void expect_prompt_stop() {
    const auto asked = std::chrono::steady_clock::now();
    auto status = service_->stop(30s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
    const auto reports = service_->status_reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000");
  }

  void store_token_through_configuration() {
    script_cloud(200, kAuthorizationBody);
    start_service();
    ASSERT_EQ(configure("demo-token-1"), kSuccessReply);
    stop_service();
    ASSERT_TRUE(cloud_->clear_log());
  }

  std::vector<std::string> authorization_headers() {
    std::vector<std::string> headers;
    auto log = cloud_->log();
    EXPECT_TRUE(log);
    if (!log) return headers;
    for (const auto& request : log->requests) {
      // The machine-control worker's heartbeats carry the token as well; only the authorization checks count.
      if (request.request_line.rfind("GET " + kAuthorizationPath + " ", 0) != 0) continue;
      for (const auto& line : request.header_lines) {
        if (line.rfind("Authorization:", 0) == 0) headers.push_back(line);
      }
    }
    return headers;
  }

  std::vector<storage::DiagnosticEventRow> diagnostic_rows() {
    auto store = storage::LocalStore::open(data_ / "Service/diagnostics.sqlite3");
    EXPECT_TRUE(store);
    if (!store) return {};
    auto page = storage::query_diagnostic_events(**store, {}, 1, 50);
    EXPECT_TRUE(page);
    return page ? page->rows : std::vector<storage::DiagnosticEventRow>{};
  }

  test_peers::TempFolder temp_{"brenvia-service"};
  fs::path root_ = temp_.path();
  fs::path data_;
  fs::path socket_;
  std::string service_name_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<ServiceSupervisor> service_;
};

TEST_F(ServiceHost, StartsAndStopsWithTheExactReports) {
  start_service();
  auto running = platform::standalone_service_manager()->status(service_name_);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, platform::ServiceState::running);
  stop_service();
  EXPECT_EQ(service_->status_reports(), kLifeReports);
  for (const auto& report : service_->reports()) EXPECT_EQ(report.sender_pid, service_->pid());
  auto events = service_->announced_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "service_stopped");
}

TEST_F(ServiceHost, WithoutATokenItAsksForConfigurationOnceAndTouchesNothing) {
  start_service();
  stop_service();
  EXPECT_EQ(service_->announced_events(),
            (std::vector<std::string>{"service_configuration_required", "service_started", "service_stopped"}));
  EXPECT_TRUE(authorization_headers().empty());
  EXPECT_FALSE(fs::exists(data_ / "Credentials/device-token.bin"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(platform::enablement_link_path(service_name_))));
  EXPECT_TRUE(diagnostic_rows().empty());
}

TEST_F(ServiceHost, GoodTokenIsStoredPrivatelyAndAuthorizesAgainAfterARestart) {
  script_cloud(200, kAuthorizationBody);
  start_service();
  EXPECT_EQ(configure(" demo-token-1\n"), kSuccessReply);
  ASSERT_TRUE(service_->wait_for_event("service_authorization_restored", 5s));

  for (const char* name : {"device-token.bin", "authorized-user.bin"}) {
    const fs::path file = data_ / "Credentials" / name;
    EXPECT_EQ(mode_of(file), 0600u);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
  EXPECT_EQ(mode_of(data_ / "Credentials"), 0700u);
  auto start_type = platform::standalone_service_manager()->start_type(service_name_);
  ASSERT_TRUE(start_type);
  EXPECT_EQ(*start_type, platform::ServiceStartType::automatic);
  stop_service();

  start_service();
  stop_service();
  EXPECT_EQ(service_->announced_events(), (std::vector<std::string>{"service_started", "service_stopped"}));
  EXPECT_EQ(authorization_headers(), (std::vector<std::string>{"Authorization: Bearer demo-token-1",
                                                               "Authorization: Bearer demo-token-1"}));
}

TEST_F(ServiceHost, RejectedTokenChangesNothing) {
  script_cloud(401, R"({"success":false,"code":401,"message":"bad token"})");
  start_service();
  EXPECT_EQ(configure("wrong-token"),
            R"({"protocolVersion":1,"success":false,"organizationName":null,"deviceName":null,"capabilities":[],)"
            R"("servicePolicy":null,"errorCode":"AUTHORIZATION_REJECTED"})");
  stop_service();
  EXPECT_FALSE(fs::exists(data_ / "Credentials/device-token.bin"));
  EXPECT_FALSE(fs::exists(data_ / "Credentials/authorized-user.bin"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(platform::enablement_link_path(service_name_))));
  auto events = service_->announced_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "service_authorization_restored"), 0);
}

TEST_F(ServiceHost, ConsoleStartRecordsTheFailureAndExits) {
  platform::ProcessOptions options;
  options.environment = platform::environment_with({{"NOTIFY_SOCKET", std::nullopt}});
  auto run = platform::run_process(program(), options, 20s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.exit_code, 1);
  auto rows = diagnostic_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].module, "SERVICE");
  EXPECT_EQ(rows[0].stage, "HOST_ERROR");
  EXPECT_EQ(rows[0].error_code, "SERVICE_HOST_ERROR");
  EXPECT_EQ(rows[0].detail, "StartServiceCtrlDispatcherW failed with Win32 1063");
}

TEST_F(ServiceHost, BadFramesNeverTakeTheServiceDown) {
  script_cloud(200, kAuthorizationBody);
  start_service();
  const std::string invalid_reply =
      R"({"protocolVersion":1,"success":false,"organizationName":null,"deviceName":null,"capabilities":[],)"
      R"("servicePolicy":null,"errorCode":"INVALID_SERVER_RESPONSE"})";
  EXPECT_EQ(exchange(std::string("\x01\x40\x00\x00", 4) + "{}"), "");  // 16,385 bytes announced
  EXPECT_EQ(exchange(test_peers::configuration_frame(R"({"protocolVersion":1,"accessToken":"t"})").substr(0, 12), true),
            "");
  EXPECT_EQ(exchange(""), "");  // a silent client is let go after the frame time-out
  EXPECT_EQ(test_peers::configuration_frame_body(exchange(test_peers::configuration_frame("{not json"))), invalid_reply);
  EXPECT_EQ(test_peers::configuration_frame_body(
                exchange(test_peers::configuration_frame(R"({"protocolVersion":2,"accessToken":"demo-token-1"})"))),
            invalid_reply);
  EXPECT_TRUE(authorization_headers().empty());

  EXPECT_EQ(configure("demo-token-1"), kSuccessReply);
  EXPECT_FALSE(service_->wait_exit(0ms).value_or(std::nullopt).has_value());
  stop_service();

  // The ERP health monitor's first check (5 s after readiness) may fall inside this test on a slow machine; only
  // the configuration socket's rows are looked at.
  std::vector<std::string> details;
  for (const auto& row : diagnostic_rows()) {
    if (row.module != "SYNC") details.push_back(row.detail.value_or(""));
  }
  EXPECT_EQ(details, (std::vector<std::string>{"配置请求大小无效，已拒绝。", "读取本机配置请求失败（Win32 109）。",
                                               "读取本机配置请求失败（Win32 1460）。"}));
}

TEST_F(ServiceHost, StopDuringTheFirstAuthorizationAgainstASlowCloudIsPrompt) {
  store_token_through_configuration();
  script_dripping_cloud();
  launch_service();
  ASSERT_TRUE(wait_for_requests(1, 30s));  // the start's authorization is being dripped
  expect_prompt_stop();
  const auto events = service_->announced_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "service_authorization_unavailable"), events.end());
}

TEST_F(ServiceHost, StopDuringAPeriodicCheckAgainstASlowCloudIsPrompt) {
  store_token_through_configuration();
  script_dripping_cloud(1);  // the start's check fails at once, the next one (30 s later) meets the drip
  start_service();
  ASSERT_TRUE(wait_for_requests(2, 60s));
  expect_prompt_stop();
}

TEST_F(ServiceHost, ConfigurationAgainstASlowCloudEndsWithinItsDeadlineAndAStopMeanwhileIsPrompt) {
  script_dripping_cloud();
  start_service();
  // The call's overall limit is the sum of its resolve, connect, send and receive time-outs (35 s).
  const auto asked = std::chrono::steady_clock::now();
  windows::DeviceConfigurationRequestV1 request(1, "demo-token-1");
  auto answered = test_peers::exchange_as_user(
      socket_, test_peers::configuration_frame(*windows::write_device_configuration_request(request)), false, kUser,
      kUser, 90s);
  ASSERT_TRUE(answered && answered->connected);
  EXPECT_EQ(test_peers::configuration_frame_body(answered->received).value_or(""),
            R"({"protocolVersion":1,"success":false,"organizationName":null,"deviceName":null,"capabilities":[],)"
            R"("servicePolicy":null,"errorCode":"BACKEND_UNAVAILABLE"})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 45s);
  EXPECT_FALSE(fs::exists(data_ / "Credentials/device-token.bin"));

  // A second configuration is in flight when the service is asked to stop.
  std::thread client([this] { (void)exchange(test_peers::configuration_frame(
                                  *windows::write_device_configuration_request({1, "demo-token-2"}))); });
  const bool in_flight = wait_for_requests(2, 30s);
  expect_prompt_stop();
  client.join();
  ASSERT_TRUE(in_flight);
  EXPECT_FALSE(fs::exists(data_ / "Credentials/device-token.bin"));
}

// The demo organisation's script (tests/peers/demo_erp/demo_cloud.py) with these arguments; its exit status.
int demo_cloud(const std::string& arguments) {
  const std::string command =
      "python3 '" + std::string(BRENVIA_SOURCE_DIR) + "/tests/peers/demo_erp/demo_cloud.py' " + arguments;
  const int status = std::system(command.c_str());
  return status == -1 ? -1 : WEXITSTATUS(status);
}

std::size_t count_posts(const std::vector<test_peers::RecordedRequest>& requests, std::size_t from, std::size_t to,
                        std::string_view path) {
  std::size_t count = 0;
  for (std::size_t i = from; i < to && i < requests.size(); ++i) {
    if (requests[i].request_line.rfind("POST " + std::string(path) + " ", 0) == 0) ++count;
  }
  return count;
}

// The sample pharmacy ERP in a private MariaDB, the demo organisation's cloud: the scheduler's first round sends
// the products and reporting records, the second sends nothing new, and the ERP heartbeat reports the database.
TEST_F(ServiceHost, ScheduledErpRoundsSendTheSampleOnceAndThenNothingNew) {
  std::string failure;
  auto erp = testing::MariaDbServer::start(&failure);
  ASSERT_TRUE(erp) << failure;
  std::ifstream in(std::string(BRENVIA_SOURCE_DIR) + "/tests/peers/demo_erp/sample_erp.sql", std::ios::binary);
  std::stringstream sample;
  sample << in.rdbuf();
  ASSERT_TRUE(erp->run_sql(sample.str(), &failure)) << failure;
  const std::string token = "demo-device-token-0001";
  ASSERT_EQ(demo_cloud("script " + std::to_string(cloud_->control_port()) + " --token " + token + " --db-port " +
                       std::to_string(erp->port())),
            0);

  start_service();
  ASSERT_NE(configure(token).find(R"("success":true)"), std::string::npos);
  // Intervals of 10 s: the first round about 10 s after the configuration, the second 10 s later.
  ASSERT_EQ(demo_cloud("wait-rounds " + std::to_string(cloud_->control_port()) + " 2 120"), 0);
  stop_service();

  auto log = cloud_->log();
  ASSERT_TRUE(log);
  const auto& requests = log->requests;
  std::vector<std::size_t> runs;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].request_line.rfind("POST /api/v1/external-database/sync-runs ", 0) == 0) runs.push_back(i);
  }
  ASSERT_GE(runs.size(), 2u);
  const std::string bundles = "/api/v1/external-database/events/batch";
  const std::string reporting = "/api/v1/external-database/catalog-reporting/events/batch";
  EXPECT_EQ(count_posts(requests, runs[0], runs[1], bundles), 9u);  // one request per product
  EXPECT_GE(count_posts(requests, runs[0], runs[1], reporting), 4u);  // catalogue, purchases, sales, inventory
  EXPECT_EQ(count_posts(requests, runs[1], requests.size(), bundles), 0u);
  EXPECT_EQ(count_posts(requests, runs[1], requests.size(), reporting), 0u);

  bool healthy_heartbeat = false;
  for (const auto& request : requests) {
    if (request.request_line.rfind("POST /api/v1/external-database/heartbeat", 0) == 0 &&
        request.body.find(R"("databaseStatus":"DATABASE_NORMAL")") != std::string::npos) {
      healthy_heartbeat = true;
    }
  }
  EXPECT_TRUE(healthy_heartbeat);
  // Every channel succeeded: the round left no sync failure behind.
  for (const auto& row : diagnostic_rows()) EXPECT_NE(row.module, "SYNC") << row.stage << " " << row.error_code.value_or("");
}

}  // namespace
}  // namespace brenvia
