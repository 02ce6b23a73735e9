// Crash safety of print attempts, with the real pieces: a forked child runs one attempt through the service's
// own adapters (the journal in a store file, the shipping operations over the fake cloud, the CUPS back end
// over a private cupsd) and is killed with SIGKILL right after a chosen step; a fresh process then runs the
// recovery pass (itself killed after its cloud call in some rows, with a third process after it) and repeats
// the same request. Whatever the step, the attempt must end final with the journal and the cloud agreeing, and
// the label must have reached the spooler at most once: COMPLETED exactly once, ABORTED never, RESULT_UNKNOWN
// at most once. Each row prints on a queue of its own, so the spooler's history of that queue is the attempt's.
#include "machine_control_test_support.hpp"
#include "pausing_printer.hpp"
#include "shipping_test_support.hpp"

#include "machine_control/machine_agent_ops.hpp"
#include "shipping/shipping_operations.hpp"

#include "agent-platform/print_spooler.hpp"
#include "agent-shipping/print_attempt_recovery.hpp"
#include "agent-shipping/print_attempt_run.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/print_recovery.hpp"
#include "agent-windows/printer_catalog.hpp"
#include "agent-windows/printer_job.hpp"
#include "peers/crash_child.hpp"
#include "peers/cups_server.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brenvia::service {
namespace {

using Phase = PrintAttemptRecoveryPhaseV1;
using shipping::PrintAttemptOutcome;
using test_peers::FakePrintAttempt;
using test_peers::FakeReply;
const std::string& kSession = testing::kShippingSession;

// ---- kill points --------------------------------------------------------------------------------------------

// The steps after which a child kills itself. The journal's steps count once the store has taken the write,
// the cloud's once its answer is in, the spooler's once it has handed back the job id.
enum class Step : std::uint8_t {
  none,
  journal_created,     // BEGIN_PENDING written
  begin_answered,      // the cloud answered the begin
  ready_to_submit,     // READY_TO_SUBMIT written
  job_sent,            // the spooler took the job; JOB_SUBMITTED not written yet
  job_submitted,       // JOB_SUBMITTED written
  completion_pending,  // COMPLETION_PENDING_SERVER written
  abort_pending,       // ABORT_PENDING written
  abort_answered,      // the cloud answered an abort (or refused it)
  unknown_answered,    // the cloud answered a result-unknown
  complete_answered,   // the cloud answered the first completion
};

// Kills the process with SIGKILL right after the chosen step, so that nothing of the process's own (no
// destructor, no buffered write) runs after it; and counts the calls that change something (journal writes,
// the cloud's attempt steps, prints), so that a repeated request can show that it made none.
class StepWatch {
 public:
  explicit StepWatch(Step kill_at) : kill_at_(kill_at) {}
  void called() const { ++calls_; }
  void passed(Step step) const {
    if (step == kill_at_) ::raise(SIGKILL);
  }
  int calls() const { return calls_; }
  void forget_calls() const { calls_ = 0; }

 private:
  Step kill_at_;
  mutable int calls_ = 0;
};

class KillingOperations final : public shipping::ShippingOperations {
 public:
  template <class T>
  using Answer = Result<T, AgentError>;

  // `after_begin` runs once the cloud has answered a begin (a row that takes the queue away there).
  KillingOperations(const shipping::ShippingOperations& inner, const StepWatch& watch,
                    std::function<void()> after_begin)
      : inner_(inner), watch_(watch), after_begin_(std::move(after_begin)) {}

  Answer<ShippingPrintAttemptV1> begin_print_attempt(std::string_view s, std::string_view shipment,
                                                     const ShippingPrintAttemptBeginRequestV1& request) const override {
    watch_.called();
    return begun(inner_.begin_print_attempt(s, shipment, request));
  }
  Answer<ShippingPrintAttemptV1> begin_reprint_attempt(
      std::string_view s, std::string_view command, std::string_view shipment,
      const ShippingPrintAttemptBeginRequestV1& request) const override {
    watch_.called();
    return begun(inner_.begin_reprint_attempt(s, command, shipment, request));
  }
  Answer<ShippingPrintAttemptV1> complete_print_attempt(
      std::string_view s, std::string_view attempt,
      const ShippingPrintAttemptCompleteRequestV1& request) const override {
    watch_.called();
    auto answer = inner_.complete_print_attempt(s, attempt, request);
    watch_.passed(Step::complete_answered);
    return answer;
  }
  Answer<ShippingPrintAttemptV1> abort_print_attempt(std::string_view s, std::string_view attempt) const override {
    watch_.called();
    auto answer = inner_.abort_print_attempt(s, attempt);
    watch_.passed(Step::abort_answered);
    return answer;
  }
  Answer<ShippingPrintAttemptV1> mark_print_attempt_unknown(
      std::string_view s, std::string_view attempt,
      const ShippingPrintAttemptUnknownRequestV1& request) const override {
    watch_.called();
    auto answer = inner_.mark_print_attempt_unknown(s, attempt, request);
    watch_.passed(Step::unknown_answered);
    return answer;
  }

