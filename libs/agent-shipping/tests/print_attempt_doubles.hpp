// Doubles for the print-attempt tests: a cloud that answers as a well-behaved one would unless scripted
// otherwise, a printer back end whose queue and job states are scripted, a clock that only moves when the code
// sleeps, and the real journal over a real SQLite file in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-shipping/print_attempt_outcome.hpp"
#include "agent-shipping/print_attempt_run.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/print_recovery.hpp"
#include "agent-windows/printer_backend.hpp"
#include "peers/temp_folder.hpp"
#include "unused_shipping_operations.hpp"

namespace brenvia::shipping::testing {

using Phase = PrintAttemptRecoveryPhaseV1;
using Record = PrintAttemptRecoveryRecordV1;
using Answer = Result<ShippingPrintAttemptV1, AgentError>;

// The cloud's errors carry an optional backend code next to the agent code; tests build them this
// way to compare with what the run reports.
inline AgentError cloud_error(AgentErrorCode code, std::optional<std::int32_t> backend_code = std::nullopt) {
  AgentError error = AgentError::of(code);
  error.backend_code = backend_code;
  return error;
}

// ---- clock ----------------------------------------------------------------------------------------------------

class FakeClock final : public PrintClock {
 public:
  // Wall-clock seconds stay fixed until a test assigns `unix`. Monotonic time moves only inside
  // `sleep_for`, so waits and retries finish at once and their total is read back through
  // `slept()`.
  std::int64_t unix_now() const override { return unix; }
  std::chrono::steady_clock::time_point monotonic_now() const override { return monotonic; }
  // The interface method is const, so the sleep log and monotonic time are `mutable` members.
  void sleep_for(std::chrono::nanoseconds duration) const override {
    sleeps.push_back(duration);
    monotonic += duration;
  }
  std::chrono::nanoseconds slept() const {
    std::chrono::nanoseconds total{0};
    for (auto s : sleeps) total += s;
    return total;
  }

  std::int64_t unix = 1'800'000'000;
  mutable std::chrono::steady_clock::time_point monotonic{};
  mutable std::vector<std::chrono::nanoseconds> sleeps;
};

// ---- cloud ----------------------------------------------------------------------------------------------------

enum class CloudOp { begin, begin_reprint, complete, abort, mark_unknown };

// One record per cloud call; only the fields used by that operation are filled, and the rest stay
// empty.
struct CloudCall {
  CloudOp op = CloudOp::begin;
  std::string attempt_id;
  std::string shipment_unique_id;                   // begin calls
  std::optional<std::string> reprint_command_id;    // begin_reprint
  std::optional<ShippingPrintAttemptBeginRequestV1> begin;
  std::optional<ShippingPrintAttemptCompleteRequestV1> complete;
  std::optional<ShippingPrintAttemptUnknownRequestV1> unknown;
};

// One scripted reply: an error, or the well-behaved answer changed by `edit`.
struct CloudReply {
  std::optional<AgentError> error;
  std::function<void(ShippingPrintAttemptV1&)> edit;
};

// Each answer echoes what the request and the attempt's earlier begin said, so the code under test
// sees a consistent cloud unless a test scripts otherwise.
class ScriptedCloud final : public testing::UnusedShippingOperations {
 public:
  // Replies used in order, one a call; when none is left, `standing` (if set) answers, else the good answer.
  mutable std::map<CloudOp, std::deque<CloudReply>> script;
  // A lasting refusal for an operation, kept until `accept`; one-off scripted replies still take
  // precedence over it.
  std::map<CloudOp, AgentError> standing;
  mutable std::vector<CloudCall> calls;

