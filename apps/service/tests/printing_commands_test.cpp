// The printing commands with the real pieces: the shipment print road, the label preview, the test print, test
// batches and orders, and the automatic run, over the service's shipping operations and journal against the fake
// cloud, the CUPS back end over the private cupsd (a usb:// queue made physical by a connected label printer, its
// back end writing job-<id>.pwg), the ready renderer with its font and courier-like label PDFs. The active print
// profile and the catalogue come from a scripted host; the preview's and test batches' cloud sides are scripted.
#include "claimed_command_test_support.hpp"
#include "machine_control_test_support.hpp"
#include "pausing_printer.hpp"
#include "shipping_test_support.hpp"

#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/printing_handlers.hpp"
#include "machine_control/command_execution.hpp"
#include "shipping/automatic_run.hpp"
#include "shipping/label_preview_command.hpp"
#include "shipping/shipment_print_road.hpp"
#include "shipping/test_batch_lease_renewal.hpp"
#include "shipping/test_order_commands.hpp"
#include "shipping/test_print_command.hpp"
#include "shipping/shipping_failure_outbox.hpp"
#include "shipping/shipping_failure_record.hpp"
#include "shipping/shipping_operations.hpp"

#include "agent-core/crypto.hpp"
#include "agent-platform/print_spooler.hpp"
#include "agent-render/label_renderer.hpp"
#include "agent-storage/print_recovery.hpp"
#include "agent-storage/shipping_failure_outbox.hpp"
#include "agent-windows/printer_catalog.hpp"
#include "agent-windows/printer_job.hpp"
#include "pdf_fixtures.hpp"
#include "peers/cups_server.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvia::service {
namespace {

using cloud::testing::code_of;
using cloud::testing::ok_envelope;
using test_peers::FakeReply;
using testing::data_of;
using Stage = ShippingClientFailureStageV1;
// Bridge session id passed to every road, journal and automatic-run call.
const std::string& kSession = testing::kShippingSession;
// CUPS queue that SetUpTestSuite adds on the private cupsd; the fixture's catalogue and active
// profile both name it.
const std::string kQueue = "RoadLabel";
// Device id given to the print contexts and used as the key of the failure outbox.
const std::string kDevice = "D1";
// The outbox keeps ULIDs for runs and parcels.
const std::string kRun = "01HZY3K8D2W6Q9V5T7R4N0M1RN";

// Builds a parcel whose label is ready. `printed` sets print_count to 1, which the road treats as
// already printed, so it neither downloads nor prints that parcel.
ShipmentParcelV1 parcel(std::string id, std::uint32_t sequence, ShipmentParcelRoleV1 role, bool printed = false) {
  ShipmentParcelV1 p;
  p.unique_id = std::move(id);
  p.sequence = sequence;
  p.role = role;
  p.label_ready = true;
  if (printed) p.print_count = 1;
  return p;
}

// An SF shipment the renderer can redraw: MAIN then CHILD, neither printed.
ShipmentV1 sf_shipment(const std::string& id) {
  // Both print_label and backfill_shipment are allowed; cases that need a refusal clear one of
  // these flags.
  ShipmentV1 s;
  s.unique_id = id;
  s.purpose = "NORMAL";
  s.status = "LABEL_READY";
  s.logistics_platform_code = "SF";
  s.label_template_code = "fm_76130_standard";
  s.recipient = ShipmentRecipientV1{"广东省深圳市南山区科技园南区高新南七道"};
  s.label_render_content = ShipmentLabelRenderContentV1{"张三丰收件人", "138****5678", "李四",   "139****1234",
                                                        "上海市浦东新区世纪大道100号", "布伦维亚", "轻放"};
  // MAIN with sequence 1, then CHILD with sequence 2. Cases that give a second MAIN or
  // out-of-order sequences are answered INVALID_SERVER_RESPONSE.
  s.parcels = {parcel(id + "-P1", 1, ShipmentParcelRoleV1::MAIN), parcel(id + "-P2", 2, ShipmentParcelRoleV1::CHILD)};
  // Reprints need reprint_label as well; that test sets it separately.
  s.allowed_actions.print_label = true;
  s.allowed_actions.backfill_shipment = true;
  return s;
}

// Paper form 256, named for 76x130 mm; its width and height are in tenths of a millimetre,
// matching the 760 by 1300 the SF binding uses.
PrinterPaperFormV1 label_form() { return {256, "custom_76x130mm_76x130mm", 760, 1300, std::nullopt}; }

// Shared fixture for the printing roads: a fake cloud per test; one cupsd, renderer and courier
// PDF per suite; and a new rig, operations, journal and back end in each SetUp.
class ShipmentPrintRoadTest : public cloud::testing::FakeCloudTest {
 protected:
  // Suite-wide pieces are kept in raw static pointers. A cupsd that fails to start leaves cups_
  // null and its reason in cups_failure_, and SetUp turns that into a failure in each test.
  static void SetUpTestSuite() {
    FakeCloudTest::SetUpTestSuite();
    // release() hands ownership to the static pointer; TearDownTestSuite deletes it.
    cups_ = brenvia::testing::CupsServer::start(&cups_failure_).release();
    // Temporary folder standing in for sysfs, in which a connected USB label printer is laid out
    // for the catalogue to find.
    sysfs_ = new test_peers::TempFolder("brenvia-road-sysfs");
    if (cups_ != nullptr && brenvia::testing::lay_usb_label_printer(sysfs_->path())) {
      queue_added_ = cups_->add_queue(kQueue, "usb://Brenvia/Label?serial=T1");
    }
    // Renderer bound to the test font; tests that need "no ready renderer" pass nullptr instead.
    renderer_ = new render::LabelRenderer(render::renderer_bind(render::testing::test_font_path()));
    // Courier PDF served as every parcel's label file and as the preview sample.
    courier_pdf_ = new std::string(render::testing::sf_label_pdf());
  }
  // The courier PDF, renderer and cupsd are deleted before the fake sysfs folder, then the fake
  // cloud suite is torn down.
  static void TearDownTestSuite() {
    delete courier_pdf_;
    delete renderer_;
    delete cups_;
    delete sysfs_;
    FakeCloudTest::TearDownTestSuite();
  }

  // Tests in AutomaticRunTest call SetUp again between cases, so it must work when a rig already
  // exists.
  void SetUp() override {
    FakeCloudTest::SetUp();
    // Each test fails here, with the recorded reason, if the suite could not start cupsd, add the
    // queue or load the renderer.
    ASSERT_NE(cups_, nullptr) << cups_failure_;
    ASSERT_TRUE(queue_added_) << cups_->error_log();
    ASSERT_TRUE(renderer_->ready());
    // A test may start over: the old rig goes first, since it takes the device token with it.
    operations_.reset();
    // The journal and operations hold the old rig's dependencies, so they are reset before the
    // rig.
    journal_.reset();
    rig_.reset();
    // New rig against the fake cloud's endpoint; the store, clock and flags start fresh.
    rig_ = std::make_unique<testing::MachineControlRig>(endpoint_);
    // The operations and journal are built over the new rig's dependencies; the journal is bound
    // to kSession.
    operations_ = std::make_unique<ExecutorShippingOperations>(rig_->dependencies(), authorization_);
    journal_ = std::make_unique<ExecutorPrintRecoveryJournal>(rig_->dependencies(), kSession);
    // Back end whose printer catalogue is read from the fake sysfs, where the connected label
    // printer was laid out.
    backend_ = std::make_unique<windows::CupsPrinterBackend>(windows::default_catalog_sources(sysfs_->path()));

    // Host catalogue entry for the queue: one label form and two resolutions. The first road test
    // says the label is printed at the resolution nearest 203 dpi.
    PrinterQueueV1 queue;
    queue.queue_name = kQueue;
    queue.paper_forms = {label_form()};
    queue.resolutions = {{300, 300}, {203, 203}};
    host_.catalog = std::vector<PrinterQueueV1>{queue};
    // applied_version 3 is the version the test-print payload carries; a payload with 4 is
    // refused.
    windows::ActivePrintProfile active;
    active.applied_version = 3;
    active.profile.schema_version = 4;
    PrintTemplateProfileV1 sf;
    sf.official_template_code = "fm_76130_standard";
    sf.paper_id = 256;
    sf.paper_width_tenths_mm = 760;
    sf.paper_height_tenths_mm = 1300;
    sf.scale_percent = 100;
    sf.horizontal_scale_percent = 100;
    // One binding: provider "SF" to kQueue with template fm_76130_standard. A shipment with any
    // other template code (the tests use "fm_other") fails its print configuration.
    active.profile.bindings = {PrinterBindingV1{"SF", kQueue, {sf}}};
    // Tests clear active_profile to produce CONFIGURATION_MISSING or a CONFIGURATION_MISSING
    // waiting reason.
    host_.active_profile = std::optional<windows::ActivePrintProfile>(active);
  }

  // By default the road uses the suite's renderer and the rig's store. Tests pass nullptr for "no
  // ready renderer", or a store access that fails, to reach LOCAL_CONFIGURATION_FAILED.
  ShipmentPrintContext context(const render::LabelRenderer* renderer = renderer_, StoreAccess store = {}) {
    if (!store) store = [this]() -> Result<storage::LocalStore*, AgentError> { return &rig_->store(); };
    // The warning callback records "shipment/parcel" for each layout warning the renderer reports.
    ShipmentPrintTools tools{*operations_, *journal_, host_, *backend_, renderer, std::move(store),
                             [this](std::string_view shipment, std::string_view parcel, RenderWarningFlags) {
                               warnings_.push_back(std::string(shipment) + "/" + std::string(parcel));
                             }};
    tools.timing = {std::chrono::seconds(30), std::chrono::milliseconds(20)};
    // Counts each time a failure record is stored and announced, so a test can tell a recorded
    // failure from a plain error.
    tools.failure_stored = [this] { ++failures_announced_; };
    return ShipmentPrintContext(kDevice, std::move(tools));
  }

  // The cloud's shipping world for these shipments: each shipment, its parcels' labels (the courier PDF), its
  // backfill, and the print attempts.
  static std::vector<FakeReply> world(const std::vector<ShipmentV1>& shipments, std::vector<FakeReply> first = {},
                                      const std::string& reprints = "{}") {
    std::vector<FakeReply> replies = std::move(first);
    // Digest of the courier PDF, sent in X-Label-SHA256 beside every label body.
    const std::string digest = sha256_hex(*courier_pdf_).value();
    for (const auto& s : shipments) {
      const std::string path = "/api/v1/machine-shipping/shipments/" + s.unique_id;
      replies.push_back(FakeReply::json("GET", path, 200, ok_envelope(data_of(s))));
      // The backfill answers with the same shipment record.
      replies.push_back(FakeReply::json("POST", path + "/backfill", 200, ok_envelope(data_of(s))));
      for (const auto& p : s.parcels) {
        FakeReply label;
        label.method = "GET";
        label.path = path + "/parcels/" + p.unique_id + "/label-file";
        // Every parcel's label is the same courier PDF.
        label.body = *courier_pdf_;
        label.headers = {{"X-Label-SHA256", digest}};
        replies.push_back(label);
      }
    }
    // Print-attempts reply that keeps the attempts the cloud holds, which attempts() reads back.
    // It goes last, after every more specific reply.
    FakeReply attempts = FakeReply::print_attempts_reply();
    // JSON object mapping a reprint command id to its shipment, e.g. {"RP-1":"SHIP-R"}.
    attempts.reprint_shipments_json = reprints;
    replies.push_back(attempts);
    return replies;
  }

