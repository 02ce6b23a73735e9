// The real vornhost under the test supervisor in a temporary root, configured through its configuration socket,
// against the fake cloud on the build's cloud port: the machine-control worker claims one scripted command per
// cycle and acknowledges it. Every command kind is claimed once; the acknowledgement bytes in the fake cloud's log
// are what the cloud would store.
#include "service_root.hpp"
#include "service_test_cloud.hpp"

#include "peers/env_override.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/print_recovery_fixtures.hpp"
#include "peers/process_status.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/temp_folder.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/named_mutex.hpp"
#include "agent-platform/paths.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/print_recovery.hpp"
#include "agent-protocol/shipping_print_records.hpp"
#include "agent-windows/configuration_pipe_records.hpp"
#include "agent-windows/control_pipe_client.hpp"
#include "agent-platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvia {
namespace {

using test_peers::status_kib;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using integration::cloud_port;
using integration::kAuthorizationBody;
using integration::kAuthorizationPath;
using test_peers::FakeCloud;
using test_peers::FakeReply;
using test_peers::RecordedRequest;
using integration::kAgent;

using cloud::testing::ok_envelope;

const std::string kRendererKey =
    R"({"providerCode":"SF","officialTemplateCode":"fm_76130_standard","paperSpecKey":"76x130","layoutVersion":2,)"
    R"("inputContractVersion":1,"fontVersion":1})";
const std::string kPreviewSource =
    R"({"kind":"SHIPMENT_PARCEL","shipmentUniqueId":"S1","parcelUniqueId":"P1","sourceSnapshotId":"X1",)"
    R"("sourcePdfSha256":")" + std::string(64, 'a') + R"(","renderer":)" + kRendererKey + "}";

// One claimed command and the acknowledgement it must get: result, errorCode (none: null). The cloud here scripts
// none of the shipping replies, so the printing commands end with its refusal or on their own checks of its
// answers, and nothing is printed.
struct CommandCase {
  std::string id;
  std::string kind;
  std::string payload;
  std::optional<std::string> expected_run_id;
  std::string result;
  std::optional<std::string> error_code;
};

// In claim order. The two manual syncs come first, while the ERP sync scheduler is held up by a slow ERP
// configuration reply, so the first still waits in the slot when the second arrives.
const std::vector<CommandCase>& command_cases() {
  static const std::vector<CommandCase> cases{
      {"C-MANUAL-1", "MANUAL_SYNC", "{}", std::nullopt, "APPLIED", std::nullopt},
      {"C-MANUAL-2", "MANUAL_SYNC", "{}", std::nullopt, "REJECTED", "COMMAND_CONFLICT"},
      {"C-START", "START_AUTO", "{}", "RUN_1", "REJECTED", "CONFIGURATION_MISSING"},
            {"C-STOP", "STOP_AUTO", "{}", "RUN_9", "REJECTED", "RUN_ID_MISMATCH"},
      {"C-REFRESH", "REFRESH_PRINTERS", "{}", std::nullopt, "REJECTED", "PRINTER_UNAVAILABLE"},
      {"C-PREVIEW", "RENDER_LABEL_PDF_PREVIEW", R"({"schemaVersion":2,"source":)" + kPreviewSource + "}",
       std::nullopt, "REJECTED", "INVALID_SERVER_RESPONSE"},
      {"C-TEST-PRINT", "TEST_PRINT",
       R"({"providerCode":"SF","officialTemplateCode":"fm_76130_standard","profileVersion":3,)"
       R"("preview":{"schemaVersion":1,"source":)" + kPreviewSource + "}}",
       std::nullopt, "REJECTED", "INVALID_SERVER_RESPONSE"},
      {"C-CANDIDATES", "PROCESS_SELECTED_CANDIDATES", R"({"mode":"PRINT_ONLY","items":[]})", std::nullopt,
       "REJECTED", "COMMAND_UNSUPPORTED_IN_F2"},
      {"C-TEST-ORDER", "PROCESS_TEST_ORDER", R"({"accountUniqueId":"A1","sourceOrderRef":"O1"})", std::nullopt,
       "REJECTED", "BACKEND_REQUEST_REJECTED"},
      {"C-TEST-BATCH", "TEST_BATCH", R"({"action":"TEST_ORDER","items":[]})", std::nullopt, "REJECTED",
       "BACKEND_REQUEST_REJECTED"},
      {"C-SHIPMENT", "PROCESS_SHIPMENT", R"({"shipmentUniqueIds":["S1"]})", std::nullopt, "REJECTED",
       "BACKEND_REQUEST_REJECTED"},
      {"C-REPRINT", "REPRINT_PARCEL", R"({"shipmentUniqueId":"S1","parcelUniqueId":"P1"})", std::nullopt,
       "REJECTED", "BACKEND_REQUEST_REJECTED"},
      {"C-CANCEL", "CANCEL_SHIPMENT", R"({"shipmentUniqueId":"S1","reason":"r"})", std::nullopt, "REJECTED",
       "COMMAND_UNSUPPORTED_IN_F2"},
      {"C-ERP-TEST", "TEST_ERP_CONNECTION", R"({"testId":"not-a-test-id"})", std::nullopt, "REJECTED",
       "INVALID_SERVER_RESPONSE"},
      {"C-STAGING-TEST", "TEST_ERP_STAGING_CONNECTION", R"({"testId":"not-a-test-id"})", std::nullopt, "REJECTED",
       "INVALID_SERVER_RESPONSE"},
      {"C-ERP-PREVIEW", "PREVIEW_ERP_SOURCE", R"({"sourceKey":"erpSales"})", "RUN_1", "REJECTED",
       "INVALID_SERVER_RESPONSE"},
      {"C-RECOVERY", "RECOVERY_RESOLUTION", R"({"recoveryAuthorizationId":"C-RECOVERY"})", std::nullopt, "REJECTED",
       "BACKEND_REQUEST_REJECTED"},
      // Claimed twice; the first acknowledgement is lost (503): see below.
      {"C-PROFILE", "APPLY_PRINT_PROFILE", R"({"revisionVersion":7})", std::nullopt, "REJECTED",
       "INVALID_SERVER_RESPONSE"},
  };
  return cases;
}

// An authorized device that the cloud keeps waiting: heartbeats every 2 s, nothing to claim.
std::vector<FakeReply> idle_cloud() {
  return {
      FakeReply::json("GET", kAuthorizationPath, 200, kAuthorizationBody),
      FakeReply::json("POST", kAgent + "/heartbeat", 200,
                      ok_envelope(R"({"serverTime":"2026-12-14T08:00:00Z","heartbeatIntervalSeconds":2,)"
                                  R"("onlineWindowSeconds":30,"signals":[]})")),
      FakeReply::json("POST", kAgent + "/commands/claim", 200,
                      ok_envelope(R"({"items":[],"serverTime":"2026-12-14T08:00:00Z"})")),
  };
}

std::string claim_reply(const std::string& item) {
  return ok_envelope(R"({"items":[)" + item + R"(],"serverTime":"2026-12-14T08:00:00Z"})");
}

std::string claim_item(const std::string& id, const std::string& kind, const std::string& payload,
                       const std::optional<std::string>& expected_run_id) {
  return R"({"commandId":")" + id + R"(","requestId":"Q-)" + id + R"(","kind":")" + kind +
         R"(","expectedRunId":)" + (expected_run_id ? "\"" + *expected_run_id + "\"" : std::string("null")) +
         R"(,"payload":)" + payload + R"(,"expiresAt":"2026-12-14T08:10:00Z"})";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// One BACKGROUND_STATUS exchange on a connected control-pipe stream: empty when a status came back, otherwise