  // For example, `refuse(complete, F)` followed by `then_error(complete, E)` makes the first
  // completion fail with E, each later one with F, and, after `accept(complete)`, the good answer.
  void refuse(CloudOp op, AgentError error) { standing[op] = std::move(error); }
  void accept(CloudOp op) { standing.erase(op); }
  void then_error(CloudOp op, AgentError error) { script[op].push_back(CloudReply{std::move(error), {}}); }
  void then_edit(CloudOp op, std::function<void(ShippingPrintAttemptV1&)> edit) {
    script[op].push_back(CloudReply{std::nullopt, std::move(edit)});
  }
  // Counting calls lets tests assert how many times an operation was retried, in total or for one
  // attempt.
  std::size_t count(CloudOp op) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.op == op;
    return n;
  }
  std::size_t count(CloudOp op, std::string_view attempt_id) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.op == op && c.attempt_id == attempt_id;
    return n;
  }

  // What the cloud knows of an attempt it has begun: enough to answer the later calls consistently.
  struct Known {
    std::string shipment;
    std::string parcel;
    std::string printer;
    bool reprint = false;
  };
  mutable std::map<std::string, Known> known;
  // An attempt begun before the test started.
  void remember(const Record& r) {
    known[r.attempt_id] = Known{r.shipment_unique_id, r.parcel_unique_id, r.printer_name,
                                r.purpose == PrintAttemptRecoveryPurposeV1::REPRINT};
  }

  // Begin overwrites what is known of the attempt, marking it INITIAL, and answers PREPARED.
  Answer begin_print_attempt(std::string_view, std::string_view shipment,
                             const ShippingPrintAttemptBeginRequestV1& request) const override {
    calls.push_back(CloudCall{CloudOp::begin, request.attempt_id, std::string(shipment), std::nullopt, request, {}, {}});
    known[request.attempt_id] =
        Known{std::string(shipment), request.parcel_unique_id, request.printer_name, false};
    return reply(CloudOp::begin, request.attempt_id, "PREPARED", std::nullopt, std::nullopt);
  }
  Answer begin_reprint_attempt(std::string_view, std::string_view command, std::string_view shipment,
                               const ShippingPrintAttemptBeginRequestV1& request) const override {
    calls.push_back(CloudCall{CloudOp::begin_reprint, request.attempt_id, std::string(shipment), std::string(command),
                              request, {}, {}});
    // Marked as a reprint so later answers for this attempt report REPRINT.
    known[request.attempt_id] =
        Known{std::string(shipment), request.parcel_unique_id, request.printer_name, true};
    return reply(CloudOp::begin_reprint, request.attempt_id, "PREPARED", std::nullopt, std::nullopt);
  }
  Answer complete_print_attempt(std::string_view, std::string_view attempt_id,
                                const ShippingPrintAttemptCompleteRequestV1& request) const override {
    calls.push_back(CloudCall{CloudOp::complete, std::string(attempt_id), {}, {}, {}, request, {}});
    // The completion answer echoes the request's spooler job id and completion mode, as a cloud
    // that accepted them would.
    return reply(CloudOp::complete, attempt_id, "COMPLETED", request.spooler_job_id, request.completion_mode);
  }
  Answer abort_print_attempt(std::string_view, std::string_view attempt_id) const override {
    calls.push_back(CloudCall{CloudOp::abort, std::string(attempt_id), {}, {}, {}, {}, {}});
    return reply(CloudOp::abort, attempt_id, "ABORTED", std::nullopt, std::nullopt);
  }
  Answer mark_print_attempt_unknown(std::string_view, std::string_view attempt_id,
                                    const ShippingPrintAttemptUnknownRequestV1& request) const override {
    calls.push_back(CloudCall{CloudOp::mark_unknown, std::string(attempt_id), {}, {}, {}, {}, request});
    // Only the job id is echoed; the completion mode stays empty for RESULT_UNKNOWN.
    return reply(CloudOp::mark_unknown, attempt_id, "RESULT_UNKNOWN", request.spooler_job_id, std::nullopt);
  }

 private:
  // A queued scripted reply is consumed first. `standing` is consulted only when the queue for
  // that operation is empty, so an `edit` reply overrides a standing refusal once. The edit runs
  // last and can change any field, including those filled from `known`. An attempt never begun or
  // remembered gets empty shipment, parcel, printer and purpose.
  Answer reply(CloudOp op, std::string_view attempt_id, std::string status, std::optional<std::uint32_t> job,
               std::optional<PrintCompletionModeV1> mode) const {
    std::optional<CloudReply> scripted;
    if (auto it = script.find(op); it != script.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto st = standing.find(op); st != standing.end()) {
      return fail(st->second);
    }
    if (scripted && scripted->error) return fail(*scripted->error);
    ShippingPrintAttemptV1 answer;
    answer.attempt_id = std::string(attempt_id);
    answer.status = std::move(status);
    answer.device_unique_id = "device-1";
    answer.spooler_job_id = job;
    answer.completion_mode = mode;
    if (auto k = known.find(answer.attempt_id); k != known.end()) {
      answer.shipment_unique_id = k->second.shipment;
      answer.parcel_unique_id = k->second.parcel;
      answer.printer_name = k->second.printer;
      answer.purpose = k->second.reprint ? "REPRINT" : "INITIAL";
    }
    if (scripted && scripted->edit) scripted->edit(answer);
    return answer;
  }
};