  // Request lines received, "METHOD path" without the /api/v1 prefix and the query.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& request : requests()) {
      // Cuts at the last space to drop the protocol: "GET /api/v1/x?y=1 HTTP/1.1" becomes "GET
      // /api/v1/x?y=1".
      std::string line = request.request_line.substr(0, request.request_line.rfind(' '));
      // Removes the 7-character "/api/v1", then the query, leaving "GET /x".
      if (auto at = line.find("/api/v1"); at != std::string::npos) line.erase(at, 7);
      if (auto query = line.find('?'); query != std::string::npos) line.erase(query);
      out.push_back(line);
    }
    return out;
  }
  std::size_t count(const std::string& fragment) {
    std::size_t n = 0;
    // Counts the request lines that contain the fragment, e.g. "/label-file" counts every label
    // download in the log.
    for (const auto& line : calls()) n += line.find(fragment) != std::string::npos;
    return n;
  }

  // The attempts the cloud holds, with their back-end files checked once the queue is idle.
  std::vector<test_peers::FakePrintAttempt> attempts() {
    auto listed = cloud().print_attempts();
    EXPECT_TRUE(listed);
    // A failed listing is reported by the EXPECT and returns no attempts, so the test's later
    // checks still run.
    return listed ? *listed : std::vector<test_peers::FakePrintAttempt>{};
  }
  // Polls the spooler every 20 ms for up to 30 s. It must run before job files are checked,
  // because the back end writes job-<id>.pwg only when the job is processed.
  static void wait_queue_idle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      auto unfinished = platform::count_unfinished_spooler_jobs(kQueue, 64);
      if (unfinished && *unfinished == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the queue did not become idle";
  }
  // The documents the back end has written so far.
  static std::size_t count_job_files() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(cups_->output_folder())) {
      n += entry.path().extension() == ".pwg";
    }
    return n;
  }
  // Until the back end holds this job (it marks it job-<id>.held).
  static void wait_held(const std::string& job) {
    // The back end marks a held job as job-<id>.held in the output folder; the wait polls for that
    // file every 20 ms for up to 30 s.
    const auto marker = cups_->output_folder() / ("job-" + job + ".held");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      if (std::filesystem::exists(marker)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the back end never held job " << job;
  }
  // Claims the outbox records due for kDevice and returns them as the stored failure records; a
  // failed claim is reported and gives an empty list.
  std::vector<storage::DueShippingFailure> failure_records() {
    auto due = storage::claim_due_shipping_failures(rig_->store(), kDevice, 4'000'000'000, 100);
    EXPECT_TRUE(due);
    return due ? *due : std::vector<storage::DueShippingFailure>{};
  }

  // Suite-wide state, set once in SetUpTestSuite and shared by every test in this fixture and its
  // subclasses.
  inline static brenvia::testing::CupsServer* cups_ = nullptr;
  inline static std::string cups_failure_;
  // Per-test count of announced failure records, raised by the context's failure_stored hook.
  int failures_announced_ = 0;
  inline static test_peers::TempFolder* sysfs_ = nullptr;
  inline static bool queue_added_ = false;
  inline static render::LabelRenderer* renderer_ = nullptr;
  inline static std::string* courier_pdf_ = nullptr;

  // Device authorization handed to the operations; OutboxWorker writes the device id into it.
  AuthorizationState authorization_;
  std::unique_ptr<testing::MachineControlRig> rig_;
  std::unique_ptr<ExecutorShippingOperations> operations_;
  std::unique_ptr<ExecutorPrintRecoveryJournal> journal_;
  std::unique_ptr<windows::CupsPrinterBackend> backend_;
  // Scripted host giving the road its printer catalogue and active print profile.
  testing::FakeMachineControlHost host_;
  // "shipment/parcel" of each layout warning reported in this test.
  std::vector<std::string> warnings_;
};

// ---- printing ----

TEST_F(ShipmentPrintRoadTest, OnlyTheUnprintedParcelIsPrintedThenTheShipmentIsBackfilledAndARepeatPrintsNothing) {
  // Only P2 is left to print, so the run must produce exactly one attempt and one label download.
  ShipmentV1 s = sf_shipment("SHIP-A");
  s.parcels[0].print_count = 1;  // MAIN printed earlier
  ASSERT_TRUE(cloud().set_replies(world({s})));
  const auto road = context();

  ASSERT_EQ(code_of(road.process_shipments(kSession, "CMD-A", {"SHIP-A"})), "(success)");
  // The attempt and its back-end file are only checked once the spooler has finished every job.
  wait_queue_idle();
  auto held = attempts();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].parcel_unique_id, "SHIP-A-P2");
  EXPECT_EQ(held[0].status, "COMPLETED");
  EXPECT_EQ(held[0].printer_name, kQueue);
  // The attempt id is derived from command and parcel, so offering the same command again finds
  // the same journal row.
  EXPECT_EQ(held[0].attempt_id, shipping::derive_initial_print_attempt_id("CMD-A", "SHIP-A-P2").value());
  ASSERT_TRUE(held[0].spooler_job_id);
  // The job id the attempt holds maps to a real .pwg file the back end wrote.
  EXPECT_TRUE(std::filesystem::exists(cups_->job_file(*held[0].spooler_job_id))) << "the label never reached the back end";
  EXPECT_EQ(count("/parcels/SHIP-A-P1/label-file"), 0u) << "a printed parcel's label was downloaded";
  EXPECT_EQ(count("POST /machine-shipping/shipments/SHIP-A/backfill"), 1u);
  // The label printed at the queue's resolution nearest 203 dpi, never the courier PDF as it came.
  auto stored = storage::get_print_recovery(rig_->store(), held[0].attempt_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->phase, PrintAttemptRecoveryPhaseV1::COMPLETED);

  // The same command offered again meets its journal row: no second job.
  ASSERT_TRUE(cloud().clear_log());
  ASSERT_EQ(code_of(road.process_shipments(kSession, "CMD-A", {"SHIP-A"})), "(success)");
  // A repeat makes no print-attempts call at all.
  EXPECT_EQ(count("/print-attempts"), 0u);
  EXPECT_EQ(count("/label-file"), 0u) << "a settled parcel's label was downloaded again";
  EXPECT_EQ(attempts().size(), 1u);
}

// Each case either breaks the command's ids or changes the shipment the cloud returns. It checks
// the error code, the label downloads and backfills, and that no attempt exists.
TEST_F(ShipmentPrintRoadTest, ShipmentsThatCannotPrintPrintNothing) {
  struct Case {
    const char* name;
    std::function<void(ShipmentV1&)> change;
    std::vector<std::string> ids;
    const char* code;
    // Expected counts for the case: label downloads, then backfills.
    std::size_t labels;     // label downloads
    std::size_t backfills;
  };
  // The template cases download one label before failing: the print configuration is checked after
  // the first label is fetched.
  const std::vector<Case> cases = {
      {"second parcel MAIN", [](ShipmentV1& s) { s.parcels[1].role = ShipmentParcelRoleV1::MAIN; }, {"SHIP-B"},
       "INVALID_SERVER_RESPONSE", 0, 0},
      {"sequences 1, 3, 2",
       [](ShipmentV1& s) {
         // Parcel sequences become 1, 3, 2, which is out of order.
         s.parcels[1].sequence = 3;
         s.parcels.push_back(parcel("SHIP-B-P3", 2, ShipmentParcelRoleV1::CHILD));
       },
       {"SHIP-B"}, "INVALID_SERVER_RESPONSE", 0, 0},
      {"all printed, no backfill",
       [](ShipmentV1& s) {
         // Nothing is left to print and backfill is disallowed, so the request is refused.
         for (auto& p : s.parcels) p.print_count = 1;
         s.allowed_actions.backfill_shipment = false;
       },
       {"SHIP-B"}, "BACKEND_REQUEST_REJECTED", 0, 0},
      {"all printed, backfill allowed: only backfilled",
       [](ShipmentV1& s) {
         // A manual print confirmation counts as printed: no labels are downloaded, but the
         // shipment is still backfilled.
         for (auto& p : s.parcels) p.manual_print_confirmed_at = "2026-12-01T08:00:00Z";
       },
       {"SHIP-B"}, "(success)", 0, 1},
      {"printing not allowed", [](ShipmentV1& s) { s.allowed_actions.print_label = false; }, {"SHIP-B"},
       "BACKEND_REQUEST_REJECTED", 0, 0},
      {"the cloud answers another shipment", [](ShipmentV1& s) { s.unique_id = "SHIP-OTHER"; }, {"SHIP-B"},
       "INVALID_SERVER_RESPONSE", 0, 0},
      {"first label not ready: stops before any download", [](ShipmentV1& s) { s.parcels[0].label_ready = false; },
       {"SHIP-B"}, "BACKEND_REQUEST_REJECTED", 0, 0},
      {"no template code", [](ShipmentV1& s) { s.label_template_code = " "; }, {"SHIP-B"},
       "INVALID_SERVER_RESPONSE", 1, 0},
      {"a template no binding serves", [](ShipmentV1& s) { s.label_template_code = "fm_other"; }, {"SHIP-B"},
       "INVALID_SERVER_RESPONSE", 1, 0},
      {"ids A, B, A", {}, {"SHIP-B", "SHIP-C", "SHIP-B"}, "BACKEND_REQUEST_REJECTED", 0, 0},
      {"an id of 65 characters", {}, {std::string(65, 'x')}, "BACKEND_REQUEST_REJECTED", 0, 0},
      {"an id with a slash", {}, {"SHIP/B"}, "BACKEND_REQUEST_REJECTED", 0, 0},
  };
  // 65 distinct ids: every id is well formed, but the list is too long, so it is refused without
  // any request.
  std::vector<std::string> sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five.push_back("S" + std::to_string(i));
  const auto road = context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShipmentV1 s = sf_shipment("SHIP-B");
    // Cases without a change are malformed commands, which are refused before anything reaches the
    // cloud.
    if (c.change) c.change(s);
    // The cloud answers for SHIP-B whatever the record says.
    std::vector<FakeReply> replies = world({s});
    // An extra GET placed first answers SHIP-B's path with the changed record, even when the
    // record's own id was changed to SHIP-OTHER.
    replies.insert(replies.begin(), FakeReply::json("GET", "/api/v1/machine-shipping/shipments/SHIP-B", 200,
                                                    ok_envelope(data_of(s))));
    ASSERT_TRUE(cloud().set_replies(replies));
    ASSERT_TRUE(cloud().clear_log());
    EXPECT_EQ(code_of(road.process_shipments(kSession, "CMD-B", c.ids)), c.code);
    EXPECT_EQ(count("/label-file"), c.labels);
    EXPECT_EQ(count("/backfill"), c.backfills);
    // Only rejections caused by the command itself must leave the log empty; refusals based on the
    // shipment's state needed the shipment GET first.
    if (std::string_view(c.code) == "BACKEND_REQUEST_REJECTED" && c.change == nullptr) {
      EXPECT_TRUE(requests().empty()) << "a malformed command reached the cloud";
    }
    // In no case does the cloud hold an attempt.
    EXPECT_TRUE(attempts().empty());
  }
  ASSERT_TRUE(cloud().clear_log());
  // Too many ids are refused before any request.
  EXPECT_EQ(code_of(road.process_shipments(kSession, "CMD-B", sixty_five)), "BACKEND_REQUEST_REJECTED");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ShipmentPrintRoadTest, AFailedShipmentDoesNotStopTheNextUnlessAuthorizationWasRejected) {
  ShipmentV1 unbound = sf_shipment("SHIP-U");
  unbound.label_template_code = "fm_other";  // no binding: the first shipment fails its print configuration
  ShipmentV1 good = sf_shipment("SHIP-G");
  ASSERT_TRUE(cloud().set_replies(world({unbound, good})));
  const auto road = context();
  // The command reports the first shipment's error even though the second one printed.
  EXPECT_EQ(code_of(road.process_shipments(kSession, "CMD-C", {"SHIP-U", "SHIP-G"})), "INVALID_SERVER_RESPONSE");
  wait_queue_idle();
  // The failed shipment does not stop the next one: SHIP-G's two parcels are printed and
  // backfilled.
  EXPECT_EQ(attempts().size(), 2u) << "the second shipment's two parcels";
  EXPECT_EQ(count("POST /machine-shipping/shipments/SHIP-G/backfill"), 1u);

  // Clears the cloud's attempts and script before the next command.
  ASSERT_TRUE(cloud().reset());
  // 401 on SHIP-R's GET is an authorization rejection; it is placed before the SHIP-G2 world
  // replies.
  const FakeReply rejected = FakeReply::json("GET", "/api/v1/machine-shipping/shipments/SHIP-R", 401,
                                             R"({"success":false,"code":401,"message":"token"})");
  ASSERT_TRUE(cloud().set_replies(world({sf_shipment("SHIP-G2")}, {rejected})));
  EXPECT_EQ(code_of(road.process_shipments(kSession, "CMD-D", {"SHIP-R", "SHIP-G2"})), "AUTHORIZATION_REJECTED");
  // After AUTHORIZATION_REJECTED the road stops at once, so no request mentions SHIP-G2.
  EXPECT_EQ(count("SHIP-G2"), 0u);
}

TEST_F(ShipmentPrintRoadTest, WithoutAReadyRendererNothingIsPrintedAndAnUnboundProfileIsMissingConfiguration) {
  ASSERT_TRUE(cloud().set_replies(world({sf_shipment("SHIP-N")})));
  // Without a renderer the road answers BACKEND_UNAVAILABLE.
  EXPECT_EQ(code_of(context(nullptr).process_shipments(kSession, "CMD-N", {"SHIP-N"})), "BACKEND_UNAVAILABLE");
  host_.active_profile = std::optional<windows::ActivePrintProfile>{};
  // With no active profile the same shipment fails with CONFIGURATION_MISSING.
  EXPECT_EQ(code_of(context().process_shipments(kSession, "CMD-N", {"SHIP-N"})), "CONFIGURATION_MISSING");
  EXPECT_TRUE(attempts().empty());
}

TEST_F(ShipmentPrintRoadTest, ALayoutWarningIsRecordedAndTheLabelStillPrints) {
  ShipmentV1 s = sf_shipment("SHIP-W");
  // Only the MAIN parcel remains, so one warning and one attempt are expected.
  s.parcels.pop_back();
  s.recipient->address = std::string(600, 'W') + "广东省深圳市南山区";  // too long to redraw: text overflow
  ASSERT_TRUE(cloud().set_replies(world({s})));
  ASSERT_EQ(code_of(context().process_shipments(kSession, "CMD-W", {"SHIP-W"})), "(success)");
  // The layout warning goes through the callback, keyed by shipment and parcel, and does not stop
  // printing.
  EXPECT_EQ(warnings_, std::vector<std::string>{"SHIP-W/SHIP-W-P1"});
  wait_queue_idle();
  auto held = attempts();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].status, "COMPLETED");
}

