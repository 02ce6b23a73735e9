/*
 * Tests the settlement steps that finish an attempt after the print: marking the result unknown,
 * sending the completion with one retry, and confirming an abort. Each test stores a row in both
 * the journal and the scripted cloud, scripts or edits the cloud's answers, then calls the step
 * with a context made of the cloud, journal, session and clock. Both the returned outcome and the
 * row left in the journal are checked. Whenever the cloud's answer fails a check, or the cloud
 * returns an error, the row stays exactly as it was.
 */
#include "agent-shipping/print_attempt_settlement.hpp"

#include <gtest/gtest.h>

#include "print_attempt_doubles.hpp"

namespace brenvia::shipping {
namespace {

using namespace testing;

class SettlementTest : public ::testing::Test {
 protected:
  // A new context for each call, referring to the fixture's own doubles.
  SettlementContext context() { return SettlementContext{cloud, journal, kSession, clock}; }
  // A row in `phase` that the cloud knows.
  Record put(Phase phase, std::optional<std::uint32_t> job = 17) {
    Record r = record_of(request, phase, job);
    journal.put(r);
    cloud.remember(r);
    return r;
  }

  PrintAttemptRequest request = sample_request();
  ScriptedCloud cloud;
  StoreJournal journal;
  FakeClock clock;
};

TEST_F(SettlementTest, MarkUnknownChecksTheAnswerBeforeTheRowMoves) {
  // from is the stored phase, job_sent is the job id passed to the step, edit alters the cloud's
  // answer, error is the expected failure, and job_kept is the job id the row must hold
  // afterwards.
  struct Case {
    const char* name;
    Phase from;
    std::optional<std::uint32_t> job_sent;
    std::function<void(ShippingPrintAttemptV1&)> edit;  // none: the good answer
    std::optional<AgentErrorCode> error;
    std::optional<std::uint32_t> job_kept;
  };
  // With no job sent, a nonzero id in the answer is kept and 0 is refused. With a job sent, the
  // answer must return that same id.
  const std::vector<Case> cases = {
      {"no job, none back", Phase::READY_TO_SUBMIT, std::nullopt, {}, std::nullopt, std::nullopt},
      {"no job, 7 back is kept", Phase::READY_TO_SUBMIT, std::nullopt, [](auto& a) { a.spooler_job_id = 7; },
       std::nullopt, 7},
      {"no job, 0 back", Phase::READY_TO_SUBMIT, std::nullopt, [](auto& a) { a.spooler_job_id = 0; },
       AgentErrorCode::INVALID_SERVER_RESPONSE, std::nullopt},
      {"job 17, 17 back", Phase::JOB_SUBMITTED, 17, {}, std::nullopt, 17},
      {"job 17, 18 back", Phase::JOB_SUBMITTED, 17, [](auto& a) { a.spooler_job_id = 18; },
       AgentErrorCode::INVALID_SERVER_RESPONSE, std::nullopt},
      {"job 17, none back", Phase::JOB_SUBMITTED, 17, [](auto& a) { a.spooler_job_id.reset(); },
       AgentErrorCode::INVALID_SERVER_RESPONSE, std::nullopt},
      {"still prepared", Phase::READY_TO_SUBMIT, std::nullopt, [](auto& a) { a.status = "PREPARED"; },
       AgentErrorCode::INVALID_SERVER_RESPONSE, std::nullopt},
      {"another parcel", Phase::READY_TO_SUBMIT, std::nullopt, [](auto& a) { a.parcel_unique_id = "PARCEL-2"; },
       AgentErrorCode::INVALID_SERVER_RESPONSE, std::nullopt},
      {"another shipment", Phase::READY_TO_SUBMIT, std::nullopt, [](auto& a) { a.shipment_unique_id = "SHIP-2"; },
       AgentErrorCode::INVALID_SERVER_RESPONSE, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request = sample_request("attempt-unknown-" + std::to_string(100 + n++));
    // Only a JOB_SUBMITTED row carries a job id. A READY_TO_SUBMIT row has none.
    const Record row = put(c.from, c.from == Phase::JOB_SUBMITTED ? c.job_sent : std::nullopt);
    if (c.edit) cloud.then_edit(CloudOp::mark_unknown, c.edit);

    auto result = mark_print_result_unknown(context(), row, c.from, c.job_sent, kPrintJobResultUnknown);

    // The call goes out in every case; the checks apply to what comes back.
    const CloudCall& sent = cloud.calls.back();
    ASSERT_EQ(sent.op, CloudOp::mark_unknown);
    EXPECT_EQ(sent.unknown->spooler_job_id, c.job_sent);
    EXPECT_EQ(sent.unknown->error_code, "PRINT_JOB_RESULT_UNKNOWN");
    EXPECT_EQ(sent.unknown->error_message, kPrintResultUnknownMessage);
    const Record after = journal.stored(row.attempt_id);
    // A refused answer must leave the row exactly as stored.
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), AgentError::of(*c.error));
      EXPECT_EQ(after, row);
    } else {
      ASSERT_TRUE(result) << agent_error_code_text(result.error().code);
      EXPECT_EQ(*result, PrintAttemptOutcome::ResultUnknown);
      EXPECT_EQ(after.phase, Phase::RESULT_UNKNOWN);
      EXPECT_EQ(after.spooler_job_id, c.job_kept);
    }
  }
}