// ---- printer --------------------------------------------------------------------------------------------------

class ScriptedPrinter final : public windows::PrinterBackend {
 public:
  using QueueAnswer = Result<windows::PrinterQueueState, AgentError>;
  using JobAnswer = Result<windows::SpoolerJobState, AgentError>;

  // Answers in order; the last one repeats.
  mutable std::deque<QueueAnswer> probes{windows::PrinterQueueState::READY};
  // Defaults give a ready queue and a job that reports printed. The print answer "17" matches
  // `record_of`'s default job id of 17.
  mutable std::deque<JobAnswer> jobs{windows::SpoolerJobState::PRINTED};
  Result<std::string, AgentError> print_answer = std::string("17");

  mutable std::size_t probe_calls = 0;
  mutable std::size_t prints = 0;
  mutable std::vector<std::string> queried_jobs;
  mutable std::vector<std::string> probed_queues;
  mutable std::vector<std::string> cancelled_jobs;

  // The queue names are logged so tests can check that probing used the request's queue.
  Result<windows::PrinterQueueState, AgentError> probe_printer_queue_state(std::string_view queue) const override {
    ++probe_calls;
    probed_queues.emplace_back(queue);
    return next(probes);
  }
  Result<std::string, AgentError> print_label_raster(std::string_view, const PrinterPaperFormV1&, std::uint16_t,
                                                     std::uint16_t, const PrintTemplateProfileV1&,
                                                     const LabelRaster&) const override {
    ++prints;
    return print_answer;
  }
  Result<LabelRaster, AgentError> layout_print_page(std::string_view, const PrinterPaperFormV1&, std::uint16_t,
                                                    std::uint16_t, const PrintTemplateProfileV1&,
                                                    const LabelRaster&) const override {
    // The test fails if this is ever called; the returned error only satisfies the signature.
    ADD_FAILURE() << "print attempts never lay out a preview";
    return fail(AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR));
  }
  Result<windows::SpoolerJobState, AgentError> query_spooler_job_state(std::string_view,
                                                                       std::string_view job) const override {
    queried_jobs.emplace_back(job);
    return next(jobs);
  }
  // Cancelling always succeeds; tests check which jobs were cancelled through `cancelled_jobs`.
  Result<void, AgentError> cancel_spooler_job(std::string_view, std::string_view job) const override {
    cancelled_jobs.emplace_back(job);
    return {};
  }

 private:
  // The front answer is popped only while others remain, so the last one repeats forever. An empty
  // deque would make `front()` undefined, so each list must keep at least one answer.
  template <class T>
  static T next(std::deque<T>& answers) {
    T answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
};

// ---- journal --------------------------------------------------------------------------------------------------

// The store's journal in a temporary folder, read a page at a time as the service's journal does, with a log
// of the moves and a way to make chosen moves fail.
class StoreJournal final : public PrintRecoveryJournal {
 public:
  // If the store cannot be opened the constructor throws, which fails the test's setup instead of
  // running against no journal.
  StoreJournal() : folder_("brenvia-attempts") {
    auto opened = storage::LocalStore::open(folder_ / "store.sqlite3");
    if (!opened) throw std::runtime_error("cannot open the test store");
    store_ = std::move(*opened);
  }

  storage::LocalStore& store() { return *store_; }

  // False: page through the whole list instead, as a journal without its own paged read does.
  bool paged = true;
  // Moves to these phases fail this many times more with the given error.
  mutable std::map<Phase, std::pair<int, AgentError>> refuse_moves;
  // Applied to every listed row, to show rows no valid journal can hold.
  std::function<void(Record&)> tamper_listed;

  // Only transitions the store accepted are logged, as (expected, new) phase pairs; refused moves
  // leave no entry.
  mutable std::vector<std::pair<Phase, Phase>> moves;
  mutable std::size_t creates = 0;
  mutable std::size_t lists = 0;

