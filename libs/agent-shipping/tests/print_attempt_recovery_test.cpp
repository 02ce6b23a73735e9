/*
 * Tests for the recovery pass (resume_print_attempt) and for abort_begin_pending_attempt, run
 * against a scripted cloud, a store-backed journal, a scripted printer and a fake clock. The
 * fixture's put writes one row to the journal and tells the cloud about it. Each test then sets
 * the cloud's replies, the printer's job and queue answers, or the journal's failures, and runs a
 * pass. It checks the blocked flag or the error, which cloud operations were sent, and the phase
 * each row ends in. Later tests check how a pass pages through a journal list that is too long to
 * show in one go.
 */
#include "agent-shipping/print_attempt_recovery.hpp"

#include <gtest/gtest.h>

#include "agent-shipping/print_attempt_run.hpp"
#include "agent-shipping/print_attempt_settlement.hpp"
#include "print_attempt_doubles.hpp"

namespace brenvia::shipping {
namespace {

using namespace testing;
using windows::PrinterQueueState;
using windows::SpoolerJobState;

class RecoveryTest : public ::testing::Test {
 protected:
  // The bool is true when a row is left that keeps printing blocked. An error result means the
  // pass stopped.
  Result<bool, AgentError> resume() { return resume_print_attempt(cloud, journal, printer, kSession, clock); }
  // A stored row of its own attempt, `updated` apart from the others, that the cloud knows.
  Record put(std::string attempt_id, Phase phase, std::optional<std::uint32_t> job = 17,
             std::int64_t updated = 1'700'000'000) {
    Record r = record_of(sample_request(std::move(attempt_id)), phase, job, updated);
    journal.put(r);
    cloud.remember(r);
    return r;
  }
  // Reads the phase back from the journal's store, not from the record that put returned.
  Phase phase_of(std::string_view id) { return journal.stored(id).phase; }