  // Not on a print attempt's road: passed through.
  Answer<ShippingAutomationRunAccountsV1> get_automation_run_accounts(std::string_view s,
                                                                      std::string_view run) const override {
    return inner_.get_automation_run_accounts(s, run);
  }
  Answer<ShippingAutomationPollResultV1> poll_next_automation_shipment(
      std::string_view s, std::string_view run, std::string_view account, const std::vector<std::string>& excluded,
      const std::vector<ShippingPrinterTargetV1>& targets) const override {
    return inner_.poll_next_automation_shipment(s, run, account, excluded, targets);
  }
  Answer<ShippingTestBatchStepResultV1> test_batch_step(std::string_view command, std::uint8_t item,
                                                        const ShippingTestBatchStepRequestV1& request) const override {
    return inner_.test_batch_step(command, item, request);
  }
  Answer<ShippingTestOrderAccountsV1> list_test_order_accounts(std::string_view s) const override {
    return inner_.list_test_order_accounts(s);
  }
  Answer<ShippingTestOrderListV1> list_test_orders(std::string_view s,
                                                   const ShippingTestOrdersQueryV1& query) const override {
    return inner_.list_test_orders(s, query);
  }
  Answer<ShippingPlatformOrderPoolV1> list_platform_order_pool(
      std::string_view s, const ShippingPlatformOrderPoolQueryV1& query) const override {
    return inner_.list_platform_order_pool(s, query);
  }
  Answer<ShippingCandidateResultV1> process_selected_candidate(
      std::string_view s, const ShippingProcessCandidateRequestV1& request) const override {
    return inner_.process_selected_candidate(s, request);
  }
  Answer<ShippingCandidateResultV1> process_test_order(
      std::string_view s, const ShippingProcessTestOrderRequestV1& request) const override {
    return inner_.process_test_order(s, request);
  }
  Answer<ShippingAutomationAccountsV1> list_automation_accounts(std::string_view s) const override {
    return inner_.list_automation_accounts(s);
  }
  Answer<ShipmentV1> backfill_shipment(std::string_view s, std::string_view shipment) const override {
    return inner_.backfill_shipment(s, shipment);
  }
  Answer<void> execute_recovery_authorization(std::string_view s, std::string_view id) const override {
    return inner_.execute_recovery_authorization(s, id);
  }
  Answer<ShippingPrintCheckListV1> list_print_checks(std::string_view s) const override {
    return inner_.list_print_checks(s);
  }
  Answer<ShippingPrintCheckResolutionV1> resolve_print_check(std::string_view s, std::string_view attempt,
                                                             PrintCheckOutcomeV1 outcome) const override {
    return inner_.resolve_print_check(s, attempt, outcome);
  }
  Answer<ShipmentV1> fetch_shipment(std::string_view s, std::string_view shipment) const override {
    return inner_.fetch_shipment(s, shipment);
  }
  Answer<cloud::ParcelLabelFile> fetch_parcel_label(std::string_view s, std::string_view shipment,
                                                    std::string_view parcel) const override {
    return inner_.fetch_parcel_label(s, shipment, parcel);
  }
  Answer<cloud::ShippingClientFailureResultV1> deliver_shipping_failure_event(
      std::string_view device, std::string_view shipment,
      const ShippingClientFailureRequestV1& request) const override {
    return inner_.deliver_shipping_failure_event(device, shipment, request);
  }

 private:
  Answer<ShippingPrintAttemptV1> begun(Answer<ShippingPrintAttemptV1> answer) const {
    if (answer && after_begin_) after_begin_();
    watch_.passed(Step::begin_answered);
    return answer;
  }

  const shipping::ShippingOperations& inner_;
  const StepWatch& watch_;
  std::function<void()> after_begin_;
};

class KillingJournal final : public shipping::PrintRecoveryJournal {
 public:
  KillingJournal(const shipping::PrintRecoveryJournal& inner, const StepWatch& watch) : inner_(inner), watch_(watch) {}

  Result<std::optional<PrintAttemptRecoveryRecordV1>, AgentError> get(std::string_view attempt_id) const override {
    return inner_.get(attempt_id);
  }
  Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete() const override {
    return inner_.list_incomplete();
  }
  Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete_after(
      const std::optional<shipping::IncompleteAttemptPosition>& after) const override {
    return inner_.list_incomplete_after(after);
  }
  Result<void, AgentError> create(const PrintAttemptRecoveryRecordV1& record) const override {
    watch_.called();
    auto created = inner_.create(record);
    if (created) watch_.passed(Step::journal_created);
    return created;
  }
  Result<void, AgentError> transition(Phase expected_phase, const PrintAttemptRecoveryRecordV1& record) const override {
    watch_.called();
    auto moved = inner_.transition(expected_phase, record);
    if (!moved) return moved;
    switch (record.phase) {
      case Phase::READY_TO_SUBMIT: watch_.passed(Step::ready_to_submit); break;
      case Phase::JOB_SUBMITTED: watch_.passed(Step::job_submitted); break;
      case Phase::COMPLETION_PENDING_SERVER: watch_.passed(Step::completion_pending); break;
      case Phase::ABORT_PENDING: watch_.passed(Step::abort_pending); break;
      default: break;
    }
    return moved;
  }