// what went wrong.
std::string ask_status(platform::LocalStream& stream) {
  auto text = write_machine_control_request({1, machine_control::BackgroundStatus{"panel-1"}});
  if (!text) return "the request was not written";
  auto wrote = platform::write_frame(stream, *text, platform::deadline_after(30s));
  if (!wrote) return "write: " + wrote.error().describe();
  auto frame = platform::read_frame(stream, 1u << 20, platform::deadline_after(30s));
  if (!frame) return "read: " + frame.error().describe();
  auto reply = read_machine_control_response(frame->view());
  if (!reply || reply->result.body_if<ServiceBackgroundStatusV1>() == nullptr) {
    return "not a status: " + std::string(frame->view());
  }
  return {};
}

class MachineControl : public ::testing::Test {
 protected:
  MachineControl() {
    const auto& identity = instance::build_identity();
    socket_ = *platform::pipe_socket_path(*platform::run_folder(identity.DATA_DIRECTORY), identity.CONFIGURATION_PIPE);
    service_root_.register_unit(fs::path(BRENVIA_BIN_DIR) / "vornhost");
    service_root_.start_cloud();
  }

  void start_and_configure() {
    // No print scheduler for this service, whatever the machine runs: its catalogue is unavailable.
    ASSERT_NO_FATAL_FAILURE(service_root_.start_service(fs::path(BRENVIA_BIN_DIR) / "vornhost",
                                                        {{"CUPS_SERVER", (root_ / "no-cups.sock").string()}}, 30s));
    windows::DeviceConfigurationRequestV1 request(1, "machine-token-1");
    auto reply = test_peers::exchange_as_user(
        socket_, test_peers::configuration_frame(*windows::write_device_configuration_request(request)), false, 1000,
        1000, 60s);
    ASSERT_TRUE(reply && reply->connected) << (reply ? "" : reply.error());
    ASSERT_NE(reply->received.find(R"("success":true)"), std::string::npos) << reply->received;
  }

