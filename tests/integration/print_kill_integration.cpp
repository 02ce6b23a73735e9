// Labels across crashes: the real vornhost prints shipments from the fake cloud's shipping world to the private
// cupsd's usb queue and is killed (SIGKILL) at chosen and random instants, then started again on the same root.
// The world lives in the fake's own process and the spooler in cupsd's, so both outlive every kill. Once all has
// settled, the cloud's attempts, the journal, the back end's files and the acknowledgements must tell one story:
// no label printed twice, none lost without a print check.
#include "service_test_cloud.hpp"

#include "pdf_fixtures.hpp"
#include "peers/cups_server.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/temp_folder.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-json/tree.hpp"
#include "agent-platform/paths.hpp"
#include "agent-shipping/print_attempt_run.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/print_recovery.hpp"
#include "agent-windows/configuration_pipe_records.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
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
using integration::kAgent;
using integration::kShipping;

const std::string kQueue = "KillLabel";
const std::string kRunId = "RUN-KILL-1";
const std::string kRunAccount = "shop-1";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

const CanonicalTree* member(const CanonicalTree* tree, std::string_view key) {
  return tree == nullptr ? nullptr : tree->find(key);
}

std::string text_of(const CanonicalTree* tree) {
  return tree != nullptr && tree->as_string() != nullptr ? *tree->as_string() : std::string();
}

std::optional<long long> number_of(const CanonicalTree* tree) {
  if (tree == nullptr || tree->as_number() == nullptr) return std::nullopt;
  return std::stoll(tree->as_number()->text);
}

const CanonicalTree::Array& array_of(const CanonicalTree* tree) {
  static const CanonicalTree::Array empty;
  return tree != nullptr && tree->as_array() != nullptr ? *tree->as_array() : empty;
}

const CanonicalTree::Object& object_of(const CanonicalTree* tree) {
  static const CanonicalTree::Object empty;
  return tree != nullptr && tree->as_object() != nullptr ? *tree->as_object() : empty;
}

// What the world and the journal hold about one print attempt.
struct Attempt {
  std::string id;
  std::string purpose;
  std::string shipment;
  std::string parcel;
  std::string status;
  std::optional<std::uint32_t> job;
};

// One place a kill lands: the next request to `path_prefix` is held `when` ("before": not applied, "after":
// applied with its reply lost, "mid_body": half its reply sent), or the back end holds the job.
struct KillPoint {
  std::string name;
  std::string method;
  std::string path_prefix;
  std::string when;
};