TEST_F(ShipmentPrintRoadTest, AParcelWhoseAttemptWasWithdrawnIsNeverDownloadedOrPrintedAgainUnderItsCommand) {
  ShipmentV1 s = sf_shipment("SHIP-K");
  // The first begin never gets its answer: the journal row stays BEGIN_PENDING.
  FakeReply lost = FakeReply::json("POST", "/api/v1/machine-shipping/shipments/SHIP-K/print-attempts", 503,
                                   R"({"success":false,"code":503,"message":"busy"})");
  // The 503 answers only the first begin; any later begin would fall through to the default
  // attempts reply.
  lost.times = 1;
  ASSERT_TRUE(cloud().set_replies(world({s}, {lost})));
  const auto road = context();
  EXPECT_NE(code_of(road.process_shipments(kSession, "CMD-K", {"SHIP-K"})), "(success)");
  // The label was downloaded before the begin failed.
  EXPECT_EQ(count("/label-file"), 1u);
  // Same id the repeat derives for P1 under CMD-K.
  const std::string attempt_id = shipping::derive_initial_print_attempt_id("CMD-K", "SHIP-K-P1").value();
  auto row = storage::get_print_recovery(rig_->store(), attempt_id);
  ASSERT_TRUE(row && *row);
  // The begin was sent but never confirmed, so its journal row stays BEGIN_PENDING.
  EXPECT_EQ((*row)->phase, PrintAttemptRecoveryPhaseV1::BEGIN_PENDING);

  // The command again: the recovery pass withdraws the attempt, and the parcel then meets its ABORTED row before
  // its label is fetched. Nothing is begun, downloaded or printed, the second parcel included, however often.
  for (int repeat = 0; repeat < 2; ++repeat) {
    SCOPED_TRACE(repeat);
    ASSERT_TRUE(cloud().clear_log());
    // Each repeat ends PRINT_RESULT_UNKNOWN, because the withdrawn attempt's outcome cannot be
    // known.
    EXPECT_EQ(code_of(road.process_shipments(kSession, "CMD-K", {"SHIP-K"})), "PRINT_RESULT_UNKNOWN");
    EXPECT_EQ(count("/label-file"), 0u);
    EXPECT_EQ(count("POST /machine-shipping/shipments/SHIP-K/print-attempts"), 0u);
    EXPECT_EQ(count("/backfill"), 0u);
  }
  row = storage::get_print_recovery(rig_->store(), attempt_id);
  ASSERT_TRUE(row && *row);
  // After the repeats the journal row is ABORTED, which is what keeps the parcel from being
  // printed again under CMD-K.
  EXPECT_EQ((*row)->phase, PrintAttemptRecoveryPhaseV1::ABORTED);
  for (const auto& a : attempts()) EXPECT_NE(a.status, "COMPLETED") << a.parcel_unique_id;
}

// ---- reprints ----

TEST_F(ShipmentPrintRoadTest, AReprintPrintsOnePrintedParcelAgainUnderItsCommand) {
  // A reprint needs all of these: a COMPLETED shipment, reprint_label allowed, and parcels already
  // printed. The refused cases turn off one condition each.
  ShipmentV1 s = sf_shipment("SHIP-R");
  s.status = "COMPLETED";
  s.allowed_actions.reprint_label = true;
  for (auto& p : s.parcels) p.print_count = 1;
  // The reprints map links RP-1 to SHIP-R for the cloud's attempts reply.
  ASSERT_TRUE(cloud().set_replies(world({s}, {}, R"({"RP-1":"SHIP-R"})")));
  const auto road = context();
  ASSERT_EQ(code_of(road.reprint_parcel(kSession, "RP-1", "SHIP-R", "SHIP-R-P2")), "(success)");
  wait_queue_idle();
  auto held = attempts();
  ASSERT_EQ(held.size(), 1u);
  // The attempt is recorded with purpose REPRINT.
  EXPECT_EQ(held[0].purpose, "REPRINT");
  // Reprint ids are derived from the reprint command and parcel, separately from the initial print
  // ids.
  EXPECT_EQ(held[0].attempt_id, shipping::derive_reprint_attempt_id("RP-1", "SHIP-R-P2").value());
  ASSERT_TRUE(held[0].spooler_job_id);
  EXPECT_TRUE(std::filesystem::exists(cups_->job_file(*held[0].spooler_job_id)));
  // A reprint never backfills.
  EXPECT_EQ(count("/backfill"), 0u);

  struct Case {
    const char* name;
    std::function<void(ShipmentV1&)> change;
    std::string parcel;
  };
  // Each case removes one reprint condition, or names a parcel the shipment lacks, and must be
  // answered BACKEND_REQUEST_REJECTED.
  const std::vector<Case> refused = {
      {"label expired", [](ShipmentV1& x) { x.parcels[1].label_expired = true; }, "SHIP-R-P2"},
      {"shipment not completed", [](ShipmentV1& x) { x.status = "LABEL_READY"; }, "SHIP-R-P2"},
      {"reprint not allowed", [](ShipmentV1& x) { x.allowed_actions.reprint_label = false; }, "SHIP-R-P2"},
      {"parcel never printed", [](ShipmentV1& x) { x.parcels[1].print_count = 0; }, "SHIP-R-P2"},
      {"no such parcel", {}, "SHIP-R-P9"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ShipmentV1 changed = s;
    if (c.change) c.change(changed);
    // RP-2 is mapped to SHIP-R so that only the shipment's state decides the outcome.
    ASSERT_TRUE(cloud().set_replies(world({changed}, {}, R"({"RP-2":"SHIP-R"})")));
    EXPECT_EQ(code_of(road.reprint_parcel(kSession, "RP-2", "SHIP-R", c.parcel)), "BACKEND_REQUEST_REJECTED");
  }
  // No refused case added an attempt; only the first reprint's attempt exists.
  EXPECT_EQ(attempts().size(), 1u);
}

// ---- the recovery continuation ----

TEST_F(ShipmentPrintRoadTest, ARecoveryResolutionContinuesItsShipmentOnlyWhenItNamesOne) {
  const FakeReply executed =
      FakeReply::json("POST", "/api/v1/machine-shipping/recovery/authorizations/REC-1/execute", 200,
                      ok_envelope(R"({"recoveryAuthorizationId":"REC-1","applied":true})"));
  ASSERT_TRUE(cloud().set_replies(world({sf_shipment("SHIP-V")}, {executed})));
  const auto road = context();
  // Recovery handler over the same operations and road, so a resolution that names a shipment
  // continues that shipment's print.
  const ShipmentRecoveryHandler recovery(*operations_, road);

  // A resolution whose id (REC-2) differs from the authorization being resolved is invalid and
  // sends nothing.
  EXPECT_EQ(code_of(recovery.resolve_recovery_authorization(kSession, "REC-1", {"REC-2", "SHIP-V"})),
            "INVALID_SERVER_RESPONSE");
  EXPECT_TRUE(requests().empty());
  // A resolution without a shipment succeeds and touches no shipment.
  EXPECT_EQ(code_of(recovery.resolve_recovery_authorization(kSession, "REC-1", {"REC-1", std::nullopt})), "(success)");
  EXPECT_EQ(count("/shipments/"), 0u);
  // A resolution naming SHIP-V prints both its parcels and backfills once.
  EXPECT_EQ(code_of(recovery.resolve_recovery_authorization(kSession, "REC-1", {"REC-1", "SHIP-V"})), "(success)");
  wait_queue_idle();
  EXPECT_EQ(attempts().size(), 2u);
  EXPECT_EQ(count("/backfill"), 1u);
}

// ---- failure records ----

TEST_F(ShipmentPrintRoadTest, OnlyAutomaticRunParcelsLeaveFailureRecords) {
  // Ids here are ULIDs because the outbox stores records only for ULID shipments, parcels and
  // runs.
  const std::string shipment_id = "01HZY3K8D2W6Q9V5T7R4N0M1SA";
  ShipmentV1 s = sf_shipment(shipment_id);
  s.parcels = {parcel("01HZY3K8D2W6Q9V5T7R4N0M1PA", 1, ShipmentParcelRoleV1::MAIN)};
  // 404 on the parcel's label, which makes the download fail. It is placed before the world's
  // label reply.
  const FakeReply gone = FakeReply::json(
      "GET", "/api/v1/machine-shipping/shipments/" + shipment_id + "/parcels/01HZY3K8D2W6Q9V5T7R4N0M1PA/label-file",
      404, R"({"success":false,"code":404,"message":"gone"})");
  ASSERT_TRUE(cloud().set_replies(world({s}, {gone})));
  // Automation reference (device, run, session). Only calls that pass it may leave failure
  // records.
  const AutomationFailureRef run{kDevice, kRun, kSession};

  // Outside the run: the download's error, no record.
  const auto road = context();
  // Without an automation reference, the download's error is returned and nothing is stored or
  // announced.
  const std::string plain = code_of(road.print_shipment_parcels(kSession, "CMD-F", shipment_id, std::nullopt));
  EXPECT_NE(plain, "(success)");
  EXPECT_TRUE(failure_records().empty());
  EXPECT_EQ(failures_announced_, 0);

  // In the run: the same error, and one record of the stage, announced to the failure outbox.
  EXPECT_EQ(code_of(road.print_shipment_parcels(kSession, "RUNKEY", shipment_id, run)), plain);
  EXPECT_EQ(failures_announced_, 1);
  auto records = failure_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].shipment_unique_id, shipment_id);
  // The record carries the stage and the stage's own code, LABEL_DOWNLOAD_FAILED, not the 404's
  // code.
  EXPECT_EQ(records[0].payload.stage, Stage::LABEL_DOWNLOAD);
  EXPECT_EQ(records[0].payload.error_code, "LABEL_DOWNLOAD_FAILED");
  EXPECT_EQ(records[0].payload.run_id, kRun);
  EXPECT_EQ(records[0].payload.parcel_unique_id, "01HZY3K8D2W6Q9V5T7R4N0M1PA");

  // A store that cannot be used turns the parcel's error into LOCAL_CONFIGURATION_FAILED.
  const auto no_store = context(renderer_, []() -> Result<storage::LocalStore*, AgentError> {
    return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  });
  // A store that cannot be opened replaces the parcel's error with LOCAL_CONFIGURATION_FAILED.
  EXPECT_EQ(code_of(no_store.print_shipment_parcels(kSession, "RUNKEY", shipment_id, run)),
            "LOCAL_CONFIGURATION_FAILED");
  EXPECT_TRUE(attempts().empty());
}

TEST_F(ShipmentPrintRoadTest, ARepeatedFailureWaitsForItsUnsentRecordAndATextOverflowKeepsItsCode) {
  const AutomationFailureRef run{kDevice, kRun, kSession};
  const StoreAccess store = [this]() -> Result<storage::LocalStore*, AgentError> { return &rig_->store(); };
  const std::string shipment_id = "01HZY3K8D2W6Q9V5T7R4N0M1SB";
  const std::string parcel_id = "01HZY3K8D2W6Q9V5T7R4N0M1PB";
  const AgentError overflow = AgentError::of(AgentErrorCode::LABEL_TEXT_OVERFLOW);
  // record_shipping_failure returns the error it was given, and stores a record for the PDF_RENDER
  // stage.
  EXPECT_EQ(record_shipping_failure(store, run, shipment_id, parcel_id, Stage::PDF_RENDER, overflow), overflow);
  // The same overflow again, while its first record is still unsent, stores nothing new.
  EXPECT_EQ(record_shipping_failure(store, run, shipment_id, parcel_id, Stage::PDF_RENDER, overflow), overflow);
  const AgentError rejected = AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED);
  // Another error on the same stage is a separate failure and is stored under the stage's code,
  // LABEL_RENDER_FAILED, whereas the overflow kept LABEL_TEXT_OVERFLOW.
  EXPECT_EQ(record_shipping_failure(store, run, shipment_id, parcel_id, Stage::PDF_RENDER, rejected), rejected);
  auto records = failure_records();
  ASSERT_EQ(records.size(), 2u) << "the repeated overflow waits for its unsent record";
  EXPECT_NE(records[0].payload.event_id, records[1].payload.event_id);
  std::vector<std::string> codes;
  for (const auto& r : records) codes.push_back(r.payload.error_code);
  // Sorted because the order of the claimed records is not part of the check.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"LABEL_RENDER_FAILED", "LABEL_TEXT_OVERFLOW"}));
  // Delivered, the same failure is a new record under a new event id.
  for (const auto& r : records) {
    ASSERT_TRUE(storage::delete_shipping_failure(rig_->store(), kDevice, r.payload.event_id));
  }
  // Once the earlier records are deleted as delivered, the same overflow is stored again under a
  // fresh event id.
  EXPECT_EQ(record_shipping_failure(store, run, shipment_id, parcel_id, Stage::PDF_RENDER, overflow), overflow);
  auto again = failure_records();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload.error_code, "LABEL_TEXT_OVERFLOW");
  EXPECT_NE(again[0].payload.event_id, records[0].payload.event_id);
  EXPECT_NE(again[0].payload.event_id, records[1].payload.event_id);

  // Ids the outbox cannot carry: nothing is stored, and the step's own error stands (no retry could store it).
  const AutomationFailureRef plain_run{kDevice, "RUN-1", kSession};
  // "RUN-1" is not a ULID, so nothing is stored and the given error is returned unchanged.
  EXPECT_EQ(record_shipping_failure(store, plain_run, shipment_id, parcel_id, Stage::PDF_RENDER, rejected), rejected);
  // "SHIP-1" is not a ULID either, so nothing is stored.
  EXPECT_EQ(record_shipping_failure(store, run, "SHIP-1", parcel_id, Stage::PDF_RENDER, rejected), rejected);
  EXPECT_EQ(failure_records().size(), 1u);

  // The id is computed with the stage's own code, whatever the record carries.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // The id is 64 characters. Changing the last argument or the stage changes it, with the other
  // inputs fixed.
  const std::string id = shipping_failure_event_id(run, shipment_id, parcel_id, Stage::PDF_RENDER, 42, at, 7);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_NE(id, shipping_failure_event_id(run, shipment_id, parcel_id, Stage::PDF_RENDER, 42, at, 8));
  EXPECT_NE(id, shipping_failure_event_id(run, shipment_id, parcel_id, Stage::RASTERIZE, 42, at, 7));
}