  // Waits until a request whose request line starts with `prefix` is in the log.
  bool wait_for_request(const std::string& prefix, std::chrono::seconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      auto log = cloud_->log(0);
      if (log) {
        for (const auto& request : log->requests) {
          if (starts_with(request.request_line, prefix)) return true;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // This process (root) becomes an elevated client of an active login session in the test's root (after the
  // configuration, whose client is a user outside any recorded session).
  void make_root_interactive() {
    fs::create_directories(root_ / "run/systemd/seats");
    fs::create_directories(root_ / "run/systemd/users");
    { std::ofstream(root_ / "run/systemd/users/0") << "STATE=active\n"; }
  }

  fs::path control_socket() const {
    const auto& identity = instance::build_identity();
    return *platform::pipe_socket_path(*platform::run_folder(identity.DATA_DIRECTORY), identity.CONTROL_PIPE);
  }

  // The service's diagnostic_events rows (its store under the test's root), one line each, oldest first (up to
  // 50); nullopt when unreadable.
  std::optional<std::vector<std::string>> diagnostic_events() {
    const auto& identity = instance::build_identity();
    auto store = storage::LocalStore::open(
        storage::database_file_in(root_ / "ProgramData" / identity.DATA_DIRECTORY));
    if (!store) return std::nullopt;
    auto page = storage::query_diagnostic_events(**store, {}, 1, 50);
    if (!page) return std::nullopt;
    std::vector<std::string> lines;
    for (const auto& row : page->rows) {
      lines.push_back(row.module + " " + row.stage + " " + row.result + " " + row.error_code.value_or("-") + " " +
                      row.detail.value_or(""));
    }
    return lines;
  }

  std::vector<RecordedRequest> requests() {
    auto log = cloud_->log();
    EXPECT_TRUE(log);
    return log ? log->requests : std::vector<RecordedRequest>{};
  }

  integration::ServiceRoot service_root_{"brenvia-machine-control"};
  fs::path root_ = service_root_.path();
  fs::path socket_;
  const std::string& service_name_ = service_root_.service_name();
  std::unique_ptr<FakeCloud>& cloud_ = service_root_.cloud;
  std::unique_ptr<test_peers::ServiceSupervisor>& service_ = service_root_.service;
};

TEST_F(MachineControl, EveryCommandKindIsAcknowledgedAndDiagnosticsAreUploadedInstead) {
  std::vector<FakeReply> replies{
      FakeReply::json("GET", kAuthorizationPath, 200, kAuthorizationBody),
      FakeReply::json("POST", kAgent + "/heartbeat", 200,
                      ok_envelope(R"({"serverTime":"2026-12-14T08:00:00Z","heartbeatIntervalSeconds":2,)"
                                  R"("onlineWindowSeconds":6})")),
      FakeReply::json("POST", kAgent + "/printers", 200, ok_envelope(R"({"observedAt":"2026-12-14T08:00:00Z"})")),
      // Not a revision: the profile command fails after fetching it, whatever the printers say.
      FakeReply::json("POST", kAgent + "/print-profile/revision", 200, ok_envelope("{}")),
  };
  // The scheduler's first look at the ERP configuration hangs long enough for both manual syncs to meet the slot.
  FakeReply slow_configuration =
      FakeReply::json("GET", "/api/v1/external-database/configuration", 503, R"({"success":false,"code":503})");
  slow_configuration.delay_ms = 15000;
  replies.push_back(slow_configuration);

  for (const auto& c : command_cases()) {
    FakeReply claim = FakeReply::json("POST", kAgent + "/commands/claim", 200,
                                      claim_reply(claim_item(c.id, c.kind, c.payload, c.expected_run_id)));
    claim.times = c.kind == "APPLY_PRINT_PROFILE" ? 2 : 1;
    replies.push_back(claim);
    const std::string ack_path = kAgent + "/commands/" + c.id + "/ack";
    if (c.kind == "APPLY_PRINT_PROFILE") {
      FakeReply lost = FakeReply::json("POST", ack_path, 503, R"({"success":false,"code":503})");
      lost.times = 1;
      replies.push_back(lost);
    }
    const std::string status = c.result == "APPLIED" ? "APPLIED" : "REJECTED";
    replies.push_back(FakeReply::json("POST", ack_path, 200,
                                      ok_envelope(R"({"commandId":")" + c.id + R"(","status":")" + status +
                                                  R"(","resultCode":")" + c.error_code.value_or("OK") +
                                                  R"(","finishedAt":"2026-12-14T08:00:01Z"})")));
  }
  // The two diagnostics kinds (their command ids are the cloud's upper-case base-32 form): uploaded by the
  // commands themselves, never acknowledged.
  for (const auto& [id, kind, payload] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"READ1", "READ_DIAGNOSTICS", R"({"filter":{},"page":1,"pageSize":20})"},
           {"PACKAGE1", "GENERATE_DIAGNOSTIC_PACKAGE", R"({"scope":"RECENT_24_HOURS"})"}}) {
    FakeReply claim = FakeReply::json("POST", kAgent + "/commands/claim", 200,
                                      claim_reply(claim_item(id, kind, payload, std::nullopt)));
    claim.times = 1;
    replies.push_back(claim);
  }
  FakeReply diagnostic_upload = FakeReply::json("POST", "", 200, ok_envelope("{}"));
  diagnostic_upload.path_prefix = kAgent + "/diagnostic-";
  replies.push_back(diagnostic_upload);
  replies.push_back(FakeReply::json("POST", kAgent + "/commands/claim", 200,
                                    ok_envelope(R"({"items":[],"serverTime":"2026-12-14T08:00:00Z"})")));
  ASSERT_TRUE(cloud_->set_replies(replies));

  start_and_configure();
  const bool finished = wait_for_request("POST " + kAgent + "/diagnostic-packages/PACKAGE1/result ", 180s);
  if (!finished) {
    for (const auto& request : requests()) ADD_FAILURE() << request.request_line << "\n" << request.body.substr(0, 300);
  }
  ASSERT_TRUE(finished);
  auto stopped = service_->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0);

