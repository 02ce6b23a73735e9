// The printing commands end to end: the real vornhost under the test supervisor in a temporary root, with its
// renderer (the font link beside the build's programs) and its own store, talking to the fake cloud's shipping
// world on the build's cloud port and printing on the private cupsd's usb:// label queue, which a label printer
// laid under the root's sysfs makes physical; the back end writes each job to job-<id>.pwg. The print profile
// arrives the way the cloud sends it, by APPLY_PRINT_PROFILE, built from the paper form the service published.
#include "service_test_cloud.hpp"

#include "peers/configured_service.hpp"
#include "peers/cups_server.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/sf_print_profile.hpp"
#include "peers/print_recovery_fixtures.hpp"
#include "peers/temp_folder.hpp"

#include "agent-core/crypto.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/tree.hpp"
#include "agent-protocol/device_command_records.hpp"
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
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::CanonicalTree;
using test_peers::FakeCloud;
using test_peers::FakeReply;
using test_peers::RecordedRequest;
using integration::kAgent;
using integration::kShipping;

const std::string kQueue = "Label76";
const std::string kSfTemplate = "fm_76130_standard";
const std::string kSfKey =
    R"({"providerCode":"SF","officialTemplateCode":"fm_76130_standard","paperSpecKey":"76x130","layoutVersion":2,)"
    R"("inputContractVersion":1,"fontVersion":1})";
const std::string kRunId = "01JKRVN0000000000000000001";
const std::string kAccount = "shop-0001";

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// "METHOD path" of a request line, query and protocol left out.
std::string target_of(const RecordedRequest& request) {
  std::string line = request.request_line.substr(0, request.request_line.rfind(' '));
  if (auto query = line.find('?'); query != std::string::npos) line.erase(query);
  return line;
}

// A command as the cloud queues it. Ids are the cloud's upper-case base-32 ULIDs.
struct Command {
  Command(std::string id_, std::string kind_, std::string payload_ = "{}",
          std::optional<std::string> expected_run_id_ = std::nullopt,
          std::optional<std::string> request_id_ = std::nullopt)
      : id(std::move(id_)),
        kind(std::move(kind_)),
        payload(std::move(payload_)),
        expected_run_id(std::move(expected_run_id_)),
        request_id(std::move(request_id_)) {}
  std::string id;
  std::string kind;
  std::string payload;
  std::optional<std::string> expected_run_id;
  std::optional<std::string> request_id;
};

std::string commands_document(const std::vector<Command>& commands) {
  std::string out = R"({"commands":[)";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& c = commands[i];
    if (i > 0) out += ",";
    out += R"({"commandId":")" + c.id + R"(","kind":")" + c.kind + R"(","payload":)" + c.payload +
           R"(,"expectedRunId":)" + (c.expected_run_id ? "\"" + *c.expected_run_id + "\"" : std::string("null"));
    if (c.request_id) out += R"(,"requestId":")" + *c.request_id + "\"";
    out += "}";
  }
  return out + "]}";
}

// What the cloud's template sample holds for a preview: its snapshot id, renderer key and content.
std::string preview_spec(const std::string& command_id, const fs::path& source_pdf,
                         const std::string& failures = "{}") {
  return R"({"commandId":")" + command_id + R"(","sourceSnapshotId":"SNAP-)" + command_id + R"(","renderer":)" +
         kSfKey +
         R"(,"content":{"recipientNameMasked":"张*丰","recipientContact":"138****5678",)"
         R"("recipientAddress":"广东省深圳市南山区科技园南区高新南七道","senderNameMasked":"李*",)"
         R"("senderContact":"139****1234","senderAddress":"上海市浦东新区世纪大道100号","companyName":"示例医药",)"
         R"("notes":"轻放"},"sourcePdf":")" + source_pdf.string() + R"(","failures":)" + failures + "}";
}