TEST_F(ShipmentPrintRoadTest, ARunsMemoryHoldsBackWhatItRecordedEvenAfterDeliveryButNotWhatItCouldNotStore) {
  const AutomationFailureRef run{kDevice, kRun, kSession};
  const StoreAccess store = [this]() -> Result<storage::LocalStore*, AgentError> { return &rig_->store(); };
  const StoreAccess no_store = []() -> Result<storage::LocalStore*, AgentError> {
    return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  };
  const std::string shipment_id = "01HZY3K8D2W6Q9V5T7R4N0M1SC";
  const std::string parcel_id = "01HZY3K8D2W6Q9V5T7R4N0M1PC";
  const AgentError rejected = AgentError::of(AgentErrorCode::AUTHORIZATION_REJECTED);
  const AgentError overflow = AgentError::of(AgentErrorCode::LABEL_TEXT_OVERFLOW);
  // Per-run memory of failures already recorded. Unlike the outbox, it still holds a failure back
  // after its record was delivered.
  RecordedFailures memory;
  // All calls share the run, shipment and memory; only access, parcel, stage and error vary.
  const auto record = [&](const StoreAccess& access, std::string_view parcel, Stage stage, const AgentError& error) {
    return record_shipping_failure(access, run, shipment_id, parcel, stage, error, &memory);
  };
  // Whatever is stored counts as delivered at once: only the memory holds a repeat back.
  const auto stored_and_sent = [&] {
    auto records = failure_records();
    for (const auto& r : records) {
      EXPECT_TRUE(storage::delete_shipping_failure(rig_->store(), kDevice, r.payload.event_id));
    }
    return records.size();
  };

  // Not stored, so not remembered: the retry stores it.
  EXPECT_EQ(record(no_store, parcel_id, Stage::LABEL_DOWNLOAD, rejected),
            AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  // So the next attempt with a working store records it.
  EXPECT_EQ(record(store, parcel_id, Stage::LABEL_DOWNLOAD, rejected), rejected);
  EXPECT_EQ(stored_and_sent(), 1u);
  // Its record was already deleted, yet the memory holds the repeat back, so nothing is stored.
  EXPECT_EQ(record(store, parcel_id, Stage::LABEL_DOWNLOAD, rejected), rejected);
  EXPECT_EQ(stored_and_sent(), 0u) << "the same failure again in the same run";

  // Another stage, another code of the same stage, or another parcel is a failure of its own.
  struct Case {
    const char* name;
    std::string parcel;
    Stage stage;
    AgentError error;
  };
  const std::vector<Case> others = {
      {"another stage", parcel_id, Stage::PDF_RENDER, rejected},
      {"the same stage with another code", parcel_id, Stage::PDF_RENDER, overflow},
      {"another parcel", "01HZY3K8D2W6Q9V5T7R4N0M1PD", Stage::LABEL_DOWNLOAD, rejected},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record(store, c.parcel, c.stage, c.error), c.error);
    EXPECT_EQ(stored_and_sent(), 1u);
    EXPECT_EQ(record(store, c.parcel, c.stage, c.error), c.error);
    EXPECT_EQ(stored_and_sent(), 0u);
  }

  // The memory keeps the newest 4096 failures.
  RecordedFailures full;
  // Remembers one entry more than kMostRecordedFailures, so the oldest (P-0) is evicted and P-1
  // remains.
  for (std::size_t i = 0; i <= kMostRecordedFailures; ++i) {
    full.remember(shipment_id, "P-" + std::to_string(i), Stage::RASTERIZE, "LABEL_RASTERIZE_FAILED");
  }
  EXPECT_FALSE(full.holds(shipment_id, "P-0", Stage::RASTERIZE, "LABEL_RASTERIZE_FAILED"));
  EXPECT_TRUE(full.holds(shipment_id, "P-1", Stage::RASTERIZE, "LABEL_RASTERIZE_FAILED"));
}

// ---- the worker's slots ----

TEST_F(ShipmentPrintRoadTest, TheCycleWiresTheShipmentAndRecoverySlotsOverTheSessionsJournal) {
  std::vector<std::string> sessions;
  // The journal factory records each session it is asked for, to show which session the cycle's
  // journal belongs to.
  const PrintingServices services{*operations_, *backend_,
                                  [&](std::string_view session) -> std::unique_ptr<shipping::PrintRecoveryJournal> {
                                    sessions.emplace_back(session);
                                    return std::make_unique<ExecutorPrintRecoveryJournal>(rig_->dependencies(),
                                                                                          std::string(session));
                                  },
                                  {}, {}};
  // Cycle handlers for session S-7 on kDevice, over the fixture's host and ready renderer.
  const CyclePrintingHandlers printing(services, host_, renderer_, "S-7", kDevice);
  CommandHandlers handlers;
  printing.wire(handlers);
  // wire() points the shipment slot at this object's shipment context and fills the recovery slot.
  EXPECT_EQ(handlers.shipment, &printing.shipments());
  EXPECT_NE(handlers.recovery, nullptr);
  // The journal was created once, for the cycle's own session.
  EXPECT_EQ(sessions, std::vector<std::string>{"S-7"});
  EXPECT_EQ(printing.shipments().device_id(), kDevice);
  // With a ready renderer, a profile and a live queue, the automatic-run targets pass.
  EXPECT_EQ(code_of(printing.shipments().check_auto_start_targets()), "(success)");
  // Without a ready renderer the automatic run cannot start.
  const CyclePrintingHandlers blind(services, host_, nullptr, "S-8", std::nullopt);
  EXPECT_EQ(code_of(blind.shipments().check_auto_start_targets()), "BACKEND_UNAVAILABLE");
}


// ---- the label preview and the test print ----

const std::string kCommand = "01HZY3K8D2W6Q9V5T7R4N0M1CM";
// Renderer key used by every SF preview; the snapshot and the template sample both carry it.
const LabelPdfPreviewRendererKeyV1 kSfKey{"SF", "fm_76130_standard", "76x130", 2, 1, 1};

// Template sample whose digest is the SHA-256 of the given PDF, the same digest the scripted
// snapshot and download return.
LabelPdfPreviewTemplateSampleV1 sample_source(const std::string& pdf) {
  return {"catalog-1", 1, 1, "SNAP-1", sha256_hex(pdf).value(), kSfKey};
}

// The preview's cloud side, scripted: leases for the command, the snapshot and source PDF of the sample, and
// a receipt that describes whatever was uploaded.
LabelPdfPreviewRenderContentV1 preview_content() {
  return {"张三", "138****5678", "广东省深圳市南山区科技园", "李四", "139****1234", "上海市浦东新区世纪大道", "布伦维亚",
          ""};
}

// Installs scripted handlers on a RecordingMachineAgentOps. By default every step succeeds and
// stays consistent with the command, the PDF and the key.
struct PreviewCloud {
  PreviewCloud(testing::RecordingMachineAgentOps& ops, const std::string& pdf,
               const LabelPdfPreviewRendererKeyV1& key = kSfKey,
               const LabelPdfPreviewRenderContentV1& content = preview_content()) {
    // The lease echoes the command it was renewed for; a lease naming another command is invalid.
    ops.on_renew_preview_lease = [](std::string_view command) {
      return Result<LabelPdfPreviewLeaseV1, AgentError>(
          LabelPdfPreviewLeaseV1{std::string(command), "2026-12-15T10:00:00Z", "2026-12-15T11:00:00Z"});
    };
    // The snapshot carries the PDF's digest, the key and the render content given to the
    // constructor.
    ops.on_read_preview_source_snapshot = [pdf, key, content](std::string_view) {
      return Result<LabelPdfPreviewSourceSnapshotV1, AgentError>(
          LabelPdfPreviewSourceSnapshotV1{1, "SNAP-1", sha256_hex(pdf).value(), key, content});
    };
    ops.on_download_preview_source_pdf = [pdf](std::string_view) {
      return Result<cloud::PreviewSourcePdf, AgentError>(cloud::PreviewSourcePdf{pdf, sha256_hex(pdf).value()});
    };
    // The upload keeps the bytes. Its receipt is built from the upload's metadata and byte count,
    // so it matches what was sent unless edit_receipt changes it.
    ops.on_upload_preview_pdf = [this](std::string_view, const LabelPdfPreviewArtifactUploadV1& metadata,
                                       std::span<const std::uint8_t> bytes) {
      uploaded.assign(bytes.begin(), bytes.end());
      // A one-page receipt whose size is the byte count just uploaded; the two receipt cases
      // change these.
      LabelPdfPreviewArtifactV1 a{"ART-1", std::string(64, 'a'), static_cast<std::uint32_t>(bytes.size()), 1, 76.0,
                                  130.0, metadata.source_snapshot_id, metadata.renderer.provider_code,
                                  metadata.renderer.official_template_code, metadata.renderer.paper_spec_key,
                                  metadata.renderer.layout_version, metadata.renderer.input_contract_version,
                                  metadata.renderer.font_version, "2026-12-16T00:00:00Z"};
      // Hook that lets a case alter the receipt before it is returned.
      if (edit_receipt) edit_receipt(a);
      return Result<LabelPdfPreviewArtifactV1, AgentError>(a);
    };
  }
  std::string uploaded;
  std::function<void(LabelPdfPreviewArtifactV1&)> edit_receipt;
};