  const auto log = requests();
  std::optional<std::string> session;
  std::map<std::string, std::vector<std::string>> ack_bodies;
  std::size_t revision_fetches = 0;
  std::vector<std::string> diagnostic_uploads;
  for (const auto& request : log) {
    if (starts_with(request.request_line, "POST " + kAgent + "/heartbeat ")) {
      const auto at = request.body.find(R"("bridgeSessionId":")");
      ASSERT_NE(at, std::string::npos);
      const std::string id = request.body.substr(at + 19, 36);
      if (!session) session = id;
      EXPECT_EQ(id, *session) << "one bridge session for the whole run";
    }
    for (const auto& c : command_cases()) {
      if (starts_with(request.request_line, "POST " + kAgent + "/commands/" + c.id + "/ack ")) {
        ack_bodies[c.id].push_back(request.body);
      }
    }
    if (starts_with(request.request_line, "POST " + kAgent + "/print-profile/revision ")) ++revision_fetches;
    // (A reply the fake cannot make right may add a failure report; only the uploads count here.)
    if (starts_with(request.request_line, "POST " + kAgent + "/diagnostic-") &&
        request.request_line.find("/result ") != std::string::npos) {
      diagnostic_uploads.push_back(request.request_line.substr(0, request.request_line.find(' ', 5)));
    }
    EXPECT_EQ(request.request_line.find("/commands/READ1/ack"), std::string::npos);
    EXPECT_EQ(request.request_line.find("/commands/PACKAGE1/ack"), std::string::npos);
  }
  ASSERT_TRUE(session);