TEST_F(SettlementTest, MarkUnknownReturnsACloudErrorUnchanged) {
  const Record row = put(Phase::READY_TO_SUBMIT);
  // The status and trace id must come back unchanged, not be remapped.
  AgentError refused = cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED, 409);
  refused.trace_id = "trace-9";
  cloud.then_error(CloudOp::mark_unknown, refused);
  auto result = mark_print_result_unknown(context(), row, Phase::READY_TO_SUBMIT, std::nullopt, kPrintSubmissionUnknown);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), refused);
  EXPECT_EQ(journal.stored(row.attempt_id), row);
}

TEST_F(SettlementTest, CompletionTriesOnceMoreAsDeferOnlyThenDefers) {
  struct Case {
    const char* name;
    std::vector<CloudReply> replies;
    PrintAttemptOutcome outcome;
    std::size_t calls;
  };
  // These edits make a completion answer unacceptable: no mode, the wrong mode, or another job.
  const auto mode_missing = [](ShippingPrintAttemptV1& a) { a.completion_mode.reset(); };
  const auto queue_idle = [](ShippingPrintAttemptV1& a) { a.completion_mode = PrintCompletionModeV1::QUEUE_IDLE; };
  const auto other_job = [](ShippingPrintAttemptV1& a) { a.spooler_job_id = 18; };
  // A timeout-like error with no edit to the answer.
  const auto timeout = CloudReply{cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE), {}};
  // The first case scripts no replies, so the cloud gives its default good answer.
  const std::vector<Case> cases = {
      {"first answer", {}, PrintAttemptOutcome::Completed, 1},
      {"first timed out, second answers", {timeout}, PrintAttemptOutcome::Completed, 2},
      {"mode missing, then right", {CloudReply{std::nullopt, mode_missing}}, PrintAttemptOutcome::Completed, 2},
      {"both fail", {timeout, timeout}, PrintAttemptOutcome::CompletionDeferred, 2},
      {"queue idle twice", {CloudReply{std::nullopt, queue_idle}, CloudReply{std::nullopt, queue_idle}},
       PrintAttemptOutcome::CompletionDeferred, 2},
      {"other job, then fails", {CloudReply{std::nullopt, other_job}, timeout}, PrintAttemptOutcome::CompletionDeferred,
       2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request = sample_request("attempt-complete-" + std::to_string(100 + n++));
    const Record row = put(Phase::COMPLETION_PENDING_SERVER, 17);
    cloud.calls.clear();
    // The scripted replies are used one call at a time, in order.
    for (const auto& r : c.replies) cloud.script[CloudOp::complete].push_back(r);

    auto result = finish_print_completion(context(), row);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.outcome);
    ASSERT_EQ(cloud.calls.size(), c.calls);
    for (std::size_t i = 0; i < c.calls; ++i) {
      // The third field is false on the first call and true only on the retry.
      EXPECT_EQ(cloud.calls[i].complete, (ShippingPrintAttemptCompleteRequestV1{17, PrintCompletionModeV1::STRICT_SPOOLER, i == 1}));
    }
    const Record after = journal.stored(row.attempt_id);
    // A deferred completion leaves the row waiting, and the job id survives either way.
    EXPECT_EQ(after.phase, c.outcome == PrintAttemptOutcome::Completed ? Phase::COMPLETED
                                                                       : Phase::COMPLETION_PENDING_SERVER);
    EXPECT_EQ(after.spooler_job_id, 17u);
    // Cleared so that the next case starts from the default answer.
    cloud.script.clear();
  }
}