// The cloud's template sample as a preview source in a command.
std::string sample_source(const std::string& command_id, const std::string& pdf_sha256) {
  return R"({"kind":"TEMPLATE_SAMPLE","catalogEntryId":"catalog-1","sampleVersion":1,"demoContentVersion":1,)"
         R"("sourceSnapshotId":"SNAP-)" + command_id + R"(","sourcePdfSha256":")" + pdf_sha256 +
         R"(","renderer":)" + kSfKey + "}";
}

std::string profile_preview(const std::string& queue, const PrinterPaperFormV1& form) {
  return R"({"providerCode":"sf","officialTemplateCode":"FM_76130_STANDARD","queueName":")" + queue +
         R"(","paperId":)" + std::to_string(form.paper_id) + R"(,"paperWidthTenthsMm":760,"paperHeightTenthsMm":1300,)"
         R"("orientation":"PORTRAIT","rotationDegrees":0,"scalePercent":100,"horizontalScalePercent":100,)"
         R"("offsetXTenthsMm":0,"offsetYTenthsMm":0})";
}

std::string text_of(const CanonicalTree* node) {
  const std::string* text = node != nullptr ? node->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}
long long number_of(const CanonicalTree* node) {
  const json::NumText* number = node != nullptr ? node->as_number() : nullptr;
  return number != nullptr ? std::stoll(number->text) : -1;
}
// node[key1][key2]..., null when a member is missing.
const CanonicalTree* at(const CanonicalTree& node, std::initializer_list<std::string_view> path) {
  const CanonicalTree* here = &node;
  for (auto key : path) {
    if (here == nullptr) return nullptr;
    here = here->find(key);
  }
  return here;
}