  for (const auto& c : command_cases()) {
    SCOPED_TRACE(c.id);
    const std::string expected = R"({"bridgeSessionId":")" + *session + R"(","result":")" + c.result +
                                 R"(","runId":null,"appliedVersion":null,"errorCode":)" +
                                 (c.error_code ? "\"" + *c.error_code + "\"" : std::string("null")) + "}";
    const auto& bodies = ack_bodies[c.id];
    if (c.kind == "APPLY_PRINT_PROFILE") {
      // The lost acknowledgement is sent again with the same bytes, from memory: the revision was fetched once.
      EXPECT_EQ(bodies, (std::vector<std::string>{expected, expected}));
    } else {
      EXPECT_EQ(bodies, std::vector<std::string>{expected});
    }
  }
  EXPECT_EQ(revision_fetches, 1u);
  EXPECT_EQ(diagnostic_uploads,
            (std::vector<std::string>{"POST " + kAgent + "/diagnostic-queries/READ1/result",
                                      "POST " + kAgent + "/diagnostic-packages/PACKAGE1/result"}));
}

// The desktop program's view over the real control pipe: the worker's status, and the maintenance handshake
// (requested, granted with the command session released, withdrawn).
TEST_F(MachineControl, TheControlPipeShowsTheWorkersStatusAndItsMaintenanceAnswer) {
  ASSERT_TRUE(cloud_->set_replies(idle_cloud()));
  start_and_configure();
  make_root_interactive();

  const auto& identity = instance::build_identity();
  const auto run = *platform::run_folder(identity.DATA_DIRECTORY);
  const auto control = control_socket();
  auto stream = platform::connect_local(control, platform::deadline_after(30s));
  ASSERT_TRUE(stream) << stream.error().describe();
  auto ask = [&](MachineControlRpcOperationV1 operation) -> std::optional<ServiceBackgroundStatusV1> {
    auto text = write_machine_control_request({1, std::move(operation)});
    if (!text || !platform::write_frame(*stream, *text, platform::deadline_after(30s))) return std::nullopt;
    auto frame = platform::read_frame(*stream, 1u << 20, platform::deadline_after(30s));
    if (!frame) return std::nullopt;
    auto reply = read_machine_control_response(frame->view());
    EXPECT_TRUE(reply) << frame->view();
    if (!reply) return std::nullopt;
    const auto* status = reply->result.body_if<ServiceBackgroundStatusV1>();
    EXPECT_NE(status, nullptr) << frame->view();
    return status != nullptr ? std::optional(*status) : std::nullopt;
  };
  auto wait_until = [&](auto&& condition) -> std::optional<ServiceBackgroundStatusV1> {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto status = ask(machine_control::BackgroundStatus{"panel-1"});
      if (!status) return std::nullopt;
      if (condition(*status)) return status;
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  };

  auto online = wait_until([](const ServiceBackgroundStatusV1& s) { return s.status_code == kStatusOnlineWaiting; });
  ASSERT_TRUE(online) << "the worker never reported online";
  EXPECT_EQ(online->device_name, "一号仓前台");
  EXPECT_FALSE(online->maintenance_pending);

  auto requested = ask(machine_control::RequestMaintenance{"panel-1"});
  ASSERT_TRUE(requested);
  EXPECT_TRUE(requested->maintenance_pending);
  auto granted = wait_until([](const ServiceBackgroundStatusV1& s) { return s.maintenance_ready; });
  ASSERT_TRUE(granted) << "maintenance was never granted";
  // Granted means the command session is free for the updater.
  const auto lock = *platform::mutex_lock_path(run, identity.COMMAND_MUTEX);
  {
    auto session = platform::NamedMutex::try_acquire(lock);
    ASSERT_TRUE(session) << session.error().describe();
    EXPECT_TRUE(session->has_value()) << "the worker still holds the command session";
  }

  auto cancelled = ask(machine_control::CancelMaintenance{"panel-1"});
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->maintenance_pending);
  EXPECT_FALSE(cancelled->maintenance_ready);
  // The worker takes its session back and goes on cycling.
  EXPECT_TRUE(wait_until([](const ServiceBackgroundStatusV1& s) { return s.status_code == kStatusOnlineWaiting; }));

  auto stopped = service_->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0);
}