class PrintKills : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    cups_ = testing::CupsServer::start(&error).release();
    ASSERT_NE(cups_, nullptr) << error;
    ASSERT_TRUE(cups_->add_queue(kQueue, "usb://Brenvia/Label?serial=T1")) << cups_->error_log();
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }

  PrintKills() {
    fs::create_directories(root_);
    ::chmod(temp_.path().c_str(), 0755);
    ::chmod(root_.c_str(), 0755);
    ::setenv("BRENVIA_ROOT", root_.c_str(), 1);
    ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    service_name_ = instance::build_identity().SERVICE_NAME;
  }
  ~PrintKills() override {
    service_.reset();
    cloud_.reset();
    ::unsetenv("BRENVIA_ROOT");
    ::unsetenv("PROGRAMDATA");
  }

  void SetUp() override {
    ASSERT_NE(cups_, nullptr);
    ASSERT_TRUE(testing::lay_usb_label_printer(root_ / "sys"));
    {
      std::ofstream pdf(label_file_, std::ios::binary | std::ios::trunc);
      pdf << render::testing::sf_label_pdf();
      ASSERT_TRUE(pdf.flush());
    }
    auto cloud = integration::start_cloud_on_build_port();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    ASSERT_TRUE(cloud_->set_replies({FakeReply::json("GET", integration::kAuthorizationPath, 200,
                                                     integration::kShippingOnlyAuthorizationBody)}));
    world("PUT", "/world/config",
          R"({"device_unique_id":"device-1","claim_lease_ms":300,"heartbeat_seconds":2,"label_file":)" +
              quoted(label_file_.string()) + "}");
    auto registered = test_peers::register_service_unit(service_name_, fs::path(BRENVIA_BIN_DIR) / "vornhost", false);
    ASSERT_TRUE(registered) << registered.error();

    start_service();
    windows::DeviceConfigurationRequestV1 request(1, "machine-token-1");
    const auto socket = *platform::pipe_socket_path(
        *platform::run_folder(instance::build_identity().DATA_DIRECTORY), instance::build_identity().CONFIGURATION_PIPE);
    auto reply = test_peers::exchange_as_user(
        socket, test_peers::configuration_frame(*windows::write_device_configuration_request(request)), false, 1000,
        1000, 60s);
    ASSERT_TRUE(reply && reply->connected) << (reply ? "" : reply.error());
    ASSERT_NE(reply->received.find(R"("success":true)"), std::string::npos) << reply->received;
    apply_print_profile();
  }

  void world(const char* method, const std::string& path, const std::string& body = "{}") {
    auto reply = cloud_->world(method, path, body);
    ASSERT_TRUE(reply) << reply.error();
  }

  CanonicalTree world_state() {
    auto reply = cloud_->world("GET", "/world/state", "");
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    if (!reply) return {};
    auto tree = json::parse_tree_l(*reply);
    EXPECT_TRUE(tree);
    return tree ? std::move(*tree) : CanonicalTree{};
  }

  void start_service() {
    test_peers::ServiceSupervisorOptions options;
    options.program = fs::path(BRENVIA_BIN_DIR) / "vornhost";
    options.root = root_;
    options.service_name = service_name_;
    options.environment.emplace_back("CUPS_SERVER", cups_->socket_path());
    auto service = test_peers::ServiceSupervisor::start(options);
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
    ASSERT_TRUE(service_->wait_for_report("READY=1", 60s));
  }

  void kill_service() {
    ASSERT_TRUE(service_);
    ASSERT_EQ(::kill(service_->pid(), SIGKILL), 0);
    auto exited = service_->wait_exit(30s);
    ASSERT_TRUE(exited && *exited) << "the killed service did not end";
    service_.reset();
    ++kills_;
  }

  void restart_service() {
    kill_service();
    start_service();
  }

  void queue_command(const std::string& id, const std::string& kind, const std::string& payload,
                     const std::optional<std::string>& run_id = std::nullopt) {
    commands_.push_back(id);
    world("POST", "/world/commands",
          R"({"commands":[{"commandId":)" + quoted(id) + R"(,"kind":)" + quoted(kind) + R"(,"payload":)" + payload +
              R"(,"expectedRunId":)" + (run_id ? quoted(*run_id) : std::string("null")) + "}]}");
  }

  // A PROCESS_SHIPMENT of these shipments.
  void queue_shipments(const std::string& id, const std::vector<std::string>& shipments) {
    std::string ids;
    for (const auto& shipment : shipments) ids += (ids.empty() ? "" : ",") + quoted(shipment);
    shipments_of_[id] = shipments;
    queue_command(id, "PROCESS_SHIPMENT", R"({"shipmentUniqueIds":[)" + ids + "]}");
  }

  void add_shipment(const std::string& id, int parcels, bool printed = false) {
    if (printed) printed_before_.insert(id);
    world("POST", "/world/shipments",
          R"({"shipments":[{"uniqueId":)" + quoted(id) + R"(,"parcelCount":)" + std::to_string(parcels) +
              R"(,"printed":)" + (printed ? "true" : "false") + "}]}");
  }

  // Waits until `done` holds for the world's state; false at the time-out.
  bool wait_world(const std::function<bool(const CanonicalTree&)>& done, std::chrono::seconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      if (done(world_state())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The acknowledgement bodies the world recorded for a command.
  std::vector<std::string> acks_of(const CanonicalTree& state, const std::string& command_id) {
    std::vector<std::string> out;
    for (const auto& ack : array_of(member(&state, "acks"))) {
      if (text_of(member(&ack, "commandId")) != command_id) continue;
      auto text = json::write_tree(*member(&ack, "body"));
      out.push_back(text ? *text : std::string());
    }
    return out;
  }

  bool wait_acknowledged(const std::string& command_id, std::chrono::seconds timeout = 60s) {
    return wait_world([&](const CanonicalTree& state) { return !acks_of(state, command_id).empty(); }, timeout);
  }

  // The SF binding on the queue's 76 × 130 mm paper, as the cloud would make it from the published printers.
  void apply_print_profile() {
    std::string paper;
    ASSERT_TRUE(wait_world(
        [&](const CanonicalTree& state) {
          for (const auto& queue : array_of(member(member(&state, "printers"), "queues"))) {
            if (text_of(member(&queue, "queueName")) != kQueue) continue;
            for (const auto& form : array_of(member(&queue, "paperForms"))) {
              if (number_of(member(&form, "widthTenthsMm")) == 760 &&
                  number_of(member(&form, "heightTenthsMm")) == 1300) {
                paper = R"("paperId":)" + std::to_string(*number_of(member(&form, "paperId"))) +
                        R"(,"paperWidthTenthsMm":760,"paperHeightTenthsMm":1300)";
                return true;
              }
            }
          }
          return false;
        },
        60s))
        << "the service never published the queue with its 76 x 130 mm paper";
    world("PUT", "/world/config",
          R"({"profile_revision":{"revisionVersion":1,"expectedVersion":0,"profile":{"schemaVersion":4,)"
          R"("bindings":[{"providerCode":"SF","queueName":)" + quoted(kQueue) +
              R"(,"templates":[{"officialTemplateCode":"fm_76130_standard",)" + paper +
              R"(,"orientation":"PORTRAIT","rotationDegrees":0,"scalePercent":100,"horizontalScalePercent":100,)"
              R"("offsetXTenthsMm":0,"offsetYTenthsMm":0,"completionMode":"STRICT_SPOOLER"}]}]}}})");
    queue_command("C-PROFILE", "APPLY_PRINT_PROFILE", R"({"revisionVersion":1})");
    ASSERT_TRUE(wait_acknowledged("C-PROFILE"));
    const auto acks = acks_of(world_state(), "C-PROFILE");
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_NE(acks[0].find(R"("result":"APPLIED")"), std::string::npos) << acks[0];
  }

  // Arms a hold on the next request that `point` names; its id.
  std::string arm(const KillPoint& point) {
    auto armed = cloud_->world("POST", "/world/holds",
                               R"({"method":)" + quoted(point.method) + R"(,"path_prefix":)" +
                                   quoted(point.path_prefix) + R"(,"when":)" + quoted(point.when) + "}");
    EXPECT_TRUE(armed) << (armed ? "" : armed.error());
    if (!armed) return "-1";
    auto tree = json::parse_tree_l(*armed);
    return tree ? std::to_string(number_of(member(&*tree, "id")).value_or(-1)) : "-1";
  }

  // Waits until the service's request meets the hold, kills the service, lets the request go (a request held
  // before it was applied is then dropped) and starts the service again. False when the request never came.
  bool kill_when_held(const std::string& hold, std::chrono::seconds timeout = 60s,
                      const std::function<void()>& while_down = {}) {
    auto held = cloud_->world("GET", "/world/holds/" + hold + "?wait_ms=" +
                                         std::to_string(std::chrono::milliseconds(timeout).count()), "");
    std::optional<CanonicalTree> document;
    if (held) {
      if (auto parsed = json::parse_tree_l(*held)) document = std::move(*parsed);
    }
    const bool reached = document && text_of(member(&*document, "state")) == "holding";
    kill_service();
    (void)cloud_->world("POST", "/world/holds/" + hold + "/release");
    if (while_down) while_down();
    start_service();
    return reached;
  }

  bool kill_at(const KillPoint& point) { return kill_when_held(arm(point)); }

  std::vector<Attempt> attempts() {
    auto listed = cloud_->print_attempts();
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    std::vector<Attempt> out;
    if (!listed) return out;
    for (const auto& a : *listed) {
      out.push_back({a.attempt_id, a.purpose, a.shipment_unique_id, a.parcel_unique_id, a.status, a.spooler_job_id});
    }
    return out;
  }

  // Waits until every queued command is acknowledged, no attempt is PREPARED on the cloud, the journal has no
  // incomplete row and the spooler no unfinished job; false at the time-out.
  bool settle(std::chrono::seconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto state = world_state();
      bool done = true;
      for (const auto& id : commands_) done = done && !acks_of(state, id).empty();
      for (const auto& a : attempts()) done = done && a.status != "PREPARED";
      done = done && incomplete_journal_rows() == 0;
      std::string jobs;
      done = done && cups_->run({"lpstat", "-o", kQueue}, &jobs) && jobs.empty();
      if (done) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::unique_ptr<storage::LocalStore> open_store() {
    const auto& identity = instance::build_identity();
    auto store = storage::LocalStore::open(storage::database_file_in(root_ / "ProgramData" / identity.DATA_DIRECTORY));
    return store ? std::move(*store) : nullptr;
  }

  std::size_t incomplete_journal_rows() {
    auto store = open_store();
    if (!store) return 1;
    auto rows = storage::list_incomplete_print_recoveries(*store);
    return rows ? rows->size() : 1;
  }

  // The back end's documents by job id.
  std::set<std::uint32_t> printed_jobs() {
    std::set<std::uint32_t> jobs;
    for (const auto& entry : fs::directory_iterator(cups_->output_folder())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("job-") && name.ends_with(".pwg")) jobs.insert(std::stoul(name.substr(4, name.size() - 8)));
    }
    return jobs;
  }

  // The story every settled world must tell (the jobs printed before this test are not its own).
  void check_invariants(const std::set<std::uint32_t>& jobs_before) {
    const auto state = world_state();
    const auto all = attempts();
    std::set<std::uint32_t> files;
    for (auto job : printed_jobs()) {
      if (!jobs_before.count(job)) files.insert(job);
    }
    auto store = open_store();
    ASSERT_TRUE(store);
    std::set<std::uint32_t> named;
    std::map<std::string, int> initial_files;  // parcel -> files of its INITIAL attempts
    std::map<std::string, int> reprint_files;  // parcel -> files of its REPRINT attempts
    std::map<std::string, int> completed;      // parcel -> COMPLETED attempts
    std::size_t unknown_without_job = 0;
    std::set<std::string> checks;
    for (const auto& check : array_of(member(&state, "print_checks"))) checks.insert(text_of(member(&check, "attemptId")));
    for (const auto& a : all) {
      SCOPED_TRACE(a.id + " " + a.purpose + " " + a.parcel + " " + a.status);
      const bool has_file = a.job && files.count(*a.job);
      if (a.job) named.insert(*a.job);
      if (a.status == "COMPLETED") {
        EXPECT_TRUE(has_file) << "a completed attempt without its document";
        ++completed[a.parcel];
      } else if (a.status == "ABORTED") {
        EXPECT_FALSE(has_file) << "a withdrawn attempt printed";
      } else if (a.status == "RESULT_UNKNOWN") {
        EXPECT_TRUE(checks.count(a.id)) << "an unknown result without a print check";
        if (!a.job) ++unknown_without_job;
      } else {
        ADD_FAILURE() << "an attempt left " << a.status;
      }
      if (has_file) ++(a.purpose == "INITIAL" ? initial_files : reprint_files)[a.parcel];
      // The journal's row tells the same.
      auto row = storage::get_print_recovery(*store, a.id);
      ASSERT_TRUE(row && *row) << "no journal row";
      const auto phase = (*row)->phase;
      const char* expected = a.status == "COMPLETED" ? "COMPLETED" : a.status == "ABORTED" ? "ABORTED" : "RESULT_UNKNOWN";
      const char* journal = phase == PrintAttemptRecoveryPhaseV1::COMPLETED       ? "COMPLETED"
                            : phase == PrintAttemptRecoveryPhaseV1::ABORTED        ? "ABORTED"
                            : phase == PrintAttemptRecoveryPhaseV1::RESULT_UNKNOWN ? "RESULT_UNKNOWN"
                                                                                    : "incomplete";
      EXPECT_STREQ(journal, expected);
      EXPECT_EQ((*row)->spooler_job_id, a.job);
    }
    for (const auto& [parcel, count] : initial_files) EXPECT_LE(count, 1) << parcel << " printed twice";
    // A reprint attempt's id comes from its command: one document per reprint command at most.
    std::map<std::string, int> reprint_commands;  // parcel -> REPRINT_PARCEL commands queued for it
    for (const auto& command : array_of(member(&state, "commands"))) {
      if (text_of(member(&command, "kind")) == "REPRINT_PARCEL") ++reprint_commands[reprint_parcel_of(command)];
    }
    for (const auto& [parcel, count] : reprint_files) EXPECT_LE(count, reprint_commands[parcel]) << parcel;
    std::size_t stray = 0;
    for (auto job : files) stray += named.count(job) ? 0 : 1;
    EXPECT_LE(stray, unknown_without_job) << "documents no attempt names";
    EXPECT_EQ(incomplete_journal_rows(), 0u);

    // Parcel print counts as the cloud serves them agree with the completed attempts.
    for (const auto& [id, shipment] : object_of(member(&state, "shipments"))) {
      for (const auto& parcel : array_of(member(&shipment, "parcels"))) {
        const std::string parcel_id = text_of(member(&parcel, "uniqueId"));
        const int before = printed_before_.count(id) ? 1 : 0;
        EXPECT_EQ(number_of(member(&parcel, "printCount")), completed[parcel_id] + before) << parcel_id;
      }
    }
    // Every command acknowledged, each time with the same bytes; a PROCESS_SHIPMENT answered APPLIED printed
    // every parcel of its shipments and backfilled them.
    for (const auto& id : commands_) {
      const auto acks = acks_of(state, id);
      EXPECT_FALSE(acks.empty()) << id << " never acknowledged";
      for (const auto& ack : acks) EXPECT_EQ(ack, acks.front()) << id;
      if (acks.empty() || acks.front().find(R"("result":"APPLIED")") == std::string::npos) continue;
      for (const auto& shipment : shipments_of_[id]) {
        const auto* served = member(member(&state, "shipments"), shipment);
        EXPECT_EQ(printed_parcels(state, shipment), static_cast<int>(array_of(member(served, "parcels")).size()))
            << id << " " << shipment;
        EXPECT_EQ(text_of(member(served, "status")), "COMPLETED") << id << " " << shipment << " not backfilled";
      }
    }
    if (HasFailure()) {
      for (const auto& a : all) {
        std::cout << "attempt " << a.purpose << " " << a.parcel << " " << a.status << " job "
                  << (a.job ? std::to_string(*a.job) : "-") << "\n";
      }
      for (const auto& id : commands_) {
        for (const auto& ack : acks_of(state, id)) std::cout << "ack " << id << " " << ack << "\n";
      }
    }
  }

  // A shipment the automatic run handed out ends in one of three ways: every parcel printed exactly once and the
  // shipment backfilled; or its parcels printed once up to one whose result is unknown, with a print check; or up
  // to one whose attempt was withdrawn (ABORTED at the cloud and in the journal, with no document). A withdrawn
  // attempt is never begun again by the run, so nothing after that parcel is attempted either. `story` is told
  // which: "printed", "print check" or "withdrawn".
  void check_run_shipment(const std::string& shipment, const std::set<std::uint32_t>& jobs_before,
                          std::string& story) {
    SCOPED_TRACE(shipment);
    story = "printed";
    const auto state = world_state();
    const auto all = attempts();
    auto store = open_store();
    ASSERT_TRUE(store);
    std::set<std::string> checks;
    for (const auto& check : array_of(member(&state, "print_checks"))) checks.insert(text_of(member(&check, "attemptId")));
    const auto files = printed_jobs();
    auto run_key = shipping::derive_initial_print_attempt_id(kRunId, shipment);
    ASSERT_TRUE(run_key);
    const auto* served = member(member(&state, "shipments"), shipment);
    ASSERT_NE(served, nullptr);
    bool stopped = false;
    for (const auto& parcel : array_of(member(served, "parcels"))) {
      const std::string parcel_id = text_of(member(&parcel, "uniqueId"));
      SCOPED_TRACE(parcel_id);
      std::vector<Attempt> of_parcel;
      for (const auto& a : all) {
        if (a.parcel == parcel_id) of_parcel.push_back(a);
      }
      const int print_count = static_cast<int>(number_of(member(&parcel, "printCount")).value_or(-1));
      if (stopped) {
        EXPECT_TRUE(of_parcel.empty()) << "a parcel after the one that stopped its shipment was attempted";
        EXPECT_EQ(print_count, 0);
        continue;
      }
      // The run's own attempt for the parcel is the only one it may have.
      auto attempt_id = shipping::derive_initial_print_attempt_id(*run_key, parcel_id);
      ASSERT_TRUE(attempt_id);
      ASSERT_EQ(of_parcel.size(), 1u) << "the run's parcel has " << of_parcel.size() << " attempts";
      const Attempt& attempt = of_parcel.front();
      EXPECT_EQ(attempt.id, *attempt_id);
      auto row = storage::get_print_recovery(*store, attempt.id);
      ASSERT_TRUE(row && *row) << "no journal row";
      const bool has_file = attempt.job && files.count(*attempt.job) && !jobs_before.count(*attempt.job);
      if (attempt.status == "COMPLETED") {
        EXPECT_EQ(print_count, 1);
        EXPECT_TRUE(has_file);
        EXPECT_EQ((*row)->phase, PrintAttemptRecoveryPhaseV1::COMPLETED);
        continue;
      }
      stopped = true;
      story = attempt.status == "RESULT_UNKNOWN" ? "print check" : "withdrawn";
      EXPECT_EQ(print_count, 0);
      if (attempt.status == "RESULT_UNKNOWN") {
        EXPECT_TRUE(checks.count(attempt.id)) << "an unknown result without a print check";
        EXPECT_EQ((*row)->phase, PrintAttemptRecoveryPhaseV1::RESULT_UNKNOWN);
      } else {
        EXPECT_EQ(attempt.status, "ABORTED");
        EXPECT_EQ((*row)->phase, PrintAttemptRecoveryPhaseV1::ABORTED);
        EXPECT_FALSE(attempt.job) << "a withdrawn attempt names a job";
        EXPECT_FALSE(has_file) << "a withdrawn attempt printed";
      }
    }
    if (!stopped) {
      EXPECT_EQ(text_of(member(served, "status")), "COMPLETED") << "printed but not backfilled";
    }
  }

  std::map<std::string, std::string> reprint_parcels_;  // REPRINT_PARCEL command id -> its parcel

  std::string reprint_parcel_of(const CanonicalTree& command) {
    return reprint_parcels_[text_of(member(&command, "commandId"))];
  }

  // A shipment's parcels that the cloud counts as printed.
  int printed_parcels(const CanonicalTree& state, const std::string& shipment) {
    int count = 0;
    for (const auto& parcel : array_of(member(member(member(&state, "shipments"), shipment), "parcels"))) {
      count += number_of(member(&parcel, "printCount")).value_or(0) > 0 ? 1 : 0;
    }
    return count;
  }

  static testing::CupsServer* cups_;
  test_peers::TempFolder temp_{"brenvia-print-kills"};
  fs::path root_ = temp_.path() / "root";
  fs::path label_file_ = temp_.path() / "sf-label.pdf";
  std::string service_name_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<test_peers::ServiceSupervisor> service_;
  std::vector<std::string> commands_;
  std::set<std::string> printed_before_;  // shipments the world starts with every parcel printed once
  std::map<std::string, std::vector<std::string>> shipments_of_;  // PROCESS_SHIPMENT command -> its shipments
  int kills_ = 0;
};

testing::CupsServer* PrintKills::cups_ = nullptr;

// One shipment of two parcels per kill point; the service is killed while the cloud holds the named request (or
// the back end holds the job, or at a random instant), started again, and the command comes back after its
// claim lease; then everything settles and is checked once.
TEST_F(PrintKills, ShipmentsReprintsAndARunLoseAndDoubleNoLabelWhereverAKillLands) {
  const auto jobs_before = printed_jobs();
  const std::vector<KillPoint> points{
      {"claim, not applied", "POST", kAgent + "/commands/claim", "before"},
      {"claim, applied", "POST", kAgent + "/commands/claim", "after"},
      {"shipment read", "GET", kShipping + "/shipments/{S}", "after"},
      {"label mid-body", "GET", kShipping + "/shipments/{S}/parcels/{S}-P2/label-file", "mid_body"},
      {"begin, not applied", "POST", kShipping + "/shipments/{S}/print-attempts", "before"},
      {"begin, applied", "POST", kShipping + "/shipments/{S}/print-attempts", "after"},
      {"complete, not applied", "POST", kShipping + "/print-attempts/{A}/complete", "before"},
      {"complete, applied", "POST", kShipping + "/print-attempts/{A}/complete", "after"},
      {"backfill, not applied", "POST", kShipping + "/shipments/{S}/backfill", "before"},
      {"backfill, applied", "POST", kShipping + "/shipments/{S}/backfill", "after"},
      {"ack, not applied", "POST", kAgent + "/commands/{C}/ack", "before"},
      {"ack, applied", "POST", kAgent + "/commands/{C}/ack", "after"},
  };
  // The claims' kill points go first, one after the other on one command: the second hold is armed while the
  // service is down, so it takes the claim that offers the command again. The acknowledgements' kill points have
  // a command each. The steps between share one PROCESS_SHIPMENT of all their shipments, so that the command,
  // offered again after each kill, carries the service from one kill point to the next without waiting a cycle.
  // Every hold but the claims' names its own shipment, command or attempt, so all are armed at once.
  const std::string steps_command = "C-KILL-STEPS";
  std::vector<std::string> step_shipments;
  std::vector<std::string> holds(points.size());
  for (std::size_t row = 0; row < points.size(); ++row) {
    auto point = points[row];
    SCOPED_TRACE(point.name);
    const std::string number = (row < 9 ? "0" : "") + std::to_string(row + 1);
    const std::string shipment = "S-KILL-" + number;
    const bool claim = point.path_prefix.ends_with("/commands/claim");
    if (claim && row > 0) continue;  // taken with the first
    const bool own = claim || point.path_prefix.find("{C}") != std::string::npos;
    const std::string command = own ? "C-KILL-" + number : steps_command;
    auto first_attempt = shipping::derive_initial_print_attempt_id(command, shipment + "-P1");
    ASSERT_TRUE(first_attempt);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{S}", shipment}, {"{C}", command},
                                   {"{A}", *first_attempt}}) {
      for (auto at = point.path_prefix.find(from); at != std::string::npos; at = point.path_prefix.find(from)) {
        point.path_prefix.replace(at, from.size(), to);
      }
    }
    add_shipment(shipment, 2);
    if (!own) step_shipments.push_back(shipment);
    if (claim) {
      queue_shipments(command, {shipment});
      const std::string first = arm(point);
      std::string second;
      EXPECT_TRUE(kill_when_held(first, 60s, [&] { second = arm(points[1]); })) << "no claim, " << points[0].name;
      EXPECT_TRUE(kill_when_held(second)) << "no claim, " << points[1].name;
      EXPECT_TRUE(wait_acknowledged(command));
      continue;
    }
    if (step_shipments.size() == 1 && !own) {
      // The shared command goes into the queue before the acknowledgement rows' commands.
      std::vector<std::string> ids;
      for (std::size_t later = row; later < points.size(); ++later) {
        if (points[later].path_prefix.find("{C}") != std::string::npos) continue;
        ids.push_back(std::string("S-KILL-") + (later < 9 ? "0" : "") + std::to_string(later + 1));
      }
      queue_shipments(steps_command, ids);
    }
    if (own) queue_shipments(command, {shipment});
    holds[row] = arm(point);
  }
  // A reprint killed before and after the cloud began its attempt (a command each, queued behind the
  // steps and armed with them).
  add_shipment("S-REPRINT", 1, true);
  std::vector<std::pair<std::string, std::string>> reprints;  // command, hold
  for (const char* when : {"before", "after"}) {
    const std::string command = std::string("C-REPRINT-") + when;
    reprint_parcels_[command] = "S-REPRINT-P1";
    queue_command(command, "REPRINT_PARCEL", R"({"shipmentUniqueId":"S-REPRINT","parcelUniqueId":"S-REPRINT-P1"})");
    reprints.emplace_back(command, arm({"reprint", "POST", kShipping + "/reprint-authorizations/" + command + "/begin",
                                        when}));
  }
  for (std::size_t row = 0; row < points.size(); ++row) {
    if (holds[row].empty()) continue;
    SCOPED_TRACE(points[row].name);
    EXPECT_TRUE(kill_when_held(holds[row])) << "the service never sent " << points[row].path_prefix;
  }
  for (const auto& [command, hold] : reprints) EXPECT_TRUE(kill_when_held(hold)) << command;
  EXPECT_TRUE(wait_acknowledged(reprints.back().first));

  // The back end holds the job when the kill lands; a new command for that shipment meets the busy queue.
  add_shipment("S-HELD", 1);
  ASSERT_TRUE(cups_->hold_jobs(true));
  queue_shipments("C-HELD", {"S-HELD"});
  const auto held_job = cups_->wait_held_job(60s);
  EXPECT_TRUE(held_job) << "the back end never received the job";
  kill_service();
  const auto jobs_while_held = printed_jobs();
  queue_shipments("C-HELD-AGAIN", {"S-HELD"});
  start_service();
  EXPECT_TRUE(wait_world(
      [&](const CanonicalTree& state) {
        return !acks_of(state, "C-HELD").empty() && !acks_of(state, "C-HELD-AGAIN").empty();
      },
      60s));
  {
    const auto state = world_state();
    const auto again = acks_of(state, "C-HELD-AGAIN");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find(R"("result":"REJECTED")"), std::string::npos) << again[0];
    EXPECT_NE(again[0].find(R"("errorCode":"PRINTER_UNAVAILABLE")"), std::string::npos) << again[0];
    EXPECT_EQ(printed_jobs(), jobs_while_held) << "something printed while the back end held a job";
  }
  ASSERT_TRUE(cups_->hold_jobs(false));

  // An automatic run, started again with the same run id after each kill, as the cloud does.
  add_shipment("S-RUN-1", 2);
  add_shipment("S-RUN-2", 1);
  world("POST", "/world/runs",
        R"({"runId":)" + quoted(kRunId) + R"(,"accounts":[)" + quoted(kRunAccount) +
            R"(],"nextOrderIntervalSeconds":0.1,"idleOrderPollIntervalSeconds":1,"shipments":{)" + quoted(kRunAccount) +
            R"(:["S-RUN-1","S-RUN-2"]}})");
  int starts = 0;
  auto start_run = [&] { queue_command("C-RUN-START-" + std::to_string(++starts), "START_AUTO", "{}", kRunId); };
  // The run's attempts come from its command id for the shipment, itself made from the run id.
  auto run_command = shipping::derive_initial_print_attempt_id(kRunId, "S-RUN-2");
  ASSERT_TRUE(run_command);
  auto run_attempt = shipping::derive_initial_print_attempt_id(*run_command, "S-RUN-2-P1");
  ASSERT_TRUE(run_attempt);
  const std::vector<KillPoint> run_points{
      {"poll, applied", "POST", kShipping + "/automation/accounts/" + kRunAccount + "/next", "after"},
      {"run begin, applied", "POST", kShipping + "/shipments/S-RUN-1/print-attempts", "after"},
      {"run complete, not applied", "POST", kShipping + "/print-attempts/" + *run_attempt + "/complete", "before"},
  };
  std::vector<std::string> run_holds;
  for (const auto& point : run_points) run_holds.push_back(arm(point));
  start_run();
  for (std::size_t i = 0; i < run_points.size(); ++i) {
    EXPECT_TRUE(kill_when_held(run_holds[i], 60s, start_run)) << run_points[i].name;
  }
  EXPECT_TRUE(wait_world(
      [&](const CanonicalTree& state) {
        const auto* run2 = member(member(&state, "shipments"), "S-RUN-2");
        return text_of(member(run2, "status")) == "COMPLETED";
      },
      60s))
      << "the run never finished its second shipment";
  queue_command("C-RUN-STOP", "STOP_AUTO", "{}", kRunId);
  EXPECT_TRUE(wait_acknowledged("C-RUN-STOP"));

  // Kills at random instants while multi-parcel shipments print (the seed is printed; BRENVIA_KILL_SEED repeats
  // a run).
  std::uint32_t seed = static_cast<std::uint32_t>(std::random_device{}());
  if (const char* given = std::getenv("BRENVIA_KILL_SEED"); given != nullptr && *given != '\0') {
    seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  }
  std::cout << "BRENVIA_KILL_SEED=" << seed << "\n";
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("BRENVIA_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> instant_ms(100, 2500);
  for (int round = 1; round <= 3; ++round) {
    const std::string shipment = "S-RANDOM-" + std::to_string(round);
    add_shipment(shipment, 3);
    queue_shipments("C-RANDOM-" + std::to_string(round), {shipment});
    std::this_thread::sleep_for(std::chrono::milliseconds(instant_ms(random)));
    restart_service();
  }

  ASSERT_TRUE(settle(90s)) << "the world never settled";
  auto stopped = service_->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();
  check_invariants(jobs_before);
  // Both shipments the run handed out. The first was killed between its journal row and its begin's answer: its
  // attempt is withdrawn and the run never prints it; the second prints once, its completion sent again.
  std::string story;
  check_run_shipment("S-RUN-1", jobs_before, story);
  EXPECT_EQ(story, "withdrawn");
  check_run_shipment("S-RUN-2", jobs_before, story);
  EXPECT_EQ(story, "printed");
  // What each kill point left, beyond the shared story: a command whose kill fell before anything was printed
  // prints its shipment whole.
  const auto state = world_state();
  EXPECT_EQ(printed_parcels(state, "S-KILL-01"), 2);
  EXPECT_NE(acks_of(state, "C-KILL-01").front().find(R"("result":"APPLIED")"), std::string::npos);
  for (const char* shipment : {"S-KILL-03", "S-KILL-04", "S-KILL-07", "S-KILL-08", "S-KILL-09", "S-KILL-10"}) {
    EXPECT_EQ(printed_parcels(state, shipment), 2) << shipment;
  }
  std::cout << "kills: " << kills_ << "\n";
}

}  // namespace
}  // namespace brenvia