 private:
  const shipping::PrintRecoveryJournal& inner_;
  const StepWatch& watch_;
};

class KillingPrinter final : public testing::ForwardingPrinter {
 public:
  KillingPrinter(const windows::PrinterBackend& inner, const StepWatch& watch)
      : ForwardingPrinter(inner), watch_(watch) {}

  Result<std::string, AgentError> print_label_raster(std::string_view queue, const PrinterPaperFormV1& form,
                                                     std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                     const PrintTemplateProfileV1& profile,
                                                     const LabelRaster& raster) const override {
    watch_.called();
    auto job = ForwardingPrinter::print_label_raster(queue, form, dpi_x, dpi_y, profile, raster);
    if (job) watch_.passed(Step::job_sent);
    return job;
  }

 private:
  const StepWatch& watch_;
};

// ---- the attempt ----------------------------------------------------------------------------------------------

// The 76 x 130 mm form of the test driver at 203 dpi, and a white label with a black corner block.
PrinterPaperFormV1 label_form() { return {256, "custom_76x130mm_76x130mm", 760, 1300, std::nullopt}; }

// One row's attempt: its own shipment, queue and (for a reprint) reprint command, so that rows run side by side.
struct RowAttempt {
  std::string shipment;
  std::string queue;
  std::optional<std::string> reprint_command;
  std::string attempt_id;
};

shipping::PrintAttemptRequest label_request(const RowAttempt& attempt) {
  const std::string& queue = attempt.queue;
  shipping::PrintAttemptRequest request;
  request.shipment_unique_id = attempt.shipment;
  request.attempt_id = attempt.attempt_id;
  request.parcel_unique_id = testing::kParcel;
  request.label_sha256 = std::string(64, 'A');  // upper case: the journal keeps it lower, the cloud as sent
  request.printer_name = queue;
  request.queue_name = queue;
  request.paper_form = label_form();
  request.template_profile.official_template_code = "SF_76X130";
  request.template_profile.paper_id = request.paper_form.paper_id;
  request.template_profile.paper_width_tenths_mm = request.paper_form.width_tenths_mm;
  request.template_profile.paper_height_tenths_mm = request.paper_form.height_tenths_mm;
  request.template_profile.scale_percent = 100;
  request.template_profile.horizontal_scale_percent = 100;
  request.reprint_command_id = attempt.reprint_command;
  request.horizontal_dpi = 203;
  request.vertical_dpi = 203;
  LabelRaster& raster = request.raster;
  raster.width = 607;
  raster.height = 1039;
  raster.page_width_mm = 76;
  raster.page_height_mm = 130;
  raster.dpi_x = 203;
  raster.dpi_y = 203;
  raster.pixels.assign(std::size_t{607} * 1039 * 4, 0xFF);
  for (std::uint32_t y = 0; y < 60; ++y) {
    for (std::uint32_t x = 0; x < 100; ++x) {
      std::uint8_t* pixel = raster.pixels.data() + (std::size_t{y} * raster.width + x) * 4;
      pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0;
    }
  }
  return request;
}

std::string outcome_text(const Result<PrintAttemptOutcome, AgentError>& outcome) {
  if (!outcome) return "ERROR:" + std::string(agent_error_code_text(outcome.error().code));
  switch (*outcome) {
    case PrintAttemptOutcome::Completed: return "Completed";
    case PrintAttemptOutcome::CompletionDeferred: return "CompletionDeferred";
    case PrintAttemptOutcome::Aborted: return "Aborted";
    case PrintAttemptOutcome::ResultUnknown: return "ResultUnknown";
  }
  return "?";
}

std::string blocked_text(const Result<bool, AgentError>& blocked) {
  if (!blocked) return "ERROR:" + std::string(agent_error_code_text(blocked.error().code));
  return *blocked ? "true" : "false";
}

// What the repeated request answers once the attempt has ended in `phase`.
std::string settled_outcome(Phase phase) {
  switch (phase) {
    case Phase::COMPLETED: return "Completed";
    case Phase::ABORTED: return "Aborted";
    case Phase::RESULT_UNKNOWN: return "ResultUnknown";
    default: return "(not final)";
  }
}

// ---- the table ----------------------------------------------------------------------------------------------

// A cloud refusal of one step of the attempt ("begin", "complete", "abort" or "unknown"), answered `times`
// times before the cloud's own print attempts see the request.
struct Refusal {
  const char* step;
  int status;
  int times;
};

struct CrashRow {
  const char* name;
  Step initial_kill;                // none: the first run ends on its own
  Step resume_kill = Step::none;    // a first recovery pass killed after this step, before the one that settles
  std::vector<Refusal> refusals = {};
  bool reject_queue_after_begin = false;
  bool reprint = false;
  int resume_passes = 1;            // passes of the settling process before it repeats the request
  int repeat_calls = 0;             // changes the repeated request makes (none once the row is settled)
  const char* first_run = "";       // the first run's outcome when it is not killed
  Phase left = Phase::BEGIN_PENDING;  // the journal's phase when the first run has ended
  const char* left_cloud = "";      // the cloud's status then ("": no attempt)
  Phase final_phase = Phase::COMPLETED;
  const char* cloud_status = "";    // "": the cloud never heard of the attempt
  std::size_t jobs = 0;             // jobs the row's queue received
};

FakeReply scripted_refusal(const Refusal& refusal, const RowAttempt& attempt) {
  const std::string target = std::string_view(refusal.step) == "begin"
                                 ? "/machine-shipping/shipments/" + attempt.shipment + "/print-attempts"
                                 : "/machine-shipping/print-attempts/" + attempt.attempt_id + "/" + refusal.step;
  FakeReply reply = FakeReply::json(
      "POST", "/api/v1" + target, refusal.status,
      R"({"success":false,"code":)" + std::to_string(refusal.status) + R"(,"message":"scripted"})");
  reply.times = refusal.times;
  return reply;
}

// ---- the fixture --------------------------------------------------------------------------------------------

class PrintAttemptCrashTest : public cloud::testing::FakeCloudTest {
 protected:
  static void SetUpTestSuite() {
    FakeCloudTest::SetUpTestSuite();
    cups_ = brenvia::testing::CupsServer::start(&cups_failure_).release();
    // One connected USB label printer (serial T1), which makes the usb:// queues physical.
    sysfs_ = new test_peers::TempFolder("brenvia-sysfs");
    const auto device = sysfs_->path() / "bus/usb/devices";
    std::filesystem::create_directories(device / "1-1");
    std::filesystem::create_directories(device / "1-1:1.0");
    const std::pair<const char*, const char*> files[] = {
        {"1-1/idVendor", "0a5f\n"}, {"1-1/idProduct", "0164\n"},       {"1-1/serial", "T1\n"},
        {"1-1/manufacturer", "Brenvia\n"}, {"1-1/product", "Label\n"}, {"1-1:1.0/bInterfaceClass", "07\n"},
    };
    for (const auto& [name, text] : files) std::ofstream(device / name) << text;
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
    delete sysfs_;
    sysfs_ = nullptr;
    FakeCloudTest::TearDownTestSuite();
  }
  void SetUp() override {
    FakeCloudTest::SetUp();
    ASSERT_NE(cups_, nullptr) << cups_failure_;
  }

