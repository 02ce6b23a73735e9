// The printing commands end to end: the real vornhost under the test supervisor in a temporary root, with its
// renderer (the font link beside the build's programs) and its own store, talking to the fake cloud on the
// build's cloud port and printing on the private cupsd's usb:// label queue, which a label printer laid under the
// root's sysfs makes physical; the back end writes each job to job-<id>.pwg. The print profile arrives the way
// the cloud sends it, by APPLY_PRINT_PROFILE, built from the paper form the service itself published.
#include "service_test_cloud.hpp"

#include "peers/configured_service.hpp"
#include "peers/cups_server.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/print_recovery_fixtures.hpp"
#include "peers/temp_folder.hpp"

#include "agent-core/crypto.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-json/codec.hpp"
#include "agent-protocol/device_heartbeat_records.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/print_recovery.hpp"
#include "pdf_fixtures.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_peers::FakeCloud;
using test_peers::FakeReply;
using test_peers::RecordedRequest;

const std::string kApi = "/api/v1";
const std::string kAgent = kApi + "/machine-agent";
const std::string kShipping = kApi + "/machine-shipping";
const std::string kQueue = "Label76";
const std::string kSfTemplate = "fm_76130_standard";
// Command ids are the cloud's upper-case base-32 ULIDs.
const std::string kProfileCommand = "01JKPR0F000000000000000001";
const std::string kStartCommand = "01JKAT0000000000000000000A";
const std::string kTestPrintCommand = "01JKTP00000000000000000001";
const std::string kTestPrintAgain = "01JKTP00000000000000000002";
const std::string kRunId = "01JKRVN0000000000000000001";
const std::string kAccount = "shop-0001";

std::string ok_envelope(const std::string& data) {
  return R"({"success":true,"code":0,"message":"ok","data":)" + data + "}";
}

std::string utc_in(std::chrono::seconds from_now) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  char text[32];
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// "METHOD path" of a request line, query and protocol left out.
std::string target_of(const RecordedRequest& request) {
  std::string line = request.request_line.substr(0, request.request_line.rfind(' '));
  if (auto query = line.find('?'); query != std::string::npos) line.erase(query);
  return line;
}

struct Command {
  std::string id;
  std::string kind;
  std::string payload;
  std::optional<std::string> expected_run_id;
};

std::string claim_item(const Command& c) {
  return R"({"commandId":")" + c.id + R"(","requestId":"Q-)" + c.id + R"(","kind":")" + c.kind +
         R"(","expectedRunId":)" + (c.expected_run_id ? "\"" + *c.expected_run_id + "\"" : std::string("null")) +
         R"(,"payload":)" + c.payload + R"(,"expiresAt":")" + utc_in(600s) + R"("})";
}

// The machine-agent loop: heartbeats every 2 s, each command handed out by one claim in order (its acknowledgement
// taken as APPLIED), then nothing to claim; inventories accepted.
std::vector<FakeReply> machine_agent_loop(const std::vector<Command>& commands) {
  std::vector<FakeReply> replies{
      FakeReply::json("GET", integration::kAuthorizationPath, 200, integration::kAuthorizationBody),
      FakeReply::json("POST", kAgent + "/heartbeat", 200,
                      ok_envelope(R"({"serverTime":")" + utc_in(0s) +
                                  R"(","heartbeatIntervalSeconds":2,"onlineWindowSeconds":30,"signals":[]})")),
  };
  for (const auto& c : commands) {
    FakeReply claim = FakeReply::json(
        "POST", kAgent + "/commands/claim", 200,
        ok_envelope(R"({"items":[)" + claim_item(c) + R"(],"serverTime":")" + utc_in(0s) + R"("})"));
    claim.times = 1;
    replies.push_back(claim);
    replies.push_back(FakeReply::json("POST", kAgent + "/commands/" + c.id + "/ack", 200,
                                      ok_envelope(R"({"commandId":")" + c.id +
                                                  R"(","status":"APPLIED","resultCode":"OK","finishedAt":")" +
                                                  utc_in(0s) + R"("})")));
  }
  replies.push_back(FakeReply::json("POST", kAgent + "/commands/claim", 200,
                                    ok_envelope(R"({"items":[],"serverTime":")" + utc_in(0s) + R"("})")));
  replies.push_back(FakeReply::json("POST", kAgent + "/printers", 200,
                                    ok_envelope(R"({"observedAt":")" + utc_in(0s) + R"("})")));
  return replies;
}

