/*
 * Settles one print attempt with the cloud, then records the resulting phase in the local recovery
 * journal, for three cases: marking the result unknown, completing, or aborting. Each settle
 * function sends its cloud request and checks the answer with print_attempt_answer_accepted
 * against a PrintAttemptCallV1 that call_for builds from the record. Only then does it move the
 * journal row through move_row, which hands the journal the phase the row is expected to leave. An
 * abort whose error carries the not-found code also moves the row, and a deferred completion
 * leaves it in place. The record is taken by value, so the caller's copy keeps its old phase and
 * time.
 */
#include "agent-shipping/print_attempt_settlement.hpp"

#include <utility>

#include "agent-protocol/shipping_print_records.hpp"

namespace brenvia::shipping {
namespace {

using Phase = PrintAttemptRecoveryPhaseV1;
using Record = PrintAttemptRecoveryRecordV1;

constexpr std::int32_t kNotFound = 404;

// Copies the record's identity, printer and completion mode into the call description that answers
// are checked against; reprint is true only for records whose purpose is REPRINT.
PrintAttemptCallV1 call_for(const Record& record, PrintAttemptCallKind kind) {
  PrintAttemptCallV1 call;
  call.kind = kind;
  call.attempt_id = record.attempt_id;
  call.shipment_unique_id = record.shipment_unique_id;
  call.parcel_unique_id = record.parcel_unique_id;
  call.printer_name = record.printer_name;
  call.reprint = record.purpose == PrintAttemptRecoveryPurposeV1::REPRINT;
  call.completion_mode = record.completion_mode;
  return call;
}

// Moves the row to `next` at the step's time; the journal's refusal is the step's result.
Result<void, AgentError> move_row(const SettlementContext& context, Record& record, Phase from, Phase next) {
  record.phase = next;
  record.updated_at_unix = phase_change_time(context.clock, record.updated_at_unix);
  return context.journal.transition(from, record);
}

}  // namespace

Result<PrintAttemptOutcome, AgentError> mark_print_result_unknown(const SettlementContext& context, Record record,
                                                                  Phase from_phase,
                                                                  std::optional<std::uint32_t> spooler_job_id,
                                                                  std::string_view outcome_code) {
  // The caller's outcome code travels as the request's error code, always with the same fixed
  // message.
  ShippingPrintAttemptUnknownRequestV1 request;
  request.spooler_job_id = spooler_job_id;
  request.error_code = std::string(outcome_code);
  request.error_message = std::string(kPrintResultUnknownMessage);
  auto answer =
      context.operations.mark_print_attempt_unknown(context.bridge_session_id, record.attempt_id, request);
  // A failed cloud call returns the cloud's own error and leaves the journal row untouched.
  if (!answer) return fail(std::move(answer).error());

  PrintAttemptCallV1 call = call_for(record, PrintAttemptCallKind::mark_unknown);
  call.spooler_job_id = spooler_job_id;
  if (!print_attempt_answer_accepted(*answer, call)) return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));

  // A job id the caller already knew wins; only without one is the id from the cloud's answer
  // kept.
  record.spooler_job_id = spooler_job_id ? spooler_job_id : answer->spooler_job_id;
  if (auto moved = move_row(context, record, from_phase, Phase::RESULT_UNKNOWN); !moved) {
    return fail(std::move(moved).error());
  }
  return PrintAttemptOutcome::ResultUnknown;
}

Result<PrintAttemptOutcome, AgentError> finish_print_completion(const SettlementContext& context, Record record) {
  // Completion needs a real spooler job id, so a missing id or 0 is refused as a bad answer before
  // any cloud call.
  if (!record.spooler_job_id || *record.spooler_job_id == 0) {
    return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  PrintAttemptCallV1 call = call_for(record, PrintAttemptCallKind::complete);
  call.spooler_job_id = record.spooler_job_id;

  ShippingPrintAttemptCompleteRequestV1 request;
  request.spooler_job_id = *record.spooler_job_id;
  request.completion_mode = record.completion_mode;
  request.defer_only = false;
  // Called at most twice with the same request, changing only defer_only; a failed call and a
  // refused answer both count as not confirmed.
  const auto confirmed = [&]() {
    auto answer = context.operations.complete_print_attempt(context.bridge_session_id, record.attempt_id, request);
    return answer && print_attempt_answer_accepted(*answer, call);
  };
  // The second try asks the cloud only to keep the completion for later, which it can accept even when the
  // first answer was lost or came back for another state.
  if (!confirmed()) {
    request.defer_only = true;
    // When the deferred try is refused too, the row stays in its phase and the outcome reports the
    // completion as deferred, not as an error.
    if (!confirmed()) return PrintAttemptOutcome::CompletionDeferred;
  }
  // A direct and a deferred acceptance both move the row from COMPLETION_PENDING_SERVER to
  // COMPLETED.
  if (auto moved = move_row(context, record, Phase::COMPLETION_PENDING_SERVER, Phase::COMPLETED); !moved) {
    return fail(std::move(moved).error());
  }
  return PrintAttemptOutcome::Completed;
}

Result<PrintAttemptOutcome, AgentError> finish_print_abort(const SettlementContext& context, Record record) {
  auto answer = context.operations.abort_print_attempt(context.bridge_session_id, record.attempt_id);
  if (!answer) {
    // Any cloud error other than the not-found code becomes BACKEND_UNAVAILABLE; a not-found error
    // falls through and still moves the row to ABORTED.
    if (answer.error().backend_code != kNotFound) return fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));
  } else if (!print_attempt_answer_accepted(*answer, call_for(record, PrintAttemptCallKind::abort))) {
    return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  if (auto moved = move_row(context, record, Phase::ABORT_PENDING, Phase::ABORTED); !moved) {
    return fail(std::move(moved).error());
  }
  return PrintAttemptOutcome::Aborted;
}

}  // namespace brenvia::shipping