// A print attempt an earlier run left between its journal row and the cloud's begin: the restarted service
// withdraws it (abort) before it does any new work, and the journal row ends ABORTED.
TEST_F(MachineControl, AnAttemptAnEarlierRunLeftUnfinishedIsSettledBeforeTheFirstCycle) {
  const auto& identity = instance::build_identity();
  const auto database = storage::database_file_in(root_ / "ProgramData" / identity.DATA_DIRECTORY);
  fs::create_directories(database.parent_path());
  const std::string attempt_id(64, 'c');
  const auto row = test_peers::begin_pending_print_recovery(attempt_id);
  {
    auto store = storage::LocalStore::open(database);
    ASSERT_TRUE(store);
    ASSERT_TRUE(storage::create_print_recovery(**store, row));
  }

  ShippingPrintAttemptV1 aborted;
  aborted.attempt_id = attempt_id;
  aborted.purpose = "INITIAL";
  aborted.shipment_unique_id = row.shipment_unique_id;
  aborted.parcel_unique_id = row.parcel_unique_id;
  aborted.device_unique_id = "device-1";
  aborted.status = "ABORTED";
  aborted.printer_name = row.printer_name;
  auto aborted_text = json::to_json(aborted);
  ASSERT_TRUE(aborted_text);
  auto replies = idle_cloud();
  replies.push_back(FakeReply::json("POST", "/api/v1/machine-shipping/print-attempts/" + attempt_id + "/abort", 200,
                                    ok_envelope(*aborted_text)));
  ASSERT_TRUE(cloud_->set_replies(replies));
  start_and_configure();
  ASSERT_TRUE(wait_for_request("POST /api/v1/machine-agent/heartbeat", 60s));

  std::vector<std::string> lines;
  for (const auto& request : requests()) {
    if (starts_with(request.request_line, "POST ")) lines.push_back(request.request_line.substr(0, 70));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(starts_with(lines.front(), "POST /api/v1/machine-shipping/print-attempts/" + attempt_id.substr(0, 20)))
      << "the first post was " << lines.front();
  auto store = storage::LocalStore::open(database);
  ASSERT_TRUE(store);
  auto settled = storage::get_print_recovery(**store, attempt_id);
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ((*settled)->phase, PrintAttemptRecoveryPhaseV1::ABORTED);

  auto stopped = service_->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0);
}