  static brenvia::testing::CupsServer& cups() { return *cups_; }

  // The jobs the queue received (any state), from the spooler's history.
  static std::vector<std::uint32_t> queue_jobs(const std::string& queue) {
    std::string listing;
    EXPECT_TRUE(cups().run({"lpstat", "-W", "all", "-o", queue}, &listing)) << cups().error_log();
    std::vector<std::uint32_t> jobs;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = queue + "-";
      if (line.rfind(prefix, 0) != 0) continue;
      jobs.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size()))));
    }
    return jobs;
  }

  // Waits until the spooler has finished every job of the queue, so that what a process finds there no longer
  // depends on how fast the back end was. Asked in process: a fork of a large test process is slow under the
  // sanitizers.
  static void wait_queue_idle(const std::string& queue) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto unfinished = platform::count_unfinished_spooler_jobs(queue, 64);
      ASSERT_TRUE(unfinished) << "the spooler cannot list the jobs of " << queue;
      if (*unfinished == 0) return;
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "jobs of " << queue << " did not finish";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The attempt's journal row in the row's store, read by this process while no child runs.
  static std::optional<PrintAttemptRecoveryRecordV1> journal_row(const std::filesystem::path& folder,
                                                                  const std::string& attempt_id) {
    auto store = storage::LocalStore::open(folder / "store.db");
    EXPECT_TRUE(store) << store.error().display();
    if (!store) return std::nullopt;
    auto stored = storage::get_print_recovery(**store, attempt_id);
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }
  static std::string phase_of(const std::optional<PrintAttemptRecoveryRecordV1>& row) {
    return row ? std::string(print_attempt_recovery_phase_text(row->phase)) : std::string("(no row)");
  }

  // The cloud's record of the attempt; none when the cloud never began it.
  static std::optional<FakePrintAttempt> cloud_attempt(const std::string& attempt_id) {
    auto attempts = cloud().print_attempts();
    EXPECT_TRUE(attempts) << (attempts ? "" : attempts.error());
    if (!attempts) return std::nullopt;
    for (const auto& attempt : *attempts) {
      if (attempt.attempt_id == attempt_id) return attempt;
    }
    return std::nullopt;
  }
  static std::string status_of(const std::optional<FakePrintAttempt>& attempt) {
    return attempt ? attempt->status : std::string();
  }

  // Runs the rows side by side, one stage at a time: every first run, then every killed recovery pass, then
  // every settling process, with the checks of each stage between them. Rows share nothing but the cloud, whose
  // attempts and scripted refusals they keep apart by their own shipment and attempt ids.
  void run_rows(const std::vector<CrashRow>& rows) {
    std::vector<RowState> states;
    std::vector<FakeReply> script;
    std::string reprint_shipments;
    for (const CrashRow& row : rows) {
      RowState& state = states.emplace_back(RowState{&row, {}, test_peers::TempFolder("brenvia-print-crash")});
      RowAttempt& attempt = state.attempt;
      const std::string number = std::to_string(++queues_);
      attempt.queue = "Crash" + number;
      attempt.shipment = "SHIPMENT-" + number;
      if (row.reprint) attempt.reprint_command = "RA-" + number;
      attempt.attempt_id = row.reprint
                               ? shipping::derive_reprint_attempt_id(*attempt.reprint_command, testing::kParcel).value()
                               : shipping::derive_initial_print_attempt_id(row.name, testing::kParcel).value();
      ASSERT_TRUE(cups().add_queue(attempt.queue, "usb://Brenvia/Label?serial=T1")) << cups().error_log();
      std::filesystem::create_directories(state.folder.path() / "tmp");
      for (const Refusal& refusal : row.refusals) script.push_back(scripted_refusal(refusal, attempt));
      if (attempt.reprint_command) {
        reprint_shipments += std::string(reprint_shipments.empty() ? "" : ",") + "\"" + *attempt.reprint_command +
                             "\":\"" + attempt.shipment + "\"";
      }
    }
    FakeReply cloud_attempts = FakeReply::print_attempts_reply();
    cloud_attempts.reprint_shipments_json = "{" + reprint_shipments + "}";
    script.push_back(cloud_attempts);
    ASSERT_TRUE(cloud().set_replies(script));

    // The first runs.
    for (RowState& state : states) state.process = start_process(state, true, state.row->initial_kill);
    for (RowState& state : states) {
      SCOPED_TRACE(state.row->name);
      const auto [ended, report] = finish_process(state.process);
      if (state.row->initial_kill == Step::none) {
        EXPECT_EQ(ended, 0);
        EXPECT_EQ(report, std::string("run=") + state.row->first_run);
      } else {
        EXPECT_EQ(ended, 128 + SIGKILL) << "the first run was not killed: " << report;
      }
    }
    for (RowState& state : states) {
      SCOPED_TRACE(state.row->name);
      wait_queue_idle(state.attempt.queue);
      // What the first run left: each phase was written before the step after it.
      EXPECT_EQ(phase_of(journal_row(state)), print_attempt_recovery_phase_text(state.row->left));
      EXPECT_EQ(status_of(cloud_attempt(state.attempt.attempt_id)), state.row->left_cloud);
    }

    // The recovery passes that die after their cloud call.
    for (RowState& state : states) {
      if (state.row->resume_kill != Step::none) state.process = start_process(state, false, state.row->resume_kill);
    }
    for (RowState& state : states) {
      if (state.row->resume_kill == Step::none) continue;
      SCOPED_TRACE(state.row->name);
      const auto [ended, report] = finish_process(state.process);
      EXPECT_EQ(ended, 128 + SIGKILL) << "the recovery pass was not killed: " << report;
      // The cloud has taken the step; the journal has not recorded it.
      const auto left = journal_row(state);
      ASSERT_TRUE(left.has_value());
      EXPECT_NE(phase_of(left), print_attempt_recovery_phase_text(state.row->final_phase));
      EXPECT_EQ(status_of(cloud_attempt(state.attempt.attempt_id)), state.row->cloud_status);
    }

    // The settling processes: recovery, then the same request again.
    for (RowState& state : states) state.process = start_process(state, false, Step::none);
    for (RowState& state : states) {
      SCOPED_TRACE(state.row->name);
      const auto [ended, report] = finish_process(state.process);
      EXPECT_EQ(ended, 0);
      // The repeated request answers the settled outcome, as a rule without any call of its own.
      EXPECT_EQ(report, "resume=false repeat=" + settled_outcome(state.row->final_phase) +
                            " calls=" + std::to_string(state.row->repeat_calls));
    }
    for (RowState& state : states) {
      SCOPED_TRACE(state.row->name);
      wait_queue_idle(state.attempt.queue);
      check_settled(state);
    }
  }

 private:
  // A started process: its pid and the file it reports to.
  struct Process {
    pid_t pid = -1;
    std::filesystem::path report;
  };
  struct RowState {
    const CrashRow* row;
    RowAttempt attempt;
    test_peers::TempFolder folder;
    Process process = {};
  };

  static std::optional<PrintAttemptRecoveryRecordV1> journal_row(const RowState& state) {
    return journal_row(state.folder.path(), state.attempt.attempt_id);
  }

  // Starts one process of the row: the first run (`first`) or recovery passes followed by the repeated request,
  // killed after `kill_at`.
  Process start_process(const RowState& state, bool first, Step kill_at) {
    const CrashRow& row = *state.row;
    const RowAttempt& attempt = state.attempt;
    const std::filesystem::path folder = state.folder.path();
    Process process{-1, folder / ("process-" + std::to_string(++processes_) + ".txt")};
    const std::filesystem::path temp = folder / "tmp";
    process.pid = test_peers::fork_child([&]() -> int {
      // A killed process leaves its own temporary folders behind: in the row's folder, they go with it.
      ::setenv("TMPDIR", temp.c_str(), 1);
      std::string line;
      {
        testing::MachineControlRig rig(endpoint_, folder / "store.db");
        AuthorizationState authorization;
        const ExecutorShippingOperations service_operations(rig.dependencies(), authorization);
        const ExecutorPrintRecoveryJournal service_journal(rig.dependencies(), kSession);
        const windows::CupsPrinterBackend spooler(windows::default_catalog_sources(sysfs_->path()));
        const StepWatch watch(kill_at);
        std::function<void()> take_queue_away;
        if (row.reject_queue_after_begin) take_queue_away = [&] { (void)cups().run({"cupsreject", attempt.queue}); };
        const KillingOperations operations(service_operations, watch, take_queue_away);
        const KillingJournal journal(service_journal, watch);
        const KillingPrinter printer(spooler, watch);
        const shipping::PrintAttemptRequest request = label_request(attempt);
        // Far above any spooler's pace: only a job that never finishes would see it.
        const shipping::PrintAttemptTiming timing{std::chrono::seconds(60), std::chrono::milliseconds(20)};
        const auto repeat = [&] {
          return row.reprint ? shipping::run_reprint_attempt({operations, journal, printer, kSession, request, timing})
                             : shipping::run_initial_print_attempt({operations, journal, printer, kSession, request, timing});
        };
        if (first) {
          line = "run=" + outcome_text(repeat());
        } else {
          Result<bool, AgentError> blocked = false;
          for (int pass = 0; pass < row.resume_passes; ++pass) {
            blocked = shipping::resume_print_attempt(operations, journal, printer, kSession);
          }
          line = "resume=" + blocked_text(blocked);
          watch.forget_calls();
          line += " repeat=" + outcome_text(repeat());
          line += " calls=" + std::to_string(watch.calls());
        }
      }
      std::ofstream(process.report) << line;
      return 0;
    });
    if (process.pid < 0) ADD_FAILURE() << "fork failed";
    return process;
  }

  // Waits for the process: its exit (128 + the signal when killed) and the line it reported.
  static std::pair<int, std::string> finish_process(const Process& process) {
    if (process.pid < 0) return {-1, ""};
    const int ended = test_peers::wait_child(process.pid);
    std::ifstream in(process.report);
    return {ended, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  }

  // The end of a row: the journal final, the cloud agreeing, the label printed at most once.
  void check_settled(const RowState& state) {
    const CrashRow& row = *state.row;
    const std::string& queue = state.attempt.queue;
    const auto stored = journal_row(state);
    ASSERT_TRUE(stored.has_value()) << "no journal row";
    const PrintAttemptRecoveryRecordV1& journal = *stored;
    EXPECT_EQ(phase_of(stored), print_attempt_recovery_phase_text(row.final_phase));

    // The cloud: the same end (an attempt it never heard of counts as withdrawn), the same job.
    const auto on_cloud = cloud_attempt(state.attempt.attempt_id);
    EXPECT_EQ(status_of(on_cloud), row.cloud_status);
    const std::string agreeing = journal.phase == Phase::ABORTED && !on_cloud
                                     ? std::string()
                                     : std::string(print_attempt_recovery_phase_text(journal.phase));
    EXPECT_EQ(status_of(on_cloud), agreeing) << "journal and cloud disagree";
    if (on_cloud) {
      EXPECT_EQ(on_cloud->purpose, row.reprint ? "REPRINT" : "INITIAL");
      EXPECT_EQ(on_cloud->shipment_unique_id, state.attempt.shipment);
      EXPECT_EQ(on_cloud->spooler_job_id, journal.spooler_job_id);
    }

    // The spooler: every job of the row's queue is this attempt's, and each reached the back end's output.
    const std::vector<std::uint32_t> jobs = queue_jobs(queue);
    std::size_t written = 0;
    for (std::uint32_t job : jobs) {
      if (std::filesystem::exists(cups().job_file(job))) ++written;
    }
    EXPECT_EQ(written, jobs.size()) << "a job of the attempt did not reach the back end";
    EXPECT_EQ(jobs.size(), row.jobs);
    EXPECT_LE(jobs.size(), 1u) << "the label was printed twice";
    if (journal.phase == Phase::COMPLETED) {
      EXPECT_EQ(jobs.size(), 1u) << "a completed attempt printed once";
    }
    if (journal.phase == Phase::ABORTED) {
      EXPECT_EQ(jobs.size(), 0u) << "an aborted attempt printed nothing";
    }
    if (journal.spooler_job_id) {
      EXPECT_EQ(jobs, std::vector<std::uint32_t>{*journal.spooler_job_id}) << "the journal names another job";
    }
  }

  int processes_ = 0;

 protected:
  inline static brenvia::testing::CupsServer* cups_ = nullptr;
  inline static std::string cups_failure_;
  inline static test_peers::TempFolder* sysfs_ = nullptr;
  inline static int queues_ = 0;
};