// The 76 x 130 mm paper form of the label queue in a published inventory (its body, whose queues are
// PrinterQueueV1 records beside the inventory's digest), or none.
std::optional<PrinterPaperFormV1> label_form_in(const std::string& inventory) {
  auto tree = json::parse_tree_l(inventory);
  const CanonicalTree* queues = tree ? tree->find("queues") : nullptr;
  if (queues == nullptr || queues->as_array() == nullptr) return std::nullopt;
  for (const auto& node : *queues->as_array()) {
    auto text = json::write_tree(node);
    if (!text) continue;
    auto queue = json::from_json<PrinterQueueV1>(*text);
    if (!queue || queue->queue_name != kQueue || queue->kind != PrinterQueueKindV1::PHYSICAL) continue;
    for (const auto& paper : queue->paper_forms) {
      if (paper.width_tenths_mm == 760 && paper.height_tenths_mm == 1300) return paper;
    }
  }
  return std::nullopt;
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
    auto cloud = integration::start_cloud_on_build_port();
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
    // The world answers everything but the device authorization.
    ASSERT_TRUE(cloud_->set_replies(
        {FakeReply::json("GET", integration::kAuthorizationPath, 200, integration::kAuthorizationBody)}));
    world("PUT", "/world/config",
          R"({"device_unique_id":"device-1","heartbeat_seconds":2,"label_file":")" + label_pdf_.string() + "\"}");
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
  void stop_service() {
    auto stopped = service_->stop(30s);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->exit_code, 0);
  }

  void world(const char* method, const std::string& path, const std::string& body = "{}") {
    auto answered = cloud_->world(method, path, body);
    ASSERT_TRUE(answered) << path << ": " << answered.error();
  }
  CanonicalTree world_state() {
    auto text = cloud_->world("GET", "/world/state", "");
    EXPECT_TRUE(text) << (text ? "" : text.error());
    if (!text) return CanonicalTree();
    auto tree = json::parse_tree_l(*text);
    EXPECT_TRUE(tree);
    return tree ? std::move(*tree) : CanonicalTree();
  }
  // Print counts of a parcel in the world: {INITIAL, REPRINT}.
  std::pair<long long, long long> print_counts(const CanonicalTree& state, const std::string& parcel) {
    return {number_of(at(state, {"print_counts", parcel, "INITIAL"})),
            number_of(at(state, {"print_counts", parcel, "REPRINT"}))};
  }

  std::vector<RecordedRequest> requests() {
    auto log = cloud_->log(0);
    EXPECT_TRUE(log) << (log ? "" : log.error());
    return log ? log->requests : std::vector<RecordedRequest>{};
  }

  // Polls the request log every 200 ms until `found` picks a request from number `from` on; the request, or none
  // at the time-out.
  std::optional<RecordedRequest> wait_for(const std::function<bool(const RecordedRequest&)>& found,
                                          std::chrono::seconds timeout, std::size_t from = 0) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto log = requests();
      for (std::size_t i = from; i < log.size(); ++i) {
        if (found(log[i])) return log[i];
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  std::optional<RecordedRequest> wait_for_target(const std::string& target, std::chrono::seconds timeout) {
    return wait_for([&](const RecordedRequest& r) { return target_of(r) == target; }, timeout);
  }
  // The acknowledgement the service sent for a command, read back; none when it never came.
  std::optional<MiddlewareDeviceCommandAckInV1> wait_for_ack(const std::string& command_id,
                                                            std::chrono::seconds timeout) {
    auto ack = wait_for_target("POST " + kAgent + "/commands/" + command_id + "/ack", timeout);
    if (!ack) return std::nullopt;
    auto read = json::from_json<MiddlewareDeviceCommandAckInV1>(ack->body);
    EXPECT_TRUE(read) << ack->body;
    return read ? std::optional(std::move(*read)) : std::nullopt;
  }

  // The 76 x 130 mm paper form the service published for the label queue.
  std::optional<PrinterPaperFormV1> published_label_form() {
    std::optional<PrinterPaperFormV1> form;
    wait_for(
        [&](const RecordedRequest& r) {
          if (target_of(r) != "POST " + kAgent + "/printers") return false;
          form = label_form_in(r.body);
          return form.has_value();
        },
        60s);
    return form;
  }
  // Starts the service, waits for its printers and has the cloud apply the profile for them by command.
  std::optional<PrinterPaperFormV1> start_with_profile(const std::vector<Command>& then) {
    start_service();
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    auto form = published_label_form();
    if (!form) {
      ADD_FAILURE() << "the service never published " << kQueue << " with its 76 x 130 mm paper";
      for (const auto& request : requests()) {
        ADD_FAILURE() << request.request_line << "\n" << request.body.substr(0, 600);
      }
      return std::nullopt;
    }
    world("PUT", "/world/config", R"({"profile_revision":)" + test_peers::sf_profile_revision(*form, kQueue) + "}");
    std::vector<Command> commands{{"01JKPR0F000000000000000001", "APPLY_PRINT_PROFILE", R"({"revisionVersion":1})"}};
    commands.insert(commands.end(), then.begin(), then.end());
    world("POST", "/world/commands", commands_document(commands));
    auto ack = wait_for_ack(commands.front().id, 60s);
    EXPECT_TRUE(ack && ack->result == CommandAckStatusV1::APPLIED && ack->applied_version == 1u)
        << "the profile was not applied";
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

  std::set<std::uint32_t> job_files() {
    std::set<std::uint32_t> jobs;
    for (const auto& entry : fs::directory_iterator(cups_->output_folder())) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".pwg" && starts_with(name, "job-")) {
        jobs.insert(static_cast<std::uint32_t>(std::stoul(name.substr(4))));
      }
    }
    return jobs;
  }

  // The spooler jobs of the cloud's print attempts: `count` attempts, each of them COMPLETED.
  std::set<std::uint32_t> completed_attempt_jobs(std::size_t count) {
    std::set<std::uint32_t> jobs;
    auto attempts = cloud_->print_attempts();
    EXPECT_TRUE(attempts);
    if (!attempts) return jobs;
    EXPECT_EQ(attempts->size(), count);
    for (const auto& attempt : *attempts) {
      EXPECT_EQ(attempt.status, "COMPLETED") << attempt.parcel_unique_id;
      if (attempt.spooler_job_id) jobs.insert(*attempt.spooler_job_id);
    }
    return jobs;
  }

  // Waits until the queue has no job left.
  void wait_queue_idle() {
    for (int i = 0; i < 300; ++i) {
      std::string jobs;
      if (cups_->run({"lpstat", "-o", kQueue}, &jobs) && jobs.empty()) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the queue never went idle";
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
// heartbeat) while the queue is paused, and once the queue is back prints each shipment its polls hand out,
// once, on the usb queue.
TEST_F(PrintingService, ARunWaitsForItsPrinterAndThenPrintsEachHandedOutShipmentOnce) {
  const std::string start_id = "01JKAT0000000000000000000A";
  world("POST", "/world/runs",
        R"({"runId":")" + kRunId + R"(","accounts":[")" + kAccount +
            R"("],"shipments":{},"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":1})");
  ASSERT_TRUE(start_with_profile({{start_id, "START_AUTO", "{}", kRunId}}));
  const auto started = wait_for_ack(start_id, 60s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->result, CommandAckStatusV1::APPLIED);
  EXPECT_EQ(started->run_id, kRunId);
  ASSERT_TRUE(wait_for_target("POST " + kShipping + "/automation/accounts/" + kAccount + "/next", 30s))
      << "the run never polled";
  // While its printer is ready the run reports itself and no waiting (in the next cycle's heartbeat).
  {
    const std::size_t polled = requests().size();
    ASSERT_TRUE(wait_for([](const RecordedRequest& r) { return target_of(r) == "POST " + kAgent + "/heartbeat"; },
                         30s, polled));
    const auto ready = heartbeats_since(polled);
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.front().auto_run_id, kRunId);
    EXPECT_FALSE(ready.front().auto_waiting);
  }

  // The printer goes away: the heartbeats say the run waits for it, naming the queue, and the run polls nothing.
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
  mark = requests().size();
  std::this_thread::sleep_for(2500ms);
  {
    const auto log = requests();
    for (std::size_t i = mark; i < log.size(); ++i) {
      EXPECT_EQ(log[i].request_line.find("/automation/"), std::string::npos)
          << "polled while waiting: " << log[i].request_line;
    }
  }

  // Two shipments for the run, and the printer is back: each printed once, and no more waiting.
  world("POST", "/world/shipments", R"({"shipments":[{"uniqueId":"SHP-RUN-1"},{"uniqueId":"SHP-RUN-2"}]})");
  world("POST", "/world/runs",
        R"({"runId":")" + kRunId + R"(","accounts":[")" + kAccount +
            R"("],"shipments":{")" + kAccount +
            R"(":["SHP-RUN-1","SHP-RUN-2"]},"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":1})");
  ASSERT_TRUE(cups_->run({"cupsenable", kQueue}));
  mark = requests().size();
  ASSERT_TRUE(wait_for_target("POST " + kShipping + "/shipments/SHP-RUN-2/backfill", 60s))
      << "the second shipment was never finished";
  // A later poll finds nothing: nothing is handed out twice.
  const auto is_poll = [](const RecordedRequest& r) {
    return target_of(r).find("/automation/accounts/") != std::string::npos;
  };
  ASSERT_TRUE(wait_for(is_poll, 10s, requests().size()));
  wait_queue_idle();

  const auto state = world_state();
  EXPECT_EQ(print_counts(state, "SHP-RUN-1-P1"), std::make_pair(1LL, 0LL));
  EXPECT_EQ(print_counts(state, "SHP-RUN-2-P1"), std::make_pair(1LL, 0LL));
  EXPECT_EQ(job_files(), completed_attempt_jobs(2));

  const auto after = heartbeats_since(mark);
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(after.back().auto_waiting) << "autoWaiting stayed after the printer came back";
  EXPECT_EQ(after.back().auto_run_id, kRunId);
  stop_service();
}

