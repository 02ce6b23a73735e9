/*
 * Runs print attempts against scripted doubles: a cloud that records each call and can refuse or
 * edit its answers, a store-backed journal that records every phase move, a printer whose queue
 * probes and job states come from scripted queues, and a fake clock that records its sleeps
 * instead of waiting. The fixture sends each request to the initial or the reprint entry point
 * with the same shared parts, so rows and recorded calls carry over from one run to the next
 * within a test. The tests cover several paths. A request that fails a check, or a queue refused
 * before the begin, leaves no row. A new attempt moves through its phases in a fixed order. Every
 * doubt after the print call ends as result unknown. A repeated request is answered from its
 * stored row according to the row's phase. The last test drives the real CUPS back end against a
 * server that never answers.
 */
#include "agent-shipping/print_attempt_run.hpp"

#include <gtest/gtest.h>

#include "agent-shipping/print_attempt_settlement.hpp"
#include "agent-platform/print_spooler.hpp"
#include "agent-windows/printer_job.hpp"
#include "peers/env_override.hpp"
#include "peers/silent_server.hpp"
#include "print_attempt_doubles.hpp"

#include <chrono>

namespace brenvia::shipping {
namespace {

using namespace testing;
using windows::PrinterQueueState;
using windows::SpoolerJobState;
using namespace std::chrono_literals;

class PrintAttemptRunTest : public ::testing::Test {
 protected:
  Result<PrintAttemptOutcome, AgentError> run() { return run(request); }
  // A request with a reprint command goes to run_reprint_attempt and any other request goes to
  // run_initial_print_attempt. Both entry points get the same cloud, journal, printer, clock and
  // timing, so a second run sees what the first one left.
  Result<PrintAttemptOutcome, AgentError> run(const PrintAttemptRequest& r) {
    return r.reprint_command_id ? run_reprint_attempt({cloud, journal, printer, kSession, r, timing, clock})
                                : run_initial_print_attempt({cloud, journal, printer, kSession, r, timing, clock});
  }
  // A row of `request` stored in `phase` that the cloud knows.
  Record put(Phase phase, std::optional<std::uint32_t> job = 17) {
    // Writing the row to both the journal and the scripted cloud keeps the two sides in step, so a
    // resumed run meets an attempt the cloud already knows.
    Record r = record_of(request, phase, job);
    journal.put(r);
    cloud.remember(r);
    return r;
  }
  Result<std::optional<PrintAttemptOutcome>, AgentError> journal_answer() { return journal_answer(request); }
  // Asks the journal alone, with only the attempt, shipment, parcel and reprint keys and no label
  // digest or printer. The answer is nullopt when the run still has work to do, an outcome when
  // the row is settled, or an error.
  Result<std::optional<PrintAttemptOutcome>, AgentError> journal_answer(const PrintAttemptRequest& r) {
    return answer_print_attempt_from_journal(journal, r.attempt_id, r.shipment_unique_id, r.parcel_unique_id,
                                             r.reprint_command_id);
  }
  // Only the op kinds, in call order, so tests can compare the sequence of calls without their
  // payloads.
  std::vector<CloudOp> cloud_ops() const {
    std::vector<CloudOp> ops;
    for (const auto& c : cloud.calls) ops.push_back(c.op);
    return ops;
  }
  // Searches from the newest call backwards, so a test that made several calls of one kind sees
  // the latest. Returns nullptr when no call of that kind was made.
  const CloudCall* last(CloudOp op) const {
    for (auto it = cloud.calls.rbegin(); it != cloud.calls.rend(); ++it) {
      if (it->op == op) return &*it;
    }
    return nullptr;
  }