// Revision 1 of the print profile: SF labels on the queue's published 76 x 130 mm paper.
std::string profile_revision(const PrinterPaperFormV1& form) {
  PrintTemplateProfileV1 sf;
  sf.official_template_code = kSfTemplate;
  sf.paper_id = form.paper_id;
  sf.paper_width_tenths_mm = form.width_tenths_mm;
  sf.paper_height_tenths_mm = form.height_tenths_mm;
  sf.scale_percent = 100;
  sf.horizontal_scale_percent = 100;
  DevicePrintProfileRevisionV1 revision;
  revision.revision_version = 1;
  revision.expected_version = 0;
  revision.profile.schema_version = 4;
  revision.profile.bindings = {PrinterBindingV1{"SF", kQueue, {sf}}};
  return json::to_json(revision).value();
}

// A one-parcel SF shipment the renderer can redraw, unprinted.
std::string sf_shipment(const std::string& id) {
  return R"({"uniqueId":")" + id + R"(","purpose":"NORMAL","status":"LABEL_READY","statusText":"面单已就绪",)"
         R"("logisticsPlatformCode":"SF","labelTemplateCode":")" + kSfTemplate + R"(",)"
         R"("recipient":{"address":"广东省深圳市南山区科技园南区高新南七道"},)"
         R"("labelRenderContent":{"recipientNameMasked":"张*丰","recipientContactMasked":"138****5678",)"
         R"("senderNameMasked":"李*","senderContactMasked":"139****1234","senderAddress":"上海市浦东新区世纪大道100号",)"
         R"("recipientUnit":"示例医药有限公司","notes":"药品 轻放"},"labelRenderMode":"REDRAWN",)"
         R"("parcels":[{"uniqueId":")" + id + R"(-P1","sequence":1,"role":"MAIN","waybillNo":"SF1400000000001",)"
         R"("labelReady":true,"labelExpired":false,"printCount":0,"lastPrintedAt":null,"manualPrintConfirmedAt":null}],)"
         R"("allowedActions":{"submitLogisticsOrder":false,"fetchLabel":false,"downloadLabel":true,"printLabel":true,)"
         R"("reprintLabel":false,"backfillShipment":true,"cancelLogisticsOrder":false,"resolveResult":false}})";
}