// ---- the rows ---------------------------------------------------------------------------------------------------

// The first run dies right after each step it writes or hears; the next process settles the attempt from what
// the journal holds and the spooler knows, and the repeated request answers the settled outcome without any call.
TEST_F(PrintAttemptCrashTest, RunKilledAfterEachStepIsSettledByTheNextProcessAndPrintsAtMostOnce) {
  using enum Step;
  run_rows({
      {.name = "no crash", .initial_kill = none, .first_run = "Completed", .left = Phase::COMPLETED,
       .left_cloud = "COMPLETED", .final_phase = Phase::COMPLETED, .cloud_status = "COMPLETED", .jobs = 1},
      {.name = "journal row created, the begin never sent", .initial_kill = journal_created,
       .left = Phase::BEGIN_PENDING, .left_cloud = "", .final_phase = Phase::ABORTED, .cloud_status = "", .jobs = 0},
      {.name = "begin answered", .initial_kill = begin_answered, .left = Phase::BEGIN_PENDING, .left_cloud = "PREPARED",
       .final_phase = Phase::ABORTED, .cloud_status = "ABORTED", .jobs = 0},
      {.name = "READY_TO_SUBMIT written", .initial_kill = ready_to_submit, .left = Phase::READY_TO_SUBMIT,
       .left_cloud = "PREPARED", .final_phase = Phase::RESULT_UNKNOWN, .cloud_status = "RESULT_UNKNOWN", .jobs = 0},
      {.name = "job sent, JOB_SUBMITTED not written", .initial_kill = job_sent, .left = Phase::READY_TO_SUBMIT,
       .left_cloud = "PREPARED", .final_phase = Phase::RESULT_UNKNOWN, .cloud_status = "RESULT_UNKNOWN", .jobs = 1},
      {.name = "JOB_SUBMITTED written", .initial_kill = job_submitted, .left = Phase::JOB_SUBMITTED,
       .left_cloud = "PREPARED", .final_phase = Phase::COMPLETED, .cloud_status = "COMPLETED", .jobs = 1},
      {.name = "COMPLETION_PENDING_SERVER written", .initial_kill = completion_pending,
       .left = Phase::COMPLETION_PENDING_SERVER, .left_cloud = "PREPARED", .final_phase = Phase::COMPLETED,
       .cloud_status = "COMPLETED", .jobs = 1},
      {.name = "ABORT_PENDING written (queue rejected after the begin)", .initial_kill = abort_pending,
       .reject_queue_after_begin = true, .left = Phase::ABORT_PENDING, .left_cloud = "PREPARED",
       .final_phase = Phase::ABORTED, .cloud_status = "ABORTED", .jobs = 0},
      {.name = "reprint, begin answered", .initial_kill = begin_answered, .reprint = true, .left = Phase::BEGIN_PENDING,
       .left_cloud = "PREPARED", .final_phase = Phase::ABORTED, .cloud_status = "ABORTED", .jobs = 0},
      {.name = "reprint, JOB_SUBMITTED written", .initial_kill = job_submitted, .reprint = true,
       .left = Phase::JOB_SUBMITTED, .left_cloud = "PREPARED", .final_phase = Phase::COMPLETED,
       .cloud_status = "COMPLETED", .jobs = 1},
  });
}