  Result<std::optional<Record>, AgentError> get(std::string_view attempt_id) const override {
    return storage::get_print_recovery(*store_, attempt_id);
  }
  Result<std::vector<Record>, AgentError> list_incomplete() const override {
    ++lists;
    return tampered(storage::list_incomplete_print_recoveries(*store_));
  }
  // The journal's position (time of update, attempt id) is mapped onto the store's list position;
  // an empty position reads from the start.
  Result<std::vector<Record>, AgentError> list_incomplete_after(
      const std::optional<IncompleteAttemptPosition>& after) const override {
    // With `paged` false, the base class's own `list_incomplete_after` is used instead of the
    // store's paged read.
    if (!paged) return PrintRecoveryJournal::list_incomplete_after(after);
    ++lists;
    std::optional<storage::PrintRecoveryListPosition> position;
    if (after) position = storage::PrintRecoveryListPosition{after->updated_at_unix, after->attempt_id};
    return tampered(storage::list_incomplete_print_recoveries_after(*store_, position));
  }
  Result<void, AgentError> create(const Record& record) const override {
    ++creates;
    return storage::create_print_recovery(*store_, record);
  }
  // Refusals are keyed by the target phase. For example, `{2, E}` under COMPLETED makes the next
  // two moves to COMPLETED return E without touching the store, and the third reaches the store.
  Result<void, AgentError> transition(Phase expected, const Record& record) const override {
    if (auto it = refuse_moves.find(record.phase); it != refuse_moves.end() && it->second.first > 0) {
      --it->second.first;
      return fail(it->second.second);
    }
    auto moved = storage::transition_print_recovery(*store_, expected, record);
    if (moved) moves.emplace_back(expected, record.phase);
    return moved;
  }

  // Test set-up: a row straight into the store in any phase.
  void put(const Record& record) {
    // Every row has to start as BEGIN_PENDING with no job id and is then moved through the store,
    // so the setup follows the same transitions the store allows.
    Record begin = record;
    begin.phase = Phase::BEGIN_PENDING;
    begin.spooler_job_id.reset();
    ASSERT_TRUE(storage::create_print_recovery(*store_, begin));
    if (record.phase == Phase::BEGIN_PENDING) return;
    // Walk the shortest allowed road to the wanted phase.
    std::vector<Phase> road;
    switch (record.phase) {
      case Phase::READY_TO_SUBMIT: road = {Phase::READY_TO_SUBMIT}; break;
      case Phase::JOB_SUBMITTED: road = {Phase::READY_TO_SUBMIT, Phase::JOB_SUBMITTED}; break;
      case Phase::COMPLETION_PENDING_SERVER:
        road = {Phase::READY_TO_SUBMIT, Phase::JOB_SUBMITTED, Phase::COMPLETION_PENDING_SERVER};
        break;
      case Phase::COMPLETED:
        road = {Phase::READY_TO_SUBMIT, Phase::JOB_SUBMITTED, Phase::COMPLETION_PENDING_SERVER, Phase::COMPLETED};
        break;
      case Phase::ABORT_PENDING: road = {Phase::ABORT_PENDING}; break;
      case Phase::ABORTED: road = {Phase::ABORT_PENDING, Phase::ABORTED}; break;
      case Phase::RESULT_UNKNOWN: road = {Phase::READY_TO_SUBMIT, Phase::RESULT_UNKNOWN}; break;
      case Phase::BEGIN_PENDING: break;
    }
    Phase from = Phase::BEGIN_PENDING;
    for (Phase step : road) {
      Record next = record;
      next.phase = step;
      // The job id is kept only in the phases that carry one here and cleared on the other steps,
      // so each step stores a row whose job id fits its phase.
      if (step != Phase::JOB_SUBMITTED && step != Phase::COMPLETION_PENDING_SERVER && step != Phase::COMPLETED &&
          step != Phase::RESULT_UNKNOWN) {
        next.spooler_job_id.reset();
      }
      auto moved = storage::transition_print_recovery(*store_, from, next);
      // `ASSERT_TRUE` returns from `put` at the first refused step, leaving the row in the last
      // phase it reached.
      ASSERT_TRUE(moved) << "cannot reach " << print_attempt_recovery_phase_text(step);
      from = step;
    }
  }