  PrintAttemptRequest request = sample_request();
  ScriptedCloud cloud;
  StoreJournal journal;
  ScriptedPrinter printer;
  FakeClock clock;
  // This is default-constructed. The doubt cases expect 1201 job queries for a 120 s time-out,
  // which fits polls every 100 ms.
  PrintAttemptTiming timing;
};

// ---- attempt ids ----

TEST(PrintAttemptIdTest, DerivedFromPurposeAndBothInputsInOrder) {
  // Digests of "INITIAL\0run-1\0SHIP-1" and "REPRINT\0cmd-1\0PARCEL-1".
  EXPECT_EQ(*derive_initial_print_attempt_id("run-1", "SHIP-1"),
            "66442e6452604f28a63665eb70b899e09c694341150fd4aa7309fa8f2fd00a1c");
  // The purpose is part of the hashed input, so the reprint helper uses its own derivation.
  EXPECT_EQ(*derive_reprint_attempt_id("cmd-1", "PARCEL-1"),
            "ef6b11ff085fe3bb3bf950094e4134417ef989afc29196b5980116c60b9931a5");

  // The id is deterministic: the same inputs give the same id again.
  const auto a = *derive_initial_print_attempt_id("run-1", "SHIP-1");
  EXPECT_EQ(*derive_initial_print_attempt_id("run-1", "SHIP-1"), a);
  // Swapping the two inputs gives a different id, so their order matters.
  EXPECT_NE(*derive_initial_print_attempt_id("SHIP-1", "run-1"), a);
  // The same inputs under the other purpose give a different id.
  EXPECT_NE(*derive_print_attempt_id(PrintAttemptPurpose::REPRINT, "run-1", "SHIP-1"), a);
  // The separator keeps the inputs apart: moving a byte across it gives another id.
  EXPECT_NE(*derive_initial_print_attempt_id("run-1S", "HIP-1"), a);
  // The automatic run chains them: the run key, then the parcel's id over it; a usable journal key.
  const auto parcel_id = *derive_initial_print_attempt_id(a, "PARCEL-1");
  // The chained id is expected to be 64 lower-case hex characters, and to pass the 16-to-64 path
  // identifier check used for journal keys.
  EXPECT_TRUE(is_lower_hex64(parcel_id));
  EXPECT_TRUE(is_path_identifier(parcel_id, 16, 64));
}

// An optional leading plus and leading zeros are accepted. Zero, empty text, a lone sign, a minus,
// surrounding spaces, a hex prefix and embedded text are refused, and so is anything above
// 4294967295, the largest 32-bit unsigned value; "4294967296" is one past it.
TEST(SpoolerJobIdTest, ReadsUnsigned32BitDecimalOnly) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> cases = {
      {"17", 17},         {"+17", 17},          {"0017", 17}, {"4294967295", 4294967295u},
      {"0", std::nullopt}, {"+0", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt}, {"-1", std::nullopt},
      {" 17", std::nullopt}, {"17 ", std::nullopt}, {"0x11", std::nullopt}, {"Label-1-17", std::nullopt},
  };
  // Streaming the text names the failing case in the output.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_spooler_job_id(text), expected) << text;
}

// ---- request checks ----

TEST_F(PrintAttemptRunTest, ARequestThatFailsACheckTouchesNothing) {
  // Each edit breaks exactly one check on an otherwise valid sample. All of them are expected to
  // be refused as BACKEND_REQUEST_REJECTED.
  const std::vector<std::pair<const char*, std::function<void(PrintAttemptRequest&)>>> cases = {
      {"no shipment", [](auto& r) { r.shipment_unique_id.clear(); }},
      {"attempt id of 15 bytes", [](auto& r) { r.attempt_id = "attempt-0000001"; }},
      {"no parcel", [](auto& r) { r.parcel_unique_id.clear(); }},
      {"digest of 63", [](auto& r) { r.label_sha256.pop_back(); }},
      {"digest not hex", [](auto& r) { r.label_sha256[5] = 'g'; }},
      {"printer differs in case only", [](auto& r) { r.printer_name = "label-1"; }},
      {"blank queue", [](auto& r) { r.queue_name = r.printer_name = " \t\u3000"; }},
      {"queue-idle profile", [](auto& r) { r.template_profile.completion_mode = PrintCompletionModeV1::QUEUE_IDLE; }},
      {"other paper id", [](auto& r) { r.template_profile.paper_id = 9; }},
      {"no profile width", [](auto& r) { r.template_profile.paper_width_tenths_mm.reset(); }},
      {"other width", [](auto& r) { r.template_profile.paper_width_tenths_mm = 761; }},
      {"width beyond 32767",
       [](auto& r) { r.template_profile.paper_width_tenths_mm = r.paper_form.width_tenths_mm = 32768; }},
      {"zero height", [](auto& r) { r.template_profile.paper_height_tenths_mm = r.paper_form.height_tenths_mm = 0; }},
      {"other height", [](auto& r) { r.template_profile.paper_height_tenths_mm = 1500; }},
      {"no horizontal dpi", [](auto& r) { r.horizontal_dpi = 0; }},
      {"no vertical dpi", [](auto& r) { r.vertical_dpi = 0; }},
      {"pixel bytes short", [](auto& r) { r.raster.pixels.pop_back(); }},
      // 2^31 x 2^31 pixels: the byte count would wrap, so the size alone is refused.
      {"raster beyond 2^62 pixels", [](auto& r) { r.raster.width = r.raster.height = 1u << 31; r.raster.pixels.clear(); }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    // A fresh sample for each case keeps edits from piling up, so each case fails on its own
    // check.
    PrintAttemptRequest bad = sample_request();
    edit(bad);
    auto result = run(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  }
  // After all the cases, nothing has happened anywhere: no cloud call, no probe, no print and no
  // row. So the checks run before the printer or the journal is touched.
  EXPECT_TRUE(cloud.calls.empty());
  EXPECT_EQ(printer.probe_calls + printer.prints, 0u);
  EXPECT_FALSE(journal.find(request.attempt_id));
}

TEST_F(PrintAttemptRunTest, AReprintWithoutItsCommandIsRefused) {
  // Called directly, not through run(). The sample has no reprint command, and run() would have
  // routed it to the initial entry point.
  auto result = run_reprint_attempt({cloud, journal, printer, kSession, request, timing, clock});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  EXPECT_EQ(printer.probe_calls, 0u);
  EXPECT_FALSE(journal.find(request.attempt_id));
}

// ---- the road of a new attempt ----

TEST_F(PrintAttemptRunTest, ANewAttemptPrintsOnceAndEndsCompleted) {
  // The clock's time becomes the row's updated time, which the whole-row comparison below checks.
  clock.unix = 1'800'000'123;
  auto result = run();
  // Prints the error code name if the run failed.
  ASSERT_TRUE(result) << agent_error_code_text(result.error().code);
  EXPECT_EQ(*result, PrintAttemptOutcome::Completed);
  EXPECT_EQ(printer.prints, 1u);
  // The job id the printer returned is watched as text.
  EXPECT_EQ(printer.queried_jobs, std::vector<std::string>{"17"});

  // A clean run makes exactly two cloud calls, a begin and then a complete, with nothing in
  // between.
  EXPECT_EQ(cloud_ops(), (std::vector<CloudOp>{CloudOp::begin, CloudOp::complete}));
  const CloudCall& begin = cloud.calls[0];
  EXPECT_EQ(begin.shipment_unique_id, "SHIP-1");
  // The digest goes to the cloud as the request gave it, into the journal in lower case.
  EXPECT_EQ(*begin.begin, (ShippingPrintAttemptBeginRequestV1{request.attempt_id, "PARCEL-1", kLabelSha, "Label-1"}));
  // The completion carries the job id and the strict spooler mode. The last field is false on this
  // first try; the settlement tests show it as true on the retry.
  EXPECT_EQ(cloud.calls[1].complete,
            (ShippingPrintAttemptCompleteRequestV1{17, PrintCompletionModeV1::STRICT_SPOOLER, false}));

  // Each phase is written before the step it allows. JOB_SUBMITTED is written after the print call
  // with the job id and before the watch, so a crash at any point leaves a row that says how far
  // the attempt got.
  EXPECT_EQ(journal.moves, (std::vector<std::pair<Phase, Phase>>{
                               {Phase::BEGIN_PENDING, Phase::READY_TO_SUBMIT},
                               {Phase::READY_TO_SUBMIT, Phase::JOB_SUBMITTED},
                               {Phase::JOB_SUBMITTED, Phase::COMPLETION_PENDING_SERVER},
                               {Phase::COMPLETION_PENDING_SERVER, Phase::COMPLETED}}));
  // The whole row is compared, including the job id and the time taken from the clock.
  EXPECT_EQ(journal.stored(request.attempt_id), record_of(request, Phase::COMPLETED, 17, 1'800'000'123));
}

TEST_F(PrintAttemptRunTest, AReprintBeginsWithItsCommand) {
  request.reprint_command_id = "reprint-cmd-1";
  auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PrintAttemptOutcome::Completed);
  // The fixture routes a request with a command to the reprint path, so the first call is
  // begin_reprint and it carries the command.
  ASSERT_EQ(cloud.calls[0].op, CloudOp::begin_reprint);
  EXPECT_EQ(cloud.calls[0].reprint_command_id, "reprint-cmd-1");
  const Record row = journal.stored(request.attempt_id);
  EXPECT_EQ(row.purpose, PrintAttemptRecoveryPurposeV1::REPRINT);
  EXPECT_EQ(row.reprint_command_id, "reprint-cmd-1");
}

TEST_F(PrintAttemptRunTest, AQueueThatStaysBusyRefusesAfterFiveSecondsWithoutARow) {
  // A single scripted BUSY keeps answering, so the run polls for the full 5 s. It never sleeps
  // longer than 100 ms at a time, then refuses, naming the printer with a BUSY issue.
  printer.probes = {PrinterQueueState::BUSY};
  auto result = run();
  ASSERT_FALSE(result);
  AgentError busy = AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE);
  busy.printer_issues = {{"Label-1", PrinterQueueIssueKindV1::BUSY}};
  EXPECT_EQ(result.error(), busy);
  EXPECT_EQ(clock.slept(), 5s);
  for (auto s : clock.sleeps) EXPECT_LE(s, 100ms);
  // The refusal comes before the begin, so there is no row to recover and no cloud call.
  EXPECT_FALSE(journal.find(request.attempt_id));
  EXPECT_TRUE(cloud.calls.empty());
}

TEST_F(PrintAttemptRunTest, AQueueBusyForAWhileIsWaitedFor) {
  // Two BUSY answers then READY give two 100 ms sleeps, 200 ms in all.
  printer.probes = {PrinterQueueState::BUSY, PrinterQueueState::BUSY, PrinterQueueState::READY};
  auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PrintAttemptOutcome::Completed);
  EXPECT_EQ(clock.slept(), 200ms);
}

TEST_F(PrintAttemptRunTest, AnUnavailableQueueOrAFailedProbeRefusesAtOnce) {
  AgentError unavailable = AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE);
  unavailable.printer_issues = {{"Label-1", PrinterQueueIssueKindV1::UNAVAILABLE}};
  const AgentError probe_error = AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN);
  // An UNAVAILABLE queue is reported with an issue list. A failed probe returns the probe's own
  // error unchanged.
  const std::vector<std::pair<ScriptedPrinter::QueueAnswer, AgentError>> cases = {
      {PrinterQueueState::UNAVAILABLE, unavailable}, {fail(probe_error), probe_error}};
  for (const auto& [answer, expected] : cases) {
    printer.probes = {answer};
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
  }
  // Neither case waits, and both cases run on the same fixture, so not one sleep was recorded.
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(journal.find(request.attempt_id));
}