// The recovery pass itself dies after its cloud call, before its journal write: the cloud has moved and the
// journal has not. The next pass sends the same step again, the cloud answers it as already done, and the
// journal follows.
TEST_F(PrintAttemptCrashTest, RecoveryKilledAfterItsCloudCallIsRepeatedByTheNextProcess) {
  using enum Step;
  run_rows({
      {.name = "abort of a begin the cloud never saw (404)", .initial_kill = journal_created,
       .resume_kill = abort_answered, .left = Phase::BEGIN_PENDING, .left_cloud = "", .final_phase = Phase::ABORTED,
       .cloud_status = "", .jobs = 0},
      {.name = "abort of a begun attempt", .initial_kill = begin_answered, .resume_kill = abort_answered,
       .left = Phase::BEGIN_PENDING, .left_cloud = "PREPARED", .final_phase = Phase::ABORTED, .cloud_status = "ABORTED",
       .jobs = 0},
      {.name = "abort left pending by the run", .initial_kill = abort_pending, .resume_kill = abort_answered,
       .reject_queue_after_begin = true, .left = Phase::ABORT_PENDING, .left_cloud = "PREPARED",
       .final_phase = Phase::ABORTED, .cloud_status = "ABORTED", .jobs = 0},
      {.name = "result unknown before any job", .initial_kill = ready_to_submit, .resume_kill = unknown_answered,
       .left = Phase::READY_TO_SUBMIT, .left_cloud = "PREPARED", .final_phase = Phase::RESULT_UNKNOWN,
       .cloud_status = "RESULT_UNKNOWN", .jobs = 0},
      {.name = "result unknown of a job sent", .initial_kill = job_sent, .resume_kill = unknown_answered,
       .left = Phase::READY_TO_SUBMIT, .left_cloud = "PREPARED", .final_phase = Phase::RESULT_UNKNOWN,
       .cloud_status = "RESULT_UNKNOWN", .jobs = 1},
      {.name = "completion of a printed job", .initial_kill = job_submitted, .resume_kill = complete_answered,
       .left = Phase::JOB_SUBMITTED, .left_cloud = "PREPARED", .final_phase = Phase::COMPLETED,
       .cloud_status = "COMPLETED", .jobs = 1},
      {.name = "completion left pending by the run", .initial_kill = completion_pending,
       .resume_kill = complete_answered, .left = Phase::COMPLETION_PENDING_SERVER, .left_cloud = "PREPARED",
       .final_phase = Phase::COMPLETED, .cloud_status = "COMPLETED", .jobs = 1},
  });
}