  ScriptedCloud cloud;
  StoreJournal journal;
  ScriptedPrinter printer;
  FakeClock clock;
};

TEST_F(RecoveryTest, AnEmptyJournalIsNotBlockedAndCallsNobody) {
  auto blocked = resume();
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(*blocked);
  // Even with no rows, the pass reads the journal's list twice.
  EXPECT_EQ(journal.lists, 2u);
  EXPECT_TRUE(cloud.calls.empty());
  EXPECT_EQ(printer.probe_calls, 0u);
  EXPECT_TRUE(printer.queried_jobs.empty());
}

TEST_F(RecoveryTest, EachPhaseIsSettledWithoutPrinting) {
  struct Case {
    const char* name;
    Phase phase;
    std::deque<ScriptedPrinter::JobAnswer> jobs;
    std::deque<ScriptedPrinter::QueueAnswer> probes;
    std::vector<CloudOp> calls;
    Phase after;
    bool blocked;
    std::string_view unknown_code = {};
  };
  // One failing answer serves both as a job answer and as a queue answer, to script an unreadable
  // spooler.
  const auto spooler_error = fail(AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN));
  const std::vector<Case> cases = {
      {"begin pending is withdrawn", Phase::BEGIN_PENDING, {}, {}, {CloudOp::abort}, Phase::ABORTED, false},
      {"ready to submit is unknown", Phase::READY_TO_SUBMIT, {}, {}, {CloudOp::mark_unknown}, Phase::RESULT_UNKNOWN,
       false, kPrintSubmissionUnknown},
      {"submitted and printed", Phase::JOB_SUBMITTED, {SpoolerJobState::PRINTED}, {}, {CloudOp::complete},
       Phase::COMPLETED, false},
      {"submitted and failed", Phase::JOB_SUBMITTED, {SpoolerJobState::FAILED}, {}, {CloudOp::mark_unknown},
       Phase::RESULT_UNKNOWN, false, kPrintJobResultUnknown},
      {"submitted, job unreadable", Phase::JOB_SUBMITTED, {spooler_error}, {}, {CloudOp::mark_unknown},
       Phase::RESULT_UNKNOWN, false, kPrintJobResultUnknown},
      {"pending on a ready queue", Phase::JOB_SUBMITTED, {SpoolerJobState::PENDING}, {PrinterQueueState::READY},
       {CloudOp::mark_unknown}, Phase::RESULT_UNKNOWN, false, kPrintJobResultUnknown},
      {"pending on an unavailable queue", Phase::JOB_SUBMITTED, {SpoolerJobState::PENDING},
       {PrinterQueueState::UNAVAILABLE}, {CloudOp::mark_unknown}, Phase::RESULT_UNKNOWN, false,
       kPrintJobResultUnknown},
      {"pending, queue unreadable", Phase::JOB_SUBMITTED, {SpoolerJobState::PENDING}, {spooler_error},
       {CloudOp::mark_unknown}, Phase::RESULT_UNKNOWN, false, kPrintJobResultUnknown},
      {"pending on a busy queue stays", Phase::JOB_SUBMITTED, {SpoolerJobState::PENDING}, {PrinterQueueState::BUSY},
       {}, Phase::JOB_SUBMITTED, true},
      {"completion pending", Phase::COMPLETION_PENDING_SERVER, {}, {}, {CloudOp::complete}, Phase::COMPLETED, false},
      {"abort pending", Phase::ABORT_PENDING, {}, {}, {CloudOp::abort}, Phase::ABORTED, false},
  };
  // Gives each case its own id: the first case gets "attempt-recover-100", the second
  // "attempt-recover-101", and so on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "attempt-recover-" + std::to_string(100 + n++);
    // READY_TO_SUBMIT rows are stored with no spooler job. Every other phase gets job 23.
    put(id, c.phase, c.phase == Phase::READY_TO_SUBMIT ? std::nullopt : std::optional<std::uint32_t>{23});
    // Clears the calls that put and earlier cases made, so that only this case's pass is compared.
    cloud.calls.clear();
    // When a case scripts no answers, the printer falls back to PRINTED and READY. A case that
    // never asks the printer then leaves no empty queue behind for later cases.
    printer.jobs = c.jobs.empty() ? std::deque<ScriptedPrinter::JobAnswer>{SpoolerJobState::PRINTED} : c.jobs;
    printer.probes = c.probes.empty() ? std::deque<ScriptedPrinter::QueueAnswer>{PrinterQueueState::READY} : c.probes;
    printer.queried_jobs.clear();
    printer.cancelled_jobs.clear();

    auto blocked = resume();
    ASSERT_TRUE(blocked) << agent_error_code_text(blocked.error().code);
    EXPECT_EQ(*blocked, c.blocked);
    std::vector<CloudOp> ops;
    for (const auto& call : cloud.calls) ops.push_back(call.op);
    EXPECT_EQ(ops, c.calls);
    EXPECT_EQ(phase_of(id), c.after);
    // Each JOB_SUBMITTED row makes the pass query its job by id as text, so job 23 is asked for as
    // "23".
    if (c.phase == Phase::JOB_SUBMITTED) {
      EXPECT_EQ(printer.queried_jobs, std::vector<std::string>{"23"});
    }
    // Only the mark_unknown cases set unknown_code. For those, the last cloud call must carry that
    // code and the row's job id, and the journal must keep the same job id.
    if (!c.unknown_code.empty()) {
      EXPECT_EQ(cloud.calls.back().unknown->error_code, c.unknown_code);
      const auto job = c.phase == Phase::JOB_SUBMITTED ? std::optional<std::uint32_t>{23} : std::nullopt;
      EXPECT_EQ(cloud.calls.back().unknown->spooler_job_id, job);
      EXPECT_EQ(journal.stored(id).spooler_job_id, job);
      // A submitted job given up is cancelled first; a row without a job has nothing to cancel.
      EXPECT_EQ(printer.cancelled_jobs, job ? std::vector<std::string>{"23"} : std::vector<std::string>{});
    } else {
      EXPECT_TRUE(printer.cancelled_jobs.empty());
    }
    // Settle the busy one out of the way of the next cases.
    if (c.blocked) {
      printer.jobs = {SpoolerJobState::PRINTED};
      ASSERT_TRUE(resume());
    }
  }
  // Across all eleven cases, recovery never prints and never begins or re-begins an attempt.
  EXPECT_EQ(printer.prints, 0u);
  EXPECT_EQ(cloud.count(CloudOp::begin) + cloud.count(CloudOp::begin_reprint), 0u);
}