TEST_F(PrintAttemptRunTest, AQueueLostBetweenBeginAndPrintWithdrawsTheAttempt) {
  // The first probe passes before the begin; the second, before the print, finds the queue gone.
  // The begin already reached the cloud, so the attempt is aborted there and in the journal.
  printer.probes = {PrinterQueueState::READY, PrinterQueueState::UNAVAILABLE};
  auto result = run();
  ASSERT_FALSE(result);
  // No issue list: the refusal stands for the withdrawn attempt, not for one probe.
  EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
  EXPECT_EQ(printer.prints, 0u);
  EXPECT_EQ(cloud_ops(), (std::vector<CloudOp>{CloudOp::begin, CloudOp::abort}));
  EXPECT_EQ(journal.stored(request.attempt_id).phase, Phase::ABORTED);
}

TEST_F(PrintAttemptRunTest, AWithdrawalTheCloudRefusesLeavesTheRowForRecovery) {
  printer.probes = {PrinterQueueState::READY, PrinterQueueState::UNAVAILABLE};
  // A 500 on the abort is reported as BACKEND_UNAVAILABLE. The row stays in ABORT_PENDING, and a
  // later run sends the abort again, as the dispatch table below shows.
  cloud.refuse(CloudOp::abort, cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED, 500));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));
  EXPECT_EQ(journal.stored(request.attempt_id).phase, Phase::ABORT_PENDING);
}