// Refused cloud steps leave the row where it was; a later pass or the repeated request settles it, and nothing
// is printed again.
TEST_F(PrintAttemptCrashTest, RefusedCloudStepsAreSettledLaterWithoutASecondPrint) {
  using enum Step;
  run_rows({
      {.name = "begin refused: the pass withdraws an attempt the cloud never made", .initial_kill = none,
       .refusals = {{"begin", 503, 1}}, .first_run = "ERROR:BACKEND_UNAVAILABLE", .left = Phase::BEGIN_PENDING,
       .left_cloud = "", .final_phase = Phase::ABORTED, .cloud_status = "", .jobs = 0},
      {.name = "both completions refused: deferred, then completed by the pass", .initial_kill = none,
       .refusals = {{"complete", 503, 2}}, .first_run = "CompletionDeferred", .left = Phase::COMPLETION_PENDING_SERVER,
       .left_cloud = "PREPARED", .final_phase = Phase::COMPLETED, .cloud_status = "COMPLETED", .jobs = 1},
      {.name = "the pass's abort refused: the repeated request aborts", .initial_kill = begin_answered,
       .refusals = {{"abort", 503, 1}}, .repeat_calls = 2, .left = Phase::BEGIN_PENDING, .left_cloud = "PREPARED",
       .final_phase = Phase::ABORTED, .cloud_status = "ABORTED", .jobs = 0},
      {.name = "the pass's result unknown refused: the second pass settles", .initial_kill = job_sent,
       .refusals = {{"unknown", 503, 1}}, .resume_passes = 2, .left = Phase::READY_TO_SUBMIT, .left_cloud = "PREPARED",
       .final_phase = Phase::RESULT_UNKNOWN, .cloud_status = "RESULT_UNKNOWN", .jobs = 1},
  });
}

