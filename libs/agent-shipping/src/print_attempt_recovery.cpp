/*
 * Settles print attempts left unfinished in the recovery journal, and withdraws attempts that are
 * still waiting to begin. resume_print_attempt runs one RecoveryPass. The pass walks every
 * incomplete row page by page and settles each row once according to its phase, querying or
 * cancelling spooler jobs through the printer backend. It then walks the list again to tell
 * whether a row still waiting on the spooler keeps printing blocked. The SettlementContext helpers
 * talk to the cloud and the journal. abort_begin_pending_attempt checks that the stored row
 * matches, moves BEGIN_PENDING to ABORT_PENDING and finishes the abort.
 */
#include "agent-shipping/print_attempt_recovery.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-shipping/print_attempt_settlement.hpp"

namespace brenvia::shipping {
namespace {

using Phase = PrintAttemptRecoveryPhaseV1;
using Record = PrintAttemptRecoveryRecordV1;
using windows::PrinterQueueState;
using windows::SpoolerJobState;

AgentError code_only(AgentErrorCode code) { return AgentError::of(code); }

// Only these errors stop a pass; any other settlement failure leaves its row for a later pass
// while the walk goes on.
bool ends_the_pass(const AgentError& error) {
  return error.code == AgentErrorCode::AUTHORIZATION_REJECTED || error.code == AgentErrorCode::LOCAL_CONFIGURATION_FAILED;
}

// In these two phases a spooler job may exist or may be about to be created.
bool awaits_the_spooler(Phase phase) { return phase == Phase::READY_TO_SUBMIT || phase == Phase::JOB_SUBMITTED; }

// Reads every incomplete row once, a page at a time, handing each to `visit`; `visit` answers false to stop.
template <class Visit>
Result<void, AgentError> for_each_incomplete(const PrintRecoveryJournal& journal, Visit&& visit) {
  // An empty position makes the first page start at the beginning of the list.
  std::optional<IncompleteAttemptPosition> after;
  for (;;) {
    auto page = journal.list_incomplete_after(after);
    if (!page) return fail(std::move(page).error());
    if (page->empty()) return {};
    // A page that does not move past the last key read would never end the reading.
    const Record& last = page->back();
    // Keys must strictly grow by updated_at_unix and then attempt_id. If the last key read was
    // (100, "b"), a page ending at (100, "a") fails.
    if (after && !(last.updated_at_unix > after->updated_at_unix ||
                   (last.updated_at_unix == after->updated_at_unix && last.attempt_id > after->attempt_id))) {
      return fail(code_only(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    }
    after = IncompleteAttemptPosition{last.updated_at_unix, last.attempt_id};
    for (Record& record : *page) {
      // Records are moved into visit; a false answer ends the walk successfully.
      if (!visit(std::move(record))) return {};
    }
  }
}

class RecoveryPass {
 public:
  RecoveryPass(const ShippingOperations& operations, const PrintRecoveryJournal& journal,
               const windows::PrinterBackend& printer, std::string_view bridge_session_id, const PrintClock& clock)
      : settlement_{operations, journal, bridge_session_id, clock}, printer_(printer) {}

  Result<bool, AgentError> run() {
    // Ids settled in this pass. A settled row gets a new updated_at_unix, so it can turn up again
    // on a later page.
    std::set<std::string> settled;
    std::optional<AgentError> stop;
    auto read = for_each_incomplete(settlement_.journal, [&](Record record) {
      // A row moved on by its own settlement comes back later in the list; once a pass is enough.
      if (!settled.insert(record.attempt_id).second) return true;
      auto result = settle(std::move(record));
      if (!result && ends_the_pass(result.error())) {
        stop = std::move(result).error();
        return false;
      }
      return true;
    });
    if (!read) return fail(std::move(read).error());
    // An error that stopped the walk is reported only after the reading itself has succeeded.
    if (stop) return fail(std::move(*stop));
    return blocked_after_pass();
  }

 private:
  Result<PrintAttemptOutcome, AgentError> settle(Record record) {
    // Settled phases return their outcome without any call; each other phase has one settlement
    // step.
    switch (record.phase) {
      case Phase::BEGIN_PENDING:
        return abort_begin_pending_attempt(
            settlement_.operations, settlement_.journal, settlement_.bridge_session_id, record.shipment_unique_id,
            BeginPendingAttempt{record.attempt_id, record.parcel_unique_id, record.label_sha256, record.printer_name},
            settlement_.clock);
      case Phase::READY_TO_SUBMIT: {
        const auto job = record.spooler_job_id;
        // Any recorded job is cancelled first, and a refused cancel is ignored. The attempt is
        // then marked result-unknown with that job id.
        if (job) (void)printer_.cancel_spooler_job(record.printer_name, std::to_string(*job));
        return mark_print_result_unknown(settlement_, std::move(record), Phase::READY_TO_SUBMIT, job,
                                         kPrintSubmissionUnknown);
      }
      case Phase::JOB_SUBMITTED: return check_job(std::move(record));
      case Phase::COMPLETION_PENDING_SERVER: return finish_print_completion(settlement_, std::move(record));
      case Phase::ABORT_PENDING: return finish_print_abort(settlement_, std::move(record));
      case Phase::COMPLETED: return PrintAttemptOutcome::Completed;
      case Phase::ABORTED: return PrintAttemptOutcome::Aborted;
      case Phase::RESULT_UNKNOWN: return PrintAttemptOutcome::ResultUnknown;
    }
    // Reached only for a phase value outside the listed enumerators.
    return fail(code_only(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  }

  Result<PrintAttemptOutcome, AgentError> check_job(Record record) {
    // A submitted job without its number is a broken journal, not a doubt about the label.
    if (!record.spooler_job_id || *record.spooler_job_id == 0) {
      return fail(code_only(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    }
    const std::uint32_t job = *record.spooler_job_id;
    const std::string job_text = std::to_string(job);
    // A failed query falls through to the cancel and result-unknown below, just as FAILED does.
    auto state = printer_.query_spooler_job_state(record.printer_name, job_text);
    if (state && *state == SpoolerJobState::PRINTED) {
      // The journal moves to COMPLETION_PENDING_SERVER before the cloud is told, so a later pass
      // resumes from completion.
      record.phase = Phase::COMPLETION_PENDING_SERVER;
      record.updated_at_unix = phase_change_time(settlement_.clock, record.updated_at_unix);
      if (auto moved = settlement_.journal.transition(Phase::JOB_SUBMITTED, record); !moved) {
        return fail(std::move(moved).error());
      }
      return finish_print_completion(settlement_, std::move(record));
    }
    // A pending job whose queue probe fails, or reads anything other than BUSY, is given up like
    // any other state.
    if (state && *state == SpoolerJobState::PENDING) {
      auto queue = printer_.probe_printer_queue_state(record.printer_name);
      // Still in the printer's hands: the row is left for the next pass (an error the pass drops).
      if (queue && *queue == PrinterQueueState::BUSY) return fail(code_only(AgentErrorCode::PRINT_RESULT_UNKNOWN));
    }
    // Not printed and given up: the job must not print later, when the queue comes back (see the attempt run).
    (void)printer_.cancel_spooler_job(record.printer_name, job_text);
    return mark_print_result_unknown(settlement_, std::move(record), Phase::JOB_SUBMITTED, job,
                                     kPrintJobResultUnknown);
  }

  // Whether a row still waiting on the spooler keeps printing stopped. Counts what is left, and refuses a backlog
  // the journal's list could not show.
  Result<bool, AgentError> blocked_after_pass() {
    bool blocked = false;
    std::size_t left = 0;
    auto read = for_each_incomplete(settlement_.journal, [&](const Record& record) {
      // Counts rows across pages. More than one page's worth stops the reading and fails, so the
      // answer covers at most kIncompleteAttemptPageSize rows.
      if (++left > kIncompleteAttemptPageSize) return false;
      if (!blocked && awaits_the_spooler(record.phase)) {
        auto queue = printer_.probe_printer_queue_state(record.printer_name);
        // The first row found blocking settles the answer, and later rows are only counted; a
        // failed probe counts as blocked.
        blocked = !queue || *queue != PrinterQueueState::READY;
      }
      return true;
    });
    if (!read) return fail(std::move(read).error());
    if (left > kIncompleteAttemptPageSize) return fail(code_only(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    return blocked;
  }

  SettlementContext settlement_;
  const windows::PrinterBackend& printer_;
};

}  // namespace

Result<bool, AgentError> resume_print_attempt(const ShippingOperations& operations, const PrintRecoveryJournal& journal,
                                              const windows::PrinterBackend& printer,
                                              std::string_view bridge_session_id, const PrintClock& clock) {
  return RecoveryPass(operations, journal, printer, bridge_session_id, clock).run();
}

Result<PrintAttemptOutcome, AgentError> abort_begin_pending_attempt(const ShippingOperations& operations,
                                                                    const PrintRecoveryJournal& journal,
                                                                    std::string_view bridge_session_id,
                                                                    std::string_view shipment_unique_id,
                                                                    const BeginPendingAttempt& attempt,
                                                                    const PrintClock& clock) {
  auto stored = journal.get(attempt.attempt_id);
  if (!stored) return fail(std::move(stored).error());
  // No stored row under this id is a conflict, as is a row for another shipment, parcel, label or
  // printer.
  if (!*stored) return fail(code_only(AgentErrorCode::COMMAND_CONFLICT));
  Record record = std::move(**stored);
  // The label digests must be the same length and are compared ignoring letter case.
  const bool same = record.shipment_unique_id == shipment_unique_id &&
                    record.parcel_unique_id == attempt.parcel_unique_id &&
                    record.label_sha256.size() == attempt.label_sha256.size() &&
                    ascii_iequals(record.label_sha256, attempt.label_sha256) &&
                    record.printer_name == attempt.printer_name;
  if (!same) return fail(code_only(AgentErrorCode::COMMAND_CONFLICT));

  const SettlementContext settlement{operations, journal, bridge_session_id, clock};
  // Only BEGIN_PENDING and ABORT_PENDING are driven to an abort; ABORTED answers at once, and any
  // other phase is a conflict.
  switch (record.phase) {
    case Phase::BEGIN_PENDING: {
      record.phase = Phase::ABORT_PENDING;
      record.updated_at_unix = phase_change_time(clock, record.updated_at_unix);
      // The row reaches ABORT_PENDING in the journal before the cloud hears of the abort.
      if (auto moved = journal.transition(Phase::BEGIN_PENDING, record); !moved) return fail(std::move(moved).error());
      return finish_print_abort(settlement, std::move(record));
    }
    case Phase::ABORT_PENDING: return finish_print_abort(settlement, std::move(record));
    case Phase::ABORTED: return PrintAttemptOutcome::Aborted;
    default: return fail(code_only(AgentErrorCode::COMMAND_CONFLICT));
  }
}

}  // namespace brenvia::shipping