TEST_F(RecoveryTest, APrintedJobTheCloudDefersIsCompletedOncePerPass) {
  put("attempt-deferred-01", Phase::JOB_SUBMITTED);
  // refuse makes every complete call fail until accept at the end of this test.
  cloud.refuse(CloudOp::complete, cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  // The clock is set later than the row's updated time of 1'700'000'000, so the move to
  // COMPLETION_PENDING_SERVER stamps 1'700'000'900.
  clock.unix = 1'700'000'900;
  auto blocked = resume();
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(*blocked);
  // Moved to COMPLETION_PENDING_SERVER at a later time, the row comes back later in the list: not sent again.
  EXPECT_EQ(cloud.count(CloudOp::complete), 2u);
  EXPECT_EQ(journal.stored("attempt-deferred-01").phase, Phase::COMPLETION_PENDING_SERVER);
  EXPECT_EQ(journal.stored("attempt-deferred-01").updated_at_unix, 1'700'000'900);

  // Once the cloud accepts, the next pass settles the deferred row to COMPLETED.
  cloud.accept(CloudOp::complete);
  ASSERT_TRUE(resume());
  EXPECT_EQ(journal.stored("attempt-deferred-01").phase, Phase::COMPLETED);
}

TEST_F(RecoveryTest, ABeginPendingRowAbortedAsNotFoundEndsAborted) {
  put("attempt-notfound-1", Phase::BEGIN_PENDING);
  // then_error queues a single failing reply. A 404 rejection of the abort still leaves the row
  // ABORTED.
  cloud.then_error(CloudOp::abort, cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED, 404));
  ASSERT_TRUE(resume());
  EXPECT_EQ(phase_of("attempt-notfound-1"), Phase::ABORTED);
  // A later run of the same request finds it withdrawn and prints nothing.
  PrintAttemptRequest request = sample_request("attempt-notfound-1");
  // Runs the same request as a fresh attempt to show the ABORTED row short-circuits it.
  auto again = run_initial_print_attempt({cloud, journal, printer, kSession, request, PrintAttemptTiming{}, clock});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, PrintAttemptOutcome::Aborted);
  EXPECT_EQ(printer.prints, 0u);
}

TEST_F(RecoveryTest, ARowWaitingOnTheSpoolerBlocksWhileItsQueueIsNotReady) {
  // The mark-unknown of a READY_TO_SUBMIT row fails; the row stays and its queue decides.
  struct Case {
    ScriptedPrinter::QueueAnswer probe;
    bool blocked;
  };
  // Only a READY queue unblocks. BUSY, UNAVAILABLE and a failed probe all keep the row blocking.
  const std::vector<Case> cases = {{PrinterQueueState::READY, false},
                                   {PrinterQueueState::BUSY, true},
                                   {PrinterQueueState::UNAVAILABLE, true},
                                   {fail(AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE)), true}};
  // The row has no job, so the pass probes the printer's queue instead of querying a job.
  put("attempt-waiting-01", Phase::READY_TO_SUBMIT, std::nullopt);
  cloud.refuse(CloudOp::mark_unknown, cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  for (const Case& c : cases) {
    printer.probes = {c.probe};
    auto blocked = resume();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, c.blocked);
    EXPECT_EQ(phase_of("attempt-waiting-01"), Phase::READY_TO_SUBMIT);
  }
}