// The TEST_PRINT of the template sample, as the cloud sends it for the SF template under profile version 1.
std::string test_print_payload(const std::string& command_id, const std::string& pdf_sha256) {
  return R"({"providerCode":"SF","officialTemplateCode":")" + kSfTemplate +
         R"(","profileVersion":1,"preview":{"schemaVersion":1,"source":)" + sample_source(command_id, pdf_sha256) +
         "}}";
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

  const std::string blocked_id = "01JKTP00000000000000000001";
  const std::string digest = sha256_hex(*courier_pdf_).value();
  FakeReply unavailable = FakeReply::json("POST", "", 503, R"({"success":false,"code":503,"message":"busy"})");
  unavailable.path_prefix = kShipping + "/print-attempts/";
  ASSERT_TRUE(cloud_->add_reply(unavailable));
  world("POST", "/world/previews", preview_spec(blocked_id, label_pdf_));
  world("POST", "/world/commands",
        commands_document({{blocked_id, "TEST_PRINT", test_print_payload(blocked_id, digest)}}));
  start_service();

  const auto blocked = wait_for_ack(blocked_id, 60s);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->result, CommandAckStatusV1::RESULT_UNKNOWN);
  EXPECT_EQ(blocked->error_code, "PRINT_RESULT_UNKNOWN");
  for (const auto& request : requests()) {
    EXPECT_EQ(request.request_line.find("/preview-"), std::string::npos) << request.request_line;
  }

  ASSERT_TRUE(cups_->run({"cupsenable", kQueue}));
  const std::string again_id = "01JKTP00000000000000000002";
  world("POST", "/world/previews", preview_spec(again_id, label_pdf_));
  world("POST", "/world/commands", commands_document({{again_id, "TEST_PRINT", test_print_payload(again_id, digest)}}));
  const auto unblocked = wait_for_ack(again_id, 60s);
  ASSERT_TRUE(unblocked);
  EXPECT_EQ(unblocked->result, CommandAckStatusV1::REJECTED);
  EXPECT_EQ(unblocked->error_code, "CONFIGURATION_MISSING");
  EXPECT_TRUE(job_files().empty());
  stop_service();

  // The row is still there, unsettled: the cloud never took it.
  auto left = storage::get_print_recovery(store(), attempt_id);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->phase, PrintAttemptRecoveryPhaseV1::READY_TO_SUBMIT);
}