class PrintingService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cups_ = brenvia::testing::CupsServer::start(&cups_failure_).release();
    if (cups_ != nullptr) queue_added_ = cups_->add_queue(kQueue, "usb://Brenvia/Label?serial=T1");
    courier_pdf_ = new std::string(render::testing::sf_label_pdf());
  }
  static void TearDownTestSuite() {
    delete courier_pdf_;
    delete cups_;
  }

  PrintingService() {
    ::chmod(root_.c_str(), 0755);
    ::setenv("BRENVIA_ROOT", root_.c_str(), 1);
    ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    test_peers::FakeCloudOptions options;
    options.tls = test_peers::FakeCloudTls::None;
    options.port = integration::cloud_port();
    auto cloud = FakeCloud::start(options);
    EXPECT_TRUE(cloud) << (cloud ? "" : cloud.error());
    if (cloud) cloud_ = std::move(*cloud);
    label_pdf_ = root_ / "sf-label.pdf";
    std::ofstream(label_pdf_, std::ios::binary) << *courier_pdf_;
  }
  ~PrintingService() override {
    service_.reset();
    cloud_.reset();
    if (cups_ != nullptr) (void)cups_->run({"cupsenable", kQueue});
    ::unsetenv("BRENVIA_ROOT");
    ::unsetenv("PROGRAMDATA");
  }

  void SetUp() override {
    ASSERT_NE(cups_, nullptr) << cups_failure_;
    ASSERT_TRUE(queue_added_) << cups_->error_log();
    ASSERT_TRUE(cloud_);
    ASSERT_TRUE(brenvia::testing::lay_usb_label_printer(root_ / "sys"));
    ASSERT_TRUE(cups_->run({"cupsenable", kQueue}));
    fs::create_directories(cups_->output_folder());
    for (const auto& entry : fs::directory_iterator(cups_->output_folder())) fs::remove(entry.path());
  }

  void start_service() {
    test_peers::ServiceSupervisorOptions options;
    options.program = fs::path(BRENVIA_BIN_DIR) / "vornhost";
    options.root = root_;
    options.service_name = instance::build_identity().SERVICE_NAME;
    options.environment.emplace_back("CUPS_SERVER", cups_->socket_path());
    auto service = test_peers::start_configured_service(std::move(options));
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
  }

  std::vector<RecordedRequest> requests() {
    auto log = cloud_->log(0);
    EXPECT_TRUE(log) << (log ? "" : log.error());
    return log ? log->requests : std::vector<RecordedRequest>{};
  }

  // Polls the request log every 200 ms until `found` picks a request; the request, or none at the time-out.
  std::optional<RecordedRequest> wait_for(const std::function<bool(const RecordedRequest&)>& found,
                                          std::chrono::seconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& request : requests()) {
        if (found(request)) return request;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  std::optional<RecordedRequest> wait_for_target(const std::string& target, std::chrono::seconds timeout) {
    return wait_for([&](const RecordedRequest& r) { return target_of(r) == target; }, timeout);
  }
  // The acknowledgement body the service sent for a command (the last one), or none.
  std::optional<std::string> wait_for_ack(const std::string& command_id, std::chrono::seconds timeout) {
    auto ack = wait_for_target("POST " + kAgent + "/commands/" + command_id + "/ack", timeout);
    return ack ? std::optional(ack->body) : std::nullopt;
  }

  // The 76 x 130 mm paper form the service published for the label queue.
  std::optional<PrinterPaperFormV1> published_label_form() {
    std::optional<PrinterPaperFormV1> form;
    wait_for(
        [&](const RecordedRequest& r) {
          if (target_of(r) != "POST " + kAgent + "/printers") return false;
          auto upload = json::from_json<PrinterInventoryUploadV1>(r.body);
          if (!upload) return false;
          for (const auto& queue : upload->queues) {
            if (queue.queue_name != kQueue || queue.kind != PrinterQueueKindV1::PHYSICAL) continue;
            for (const auto& paper : queue.paper_forms) {
              if (paper.width_tenths_mm == 760 && paper.height_tenths_mm == 1300) form = paper;
            }
          }
          return form.has_value();
        },
        60s);
    return form;
  }

  // Every heartbeat the service sent after request number `from`, read back.
  std::vector<MiddlewareDeviceHeartbeatInV1> heartbeats_since(std::size_t from) {
    std::vector<MiddlewareDeviceHeartbeatInV1> out;
    const auto log = requests();
    for (std::size_t i = from; i < log.size(); ++i) {
      if (target_of(log[i]) != "POST " + kAgent + "/heartbeat") continue;
      auto heartbeat = json::from_json<MiddlewareDeviceHeartbeatInV1>(log[i].body);
      EXPECT_TRUE(heartbeat) << log[i].body;
      if (heartbeat) out.push_back(std::move(*heartbeat));
    }
    return out;
  }

  // The shipments the cloud serves (read, label file, backfill) and its print attempts.
  std::vector<FakeReply> shipping_world(const std::vector<std::string>& shipments) {
    std::vector<FakeReply> replies;
    const std::string digest = sha256_hex(*courier_pdf_).value();
    for (const auto& id : shipments) {
      const std::string path = kShipping + "/shipments/" + id;
      replies.push_back(FakeReply::json("GET", path, 200, ok_envelope(sf_shipment(id))));
      replies.push_back(FakeReply::json("POST", path + "/backfill", 200, ok_envelope(sf_shipment(id))));
      FakeReply label;
      label.method = "GET";
      label.path = path + "/parcels/" + id + "-P1/label-file";
      label.body_file = label_pdf_.string();
      label.headers = {{"Content-Type", "application/pdf"}, {"X-Label-SHA256", digest}};
      replies.push_back(label);
    }
    return replies;
  }

  // The run's one account, polled every second; `handed_out` is handed out by the next poll, once.
  std::vector<FakeReply> run_accounts(const std::optional<std::string>& handed_out) {
    std::vector<FakeReply> replies;
    FakeReply accounts = FakeReply::json(
        "GET", "", 200,
        ok_envelope(R"({"runId":")" + kRunId + R"(","accountSelectionVersion":1,"accounts":[{"uniqueId":")" +
                    kAccount + R"(","platformCode":"DEMO","platformName":"演示商城","accountLabel":"演示药房"}],)"
                    R"("nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":1})"));
    accounts.path_prefix = kShipping + "/automation/runs/" + kRunId + "/accounts";
    replies.push_back(accounts);
    const std::string poll = kShipping + "/automation/accounts/" + kAccount + "/next";
    if (handed_out) {
      FakeReply ready = FakeReply::json("POST", "", 200,
                                        ok_envelope(R"({"status":"READY","accountUniqueId":")" + kAccount +
                                                    R"(","shipment":)" + sf_shipment(*handed_out) + "}"));
      ready.path_prefix = poll;
      ready.times = 1;
      replies.push_back(ready);
    }
    FakeReply idle = FakeReply::json(
        "POST", "", 200, ok_envelope(R"({"status":"IDLE","accountUniqueId":")" + kAccount + R"(","shipment":null})"));
    idle.path_prefix = poll;
    replies.push_back(idle);
    return replies;
  }

  std::vector<fs::path> job_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(cups_->output_folder())) {
      if (entry.path().extension() == ".pwg") files.push_back(entry.path());
    }
    return files;
  }

  storage::LocalStore& store() {
    if (!store_) {
      const auto& identity = instance::build_identity();
      const auto database = storage::database_file_in(root_ / "ProgramData" / identity.DATA_DIRECTORY);
      fs::create_directories(database.parent_path());
      auto opened = storage::LocalStore::open(database);
      EXPECT_TRUE(opened);
      if (opened) store_ = std::move(*opened);
    }
    return *store_;
  }

  static inline brenvia::testing::CupsServer* cups_ = nullptr;
  static inline std::string cups_failure_;
  static inline bool queue_added_ = false;
  static inline std::string* courier_pdf_ = nullptr;

  test_peers::TempFolder temp_{"brenvia-printing"};
  fs::path root_ = temp_.path();
  fs::path label_pdf_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<test_peers::ServiceSupervisor> service_;
  std::unique_ptr<storage::LocalStore> store_;
};