TEST_F(PrintAttemptRunTest, ABeginNotAnsweredForThisAttemptLeavesItBeginPending) {
  // Each edit makes the begin answer describe something other than this attempt. None of them may
  // let the print go ahead.
  const std::vector<std::pair<const char*, std::function<void(ShippingPrintAttemptV1&)>>> cases = {
      {"other attempt", [](auto& a) { a.attempt_id = "attempt-9999999999"; }},
      {"other shipment", [](auto& a) { a.shipment_unique_id = "SHIP-2"; }},
      {"other parcel", [](auto& a) { a.parcel_unique_id = "PARCEL-2"; }},
      {"reprint purpose", [](auto& a) { a.purpose = "REPRINT"; }},
      {"lower-case purpose", [](auto& a) { a.purpose = "initial"; }},
      {"blank device", [](auto& a) { a.device_unique_id = " \t"; }},
      {"already completed", [](auto& a) { a.status = "COMPLETED"; }},
      {"other printer", [](auto& a) { a.printer_name = "label-1"; }},
      {"a job already", [](auto& a) { a.spooler_job_id = 5; }},
  };
  // All the cases reuse one request, so each run meets the BEGIN_PENDING row left by the last.
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    cloud.then_edit(CloudOp::begin, edit);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
    EXPECT_EQ(journal.stored(request.attempt_id).phase, Phase::BEGIN_PENDING);
  }
  EXPECT_EQ(printer.prints, 0u);
  // Each repeat met its row in BEGIN_PENDING and began again; the row was created once.
  EXPECT_EQ(journal.creates, 1u);
  // One begin call is made per case.
  EXPECT_EQ(cloud.count(CloudOp::begin), cases.size());
}

TEST_F(PrintAttemptRunTest, ABeginErrorIsReturnedAndTheRowStays) {
  // A 409 rejection is passed back unchanged, status included, and the row waits in BEGIN_PENDING
  // for a later run.
  const AgentError refused = cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED, 409);
  cloud.then_error(CloudOp::begin, refused);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), refused);
  EXPECT_EQ(journal.stored(request.attempt_id).phase, Phase::BEGIN_PENDING);
  EXPECT_EQ(printer.prints, 0u);
}

// ---- after the print: every doubt ends as result unknown, never as a second print ----