// Many clients, crowds, a client that dribbles its request and a connect-close loop against the real service:
// every client is answered or told busy, none is left hanging, the dribbler loses the connection instead of
// holding it, and afterwards the service's memory and its diagnostic store are where they were.
TEST_F(MachineControl, TheControlPipeHoldsUpUnderLoadWithMemoryAndStoreBounded) {
  ASSERT_TRUE(cloud_->set_replies(idle_cloud()));
  // Under the address sanitizer freed memory waits in a quarantine of up to 256 MB, which would count as growth;
  // the service measured here frees at once (the variable means nothing to a build without the sanitizer).
  const char* asan = std::getenv("ASAN_OPTIONS");
  test_peers::EnvOverride no_quarantine{
      "ASAN_OPTIONS", (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
                          "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
  start_and_configure();
  make_root_interactive();
  const auto control = control_socket();
  {
    auto first = platform::connect_local(control, platform::deadline_after(30s));
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_EQ(ask_status(*first), "");
  }
  const pid_t pid = service_->pid();
  const long long rss_at_start = status_kib(pid, "VmRSS");
  ASSERT_GT(rss_at_start, 0);
  const auto events_at_start = diagnostic_events();
  ASSERT_TRUE(events_at_start);

  // One after the other, each on its own connection.
  std::size_t sequential_served = 0;
  for (int i = 0; i < 1000; ++i) {
    auto stream = platform::connect_local(control, platform::deadline_after(30s));
    ASSERT_TRUE(stream) << "client " << i << ": " << stream.error().describe();
    const std::string failure = ask_status(*stream);
    ASSERT_EQ(failure, "") << "client " << i;
    ++sequential_served;
  }
  EXPECT_EQ(sequential_served, 1000u);

  // All at once, one connect attempt each: the listener's small queue takes a few, the rest hear EAGAIN.
  {
    constexpr int kClients = 100;
    std::latch go(kClients);
    std::atomic<int> served{0};
    std::atomic<int> busy{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
          go.arrive_and_wait();
          auto stream = platform::connect_local(control, std::chrono::steady_clock::now());
          std::string failure;
          if (!stream) {
            if (stream.error().errno_value == EAGAIN) {
              ++busy;
              return;
            }
            failure = "connect: " + stream.error().describe();
          } else {
            failure = ask_status(*stream);
            if (failure.empty()) {
              ++served;
              return;
            }
          }
          std::lock_guard lock(failures_lock);
          failures.push_back("client " + std::to_string(i) + ": " + failure);
        });
      }
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(served + busy, kClients);
    EXPECT_GE(served, 1);
  }

  // A client that sends one byte a second: dropped long before its request would be whole, while a client
  // queued behind it is then served.
  {
    auto text = write_machine_control_request({1, machine_control::BackgroundStatus{"panel-1"}});
    ASSERT_TRUE(text);
    const std::string_view body(*text);
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                      static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
    frame += body;
    ASSERT_GT(frame.size(), 60u);

    auto slow = platform::connect_local(control, platform::deadline_after(30s));
    ASSERT_TRUE(slow) << slow.error().describe();
    ASSERT_TRUE(slow->write_all(frame.substr(0, 1), platform::deadline_after(30s)));
    std::string queued_failure = "not run";
    std::jthread queued([&] {
      auto stream = platform::connect_local(control, platform::deadline_after(30s));
      queued_failure = stream ? ask_status(*stream) : "connect: " + stream.error().describe();
    });
    bool dropped = false;
    std::size_t sent = 1;
    // Well past the server's bound for a frame, far short of the whole request.
    for (; sent < 60 && !dropped; ++sent) {
      std::this_thread::sleep_for(1s);
      dropped = !slow->write_all(frame.substr(sent, 1), platform::deadline_after(30s));
    }
    EXPECT_TRUE(dropped) << "still connected after " << sent << " bytes at one a second";
    queued.join();
    EXPECT_EQ(queued_failure, "");
  }

  // Connect and close at once, many times; the service keeps serving.
  for (int i = 0; i < 1000; ++i) {
    auto stream = platform::connect_local(control, platform::deadline_after(30s));
    ASSERT_TRUE(stream) << "connect " << i << ": " << stream.error().describe();
  }
  {
    auto stream = platform::connect_local(control, platform::deadline_after(30s));
    ASSERT_TRUE(stream) << stream.error().describe();
    EXPECT_EQ(ask_status(*stream), "");
  }

  const long long rss_after = status_kib(pid, "VmRSS");
  EXPECT_LE(rss_after, rss_at_start + 20 * 1024) << "VmRSS " << rss_at_start << " KiB at start";
  const auto events_after = diagnostic_events();
  ASSERT_TRUE(events_after);
  // The pipe's failures are recorded as service host errors, each text at most once a minute: the time-out
  // and the vanished clients above add one row each, not one per client. (The ERP sync, unconfigured here,
  // records a few rows of its own meanwhile.)
  ASSERT_GE(events_after->size(), events_at_start->size());
  const std::vector<std::string> added(events_after->begin() + static_cast<std::ptrdiff_t>(events_at_start->size()),
                                       events_after->end());
  const auto host_errors = std::count_if(added.begin(), added.end(), [](const std::string& line) {
    return starts_with(line, "SERVICE HOST_ERROR ");
  });
  EXPECT_LE(host_errors, 3) << ::testing::PrintToString(added);
  EXPECT_LE(added.size(), 10u) << ::testing::PrintToString(added);

  auto stopped = service_->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0);
}