// Every printing command kind, one after the other in one service run, answered against the cloud's world: the
// previews (the rendered label, the page placed on the queue's paper, and one failing stage each), a test print,
// a test order, a test batch, a multi-parcel shipment, a reprint and an automatic run. Whatever printed reached
// the usb queue's back end once, and every attempt the cloud holds is COMPLETED with its job's file.
TEST_F(PrintingService, EveryPrintingCommandKindIsAnsweredAndPrintsEachLabelOnce) {
  const std::string digest = sha256_hex(*courier_pdf_).value();
  auto preview = [&](const std::string& id, const std::string& profile = "") {
    return R"({"schemaVersion":2,"source":)" + sample_source(id, digest) +
           (profile.empty() ? std::string() : R"(,"profilePreview":)" + profile) + "}";
  };
  // Filled in once the service published its paper form.
  std::optional<PrinterPaperFormV1> form;

  struct Row {
    Row(Command command_, std::string failures_ = "{}", CommandAckStatusV1 result_ = CommandAckStatusV1::APPLIED,
        std::optional<std::string> error_code_ = std::nullopt)
        : command(std::move(command_)),
          failures(std::move(failures_)),
          result(result_),
          error_code(std::move(error_code_)) {}
    Command command;
    std::string failures;  // the preview world's scripted failures
    CommandAckStatusV1 result;
    std::optional<std::string> error_code;
  };
  const std::string placed = "01JKPV00000000000000000002";
  const std::string sample_id = "01JKPV00000000000000000001";
  std::vector<Row> rows{
      {{sample_id, "RENDER_LABEL_PDF_PREVIEW"}},
      {{placed, "RENDER_LABEL_PDF_PREVIEW"}},
      {{"01JKPV00000000000000000003", "RENDER_LABEL_PDF_PREVIEW"}, R"({"preview-lease":409})",
       CommandAckStatusV1::REJECTED, "PREVIEW_LEASE_FAILED"},
      {{"01JKPV00000000000000000004", "RENDER_LABEL_PDF_PREVIEW"}, R"({"preview-source-pdf":503})",
       CommandAckStatusV1::REJECTED, "BACKEND_UNAVAILABLE"},
      {{"01JKPV00000000000000000005", "RENDER_LABEL_PDF_PREVIEW"}, R"({"preview-pdf":409})",
       CommandAckStatusV1::REJECTED, "PREVIEW_ARTIFACT_UPLOAD_FAILED"},
      {{"01JKPV00000000000000000006", "RENDER_LABEL_PDF_PREVIEW"}, "{}", CommandAckStatusV1::REJECTED,
       "PREVIEW_PRINTER_UNAVAILABLE"},
      {{"01JKTP00000000000000000001", "TEST_PRINT"}},
      {{"01JKT0RD000000000000000001", "PROCESS_TEST_ORDER",
        R"({"accountUniqueId":"A1","sourceOrderRef":"O-TEST-1"})", std::nullopt,
        "3F2504E0-4F89-41D3-9A0C-0305E82C3301"}},
      {{"01JKTB00000000000000000001", "TEST_BATCH",
        R"({"action":"TEST_ORDER","items":[{"accountUniqueId":"A1","sourceOrderRef":"O-BATCH-1"}]})"}},
      {{"01JKSH00000000000000000001", "PROCESS_SHIPMENT", R"({"shipmentUniqueIds":["SHP-CMD-1"]})"}},
      {{"01JKRP00000000000000000001", "REPRINT_PARCEL",
        R"({"shipmentUniqueId":"SHP-CMD-1","parcelUniqueId":"SHP-CMD-1-P1"})"}},
      {{"01JKAT00000000000000000001", "START_AUTO", "{}", kRunId}},
  };
  world("POST", "/world/shipments",
        R"({"shipments":[{"uniqueId":"SHP-CMD-1","parcelCount":2},{"uniqueId":"SHP-AUTO-1"}]})");
  world("POST", "/world/runs",
        R"({"runId":")" + kRunId + R"(","accounts":[")" + kAccount + R"("],"shipments":{")" + kAccount +
            R"(":["SHP-AUTO-1"]},"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":1})");
  world("POST", "/world/test-orders",
        R"({"orders":[{"accountUniqueId":"A1","sourceOrderRef":"O-TEST-1","shipmentUniqueId":"T-ORDER-1"}]})");
  world("POST", "/world/test-batches",
        R"({"batchId":"01JKTB00000000000000000001","items":[{"shipmentUniqueId":"T-BATCH-1",)"
        R"("leaseRefreshAfterSeconds":1}]})");

  start_service();
  form = published_label_form();
  ASSERT_TRUE(form);
  for (auto& row : rows) {
    if (row.command.kind == "RENDER_LABEL_PDF_PREVIEW") {
      world("POST", "/world/previews", preview_spec(row.command.id, label_pdf_, row.failures));
      const bool on_paper = row.command.id == placed || row.error_code == "PREVIEW_PRINTER_UNAVAILABLE";
      row.command.payload =
          preview(row.command.id, on_paper ? profile_preview(row.command.id == placed ? kQueue : "NoSuchQueue", *form)
                                           : std::string());
    } else if (row.command.kind == "TEST_PRINT") {
      world("POST", "/world/previews", preview_spec(row.command.id, label_pdf_));
      row.command.payload = test_print_payload(row.command.id, digest);
    }
  }
  std::vector<Command> commands;
  for (const auto& row : rows) commands.push_back(row.command);
  world("PUT", "/world/config", R"({"profile_revision":)" + test_peers::sf_profile_revision(*form, kQueue) + "}");
  commands.insert(commands.begin(),
                  Command{"01JKPR0F000000000000000001", "APPLY_PRINT_PROFILE", R"({"revisionVersion":1})"});
  world("POST", "/world/commands", commands_document(commands));

  std::map<std::string, MiddlewareDeviceCommandAckInV1> acks;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command.kind + " " + row.command.id);
    auto ack = wait_for_ack(row.command.id, 90s);
    ASSERT_TRUE(ack) << "never acknowledged";
    EXPECT_EQ(ack->result, row.result);
    EXPECT_EQ(ack->error_code, row.error_code);
    acks.emplace(row.command.id, std::move(*ack));
  }
  ASSERT_TRUE(wait_for_target("POST " + kShipping + "/shipments/SHP-AUTO-1/backfill", 60s));
  wait_queue_idle();
  const auto state = world_state();

  // The previews: the artifact acknowledged is the upload the cloud received; the placed page is another PDF than
  // the rendered label, and both name the sample they came from.
  const auto& sample_ack = acks.at(sample_id);
  const auto& placed_ack = acks.at(placed);
  ASSERT_TRUE(sample_ack.preview_pdf_artifact && placed_ack.preview_pdf_artifact);
  EXPECT_EQ(sample_ack.preview_pdf_artifact->sha256,
            text_of(at(state, {"previews", sample_id})->find("uploads")->as_array()->front().find("sha256")));
  EXPECT_NE(sample_ack.preview_pdf_artifact->sha256, placed_ack.preview_pdf_artifact->sha256);
  EXPECT_EQ(text_of(at(state, {"previews", placed})->find("uploads")->as_array()->front().find("metadata")->find(
                "sourcePdfSha256")),
            digest);
  EXPECT_EQ(number_of(at(state, {"previews", sample_id, "leases"})), 2) << "the lease is renewed exactly twice";

  // The test order: the request id, without its dashes and in lower case, is the test run id.
  const auto* orders = state.find("test_order_requests")->as_array();
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ(text_of(orders->front().find("testRunId")), "3f2504e04f8941d39a0c0305e82c3301");

  // The test batch: prepared, its TEST shipment printed once, cancelled.
  const auto* batch = at(state, {"test_batches", "01JKTB00000000000000000001"})->as_array();
  ASSERT_EQ(batch->size(), 1u);
  std::vector<std::string> steps;
  for (const auto& step : *batch->front().find("steps")->as_array()) steps.push_back(text_of(step.find("step")));
  EXPECT_EQ(steps.front(), "PREPARE");
  EXPECT_EQ(steps.back(), "CANCEL_LOGISTICS");
  EXPECT_EQ(print_counts(state, "T-BATCH-1-P1"), std::make_pair(1LL, 0LL));
  EXPECT_EQ(text_of(at(state, {"shipments", "T-BATCH-1", "status"})), "CANCELLED");

  // The shipment (both parcels, then backfilled once), the reprint of its first parcel, the run's shipment.
  EXPECT_EQ(print_counts(state, "SHP-CMD-1-P1"), std::make_pair(1LL, 1LL));
  EXPECT_EQ(print_counts(state, "SHP-CMD-1-P2"), std::make_pair(1LL, 0LL));
  EXPECT_EQ(number_of(at(state, {"backfills", "SHP-CMD-1"})), 1);
  EXPECT_EQ(print_counts(state, "SHP-AUTO-1-P1"), std::make_pair(1LL, 0LL));

  // Five attempts, each COMPLETED with its own file, and one file more: the test print's.
  const auto attempt_jobs = completed_attempt_jobs(5);
  EXPECT_EQ(attempt_jobs.size(), 5u);
  const auto files = job_files();
  EXPECT_EQ(files.size(), 6u);
  for (auto job : attempt_jobs) EXPECT_TRUE(files.count(job)) << "no file for job " << job;
  stop_service();
}

}  // namespace
}  // namespace brenvia