TEST_F(SettlementTest, CompletionWithoutAJobSendsNothing) {
  Record row = record_of(request, Phase::COMPLETION_PENDING_SERVER);
  // A missing job id and a job id of 0 are both refused before any call is made.
  for (std::optional<std::uint32_t> job : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
    row.spooler_job_id = job;
    auto result = finish_print_completion(context(), row);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  EXPECT_TRUE(cloud.calls.empty());
}

TEST_F(SettlementTest, AJournalRefusalAfterTheCloudAcceptedIsReturned) {
  // The row is no longer where the caller thinks: the cloud has completed, the journal refuses the move.
  Record row = put(Phase::COMPLETED, 17);
  // The row passed in is stale: the journal already holds COMPLETED.
  row.phase = Phase::COMPLETION_PENDING_SERVER;
  auto result = finish_print_completion(context(), row);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::COMMAND_CONFLICT));
  // The completion reached the cloud once. Only the local move was refused.
  EXPECT_EQ(cloud.count(CloudOp::complete), 1u);
}

TEST_F(SettlementTest, AbortAcceptsNotFoundAndChecksTheAnswer) {
  struct Case {
    const char* name;
    CloudReply reply;
    bool reprint;
    std::optional<AgentError> error;
  };
  // A 404 counts as already aborted. A 500 or a rejection without a status is reported as
  // BACKEND_UNAVAILABLE. An answer for another purpose, attempt or status is invalid.
  const std::vector<Case> cases = {
      {"aborted", CloudReply{}, false, std::nullopt},
      {"aborted reprint", CloudReply{}, true, std::nullopt},
      {"not found", CloudReply{cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED, 404), {}}, false, std::nullopt},
      {"server error", CloudReply{cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED, 500), {}}, false,
       AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE)},
      {"rejected without status", CloudReply{cloud_error(AgentErrorCode::AUTHORIZATION_REJECTED), {}}, false,
       AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE)},
      {"still prepared", CloudReply{std::nullopt, [](auto& a) { a.status = "PREPARED"; }}, false,
       AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE)},
      {"other purpose", CloudReply{std::nullopt, [](auto& a) { a.purpose = "REPRINT"; }}, false,
       AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE)},
      {"other attempt", CloudReply{std::nullopt, [](auto& a) { a.attempt_id = "attempt-other-00001"; }}, false,
       AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request = sample_request("attempt-abort-" + std::to_string(100 + n++));
    // A reprint row must be answered with the reprint purpose.
    if (c.reprint) request.reprint_command_id = "reprint-command-1";
    const Record row = put(Phase::ABORT_PENDING);
    cloud.script[CloudOp::abort].push_back(c.reply);

    auto result = finish_print_abort(context(), row);
    const Record after = journal.stored(row.attempt_id);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // On error the row stays in ABORT_PENDING, so a later run can retry.
      EXPECT_EQ(after, row);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, PrintAttemptOutcome::Aborted);
      EXPECT_EQ(after.phase, Phase::ABORTED);
    }
  }
}

TEST_F(SettlementTest, APhaseChangeNeverWritesAnEarlierTimeThanTheRowHas) {
  // The wall clock stepped back below the row's time: the move keeps the row's time instead of being refused.
  const Record row = put(Phase::COMPLETION_PENDING_SERVER, 17);
  // The clock is set one hour behind the row's time.
  clock.unix = row.updated_at_unix - 3600;
  ASSERT_TRUE(finish_print_completion(context(), row));
  EXPECT_EQ(journal.stored(row.attempt_id).updated_at_unix, row.updated_at_unix);

  // A clock ahead of the row writes its own time.
  request = sample_request("attempt-later-00001");
  const Record later = put(Phase::ABORT_PENDING);
  // 60 s ahead of the row, so the new time must be written.
  clock.unix = later.updated_at_unix + 60;
  ASSERT_TRUE(finish_print_abort(context(), later));
  EXPECT_EQ(journal.stored(later.attempt_id).updated_at_unix, later.updated_at_unix + 60);
}

}  // namespace
}  // namespace brenvia::shipping