// The profile comes by command; the run starts while its printer is ready, waits (and says why in every
// heartbeat) while the queue is paused, and once the queue is back prints the shipment its poll hands out,
// once, on the usb queue.
TEST_F(PrintingService, AProfileByCommandThenARunThatWaitsForItsPrinterAndPrintsOnceItIsBack) {
  auto replies = machine_agent_loop({});
  ASSERT_TRUE(cloud_->set_replies(replies));
  start_service();
  const auto form = published_label_form();
  ASSERT_TRUE(form) << "the service never published " << kQueue << " with its 76 x 130 mm paper";

  const std::vector<Command> commands{{kProfileCommand, "APPLY_PRINT_PROFILE", R"({"revisionVersion":1})"},
                                      {kStartCommand, "START_AUTO", "{}", kRunId}};
  replies = machine_agent_loop(commands);
  replies.push_back(FakeReply::json("POST", kAgent + "/print-profile/revision", 200,
                                    ok_envelope(profile_revision(*form))));
  for (auto& reply : run_accounts(std::nullopt)) replies.push_back(std::move(reply));
  ASSERT_TRUE(cloud_->set_replies(replies));

  const auto profile_ack = wait_for_ack(kProfileCommand, 60s);
  ASSERT_TRUE(profile_ack);
  EXPECT_NE(profile_ack->find(R"("result":"APPLIED")"), std::string::npos) << *profile_ack;
  EXPECT_NE(profile_ack->find(R"("appliedVersion":1)"), std::string::npos) << *profile_ack;
  const auto start_ack = wait_for_ack(kStartCommand, 60s);
  ASSERT_TRUE(start_ack);
  EXPECT_NE(start_ack->find(R"("result":"APPLIED","runId":")" + kRunId + "\""), std::string::npos) << *start_ack;
  ASSERT_TRUE(wait_for_target("POST " + kShipping + "/automation/accounts/" + kAccount + "/next", 30s))
      << "the run never polled";

  // The printer goes away: the heartbeats say the run waits for it, naming the queue.
  ASSERT_TRUE(cups_->run({"cupsdisable", kQueue}));
  std::size_t mark = requests().size();
  std::optional<AutoPrintWaitingV1> waiting;
  for (int i = 0; i < 100 && !waiting; ++i) {
    for (const auto& heartbeat : heartbeats_since(mark)) {
      if (heartbeat.auto_waiting) waiting = heartbeat.auto_waiting;
    }
    if (!waiting) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(waiting) << "no heartbeat reported autoWaiting while " << kQueue << " was paused";
  EXPECT_EQ(waiting->reason, AutoPrintWaitingReasonV1::PRINTER_UNAVAILABLE);
  EXPECT_TRUE(std::any_of(waiting->printer_issues.begin(), waiting->printer_issues.end(),
                          [](const PrinterQueueIssueV1& issue) { return issue.queue_name == kQueue; }))
      << "the waiting reason names no issue of " << kQueue;
  // Waiting, the run neither polls nor prints.
  mark = requests().size();
  std::this_thread::sleep_for(2500ms);
  {
    const auto log = requests();
    for (std::size_t i = mark; i < log.size(); ++i) {
      EXPECT_EQ(log[i].request_line.find("/automation/"), std::string::npos)
          << "polled while waiting: " << log[i].request_line;
    }
  }

  // The printer is back and the next poll hands out a shipment: printed once, and the heartbeats say no more
  // waiting.
  replies = machine_agent_loop({});
  for (auto& reply : run_accounts(std::string("SHP-RUN-0001"))) replies.push_back(std::move(reply));
  for (auto& reply : shipping_world({"SHP-RUN-0001"})) replies.push_back(std::move(reply));
  replies.push_back(FakeReply::print_attempts_reply());
  ASSERT_TRUE(cloud_->set_replies(replies));
  ASSERT_TRUE(cups_->run({"cupsenable", kQueue}));
  mark = requests().size();

  ASSERT_TRUE(wait_for_target("POST " + kShipping + "/shipments/SHP-RUN-0001/backfill", 60s))
      << "the handed-out shipment was never finished";
  auto attempts = cloud_->print_attempts();
  ASSERT_TRUE(attempts);
  ASSERT_EQ(attempts->size(), 1u);
  EXPECT_EQ(attempts->front().status, "COMPLETED");
  EXPECT_EQ(attempts->front().parcel_unique_id, "SHP-RUN-0001-P1");
  ASSERT_TRUE(attempts->front().spooler_job_id);
  EXPECT_EQ(job_files(), std::vector<fs::path>{cups_->job_file(*attempts->front().spooler_job_id)});

  const auto after = heartbeats_since(mark);
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(after.back().auto_waiting) << "autoWaiting stayed after the printer came back";
  EXPECT_EQ(after.back().auto_run_id, kRunId);

  auto stopped = service_->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0);
}