TEST_F(ShipmentPrintRoadTest, APreviewUploadsTheRenderedLabelOrThePlacedPageAndEachFailedStageNamesItself) {
  const std::string pdf = *courier_pdf_;
  testing::RecordingMachineAgentOps ops;
  PreviewCloud cloud_side(ops, pdf);
  const LabelPreviewCommand preview(*renderer_, host_, *backend_);
  // No profile preview: the rendered label itself is uploaded.
  LabelPdfPreviewCommandV2 command{2, sample_source(pdf), std::nullopt};

  auto artifact = preview.run_label_preview_command(ops, kSession, kCommand, command);
  ASSERT_TRUE(artifact) << code_of(artifact);
  // The upload is a PDF document.
  EXPECT_TRUE(cloud_side.uploaded.starts_with("%PDF-"));
  const std::string rendered = cloud_side.uploaded;

  // With a profile preview for kQueue, the label is placed on the profile's page and that page is
  // uploaded instead.
  command.profile_preview = LabelPdfPreviewProfileSnapshotV2{"sf", "FM_76130_STANDARD", kQueue, 256, 760, 1300,
                                                             PrintOrientationV1::PORTRAIT, 0, 100, 100, 0, 0};
  ASSERT_TRUE(preview.run_label_preview_command(ops, kSession, kCommand, command));
  EXPECT_NE(cloud_side.uploaded, rendered) << "the placed page replaces the rendered label";

  const AgentError down = AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE);
  const AgentError conflict = AgentError::of(AgentErrorCode::COMMAND_CONFLICT);
  struct Case {
    const char* name;
    std::function<void(testing::RecordingMachineAgentOps&, LabelPdfPreviewCommandV2&)> change;
    const char* code;
    std::optional<std::string> message;
    const char* ack;
  };
  // Counts renewals in the "second lease blank" case, so that every second one answers a blank
  // expiry.
  int leases = 0;
  // Each case breaks one stage. `message` names the stage that failed, and `ack` is the code the
  // cloud is told after map_label_preview_failure.
  const std::vector<Case> cases = {
      {"lease for another command",
       [](auto& o, auto&) {
         o.on_renew_preview_lease = [](std::string_view) {
           return Result<LabelPdfPreviewLeaseV1, AgentError>(LabelPdfPreviewLeaseV1{"OTHER", "a", "b"});
         };
       },
       "INVALID_SERVER_RESPONSE", "preview-stage:lease-renew", "INVALID_SERVER_RESPONSE"},
      {"snapshot refused",
       [&](auto& o, auto&) {
         o.on_read_preview_source_snapshot = [&](std::string_view) {
           return Result<LabelPdfPreviewSourceSnapshotV1, AgentError>(fail(conflict));
         };
       },
       "COMMAND_CONFLICT", "preview-stage:source-snapshot", "PREVIEW_SOURCE_SNAPSHOT_FAILED"},
      {"source PDF unreachable",
       [&](auto& o, auto&) {
         o.on_download_preview_source_pdf = [&](std::string_view) {
           return Result<cloud::PreviewSourcePdf, AgentError>(fail(down));
         };
       },
       "BACKEND_UNAVAILABLE", "preview-stage:source-pdf", "BACKEND_UNAVAILABLE"},
      {"second lease blank",
       [&](auto& o, auto&) {
         o.on_renew_preview_lease = [&](std::string_view c) {
           return Result<LabelPdfPreviewLeaseV1, AgentError>(
               LabelPdfPreviewLeaseV1{std::string(c), "a", ++leases % 2 == 0 ? " " : "b"});
         };
       },
       "INVALID_SERVER_RESPONSE", "preview-stage:lease-after-source-pdf", "INVALID_SERVER_RESPONSE"},
      {"schema 1", [](auto&, auto& c) { c.schema_version = 1; }, "INVALID_SERVER_RESPONSE", "preview-stage:render",
       "INVALID_SERVER_RESPONSE"},
      {"landscape profile",
       [](auto&, auto& c) { c.profile_preview->orientation = PrintOrientationV1::LANDSCAPE; },
       "INVALID_SERVER_RESPONSE", "preview-stage:profile", "INVALID_SERVER_RESPONSE"},
      {"queue name in another case", [](auto&, auto& c) { c.profile_preview->queue_name = "roadlabel"; },
       "PRINTER_UNAVAILABLE", "preview-stage:profile:PRINTER_UNAVAILABLE", "PREVIEW_PRINTER_UNAVAILABLE"},
      {"upload refused",
       [&](auto& o, auto&) {
         o.on_upload_preview_pdf = [&](std::string_view, const auto&, auto) {
           return Result<LabelPdfPreviewArtifactV1, AgentError>(fail(conflict));
         };
       },
       "COMMAND_CONFLICT", "preview-stage:artifact-upload", "PREVIEW_ARTIFACT_UPLOAD_FAILED"},
      {"receipt of two pages", [&](auto&, auto&) { cloud_side.edit_receipt = [](auto& a) { a.page_count = 2; }; },
       "INVALID_SERVER_RESPONSE", std::nullopt, "INVALID_SERVER_RESPONSE"},
      {"receipt of another size",
       [&](auto&, auto&) { cloud_side.edit_receipt = [](auto& a) { a.size_bytes += 1; }; }, "INVALID_SERVER_RESPONSE",
       std::nullopt, "INVALID_SERVER_RESPONSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New recording ops per case, so a case's changed handler does not carry into the next case.
    testing::RecordingMachineAgentOps scripted;
    PreviewCloud fresh(scripted, pdf);
    LabelPdfPreviewCommandV2 changed = command;
    // The receipt cases set cloud_side.edit_receipt. It is copied into `fresh`, whose upload
    // handler reads `fresh`'s own hook, not cloud_side's.
    cloud_side.edit_receipt = {};
    c.change(scripted, changed);
    if (cloud_side.edit_receipt) fresh.edit_receipt = cloud_side.edit_receipt;
    auto failed = preview.run_label_preview_command(scripted, kSession, kCommand, changed);
    ASSERT_FALSE(failed);
    EXPECT_EQ(code_of(failed), c.code);
    EXPECT_EQ(failed.error().message, c.message);
    // The acknowledgement code maps some stage errors to preview-specific codes, e.g.
    // COMMAND_CONFLICT at the snapshot becomes PREVIEW_SOURCE_SNAPSHOT_FAILED.
    EXPECT_EQ(map_label_preview_failure(failed.error()), c.ack);
  }
}

// A recipient address too long for the EMS label's address block (yet within the text limit) is the renderer's
// text overflow, which the cloud is told as its own preview code.
TEST_F(ShipmentPrintRoadTest, APreviewWhoseTextOverflowsIsAcknowledgedAsATextOverflow) {
  // Renderer key for the EMS template "129"; the handler's runtime lists it beside the SF key.
  const LabelPdfPreviewRendererKeyV1 ems_key{"EMS", "129", "75x130", 2, 2, 1};
  const std::string pdf = render::testing::ems_label_pdf();
  LabelPdfPreviewRenderContentV1 overlong = preview_content();
  overlong.recipient_address.clear();
  // 150 repetitions of the address make it too long for the address block.
  for (int i = 0; i < 150; ++i) overlong.recipient_address += "广东省深圳市南山区";
  testing::RecordingMachineAgentOps ops;
  const LabelPreviewCommand preview(*renderer_, host_, *backend_);
  // Handlers advertise a ready renderer runtime with both keys and route preview commands to
  // `preview`.
  CommandHandlers handlers{LabelRendererRuntimeV1{true, {kSfKey, ems_key}}, &host_};
  handlers.preview = &preview;
  MachineAgentState state{kSession};

  const LabelPdfPreviewCommandV2 command{2, LabelPdfPreviewTemplateSampleV1{"catalog-1", 1, 1, "SNAP-1",
                                                                           sha256_hex(pdf).value(), ems_key},
                                         std::nullopt};
  // Each run re-scripts the same ops with the given content and executes a claimed
  // RENDER_LABEL_PDF_PREVIEW command through the normal command path.
  const auto run = [&](const LabelPdfPreviewRenderContentV1& sent) {
    PreviewCloud fresh(ops, pdf, ems_key, sent);
    const auto item = testing::claimed(kCommand, MiddlewareDeviceCommandKind::RENDER_LABEL_PDF_PREVIEW,
                                       json::to_json(command).value());
    return execute_claimed_command(state, ops, handlers, item);
  };
  // The same command with a recipient that fits is rendered and uploaded.
  const auto fits = run(preview_content());
  // With the content that fits, the command is APPLIED and carries the uploaded artifact.
  EXPECT_EQ(fits.result, CommandAckStatusV1::APPLIED) << fits.error_code.value_or("");
  EXPECT_TRUE(fits.preview_pdf_artifact);

  const auto overflow = run(overlong);
  EXPECT_EQ(overflow.result, CommandAckStatusV1::REJECTED);
  // The overflow is acknowledged REJECTED with its own preview code and no artifact.
  EXPECT_EQ(overflow.error_code, std::optional<std::string>("PREVIEW_RENDER_TEXT_OVERFLOW"));
  EXPECT_FALSE(overflow.preview_pdf_artifact);
}

// Print clock under test control: monotonic time moves only through sleep_for, so a watch of 120 s
// passes at once. on_sleep runs after each sleep.
class ManualPrintClock final : public shipping::PrintClock {
 public:
  // Fixed wall-clock time.
  std::int64_t unix_now() const override { return 1'800'000'000; }
  std::chrono::steady_clock::time_point monotonic_now() const override { return now; }
  void sleep_for(std::chrono::nanoseconds d) const override {
    now += d;
    if (on_sleep) on_sleep();
  }
  // Mutable because sleep_for is const yet must advance the clock.
  mutable std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::function<void()> on_sleep;
};

TEST_F(ShipmentPrintRoadTest, ATestPrintPrintsTheSampleAndAJobLeftInTheSpoolerIsUnknownCancelledAndKeepsTheLease) {
  const std::string pdf = *courier_pdf_;
  testing::RecordingMachineAgentOps ops;
  PreviewCloud cloud_side(ops, pdf);
  // Payload with profile version 3, matching the fixture's applied_version.
  const TestPrintPayload payload{"sf", "fm_76130_standard", 3, {1, sample_source(pdf)}};

  const TestPrintCommand printing(*operations_, *journal_, *renderer_, host_, *backend_);
  auto job = printing.run_test_print_command(ops, kSession, kCommand, payload);
  ASSERT_TRUE(job) << code_of(job);
  wait_queue_idle();
  // The test print returns the spooler job id as text, and that job's file exists.
  EXPECT_TRUE(std::filesystem::exists(cups_->job_file(static_cast<std::uint32_t>(std::stoul(*job)))));
  // A test print leaves no print attempt in the cloud.
  EXPECT_TRUE(attempts().empty()) << "a test print is no print attempt";

  // A profile of another version is refused before any printer is read.
  TestPrintPayload other = payload;
  other.profile_version = 4;
  // Version 4 differs from the applied 3, so the payload is refused as invalid.
  EXPECT_EQ(code_of(printing.run_test_print_command(ops, kSession, kCommand, other)), "INVALID_SERVER_RESPONSE");

  // A job the spooler keeps, pending in a stopped queue or held by the printer's back end: after the watch's
  // limit the outcome is unknown, the lease renewed about every 2 s on the way, and the job is taken out, so that
  // nothing prints once the spooler moves again. The clock is the test's; the spooler is real.
  struct Keeping {
    // How the spooler is made to keep the job (keep), how it is let go (release), and whether the
    // back end, rather than a stopped queue, does the keeping.
    const char* name;
    std::function<bool()> keep;
    std::function<bool()> release;
    bool back_end_holds;
  };
  const Keeping keepings[] = {
      {"queue stopped", [] { return cups_->run({"cupsdisable", kQueue}); },
       [] { return cups_->run({"cupsenable", kQueue}); }, false},
      {"back end holding the job", [] { return cups_->hold_jobs(true); }, [] { return cups_->hold_jobs(false); },
       true},
  };
  for (const Keeping& keeping : keepings) {
    SCOPED_TRACE(keeping.name);
    ManualPrintClock clock;
    // Renewals are counted as a difference, because the same ops also record every earlier call.
    std::size_t renewals_before = 0;
    for (const auto& call : ops.calls()) renewals_before += call.starts_with("renew_preview_lease");
    // The ASSERT inside the lambda fails the test if the queue cannot be stopped or the back end
    // cannot be set to hold.
    const testing::PausingPrinter keeping_printer(*backend_, [&] { ASSERT_TRUE(keeping.keep()); });
    // The watch's 120 s pass in test time; the first poll waits until the back end really holds the job.
    bool held = false;
    // On the first sleep after a job exists, when the back end is the keeper, waits for its .held
    // marker, so test time runs only while the job is really held.
    clock.on_sleep = [&] {
      if (held || !keeping_printer.last_job) return;
      held = true;
      if (keeping.back_end_holds) wait_held(*keeping_printer.last_job);
    };
    // The same command built over the manual clock and the keeping printer, with default timing.
    const TestPrintCommand watched(*operations_, *journal_, *renderer_, host_, keeping_printer, TestPrintTiming{},
                                   clock);
    const std::size_t files_before = count_job_files();
    auto unknown = watched.run_test_print_command(ops, kSession, kCommand, payload);
    EXPECT_EQ(code_of(unknown), "PRINT_RESULT_UNKNOWN");
    std::size_t renewals = 0;
    for (const auto& call : ops.calls()) renewals += call.starts_with("renew_preview_lease");
    // Two before printing, then one every 2 s of the 120 s watch.
    EXPECT_GE(renewals - renewals_before, 2u + 59u);
    EXPECT_LE(renewals - renewals_before, 2u + 61u);

    ASSERT_TRUE(keeping_printer.last_job);
    const auto id = static_cast<std::uint32_t>(std::stoul(*keeping_printer.last_job));
    // A job the back end holds ends once its processes have gone.
    auto status = platform::read_spooler_job_status(kQueue, id);
    // Up to 1500 polls of 20 ms, about 30 s, while the job is still processing.
    for (int polls = 0; polls < 1500 && status && *status == platform::SpoolerJobStatus::processing; ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      status = platform::read_spooler_job_status(kQueue, id);
    }
    ASSERT_TRUE(status);
    // The command cancelled the kept job rather than leaving it in the spooler.
    EXPECT_EQ(*status, std::optional(platform::SpoolerJobStatus::canceled));
    // The queue is released and allowed to drain, so any job still able to print would have
    // written its file by now.
    ASSERT_TRUE(keeping.release());
    wait_queue_idle();
    EXPECT_FALSE(std::filesystem::exists(cups_->job_file(id))) << "the sample printed after the command gave up";
    // No new document appeared while the command ran.
    EXPECT_EQ(count_job_files(), files_before);
  }

  // A busy queue is not waited for.
  const TestPrintCommand busy(*operations_, *journal_, *renderer_, host_, *backend_);
  // A disabled queue makes the plain test print refuse at once with PRINTER_UNAVAILABLE.
  ASSERT_TRUE(cups_->run({"cupsdisable", kQueue}));
  EXPECT_EQ(code_of(busy.run_test_print_command(ops, kSession, kCommand, payload)), "PRINTER_UNAVAILABLE");
  // Re-enabled so that later tests see a live queue.
  ASSERT_TRUE(cups_->run({"cupsenable", kQueue}));
}


// ---- test batches and test orders ----

// The cloud's test-batch side, scripted per step; a TEST shipment whose parcels are all printed (nothing left to
// print) for every shipment read.
class ScriptedTestCloud : public testing::RecordingShippingOperations {
 public:
  // Answers each step by item index and request; every test sets it before running a batch.
  std::function<Result<ShippingTestBatchStepResultV1, AgentError>(std::uint8_t, const ShippingTestBatchStepRequestV1&)>
      on_step;
  std::function<Result<ShippingCandidateResultV1, AgentError>(const ShippingProcessTestOrderRequestV1&)> on_process;
  mutable std::vector<std::string> steps;  // "index STEP" in order
  mutable std::vector<ShippingTestBatchStepRequestV1> step_requests;
  mutable std::vector<ShippingProcessTestOrderRequestV1> processed;