TEST_F(PrintAttemptRunTest, DoubtsAfterThePrintCallEndResultUnknown) {
  // job_text is what the print call returns, jobs and probes are the scripted job and queue
  // states, code is the error code expected in the mark-unknown call, job is the job id expected
  // to be recorded, and queries is the number of job state queries expected.
  struct Case {
    const char* name;
    Result<std::string, AgentError> job_text;
    std::deque<ScriptedPrinter::JobAnswer> jobs;
    std::deque<ScriptedPrinter::QueueAnswer> probes;
    std::string_view code;
    std::optional<std::uint32_t> job;
    std::size_t queries;
  };
  const AgentError spooler_error = AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN);
  // The first two probes in the queue-gone and unreadable-queue cases pass the checks before the
  // begin and before the print. The third probe is made during the watch of a pending job.
  const std::vector<Case> cases = {
      {"print call failed", fail(spooler_error), {SpoolerJobState::PRINTED}, {PrinterQueueState::READY},
       kPrintSubmissionUnknown, std::nullopt, 0},
      {"job id 0", std::string("0"), {SpoolerJobState::PRINTED}, {PrinterQueueState::READY}, kPrintJobIdUnknown,
       std::nullopt, 0},
      {"job id not a number", std::string("job-17"), {SpoolerJobState::PRINTED}, {PrinterQueueState::READY},
       kPrintJobIdUnknown, std::nullopt, 0},
      {"job failed", std::string("23"), {SpoolerJobState::FAILED}, {PrinterQueueState::READY}, kPrintJobResultUnknown,
       23, 1},
      {"job state unreadable", std::string("23"), {fail(spooler_error)}, {PrinterQueueState::READY},
       kPrintJobResultUnknown, 23, 1},
      {"pending on a queue gone", std::string("23"), {SpoolerJobState::PENDING},
       {PrinterQueueState::READY, PrinterQueueState::READY, PrinterQueueState::UNAVAILABLE}, kPrintJobResultUnknown,
       23, 1},
      {"pending, queue unreadable", std::string("23"), {SpoolerJobState::PENDING},
       {PrinterQueueState::READY, PrinterQueueState::READY, fail(spooler_error)}, kPrintJobResultUnknown, 23, 1},
      // 120 s of 100 ms polls on a queue that can print: the first query and 1200 more.
      {"pending past the time-out", std::string("+23"), {SpoolerJobState::PENDING}, {PrinterQueueState::READY},
       kPrintJobResultUnknown, 23, 1201},
      {"pending on a busy queue past the time-out", std::string("23"), {SpoolerJobState::PENDING},
       {PrinterQueueState::READY, PrinterQueueState::READY, PrinterQueueState::BUSY}, kPrintJobResultUnknown, 23, 1201},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new attempt id per case keeps rows apart. The cloud calls accumulate across cases, so the
    // last mark-unknown call is looked up rather than counted.
    request = sample_request("attempt-doubt-" + std::to_string(1000 + n++));
    // Only the printer's own counters are reset. The journal and cloud carry rows from the earlier
    // cases.
    printer.print_answer = c.job_text;
    printer.jobs = c.jobs;
    printer.probes = c.probes;
    printer.queried_jobs.clear();
    printer.cancelled_jobs.clear();
    printer.prints = 0;

    auto result = run();
    // The print call was made, so every doubt is a settled outcome and not an error.
    ASSERT_TRUE(result) << agent_error_code_text(result.error().code);
    EXPECT_EQ(*result, PrintAttemptOutcome::ResultUnknown);
    EXPECT_EQ(printer.prints, 1u);
    EXPECT_EQ(printer.queried_jobs.size(), c.queries);
    const CloudCall* marked = last(CloudOp::mark_unknown);
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->attempt_id, request.attempt_id);
    EXPECT_EQ(marked->unknown->error_code, c.code);
    EXPECT_EQ(marked->unknown->spooler_job_id, c.job);
    const Record row = journal.stored(request.attempt_id);
    EXPECT_EQ(row.phase, Phase::RESULT_UNKNOWN);
    EXPECT_EQ(row.spooler_job_id, c.job);
    // A job in the spooler that did not print is taken out before the attempt is given up.
    const std::vector<std::string> cancelled =
        c.job ? std::vector<std::string>{*c.job_text} : std::vector<std::string>{};
    EXPECT_EQ(printer.cancelled_jobs, cancelled);
    // A second run of the same request returns the settled outcome and calls nobody.
    const std::size_t calls = cloud.calls.size();
    // The row is now RESULT_UNKNOWN, so the journal answers the second run.
    auto again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, PrintAttemptOutcome::ResultUnknown);
    EXPECT_EQ(cloud.calls.size(), calls);
    EXPECT_EQ(printer.prints, 1u);
  }
}