TEST_F(RecoveryTest, OnlyAuthorizationAndLocalFailuresEndThePass) {
  // Updated times of 100 and 200 put the first row ahead in the list, so the first row takes the
  // single queued error.
  put("attempt-first-0001", Phase::ABORT_PENDING, std::nullopt, 100);
  put("attempt-second-001", Phase::ABORT_PENDING, std::nullopt, 200);

  // A cloud failure of the first row is dropped; the second is still settled.
  cloud.then_error(CloudOp::abort, cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED, 503));
  auto dropped = resume();
  ASSERT_TRUE(dropped);
  // The 503 on the first row is dropped without ending the pass: that row keeps ABORT_PENDING and
  // the second row still settles.
  EXPECT_EQ(phase_of("attempt-first-0001"), Phase::ABORT_PENDING);
  EXPECT_EQ(phase_of("attempt-second-001"), Phase::ABORTED);

  // A refused authorization ends the pass before the next row.
  put("attempt-third-0001", Phase::READY_TO_SUBMIT, std::nullopt, 300);
  cloud.calls.clear();
  // From here the first row's abort keeps failing, so it stays pending and is tried again on each
  // pass.
  cloud.refuse(CloudOp::abort, cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  // The third row, at 300, gets the authorization failure. The fourth, at 400, must never reach
  // mark_unknown.
  cloud.then_error(CloudOp::mark_unknown, AgentError::of(AgentErrorCode::AUTHORIZATION_REJECTED));
  put("attempt-fourth-001", Phase::READY_TO_SUBMIT, std::nullopt, 400);
  auto stopped = resume();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), AgentError::of(AgentErrorCode::AUTHORIZATION_REJECTED));
  EXPECT_EQ(cloud.count(CloudOp::mark_unknown, "attempt-fourth-001"), 0u);
  EXPECT_EQ(phase_of("attempt-fourth-001"), Phase::READY_TO_SUBMIT);

  // A journal failure of the local kind ends it too.
  cloud.accept(CloudOp::abort);
  // Makes a journal move to ABORTED fail with a local error. The abort now succeeds for the first
  // row, and that row sorts before the READY_TO_SUBMIT rows.
  journal.refuse_moves[Phase::ABORTED] = {1, AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED)};
  cloud.calls.clear();
  auto local = resume();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // The pass stops at that local failure, before any READY_TO_SUBMIT row is sent.
  EXPECT_EQ(cloud.count(CloudOp::mark_unknown), 0u);
}