// The TEST_PRINT of the template sample, as the cloud sends it for the SF template under profile version 1.
std::string test_print_payload() {
  const std::string digest(64, 'b');
  return R"({"providerCode":"SF","officialTemplateCode":")" + kSfTemplate + R"(","profileVersion":1,)"
         R"("preview":{"schemaVersion":1,"source":{"kind":"TEMPLATE_SAMPLE","catalogEntryId":"catalog-1",)"
         R"("sampleVersion":1,"demoContentVersion":1,"sourceSnapshotId":"SNAP-1","sourcePdfSha256":")" + digest +
         R"(","renderer":{"providerCode":"SF","officialTemplateCode":")" + kSfTemplate +
         R"(","paperSpecKey":"76x130","layoutVersion":2,"inputContractVersion":1,"fontVersion":1}}}})";
}

// A test print prints outside the journal, but not while an earlier attempt still waits on its printer: a row an
// earlier run left ready to submit on the paused queue, which the cloud will not yet take as unknown, stops it at
// once with its outcome open (no preview lease asked for, nothing printed). Once the queue is back the row no
// longer blocks, and the same command goes on to its own checks (here: no active print profile).
TEST_F(PrintingService, ATestPrintStopsWhileAnEarlierAttemptWaitsOnItsPausedPrinter) {
  const std::string attempt_id(64, 'd');
  auto row = test_peers::begin_pending_print_recovery(attempt_id);
  row.printer_name = kQueue;
  ASSERT_TRUE(storage::create_print_recovery(store(), row));
  row.phase = PrintAttemptRecoveryPhaseV1::READY_TO_SUBMIT;
  row.updated_at_unix += 1;
  ASSERT_TRUE(storage::transition_print_recovery(store(), PrintAttemptRecoveryPhaseV1::BEGIN_PENDING, row));
  store_.reset();
  ASSERT_TRUE(cups_->run({"cupsdisable", kQueue}));

  auto replies = machine_agent_loop({{kTestPrintCommand, "TEST_PRINT", test_print_payload()}});
  FakeReply unavailable = FakeReply::json("POST", "", 503, R"({"success":false,"code":503,"message":"busy"})");
  unavailable.path_prefix = kShipping + "/print-attempts/";
  replies.push_back(unavailable);
  ASSERT_TRUE(cloud_->set_replies(replies));
  start_service();

  const auto blocked = wait_for_ack(kTestPrintCommand, 60s);
  ASSERT_TRUE(blocked);
  EXPECT_NE(blocked->find(R"("result":"RESULT_UNKNOWN")"), std::string::npos) << *blocked;
  EXPECT_NE(blocked->find(R"("errorCode":"PRINT_RESULT_UNKNOWN")"), std::string::npos) << *blocked;
  for (const auto& request : requests()) {
    EXPECT_EQ(request.request_line.find("/preview-"), std::string::npos) << request.request_line;
  }

  ASSERT_TRUE(cups_->run({"cupsenable", kQueue}));
  replies = machine_agent_loop({{kTestPrintAgain, "TEST_PRINT", test_print_payload()}});
  replies.push_back(unavailable);
  ASSERT_TRUE(cloud_->set_replies(replies));
  const auto unblocked = wait_for_ack(kTestPrintAgain, 60s);
  ASSERT_TRUE(unblocked);
  EXPECT_NE(unblocked->find(R"("result":"REJECTED")"), std::string::npos) << *unblocked;
  EXPECT_NE(unblocked->find(R"("errorCode":"CONFIGURATION_MISSING")"), std::string::npos) << *unblocked;
  EXPECT_TRUE(job_files().empty());

  auto stopped = service_->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0);
  // The row is still there, unsettled: the cloud never took it.
  auto left = storage::get_print_recovery(store(), attempt_id);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->phase, PrintAttemptRecoveryPhaseV1::READY_TO_SUBMIT);
}

}  // namespace
}  // namespace brenvia