  Result<ShippingTestBatchStepResultV1, AgentError> test_batch_step(
      std::string_view, std::uint8_t index, const ShippingTestBatchStepRequestV1& request) const override {
    // Steps can come from the lease-renewal thread while another runs, so the logs are appended
    // under the mutex.
    std::lock_guard lock(mutex_);
    // Records "index STEP" using the step enum's JSON text, e.g. "0 PREPARE".
    steps.push_back(std::to_string(index) + " " + std::string(json_enum_texts(json::Tag<ShippingTestBatchStepV1>{})
                                                                  [static_cast<std::size_t>(request.step)]));
    step_requests.push_back(request);
    return on_step(index, request);
  }
  Result<ShippingCandidateResultV1, AgentError> process_test_order(
      std::string_view, const ShippingProcessTestOrderRequestV1& request) const override {
    processed.push_back(request);
    return on_process(request);
  }
  Result<ShipmentV1, AgentError> fetch_shipment(std::string_view, std::string_view id) const override {
    ShipmentV1 s = sf_shipment(std::string(id));
    s.purpose = "TEST";
    for (auto& p : s.parcels) p.print_count = 1;
    return s;
  }

 private:
  mutable std::mutex mutex_;
};

// Answer that echoes the item's account, order ref and shipment; cases change one of these to make
// the answer name another item.
ShippingTestBatchStepResultV1 step_answer(std::uint8_t index, const TestBatchItemV1& item, ShippingTestBatchStageV1 stage,
                                          TestBatchStepStatusV1 status) {
  ShippingTestBatchStepResultV1 a;
  a.index = index;
  a.account_unique_id = item.account_unique_id;
  a.source_order_ref = item.source_order_ref;
  a.shipment_unique_id = item.shipment_unique_id;
  a.stage = stage;
  a.status = status;
  return a;
}

class TestOrderCommandsTest : public ShipmentPrintRoadTest {
 protected:
  // n items with distinct pairs "ACC<i>" and "SO <i>", so no pair repeats.
  std::vector<TestBatchItemV1> items(int n) {
    std::vector<TestBatchItemV1> out;
    for (int i = 0; i < n; ++i) out.push_back({"ACC" + std::to_string(i), "SO " + std::to_string(i), {}, {}});
    return out;
  }
  // Runs a batch over the scripted cloud and a road without a store or warning hook; the renewal
  // thread starter defaults to the system one.
  Result<void, AgentError> run_batch(const TestBatchPayload& payload, LeaseThreadStarter start = {}) {
    ShipmentPrintTools tools{cloud_side, *journal_, host_, *backend_, renderer_, {}, {}};
    const ShipmentPrintContext shipments(kDevice, std::move(tools));
    const TestOrderCommands commands(cloud_side, shipments, start ? start : system_lease_thread_starter());
    return commands.run_test_batch(ops_, kSession, "CMD-BATCH", payload);
  }
  ScriptedTestCloud cloud_side;
  testing::RecordingMachineAgentOps ops_;
};

TEST_F(TestOrderCommandsTest, AnItemIsPreparedPrintedUnderItsLeaseAndCancelled) {
  TestBatchPayload payload{TestBatchActionV1::TEST_ORDER, items(2)};
  cloud_side.on_step = [&](std::uint8_t index, const ShippingTestBatchStepRequestV1& r) {
    const auto& item = payload.items[index];
    // Item 1's PREPARE reports CANCEL_LOGISTICS applied, so it takes no further step.
    if (r.step == ShippingTestBatchStepV1::PREPARE && index == 1) {
      // Already done: skipped without printing.
      return Result<ShippingTestBatchStepResultV1, AgentError>(step_answer(
          index, item, ShippingTestBatchStageV1::CANCEL_LOGISTICS, TestBatchStepStatusV1::APPLIED));
    }
    // Other answers move to PRINT for shipment TEST-SHIP-0. PREPARE adds the test shipment and a 5
    // s lease; the next step reports cancellation applied.
    auto a = step_answer(index, item, ShippingTestBatchStageV1::PRINT, TestBatchStepStatusV1::RUNNING);
    a.shipment_unique_id = "TEST-SHIP-0";
    if (r.step == ShippingTestBatchStepV1::PREPARE) {
      ShipmentV1 test;
      test.unique_id = "TEST-SHIP-0";
      test.purpose = "TEST";
      a.shipment = test;
      a.lease_refresh_after_seconds = 5;
    } else {
      a.stage = ShippingTestBatchStageV1::CANCEL_LOGISTICS;
      a.status = TestBatchStepStatusV1::APPLIED;
    }
    return Result<ShippingTestBatchStepResultV1, AgentError>(a);
  };
  ASSERT_EQ(code_of(run_batch(payload)), "(success)");
  // Item 0 is prepared, printed (nothing is left to print) and cancelled; item 1 is prepared only.
  EXPECT_EQ(cloud_side.steps, (std::vector<std::string>{"0 PREPARE", "0 CANCEL_LOGISTICS", "1 PREPARE"}));
  // PREPARE carries the targets ready now; the other steps none.
  ASSERT_EQ(cloud_side.step_requests[0].ready_printer_targets.size(), 1u);
  EXPECT_EQ(cloud_side.step_requests[0].ready_printer_targets[0].provider_code, "SF");
  EXPECT_TRUE(cloud_side.step_requests[1].ready_printer_targets.empty());
}

TEST_F(TestOrderCommandsTest, TheBatchKeepsItsFirstErrorUnlessAPrintResultIsUnknown) {
  using S = TestBatchStepStatusV1;
  struct Case {
    const char* name;
    // Per-item PREPARE answers; the batch has as many items as answers.
    std::vector<std::function<ShippingTestBatchStepResultV1(std::uint8_t, const TestBatchItemV1&)>> prepare;
    // When true, the cloud answers REPORT_ERROR with CANCEL_LOGISTICS applied, which clears the
    // failure.
    bool report_forgives;
    const char* code;
    // Expected step count: a failed item takes PREPARE and REPORT_ERROR (2), an applied one
    // PREPARE (1), an unknown one 2.
    std::size_t steps;
  };
  const auto with_status = [](S status) {
    return [status](std::uint8_t i, const TestBatchItemV1& item) {
      return step_answer(i, item, ShippingTestBatchStageV1::PREPARE, status);
    };
  };
  // Answer naming another order ref, which the batch treats as an invalid server response.
  const auto other_item = [](std::uint8_t i, const TestBatchItemV1& item) {
    auto a = step_answer(i, item, ShippingTestBatchStageV1::PREPARE, S::RUNNING);
    a.source_order_ref = "someone else's";
    return a;
  };
  const auto lease_of = [](std::uint16_t seconds) {
    return [seconds](std::uint8_t i, const TestBatchItemV1& item) {
      auto a = step_answer(i, item, ShippingTestBatchStageV1::PRINT, S::RUNNING);
      ShipmentV1 test;
      test.unique_id = "T1";
      test.purpose = "TEST";
      a.shipment = test;
      a.shipment_unique_id = "T1";
      a.lease_refresh_after_seconds = seconds;
      return a;
    };
  };
  const std::vector<Case> cases = {
      {"rejected, ok, unknown", {with_status(S::FAILED), with_status(S::APPLIED), with_status(S::RESULT_UNKNOWN)},
       false, "PRINT_RESULT_UNKNOWN", 2 + 1 + 2},
      {"invalid then rejected", {other_item, with_status(S::FAILED)}, false, "INVALID_SERVER_RESPONSE", 2 + 2},
      {"a lease of 0 s", {lease_of(0)}, false, "INVALID_SERVER_RESPONSE", 2},
      {"a lease of 21 s", {lease_of(21)}, false, "INVALID_SERVER_RESPONSE", 2},
      {"reports the cloud takes", {with_status(S::FAILED), with_status(S::RESULT_UNKNOWN)}, true, "(success)", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_side.steps.clear();
    cloud_side.step_requests.clear();
    TestBatchPayload payload{TestBatchActionV1::TEST_ORDER, items(static_cast<int>(c.prepare.size()))};
    cloud_side.on_step = [&](std::uint8_t i, const ShippingTestBatchStepRequestV1& r) {
      const auto& item = payload.items[i];
      if (r.step == ShippingTestBatchStepV1::REPORT_ERROR) {
        return Result<ShippingTestBatchStepResultV1, AgentError>(step_answer(
            i, item, c.report_forgives ? ShippingTestBatchStageV1::CANCEL_LOGISTICS : ShippingTestBatchStageV1::PREPARE,
            c.report_forgives ? S::APPLIED : S::FAILED));
      }
      // Items that get this far are done.
      if (c.prepare[i](i, item).status == S::APPLIED) {
        return Result<ShippingTestBatchStepResultV1, AgentError>(
            step_answer(i, item, ShippingTestBatchStageV1::CANCEL_LOGISTICS, S::APPLIED));
      }
      return Result<ShippingTestBatchStepResultV1, AgentError>(c.prepare[i](i, item));
    };
    EXPECT_EQ(code_of(run_batch(payload)), c.code);
    EXPECT_EQ(cloud_side.steps.size(), c.steps);
    for (const auto& r : cloud_side.step_requests) {
      if (r.step != ShippingTestBatchStepV1::REPORT_ERROR) continue;
      // Each report names PREPARE as the failed stage and carries an error code.
      EXPECT_EQ(r.failed_stage, ShippingTestBatchStageV1::PREPARE);
      EXPECT_TRUE(r.error_code.has_value());
    }
  }
}

TEST_F(TestOrderCommandsTest, AnAuthorizationRejectedItemEndsTheBatchAfterItsReport) {
  TestBatchPayload payload{TestBatchActionV1::TEST_ORDER, items(2)};
  cloud_side.on_step = [&](std::uint8_t i, const ShippingTestBatchStepRequestV1& r) {
    if (r.step == ShippingTestBatchStepV1::REPORT_ERROR) {
      return Result<ShippingTestBatchStepResultV1, AgentError>(
          step_answer(i, payload.items[i], ShippingTestBatchStageV1::PREPARE, TestBatchStepStatusV1::FAILED));
    }
    // Every PREPARE is rejected for authorization.
    return Result<ShippingTestBatchStepResultV1, AgentError>(fail(AgentError::of(AgentErrorCode::AUTHORIZATION_REJECTED)));
  };
  EXPECT_EQ(code_of(run_batch(payload)), "AUTHORIZATION_REJECTED");
  // Item 0 is reported, then the batch ends; item 1 never starts.
  EXPECT_EQ(cloud_side.steps, (std::vector<std::string>{"0 PREPARE", "0 REPORT_ERROR"}));
  EXPECT_EQ(cloud_side.step_requests[1].error_code, "AUTHORIZATION_REJECTED");
}

TEST_F(TestOrderCommandsTest, ABadPayloadSendsNoStep) {
  // Any step fails the test, because each payload must be refused locally.
  cloud_side.on_step = [](std::uint8_t, const ShippingTestBatchStepRequestV1&) {
    ADD_FAILURE() << "a step was sent";
    return Result<ShippingTestBatchStepResultV1, AgentError>(fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE)));
  };
  struct Case {
    const char* name;
    std::function<void(TestBatchPayload&)> change;
  };
  // Each case breaks one payload rule, starting from two valid items.
  const std::vector<Case> cases = {
      {"51 items", [&](TestBatchPayload& p) { p.items = items(51); }},
      {"no items", [](TestBatchPayload& p) { p.items.clear(); }},
      {"27-character account", [](TestBatchPayload& p) { p.items[0].account_unique_id = std::string(27, 'A'); }},
      {"order ref of spaces", [](TestBatchPayload& p) { p.items[0].source_order_ref = "   "; }},
      {"order ref with a tab inside", [](TestBatchPayload& p) { p.items[0].source_order_ref = "SO\t1"; }},
      {"31-digit run id", [](TestBatchPayload& p) { p.items[0].test_run_id = std::string(31, '1'); }},
      {"same account and order twice", [](TestBatchPayload& p) { p.items[1] = p.items[0]; }},
      {"backfill without shipment", [](TestBatchPayload& p) { p.action = TestBatchActionV1::BACKFILL; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBatchPayload payload{TestBatchActionV1::TEST_ORDER, items(2)};
    c.change(payload);
    EXPECT_EQ(code_of(run_batch(payload)), "BACKEND_REQUEST_REJECTED");
  }
  EXPECT_TRUE(cloud_side.steps.empty());
}

// An order reference with a control character anywhere in the Cc set, C1 included, is refused before any step;
// its neighbours outside the set go to the cloud.
TEST_F(TestOrderCommandsTest, AnOrderRefWithAControlCharacterIsRefusedWhicheverRangeItComesFrom) {
  cloud_side.on_step = [](std::uint8_t, const ShippingTestBatchStepRequestV1&) {
    return Result<ShippingTestBatchStepResultV1, AgentError>(fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE)));
  };
  const struct {
    const char* name;
    std::string ref;
    bool refused;
  } cases[] = {
      {"NUL", std::string("SO\0" "1", 4), true},
      {"unit separator", "SO\x1F" "1", true},
      {"DEL", "SO\x7F" "1", true},
      {"U+0080", "SO\xC2\x80" "1", true},
      {"next line U+0085", "SO\xC2\x85" "1", true},
      {"U+009F", "SO\xC2\x9F" "1", true},
      {"U+009F at the end", "SO 1\xC2\x9F", true},
      {"no-break space U+00A0", "SO\xC2\xA0" "1", false},
      {"U+00C2", "SO\xC3\x82" "1", false},
      {"U+0100 (its second byte in the C1 range)", "SO\xC4\x80" "1", false},
      {"Chinese and an em space U+2003", "订单\xE2\x80\x83" "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_side.steps.clear();
    TestBatchPayload payload{TestBatchActionV1::TEST_ORDER, items(1)};
    payload.items[0].source_order_ref = c.ref;
    const auto outcome = run_batch(payload);
    // Every case fails: refused refs locally, accepted ones because the scripted cloud answers
    // BACKEND_UNAVAILABLE.
    ASSERT_FALSE(outcome);
    if (c.refused) {
      EXPECT_EQ(code_of(outcome), "BACKEND_REQUEST_REJECTED");
      EXPECT_TRUE(cloud_side.steps.empty());
    } else {
      // An accepted ref reaches the cloud as item 0's PREPARE.
      ASSERT_FALSE(cloud_side.steps.empty());
      EXPECT_EQ(cloud_side.steps.front(), "0 PREPARE");
    }
  }
}

TEST_F(TestOrderCommandsTest, TheLeaseIsRenewedWhileThePrintRunsAndARenewalThreadThatCannotStartPrintsNothing) {
  ScriptedTestCloud& cloud = cloud_side;
  const TestBatchItemV1 item{"ACC", "SO", {}, {}};
  cloud.on_step = [&](std::uint8_t i, const ShippingTestBatchStepRequestV1&) {
    auto a = step_answer(i, item, ShippingTestBatchStageV1::PRINT, TestBatchStepStatusV1::RUNNING);
    a.shipment_unique_id = "T1";
    return Result<ShippingTestBatchStepResultV1, AgentError>(a);
  };
  // Lease for shipment T1 at item index 3, renewed every 1 s.
  const TestBatchLease lease{cloud, "CMD-BATCH", 3, kSession, "T1", std::chrono::seconds(1)};
  bool printed = false;
  // A print of 2.5 s, long enough for two renewals at the 1 s interval.
  const auto slow_print = [&]() -> Result<void, AgentError> {
    printed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return {};
  };
  ASSERT_EQ(code_of(print_with_lease_renewal(lease, slow_print)), "(success)");
  // Renewals are sent as PREPARE steps for the lease's item.
  EXPECT_EQ(cloud.steps, (std::vector<std::string>{"3 PREPARE", "3 PREPARE"}));
  EXPECT_TRUE(cloud.step_requests[0].ready_printer_targets.empty()) << "a renewal does not wait for printers";

  // A renewal answering another shipment: the print goes on, the error shows after it.
  cloud.steps.clear();
  cloud.on_step = [&](std::uint8_t i, const ShippingTestBatchStepRequestV1&) {
    auto a = step_answer(i, item, ShippingTestBatchStageV1::PRINT, TestBatchStepStatusV1::RUNNING);
    a.shipment_unique_id = "T2";
    return Result<ShippingTestBatchStepResultV1, AgentError>(a);
  };
  // The renewal names T2 rather than T1. The print still completes, and the invalid answer is
  // reported after it.
  const TestBatchLease quick{cloud, "CMD-BATCH", 3, kSession, "T1", std::chrono::milliseconds(50)};
  const auto short_print = []() -> Result<void, AgentError> {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return {};
  };
  EXPECT_EQ(code_of(print_with_lease_renewal(quick, short_print)), "INVALID_SERVER_RESPONSE");

  printed = false;
  // A starter that cannot start the thread yields LOCAL_CONFIGURATION_FAILED before the print
  // runs.
  const LeaseThreadStarter cannot_start = [](std::function<void()>) { return std::optional<std::thread>{}; };
  EXPECT_EQ(code_of(print_with_lease_renewal(lease, slow_print, cannot_start)), "LOCAL_CONFIGURATION_FAILED");
  EXPECT_FALSE(printed);
}

TEST_F(TestOrderCommandsTest, ATestOrderSendsItsRunIdAndChecksTheCandidate) {
  ShipmentPrintTools tools{cloud_side, *journal_, host_, *backend_, renderer_, {}, {}};
  const ShipmentPrintContext shipments(kDevice, std::move(tools));
  const TestOrderCommands commands(cloud_side, shipments);
  ShippingCandidateResultV1 ready{ShippingCandidateStatusV1::READY, "ACC", "SO 1", std::nullopt, {}, {}};
  ShipmentV1 test;
  test.unique_id = std::string(64, 'T');  // 64 characters: fine for a test order, unlike a batch
  test.purpose = "TEST";
  ready.shipment = test;
  cloud_side.on_process = [&](const ShippingProcessTestOrderRequestV1&) {
    return Result<ShippingCandidateResultV1, AgentError>(ready);
  };
  const ProcessTestOrderPayload payload{"ACC", "SO 1", std::nullopt};
  // The run id comes from the command id with dashes removed and letters lowercased: "0A1B…4C5D"
  // gives "0a1b…4c5d".
  EXPECT_EQ(code_of(commands.process_test_order_command(ops_, kSession, "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", payload)),
            "(success)");
  ASSERT_EQ(cloud_side.processed.size(), 1u);
  EXPECT_EQ(cloud_side.processed[0].test_run_id, "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d");

  // "G" is not hexadecimal, so the command is refused before the cloud is asked.
  EXPECT_EQ(code_of(commands.process_test_order_command(ops_, kSession, "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5G", payload)),
            "BACKEND_REQUEST_REJECTED");
  EXPECT_EQ(cloud_side.processed.size(), 1u) << "a bad run id reached the cloud";

  // A SKIPPED candidate is refused, even with an explicit 32-character run id.
  ready.status = ShippingCandidateStatusV1::SKIPPED;
  EXPECT_EQ(code_of(commands.process_test_order_command(ops_, kSession, "R", {"ACC", "SO 1", std::string(32, 'a')})),
            "BACKEND_REQUEST_REJECTED");
  ready.status = ShippingCandidateStatusV1::READY;
  // A READY candidate whose shipment is not TEST is an invalid server response.
  ready.shipment->purpose = "NORMAL";
  EXPECT_EQ(code_of(commands.process_test_order_command(ops_, kSession, "R", {"ACC", "SO 1", std::string(32, 'a')})),
            "INVALID_SERVER_RESPONSE");
}


// ---- the automatic run ----

class AutomaticRunTest : public ShipmentPrintRoadTest {
 protected:
  // ULID run id, so failure records of this run can be stored.
  static inline const std::string kRunId = "01HZY3K8D2W6Q9V5T7R4N0M1RA";