TEST_F(RecoveryTest, ASubmittedRowWithoutItsJobIsABrokenJournal) {
  put("attempt-nojob-0001", Phase::JOB_SUBMITTED);
  put("attempt-later-0001", Phase::ABORT_PENDING, std::nullopt, 1'700'000'100);
  // Both a missing job id and job 0 count as a JOB_SUBMITTED row without its job.
  for (std::optional<std::uint32_t> job : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
    // Changes the row only as it is listed, not as it is stored.
    journal.tamper_listed = [job](Record& r) {
      if (r.phase == Phase::JOB_SUBMITTED) r.spooler_job_id = job;
    };
    auto result = resume();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  }
  // The broken row stops the pass before any printer query or cloud call, so the later
  // ABORT_PENDING row stays unsettled.
  EXPECT_TRUE(printer.queried_jobs.empty());
  EXPECT_TRUE(cloud.calls.empty());
  EXPECT_EQ(phase_of("attempt-later-0001"), Phase::ABORT_PENDING);
}

TEST_F(RecoveryTest, AnUnreadableRowStopsThePass) {
  put("attempt-readable-1", Phase::ABORT_PENDING, std::nullopt, 100);
  put("attempt-broken-001", Phase::ABORT_PENDING, std::nullopt, 50);
  // Overwrites the stored fact of the row at updated 50 with only its phase, so the row can no
  // longer be read.
  ASSERT_TRUE(storage::with_store(journal.store(), [](storage::Connection& db) {
    return storage::execute_statement(
        db, "UPDATE print_recovery SET fact_json = '{\"phase\":\"ABORT_PENDING\"}' WHERE attempt_id = ?1",
        std::string_view("attempt-broken-001"));
  }));
  auto result = resume();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // No cloud call is made, not even for the readable row, so the unreadable row fails the pass
  // before anything is settled.
  EXPECT_TRUE(cloud.calls.empty());
}

TEST_F(RecoveryTest, AbortingABeginPendingAttemptChecksItIsTheSameOne) {
  const Record row = put("attempt-abortbp-01", Phase::BEGIN_PENDING);
  const auto abort_with = [&](std::string_view id, std::string_view shipment, std::string_view parcel,
                              std::string_view sha, std::string_view printer_name) {
    return abort_begin_pending_attempt(cloud, journal, kSession, shipment,
                                       BeginPendingAttempt{id, parcel, sha, printer_name}, clock);
  };
  const AgentError conflict = AgentError::of(AgentErrorCode::COMMAND_CONFLICT);
  // The first call names an attempt that isn't stored. Each later call changes one field:
  // shipment, parcel, digest with its first character dropped, and the printer name in other
  // letter case. Each gives COMMAND_CONFLICT without calling the cloud.
  EXPECT_EQ(abort_with("attempt-missing-01", "SHIP-1", "PARCEL-1", kLabelSha, "Label-1").error(), conflict);
  EXPECT_EQ(abort_with(row.attempt_id, "SHIP-2", "PARCEL-1", kLabelSha, "Label-1").error(), conflict);
  EXPECT_EQ(abort_with(row.attempt_id, "SHIP-1", "PARCEL-2", kLabelSha, "Label-1").error(), conflict);
  EXPECT_EQ(abort_with(row.attempt_id, "SHIP-1", "PARCEL-1", kLabelSha.substr(1), "Label-1").error(), conflict);
  EXPECT_EQ(abort_with(row.attempt_id, "SHIP-1", "PARCEL-1", kLabelSha, "LABEL-1").error(), conflict);
  EXPECT_TRUE(cloud.calls.empty());

  // The digest in another letter case names the same label.
  auto aborted = abort_with(row.attempt_id, "SHIP-1", "PARCEL-1", kLabelSha, "Label-1");
  ASSERT_TRUE(aborted);
  EXPECT_EQ(*aborted, PrintAttemptOutcome::Aborted);
  EXPECT_EQ(phase_of(row.attempt_id), Phase::ABORTED);
  // Once withdrawn, again: Aborted with no call.
  cloud.calls.clear();
  // A second abort of a row that is already ABORTED returns Aborted from the journal alone.
  EXPECT_EQ(*abort_with(row.attempt_id, "SHIP-1", "PARCEL-1", kLabelSha, "Label-1"), PrintAttemptOutcome::Aborted);
  EXPECT_TRUE(cloud.calls.empty());

  // A COMPLETED row can't be withdrawn, even when every field matches.
  const Record done = put("attempt-abortbp-02", Phase::COMPLETED);
  EXPECT_EQ(abort_with(done.attempt_id, "SHIP-1", "PARCEL-1", kLabelSha, "Label-1").error(), conflict);
}

TEST_F(RecoveryTest, AClockSteppedBackKeepsTheRowsTime) {
  put("attempt-clockback1", Phase::JOB_SUBMITTED, 23, 1'700'000'000);
  // Moves the clock a hundred million seconds before the row's time. Settling must not move
  // updated_at_unix back.
  clock.unix = 1'600'000'000;
  ASSERT_TRUE(resume());
  const Record row = journal.stored("attempt-clockback1");
  EXPECT_EQ(row.phase, Phase::COMPLETED);
  EXPECT_EQ(row.updated_at_unix, 1'700'000'000);
}

// Twenty parcels whose begin the cloud refused leave twenty BEGIN_PENDING rows, more than the journal's list can
// show. While the cloud refuses the aborts too, each pass tries every row once and keeps printing stopped; the
// first pass after the cloud answers settles them all.
TEST_F(RecoveryTest, TwentyStuckRowsAreSettledOnceTheCloudAnswers) {
  // With begin refused, each run fails and leaves a BEGIN_PENDING row. Refusing the aborts as well
  // keeps those rows stuck.
  cloud.refuse(CloudOp::begin, cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  cloud.refuse(CloudOp::abort, cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // Runs a second apart, and some within the same second, so the list key has ties to page through.
    clock.unix = 1'800'000'000 + i / 3;
    PrintAttemptRequest request = sample_request("attempt-stuck-" + std::to_string(1000 + i), "PARCEL-" + std::to_string(i));
    auto result = run_initial_print_attempt({cloud, journal, printer, kSession, request, PrintAttemptTiming{}, clock});
    ASSERT_FALSE(result);
    ids.push_back(request.attempt_id);
  }
  // Twenty rows are more than the journal's list can return in one go.
  ASSERT_FALSE(journal.list_incomplete());

  clock.unix = 1'800'000'100;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    cloud.calls.clear();
    auto stuck = resume();
    // Each stuck pass fails with LOCAL_CONFIGURATION_FAILED, yet still sends exactly one abort per
    // row and moves each row to ABORT_PENDING.
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    for (const auto& id : ids) {
      EXPECT_EQ(cloud.count(CloudOp::abort, id), 1u) << id;
      EXPECT_EQ(phase_of(id), Phase::ABORT_PENDING) << id;
    }
  }

  cloud.accept(CloudOp::abort);
  cloud.calls.clear();
  auto settled = resume();
  ASSERT_TRUE(settled) << agent_error_code_text(settled.error().code);
  EXPECT_FALSE(*settled);
  for (const auto& id : ids) {
    EXPECT_EQ(cloud.count(CloudOp::abort, id), 1u) << id;
    EXPECT_EQ(phase_of(id), Phase::ABORTED) << id;
  }
  EXPECT_EQ(printer.prints, 0u);
  // With every row ABORTED, the journal's list works again.
  EXPECT_TRUE(journal.list_incomplete());
}

TEST_F(RecoveryTest, ABacklogThatShrinksBelowTheLimitUnblocksInTheSamePass) {
  // 18 rows, 2 of which cannot be settled now: 16 left, which the list can show again.
  for (int i = 0; i < 18; ++i) put("attempt-shrink-" + std::to_string(1000 + i), Phase::ABORT_PENDING, std::nullopt, 100 + i);
  // The cloud script queues one failing abort, then sixteen plain replies, then one more failing
  // abort. The rows at 100 and 117 fail, and the sixteen between them settle.
  cloud.then_error(CloudOp::abort, cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  for (int i = 0; i < 16; ++i) cloud.script[CloudOp::abort].push_back(CloudReply{});
  cloud.then_error(CloudOp::abort, cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  auto result = resume();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  ASSERT_TRUE(journal.list_incomplete());
  // The two unsettled rows bring the list back within its limit, so the same pass reports nothing
  // blocked.
  EXPECT_EQ(journal.list_incomplete()->size(), 2u);
}

TEST_F(RecoveryTest, AJournalThatCannotPageFailsAsItsListDoes) {
  // This journal can't page, so the pass depends on a single list.
  journal.paged = false;
  for (int i = 0; i < 17; ++i) put("attempt-unpaged-" + std::to_string(1000 + i), Phase::ABORT_PENDING, std::nullopt, 100 + i);
  auto result = resume();
  // Seventeen rows fail the pass before any cloud call.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  EXPECT_TRUE(cloud.calls.empty());

  // Within the limit the same journal pages through its list.
  ASSERT_TRUE(storage::with_store(journal.store(), [](storage::Connection& db) {
    // Deleting one row leaves sixteen, which the unpaged journal can list, and all sixteen are
    // aborted.
    return storage::execute_statement(db, "DELETE FROM print_recovery WHERE attempt_id = 'attempt-unpaged-1000'");
  }));
  auto settled = resume();
  ASSERT_TRUE(settled);
  EXPECT_EQ(cloud.count(CloudOp::abort), 16u);
}

}  // namespace
}  // namespace brenvia::shipping