TEST_F(PrintAttemptRunTest, TheWatchPollsUntilTheTimeOut) {
  printer.jobs = {SpoolerJobState::PENDING, SpoolerJobState::PENDING, SpoolerJobState::PRINTED};
  // Two PENDING answers then PRINTED give two 100 ms sleeps before the job is seen as printed.
  timing = PrintAttemptTiming{std::chrono::milliseconds(120'000), std::chrono::milliseconds(100)};
  ASSERT_EQ(*run(), PrintAttemptOutcome::Completed);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{100ms, 100ms}));

  // Given up once the time since the start reaches the time-out, not one poll later.
  FakeClock other;
  // Every query answers PENDING. With a 1 s time-out and 300 ms polls, the queries fall at 0, 300,
  // 600, 900 and 1200 ms: five queries and four sleeps. At 1200 ms the time-out has been reached,
  // so the watch stops without sleeping again.
  ScriptedPrinter pending;
  pending.jobs = {SpoolerJobState::PENDING};
  auto watched = watch_spooler_job(pending, "Label-1", "5", PrintAttemptTiming{1s, 300ms}, other);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN));
  EXPECT_EQ(other.slept(), 1200ms);
  EXPECT_EQ(pending.queried_jobs.size(), 5u);
}

TEST_F(PrintAttemptRunTest, AJobIdTheJournalRefusesTwiceIsMarkedUnknown) {
  // The move to JOB_SUBMITTED is refused twice, once on the first try and once on the retry, so
  // the job id never becomes durable.
  journal.refuse_moves[Phase::JOB_SUBMITTED] = {2, AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED)};
  auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PrintAttemptOutcome::ResultUnknown);
  const CloudCall* marked = last(CloudOp::mark_unknown);
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->unknown->error_code, kPrintJournalUpdateUnknown);
  EXPECT_EQ(marked->unknown->spooler_job_id, 17u);
  // The job was watched all the same, and its PRINTED decided nothing.
  EXPECT_EQ(printer.queried_jobs.size(), 1u);
  EXPECT_EQ(cloud.count(CloudOp::complete), 0u);
  // The row goes from READY_TO_SUBMIT straight to RESULT_UNKNOWN, and the mark itself records the
  // job id.
  EXPECT_EQ(journal.moves.back(), (std::pair{Phase::READY_TO_SUBMIT, Phase::RESULT_UNKNOWN}));
  EXPECT_EQ(journal.stored(request.attempt_id).spooler_job_id, 17u);
}

TEST_F(PrintAttemptRunTest, AJobIdTheJournalRefusesOnceIsRecordedOnTheSecondTry) {
  // A single refusal is absorbed by the retry, and the attempt completes normally.
  journal.refuse_moves[Phase::JOB_SUBMITTED] = {1, AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED)};
  auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PrintAttemptOutcome::Completed);
  EXPECT_EQ(cloud.count(CloudOp::mark_unknown), 0u);
}

TEST_F(PrintAttemptRunTest, ACompletionTheCloudDoesNotConfirmIsDeferred) {
  // The cloud's refusal defers the completion. The print succeeded, so the run still returns an
  // outcome, not an error.
  cloud.refuse(CloudOp::complete, cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PrintAttemptOutcome::CompletionDeferred);
  EXPECT_EQ(journal.stored(request.attempt_id).phase, Phase::COMPLETION_PENDING_SERVER);

  // The next run of the request sends the completion again, and prints nothing.
  cloud.accept(CloudOp::complete);
  // The row is in COMPLETION_PENDING_SERVER, so the rerun only resends the completion.
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, PrintAttemptOutcome::Completed);
  EXPECT_EQ(printer.prints, 1u);
}

TEST_F(PrintAttemptRunTest, AnErrorMovingToCompletionPendingIsReturned) {
  // Here the journal error is returned as it is. The row is left in JOB_SUBMITTED and no
  // completion is sent.
  journal.refuse_moves[Phase::COMPLETION_PENDING_SERVER] = {1, AgentError::of(AgentErrorCode::COMMAND_CONFLICT)};
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::COMMAND_CONFLICT));
  EXPECT_EQ(journal.stored(request.attempt_id).phase, Phase::JOB_SUBMITTED);
}

// ---- a repeated request meets its row ----