  // The run's accounts (one, A1), the poll handing out `handed` once (then idle), and the shipping world.
  std::vector<FakeReply> run_world(const std::vector<ShipmentV1>& shipments, std::optional<std::string> handed,
                                   std::vector<FakeReply> first = {}, const std::string& run_id = kRunId) {
    auto accounts = testing::run_accounts();
    accounts.run_id = run_id;
    // An idle poll makes the round wait 1 s.
    accounts.idle_order_poll_interval_seconds = 1;
    std::vector<FakeReply> replies = std::move(first);
    // An empty path with a prefix matches any request under that prefix.
    FakeReply accounts_reply = FakeReply::json("GET", "", 200, ok_envelope(data_of(accounts)));
    accounts_reply.path_prefix = "/api/v1/machine-shipping/automation/runs/" + run_id + "/accounts";
    replies.push_back(accounts_reply);
    const std::string poll_prefix = "/api/v1/machine-shipping/automation/accounts/A1/next";
    if (handed) {
      // READY poll handing out the shipment whose id equals `handed`, once.
      ShippingAutomationPollResultV1 ready{ShippingAutomationPollStatusV1::READY, "A1", std::nullopt};
      for (const auto& s : shipments) {
        if (s.unique_id == *handed) ready.shipment = s;
      }
      FakeReply once = FakeReply::json("POST", "", 200, ok_envelope(data_of(ready)));
      once.path_prefix = poll_prefix;
      once.times = 1;
      replies.push_back(once);
    }
    FakeReply idle = FakeReply::json("POST", "", 200,
                                     ok_envelope(data_of(ShippingAutomationPollResultV1{
                                         ShippingAutomationPollStatusV1::IDLE, "A1", std::nullopt})));
    idle.path_prefix = poll_prefix;
    auto rest = world(shipments);
    // The idle poll must come after the shipping world's own replies but before its catch-all for attempts.
    rest.insert(rest.end() - 1, idle);
    replies.insert(replies.end(), rest.begin(), rest.end());
    return replies;
  }

  // Runs one round with the test's own now_ and returns the delay until the next round.
  std::chrono::nanoseconds round(AutomaticRunState& state, const ShipmentPrintContext& context,
                                 std::string_view run_id = kRunId) {
    return run_automatic_round(state, context, kSession, run_id, [this] { return now_; });
  }
  // Bodies of the polls sent, to see which shipment ids a poll names.
  std::vector<std::string> poll_bodies() {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.request_line.find("/automation/accounts/A1/next") != std::string::npos) out.push_back(r.body);
    }
    return out;
  }

  // The service's failure outbox worker on its own thread, over the rig's flags and store and the device the
  // cloud authorized. It looks every 10 ms instead of 500 ms, so a report is sent long before the run's next round.
  class OutboxWorker {
   public:
    explicit OutboxWorker(AutomaticRunTest& test) : test_(test) {
      // Writes kDevice into the authorization so the worker acts for the device the records are
      // stored under.
      EXPECT_TRUE(test.authorization_.with_lock(
          [](DeviceAuthorizationContext& context) { context.device_unique_id = kDevice; }));
      const auto unix_now = [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
      };
      dependencies_.emplace(ShippingFailureOutboxDependencies{
          test.rig_->flags, test.authorization_, test.rig_->store_access(), *test.operations_, delivered_, unix_now,
          [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }});
      thread_ = std::thread([this] { run_shipping_failure_outbox_thread(*dependencies_); });
    }
    OutboxWorker(const OutboxWorker&) = delete;
    OutboxWorker& operator=(const OutboxWorker&) = delete;
    // Clears the ready flag the worker's dependencies share, then joins its thread.
    ~OutboxWorker() {
      test_.rig_->flags.ready = false;
      thread_.join();
    }

    // Until no record waits in the outbox.
    void wait_until_sent() {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < limit) {
        auto due = storage::next_shipping_failure_due(test_.rig_->store(), kDevice);
        ASSERT_TRUE(due);
        if (!*due) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ADD_FAILURE() << "the outbox never sent its record";
    }

   private:
    AutomaticRunTest& test_;
    DeliveredFailureReportQueue delivered_;
    std::optional<ShippingFailureOutboxDependencies> dependencies_;
    std::thread thread_;
  };

  // Test clock for the rounds, advanced by hand.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(5)};
};

using std::chrono::milliseconds;