// A queue paused right after it took the job: the watch gives the attempt up as RESULT_UNKNOWN. The job is
// cancelled before that is recorded, so that when the queue resumes (after a person answered the print check,
// perhaps with a reprint) the original label does not come out as well.
TEST_F(PrintAttemptCrashTest, AJobGivenUpOnAPausedQueueDoesNotPrintWhenTheQueueResumes) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::print_attempts_reply()}));
  RowAttempt attempt;
  attempt.queue = "Paused" + std::to_string(++queues_);
  attempt.shipment = "SHIPMENT-PAUSED";
  attempt.attempt_id = shipping::derive_initial_print_attempt_id("paused queue", testing::kParcel).value();
  ASSERT_TRUE(cups().add_queue(attempt.queue, "usb://Brenvia/Label?serial=T1")) << cups().error_log();
  test_peers::TempFolder folder("brenvia-paused");

  testing::MachineControlRig rig(endpoint_, folder.path() / "store.db");
  AuthorizationState authorization;
  const ExecutorShippingOperations operations(rig.dependencies(), authorization);
  const ExecutorPrintRecoveryJournal journal(rig.dependencies(), kSession);
  const windows::CupsPrinterBackend spooler(windows::default_catalog_sources(sysfs_->path()));
  const testing::PausingPrinter printer(spooler, [&] { ASSERT_TRUE(cups().run({"cupsdisable", attempt.queue})); });
  const shipping::PrintAttemptRequest request = label_request(attempt);
  const shipping::PrintAttemptTiming timing{std::chrono::seconds(60), std::chrono::milliseconds(20)};

  auto outcome = shipping::run_initial_print_attempt({operations, journal, printer, kSession, request, timing});
  EXPECT_EQ(outcome_text(outcome), "ResultUnknown");
  const auto row = journal_row(folder.path(), attempt.attempt_id);
  ASSERT_TRUE(row && row->spooler_job_id);
  EXPECT_EQ(phase_of(row), "RESULT_UNKNOWN");
  EXPECT_EQ(status_of(cloud_attempt(attempt.attempt_id)), "RESULT_UNKNOWN");

  ASSERT_TRUE(cups().run({"cupsenable", attempt.queue}));
  wait_queue_idle(attempt.queue);
  EXPECT_FALSE(std::filesystem::exists(cups().job_file(*row->spooler_job_id)))
      << "the job given up printed when its queue resumed";
}

}  // namespace
}  // namespace brenvia::service