TEST_F(PrintAttemptRunTest, AStoredRowIsDispatchedByItsPhase) {
  // phase is the stored phase, expected is the run's result, calls is the cloud ops it makes,
  // prints is the number of print calls, and after is the phase the row must end in.
  struct Case {
    Phase phase;
    Result<PrintAttemptOutcome, AgentError> expected;
    std::vector<CloudOp> calls;
    std::size_t prints;
    Phase after;
  };
  // A row in READY_TO_SUBMIT or JOB_SUBMITTED may already have printed. The run returns this error
  // without calls and leaves the row alone rather than print a second time.
  const auto unknown = fail(AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN));
  const std::vector<Case> cases = {
      {Phase::BEGIN_PENDING, PrintAttemptOutcome::Completed, {CloudOp::begin, CloudOp::complete}, 1, Phase::COMPLETED},
      {Phase::READY_TO_SUBMIT, unknown, {}, 0, Phase::READY_TO_SUBMIT},
      {Phase::JOB_SUBMITTED, unknown, {}, 0, Phase::JOB_SUBMITTED},
      {Phase::COMPLETION_PENDING_SERVER, PrintAttemptOutcome::Completed, {CloudOp::complete}, 0, Phase::COMPLETED},
      {Phase::COMPLETED, PrintAttemptOutcome::Completed, {}, 0, Phase::COMPLETED},
      {Phase::ABORT_PENDING, PrintAttemptOutcome::Aborted, {CloudOp::abort}, 0, Phase::ABORTED},
      {Phase::ABORTED, PrintAttemptOutcome::Aborted, {}, 0, Phase::ABORTED},
      {Phase::RESULT_UNKNOWN, PrintAttemptOutcome::ResultUnknown, {}, 0, Phase::RESULT_UNKNOWN},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(print_attempt_recovery_phase_text(c.phase));
    // Each phase gets its own attempt id, so each starts with no row.
    request = sample_request("attempt-stored-" + std::to_string(1000 + n++));
    // The request names the digest in upper case; the row holds it in lower case: the same attempt.
    auto none = journal_answer();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt) << "no row yet";
    put(c.phase);
    // put's bookkeeping is cleared so that only the run's own calls are compared. The probe count
    // is kept as a baseline because it is not reset.
    cloud.calls.clear();
    printer.prints = 0;
    const std::size_t probes = printer.probe_calls;

    // Before the label exists, the journal alone answers exactly the phases that the run answers without a call.
    auto early = journal_answer();
    // Phases the run settles without a call or print must get the same answer from the journal
    // alone. Every other phase must get nullopt, which leaves it to the run.
    if (c.calls.empty() && c.prints == 0) {
      ASSERT_EQ(early.has_value(), c.expected.has_value());
      if (early) {
        EXPECT_EQ(*early, std::optional<PrintAttemptOutcome>(*c.expected));
      } else {
        EXPECT_EQ(early.error(), c.expected.error());
      }
    } else {
      ASSERT_TRUE(early);
      EXPECT_EQ(*early, std::nullopt) << "a row still to be begun or finished";
    }
    EXPECT_TRUE(cloud.calls.empty());
    EXPECT_EQ(printer.probe_calls, probes);

    auto result = run();
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_EQ(result.error(), c.expected.error());
    }
    EXPECT_EQ(cloud_ops(), c.calls);
    EXPECT_EQ(printer.prints, c.prints);
    // Only a row still to be begun looks at the printer (before the begin and again before the print).
    EXPECT_EQ(printer.probe_calls - probes, c.phase == Phase::BEGIN_PENDING ? 2u : 0u);
    EXPECT_EQ(journal.stored(request.attempt_id).phase, c.after);
  }
}

TEST_F(PrintAttemptRunTest, AStoredBeginPendingRowWaitsForTheQueueFirst) {
  // The begin comes only after a ready probe, so an unavailable queue leaves the stored row
  // untouched and the cloud uncalled.
  put(Phase::BEGIN_PENDING);
  printer.probes = {PrinterQueueState::UNAVAILABLE};
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, AgentErrorCode::PRINTER_UNAVAILABLE);
  EXPECT_TRUE(cloud.calls.empty());
  EXPECT_EQ(journal.stored(request.attempt_id).phase, Phase::BEGIN_PENDING);
}

TEST_F(PrintAttemptRunTest, AnotherAttemptUnderTheSameIdIsAConflict) {
  // A settled row under the same id, which every variant below conflicts with.
  put(Phase::COMPLETED);
  const Record before = journal.stored(request.attempt_id);
  const std::vector<std::pair<const char*, std::function<void(PrintAttemptRequest&)>>> cases = {
      {"other shipment", [](auto& r) { r.shipment_unique_id = "SHIP-2"; }},
      {"other parcel", [](auto& r) { r.parcel_unique_id = "PARCEL-2"; }},
      {"other digest", [](auto& r) { r.label_sha256[0] = 'B'; }},
      {"other printer", [](auto& r) { r.queue_name = r.printer_name = "Label-2"; }},
      {"printer differing in case", [](auto& r) { r.queue_name = r.printer_name = "LABEL-1"; }},
      {"a reprint", [](auto& r) { r.reprint_command_id = "reprint-cmd-1"; }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    PrintAttemptRequest other = request;
    edit(other);
    auto result = run(other);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::COMMAND_CONFLICT));
    // Read before the label, the journal leaves to the run what it can tell apart (the run answers the conflict
    // once it has the label); a settled row answers whatever label or printer comes later: it never prints again.
    auto early = journal_answer(other);
    ASSERT_TRUE(early);
    // journal_answer passes no digest or printer, so those variants look like the stored attempt
    // to it and get the settled outcome.
    const bool differs_in_the_label_or_printer =
        other.label_sha256 != request.label_sha256 || other.queue_name != request.queue_name;
    EXPECT_EQ(*early, differs_in_the_label_or_printer ? std::optional(PrintAttemptOutcome::Completed) : std::nullopt);
  }
  // The digest in another letter case is the same label.
  PrintAttemptRequest lower = request;
  // Only the letter case of the digest differs, so this is the stored attempt and the run answers
  // from the row.
  lower.label_sha256 = ascii_lowercase(lower.label_sha256);
  EXPECT_TRUE(run(lower));

  // No conflicting run changed the row or reached the cloud.
  EXPECT_EQ(journal.stored(request.attempt_id), before);
  EXPECT_TRUE(cloud.calls.empty());
}