TEST_F(AutomaticRunTest, AHandedOutShipmentIsPrintedOnceThenTheRunWaitsItsNextOrderInterval) {
  ShipmentV1 s = sf_shipment("SHIP-AUTO");
  ASSERT_TRUE(cloud().set_replies(run_world({s}, "SHIP-AUTO")));
  const auto road = context();
  AutomaticRunState state;
  // After a print the round waits 1500 ms before its next poll.
  EXPECT_EQ(round(state, road), milliseconds(1500));
  wait_queue_idle();
  auto held = attempts();
  ASSERT_EQ(held.size(), 2u);
  // The run key comes from the run id and shipment, and attempt ids come from the run key and
  // parcel.
  const std::string run_key = shipping::derive_initial_print_attempt_id(kRunId, "SHIP-AUTO").value();
  EXPECT_EQ(held[0].attempt_id, shipping::derive_initial_print_attempt_id(run_key, "SHIP-AUTO-P1").value());
  for (const auto& a : held) {
    EXPECT_EQ(a.status, "COMPLETED");
    ASSERT_TRUE(a.spooler_job_id);
    EXPECT_TRUE(std::filesystem::exists(cups_->job_file(*a.spooler_job_id)));
  }
  // Nothing is left pending or waiting.
  EXPECT_FALSE(state.pending_shipment_id);
  EXPECT_FALSE(state.waiting);

  // Half a second later the run still cools down: no poll, the time left.
  ASSERT_TRUE(cloud().clear_log());
  now_ += milliseconds(500);
  // 500 ms into the 1500 ms, the round does not poll and returns the 1000 ms left.
  EXPECT_EQ(round(state, road), milliseconds(1000));
  EXPECT_TRUE(poll_bodies().empty());
  // Then it polls again, finds nothing, and waits its idle interval.
  now_ += milliseconds(1000);
  // The interval is over: one poll, idle, and a 1 s wait.
  EXPECT_EQ(round(state, road), std::chrono::seconds(1));
  EXPECT_EQ(poll_bodies().size(), 1u);
  EXPECT_EQ(attempts().size(), 2u);
}

TEST_F(AutomaticRunTest, EveryFailureBecomesADelayAndTheWaitingReason) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<FakeReply> first;
    bool renderer = true;
    std::string run_id = AutomaticRunTest::kRunId;
    std::chrono::nanoseconds delay;
    std::optional<AutoPrintWaitingReasonV1> waiting;
  };
  const std::string accounts_path = "/api/v1/machine-shipping/automation/runs/" + kRunId + "/accounts";
  // Accounts reply with the given status and an error body.
  const auto accounts_failing = [&](int status) {
    FakeReply r = FakeReply::json("GET", "", status,
                                  R"({"success":false,"code":)" + std::to_string(status) + R"(,"message":"x"})");
    r.path_prefix = accounts_path;
    return r;
  };
  // Each case gives a delay: 2 s for most failures, 200 ms for a 409 on accounts, 1 s when nothing
  // is handed out.
  const std::vector<Case> cases = {
      {"renderer not ready", {}, {}, false, kRunId, seconds(2), std::nullopt},
      {"no active profile", [&] { host_.active_profile = std::optional<windows::ActivePrintProfile>{}; }, {}, true,
       kRunId, seconds(2), AutoPrintWaitingReasonV1::CONFIGURATION_MISSING},
      {"the queue paused", [&] { ASSERT_TRUE(cups_->run({"cupsdisable", kQueue})); }, {}, true, kRunId, seconds(2),
       AutoPrintWaitingReasonV1::PRINTER_UNAVAILABLE},
      {"accounts in conflict", {}, {accounts_failing(409)}, true, kRunId, milliseconds(200), std::nullopt},
      {"accounts unreadable", {}, {accounts_failing(500)}, true, kRunId, seconds(2), std::nullopt},
      {"a run id of 65 characters", {}, {}, true, std::string(65, 'R'), seconds(2), std::nullopt},
      {"nothing handed out", {}, {}, true, kRunId, seconds(1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh rig and profile for each case, so one case's arrangement does not carry into the next.
    SetUp();
    if (c.arrange) c.arrange();
    ASSERT_TRUE(cloud().set_replies(run_world({}, std::nullopt, c.first)));
    AutomaticRunState state;
    const auto road = context(c.renderer ? renderer_ : nullptr);
    EXPECT_EQ(round(state, road, c.run_id), c.delay);
    EXPECT_EQ(state.waiting.has_value(), c.waiting.has_value());
    if (c.waiting && state.waiting) {
      EXPECT_EQ(state.waiting->reason, *c.waiting);
      if (*c.waiting == AutoPrintWaitingReasonV1::PRINTER_UNAVAILABLE) {
        ASSERT_EQ(state.waiting->printer_issues.size(), 1u);
        EXPECT_EQ(state.waiting->printer_issues[0].queue_name, kQueue);
      }
    }
    // Re-enables the queue in every case, so the paused-queue case does not affect the next one.
    ASSERT_TRUE(cups_->run({"cupsenable", kQueue}));
    // Once the target is ready again the next round clears the waiting reason.
    if (c.waiting) {
      // With the target ready again, the next round on the same state clears the waiting reason.
      SetUp();
      ASSERT_TRUE(cloud().set_replies(run_world({}, std::nullopt)));
      now_ += seconds(5);
      (void)round(state, context());
      EXPECT_FALSE(state.waiting);
    }
  }
}

TEST_F(AutomaticRunTest, AFailedShipmentIsExcludedForThirtySecondsUnlessItsRecordCouldNotBeStored) {
  // Run parcels with ids the outbox takes.
  const std::string id = "01HZY3K8D2W6Q9V5T7R4N0M1SX";
  ShipmentV1 s = sf_shipment(id);
  s.parcels = {parcel("01HZY3K8D2W6Q9V5T7R4N0M1PX", 1, ShipmentParcelRoleV1::MAIN)};
  s.label_template_code = "fm_other";  // no binding: its print configuration fails
  ASSERT_TRUE(cloud().set_replies(run_world({s}, id)));
  const auto road = context();
  AutomaticRunState state;
  // The failed shipment is handled like a print: the round waits 1500 ms.
  EXPECT_EQ(round(state, road), milliseconds(1500));
  // It is excluded, and one PRINT_CONFIGURATION record is stored.
  EXPECT_EQ(state.excluded_shipment_ids, std::deque<std::string>{id});
  auto records = failure_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].payload.stage, Stage::PRINT_CONFIGURATION);

  // The next polls name it; the first idle poll 30 s after the exclusion forgets it.
  now_ += milliseconds(1500);
  ASSERT_TRUE(cloud().clear_log());
  (void)round(state, road);
  ASSERT_EQ(poll_bodies().size(), 1u);
  // The next poll's body names the excluded id.
  EXPECT_NE(poll_bodies()[0].find(id), std::string::npos);
  EXPECT_EQ(state.excluded_shipment_ids.size(), 1u);
  // 30 s after the exclusion, the next idle round forgets it.
  now_ += std::chrono::seconds(30);
  (void)round(state, road);
  EXPECT_TRUE(state.excluded_shipment_ids.empty());

  // A record that cannot be stored keeps the shipment pending: retried in 2 s before any new poll.
  SetUp();
  ASSERT_TRUE(cloud().set_replies(run_world({s}, id)));
  const auto no_store = context(renderer_, []() -> Result<storage::LocalStore*, AgentError> {
    return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  });
  AutomaticRunState retrying;
  // The record could not be stored, so the shipment is kept pending and retried in 2 s instead of
  // being excluded.
  EXPECT_EQ(round(retrying, no_store), std::chrono::seconds(2));
  EXPECT_EQ(retrying.pending_shipment_id, id);
  EXPECT_TRUE(retrying.excluded_shipment_ids.empty());
  ASSERT_TRUE(cloud().clear_log());
  now_ += std::chrono::seconds(2);
  EXPECT_EQ(round(retrying, no_store), std::chrono::seconds(2));
  // The pending shipment is retried without polling.
  EXPECT_TRUE(poll_bodies().empty()) << "a pending shipment comes before any poll";
}

TEST_F(AutomaticRunTest, AFailureWhoseRecordTheOutboxCannotCarryStillExcludesItsShipment) {
  // Runs and shipments of 1 to 64 characters are the run's; the outbox carries ULIDs only.
  ShipmentV1 s = sf_shipment("SHIP-IDS");
  s.label_template_code = "fm_other";  // no binding: its print configuration fails
  ASSERT_TRUE(cloud().set_replies(run_world({s}, "SHIP-IDS", {}, "RUN-1")));
  const auto road = context();
  AutomaticRunState state;
  // RUN-1 and SHIP-IDS are not ULIDs, so no record can be stored; the shipment is still excluded
  // rather than left pending.
  EXPECT_EQ(round(state, road, "RUN-1"), milliseconds(1500));
  EXPECT_EQ(state.excluded_shipment_ids, std::deque<std::string>{"SHIP-IDS"});
  EXPECT_FALSE(state.pending_shipment_id);

  now_ += milliseconds(1500);
  (void)round(state, road, "RUN-1");
  // Only the first round's single label download appears, so the excluded shipment was not
  // retried.
  EXPECT_EQ(count("/label-file"), 1u) << "the shipment was tried again";
  const auto polls = poll_bodies();
  ASSERT_EQ(polls.size(), 2u);
  // The second poll names the excluded shipment.
  EXPECT_NE(polls[1].find("SHIP-IDS"), std::string::npos) << polls[1];
  EXPECT_TRUE(failure_records().empty());
}

TEST_F(AutomaticRunTest, ALabelThatKeepsFailingIsRetriedButReportedOncePerRunThoughEachReportIsSentAtOnce) {
  const std::string id = "01HZY3K8D2W6Q9V5T7R4N0M1SZ";
  const std::string parcel_id = "01HZY3K8D2W6Q9V5T7R4N0M1PZ";
  ShipmentV1 s = sf_shipment(id);
  s.parcels = {parcel(parcel_id, 1, ShipmentParcelRoleV1::MAIN)};
  const std::string shipment_path = "/api/v1/machine-shipping/shipments/" + id;
  // Both the label and the report are refused with 403.
  const std::vector<FakeReply> forbidden = {
      FakeReply::json("GET", shipment_path + "/parcels/" + parcel_id + "/label-file", 403,
                      R"({"success":false,"code":403,"message":"forbidden"})"),
      // The report is refused too: the outbox closes it as soon as it is sent.
      FakeReply::json("POST", shipment_path + "/client-failures", 403,
                      R"({"success":false,"code":403,"message":"forbidden"})")};
  ASSERT_TRUE(cloud().set_replies(run_world({s}, id, forbidden)));
  OutboxWorker outbox(*this);
  const auto road = context();
  AutomaticRunState state;
  // Each round fails the label, keeps the shipment pending with a 2 s wait, and waits for the
  // outbox to empty before moving the clock.
  const auto retry = [&](std::string_view run_id) {
    EXPECT_EQ(round(state, road, run_id), std::chrono::seconds(2));
    EXPECT_EQ(state.pending_shipment_id, id);
    outbox.wait_until_sent();
    now_ += std::chrono::seconds(2);
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    retry(kRunId);
  }
  // Ten rounds give ten downloads but only one report.
  EXPECT_EQ(count("/label-file"), 10u) << "the shipment is retried every 2 s";
  EXPECT_EQ(count("/client-failures"), 1u);

  // A new run reports the same failure again, once.
  const std::string next_run = "01HZY3K8D2W6Q9V5T7R4N0M1RB";
  ASSERT_TRUE(cloud().set_replies(run_world({s}, id, forbidden, next_run)));
  ASSERT_TRUE(cloud().clear_log());
  // Under the new run the memory starts over, so the same failure is reported once more.
  for (int i = 0; i < 3; ++i) retry(next_run);
  std::vector<std::string> reports;
  for (const auto& r : requests()) {
    if (r.request_line.find("/client-failures") != std::string::npos) reports.push_back(r.body);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(next_run), std::string::npos) << reports[0];
}

TEST_F(AutomaticRunTest, TheExclusionListKeepsItsNewest4096AndDeliveredReportsLiftThem) {
  const std::string id = "01HZY3K8D2W6Q9V5T7R4N0M1SY";
  ShipmentV1 s = sf_shipment(id);
  s.parcels = {parcel("01HZY3K8D2W6Q9V5T7R4N0M1PY", 1, ShipmentParcelRoleV1::MAIN)};
  s.label_template_code = "fm_other";
  ASSERT_TRUE(cloud().set_replies(run_world({s}, id)));
  AutomaticRunState state;
  state.last_bridge_session_id = kSession;
  state.last_run_id = kRunId;
  // Preloaded with 4096 old exclusions, so the new one makes one too many.
  for (int i = 0; i < 4096; ++i) state.excluded_shipment_ids.push_back("OLD-" + std::to_string(i));
  (void)round(state, context());
  // The oldest, OLD-0, is dropped to stay within kMostExcludedShipments, and the new id is last.
  ASSERT_EQ(state.excluded_shipment_ids.size(), kMostExcludedShipments);
  EXPECT_EQ(state.excluded_shipment_ids.front(), "OLD-1");
  EXPECT_EQ(state.excluded_shipment_ids.back(), id);
  ASSERT_TRUE(state.exclusion_expires_at);

  std::vector<std::string> all(state.excluded_shipment_ids.begin(), state.excluded_shipment_ids.end());
  // Lifting one id leaves the others and keeps the expiry.
  lift_exclusions(state, {id});
  EXPECT_EQ(state.excluded_shipment_ids.size(), kMostExcludedShipments - 1);
  EXPECT_TRUE(state.exclusion_expires_at) << "others are still excluded";
  // Lifting everything empties the list and clears the expiry.
  lift_exclusions(state, all);
  EXPECT_TRUE(state.excluded_shipment_ids.empty());
  EXPECT_FALSE(state.exclusion_expires_at);
}

}  // namespace
}  // namespace brenvia::service