// The programs' pipe client against the real service: a stopped service is started through the stand-alone
// service manager, proven to be the server, and answers status and maintenance on one kept connection.
TEST_F(MachineControl, ThePipeClientStartsTheStoppedServiceAndKeepsOneConnection) {
  ASSERT_TRUE(cloud_->set_replies(idle_cloud()));
  start_and_configure();
  make_root_interactive();
  auto stopped = service_->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();
  service_.reset();

  // The service the client starts inherits this environment, as the supervisor's did.
  test_peers::EnvOverride cups("CUPS_SERVER", (root_ / "no-cups.sock").string());
  auto manager = platform::standalone_service_manager();
  struct StopAtEnd {
    platform::ServiceManager& manager;
    std::string name;
    ~StopAtEnd() {
      (void)manager.stop(name);
      for (int i = 0; i < 300; ++i) {
        auto status = manager.status(name);
        if (!status || status->state == platform::ServiceState::stopped) return;
        std::this_thread::sleep_for(100ms);
      }
    }
  } stop_at_end{*manager, service_name_};

  auto client = windows::connect_control_pipe();
  ASSERT_TRUE(client) << client.error().text;
  auto running = manager->status(service_name_);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, platform::ServiceState::running);

  auto status = windows::request_background_status(*client, "installer-1");
  ASSERT_TRUE(status) << agent_error_code_text(status.error().code);
  auto requested = windows::request_maintenance(*client, "installer-1");
  ASSERT_TRUE(requested) << agent_error_code_text(requested.error().code);
  EXPECT_TRUE(requested->maintenance_pending);
  auto cancelled = windows::cancel_maintenance(*client, "installer-1");
  ASSERT_TRUE(cancelled) << agent_error_code_text(cancelled.error().code);
  EXPECT_FALSE(cancelled->maintenance_pending);
  EXPECT_FALSE(cancelled->maintenance_ready);
  EXPECT_TRUE(client->connected());
}

}  // namespace
}  // namespace brenvia