  // A missing row is reported as a test failure, and an empty Record is returned so the test can
  // go on to its other checks.
  Record stored(std::string_view attempt_id) const {
    auto row = storage::get_print_recovery(*store_, attempt_id);
    EXPECT_TRUE(row && *row) << attempt_id;
    return row && *row ? **row : Record{};
  }
  // Unlike `stored`, a missing row is a valid answer here (`nullopt`); only a read error fails the
  // test.
  std::optional<Record> find(std::string_view attempt_id) const {
    auto row = storage::get_print_recovery(*store_, attempt_id);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

 private:
  // The tamper function is applied only to a successful read; errors pass through untouched.
  Result<std::vector<Record>, AgentError> tampered(Result<std::vector<Record>, AgentError> rows) const {
    if (rows && tamper_listed) {
      for (Record& r : *rows) tamper_listed(r);
    }
    return rows;
  }

  // `folder_` is declared before `store_`, so the store is destroyed first and the SQLite file is
  // closed before the folder is removed.
  test_peers::TempFolder folder_;
  std::unique_ptr<storage::LocalStore> store_;
};

// ---- a request ------------------------------------------------------------------------------------------------

inline constexpr std::string_view kSession = "bridge-session-1";
// The same name is used as both the printer name and the queue name; `record_of` stores the queue
// name as the record's printer name.
inline constexpr std::string_view kQueue = "Label-1";
// Upper case on purpose: the journal keeps it in lower case, the cloud gets it as given.
inline const std::string kLabelSha = std::string(40, 'A') + std::string(24, '7');

// The paper is 760 by 1300 tenths of a millimetre, which matches "76x130". The raster is 2 by 3
// pixels at 203 dpi, which matches the request's own dpi.
inline PrintAttemptRequest sample_request(std::string attempt_id = "attempt-0000000001",
                                          std::string parcel = "PARCEL-1") {
  PrintAttemptRequest r;
  r.shipment_unique_id = "SHIP-1";
  r.attempt_id = std::move(attempt_id);
  r.parcel_unique_id = std::move(parcel);
  r.label_sha256 = kLabelSha;
  r.printer_name = std::string(kQueue);
  r.queue_name = std::string(kQueue);
  r.paper_form = PrinterPaperFormV1{256, "76x130", 760, 1300, std::nullopt};
  r.template_profile.official_template_code = "SF76130";
  r.template_profile.paper_id = 256;
  r.template_profile.paper_width_tenths_mm = 760;
  r.template_profile.paper_height_tenths_mm = 1300;
  r.template_profile.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  r.raster.width = 2;
  r.raster.height = 3;
  // The raster holds width × height × 4 bytes, here 2 × 3 × 4 = 24, all set to 255.
  r.raster.pixels.assign(2 * 3 * 4, 255);
  r.raster.dpi_x = r.raster.dpi_y = 203;
  r.horizontal_dpi = r.vertical_dpi = 203;
  return r;
}

// The journal record a run of `request` creates, in `phase`, with `job` where the phase keeps one.
inline Record record_of(const PrintAttemptRequest& request, Phase phase, std::optional<std::uint32_t> job = 17,
                        std::int64_t updated = 1'700'000'000) {
  Record r;
  r.attempt_id = request.attempt_id;
  r.shipment_unique_id = request.shipment_unique_id;
  r.parcel_unique_id = request.parcel_unique_id;
  // The digest is stored in lower case, so comparisons with the journal must not use the request's
  // upper-case `kLabelSha` as it is.
  r.label_sha256 = ascii_lowercase(request.label_sha256);
  r.printer_name = request.queue_name;
  r.purpose = request.reprint_command_id ? PrintAttemptRecoveryPurposeV1::REPRINT : PrintAttemptRecoveryPurposeV1::INITIAL;
  r.reprint_command_id = request.reprint_command_id;
  r.phase = phase;
  r.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  r.updated_at_unix = updated;
  // The phase's rule decides the job id: a rule that requires or allows one stores `job`, and one
  // that forbids it clears it.
  const auto rule = print_attempt_recovery_spooler_job_rule(phase);
  if (rule == SpoolerJobRule::PresentNonZero) r.spooler_job_id = job;
  if (rule == SpoolerJobRule::Absent) r.spooler_job_id.reset();
  if (rule == SpoolerJobRule::Either) r.spooler_job_id = job;
  return r;
}

}  // namespace brenvia::shipping::testing