TEST_F(PrintAttemptRunTest, AReprintUnderAnotherCommandIsAConflict) {
  request.reprint_command_id = "reprint-cmd-1";
  // Even a settled ABORTED row conflicts with a request under a different command or with no
  // command.
  put(Phase::ABORTED);
  PrintAttemptRequest other = request;
  other.reprint_command_id = "reprint-cmd-2";
  auto result = run(other);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::COMMAND_CONFLICT));
  PrintAttemptRequest initial = request;
  initial.reprint_command_id.reset();
  auto as_initial = run(initial);
  ASSERT_FALSE(as_initial);
  EXPECT_EQ(as_initial.error(), AgentError::of(AgentErrorCode::COMMAND_CONFLICT));
}

TEST_F(PrintAttemptRunTest, AJournalReadErrorIsReturnedBeforeAnythingHappens) {
  // A stored row that no longer reads: the get fails, nothing is probed or sent.
  put(Phase::BEGIN_PENDING);
  // Overwriting the stored fact makes the row unreadable, while the row itself still exists under
  // the key.
  auto broken = storage::with_store(journal.store(), [](storage::Connection& db) {
    return storage::execute_statement(db, "UPDATE print_recovery SET fact_json = '{}'");
  });
  ASSERT_TRUE(broken);
  auto early = journal_answer();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // The read error stops the run before the first probe.
  EXPECT_EQ(printer.probe_calls, 0u);
  EXPECT_TRUE(cloud.calls.empty());
}

TEST_F(PrintAttemptRunTest, AClockSteppedBackDoesNotTurnAPrintedLabelIntoAnError) {
  // The row was created at a later wall time than the clock now reads.
  clock.unix = 1'800'000'500;
  // The first run creates the row at the later time. The begin then fails, and the row is left in
  // BEGIN_PENDING.
  cloud.then_error(CloudOp::begin, cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  ASSERT_FALSE(run());
  clock.unix = 1'800'000'000;
  auto result = run();
  ASSERT_TRUE(result) << agent_error_code_text(result.error().code);
  EXPECT_EQ(*result, PrintAttemptOutcome::Completed);
  // Every later move kept the row's time instead of writing the earlier clock reading.
  EXPECT_EQ(journal.stored(request.attempt_id).updated_at_unix, 1'800'000'500);
}

// The real printer back end against a print scheduler that accepts the connection and never answers: the job
// state query ends at the spooler's deadline, and the watch ends with PRINT_RESULT_UNKNOWN within its time-out
// plus a few seconds instead of waiting on the scheduler.
TEST(SpoolerJobWatch, AWedgedSchedulerEndsTheWatchAsResultUnknown) {
  // The silent server accepts connections and never answers. The override points CUPS_SERVER at it
  // for this test's scope.
  test_peers::SilentServer wedged;
  test_peers::EnvOverride server("CUPS_SERVER", "127.0.0.1:" + std::to_string(wedged.port()));
  // Each spooler call is limited to 1 s. The limit is reset before the assertions, so a failed
  // ASSERT cannot leave it set for later tests.
  platform::set_spooler_call_limits({1s, nullptr});
  const windows::CupsPrinterBackend printer;
  const PrintAttemptTiming timing{2s, 100ms};
  const auto start = std::chrono::steady_clock::now();
  auto watched = watch_spooler_job(printer, "Label-1", "17", timing);
  const auto took = std::chrono::steady_clock::now() - start;
  platform::set_spooler_call_limits({});
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN));
  EXPECT_TRUE(wedged.was_dialled());
  // The 3 s margin above the 2 s time-out allows for one bounded call still in flight when the
  // watch ends.
  EXPECT_LT(took, timing.completion_timeout + 3s);
}

}  // namespace
}  // namespace brenvia::shipping
