// The three steps that end a print attempt on the cloud and record the end in the journal: completion (the job
// printed), abort (nothing printed, the attempt withdrawn) and result unknown (nobody can tell whether the label
// came out; the cloud then asks a person). Each step calls one shipping operation, checks that the answer
// describes this very attempt in the expected state, and only then moves the journal row with a compare-and-set.
// A step that fails before its move leaves the row as it was, so it can simply be repeated later.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/print_attempt_recovery_records.hpp"
#include "agent-shipping/print_attempt_outcome.hpp"
#include "agent-shipping/shipping_ports.hpp"

namespace brenvia::shipping {

// The user text sent with every result-unknown request.
inline constexpr std::string_view kPrintResultUnknownMessage =
    "打印结果无法确认，请检查打印机电源和连接，并核对是否已出纸；确认前不要重打或回填。";

// The outcome codes sent with it, by what could not be confirmed.
inline constexpr std::string_view kPrintSubmissionUnknown = "PRINT_SUBMISSION_UNKNOWN";          // the print call failed
inline constexpr std::string_view kPrintJobIdUnknown = "PRINT_JOB_ID_UNKNOWN";                    // no usable job id
inline constexpr std::string_view kPrintJournalUpdateUnknown = "PRINT_JOURNAL_UPDATE_UNKNOWN";    // job id not recorded
inline constexpr std::string_view kPrintJobResultUnknown = "PRINT_JOB_RESULT_UNKNOWN";            // job never PRINTED

// What every step needs besides the record.
struct SettlementContext {
  const ShippingOperations& operations;
  const PrintRecoveryJournal& journal;
  std::string_view bridge_session_id;
  const PrintClock& clock = system_print_clock();
};

// Marks the attempt unknown on the cloud, then moves the row from `from_phase` to RESULT_UNKNOWN keeping the given
// job id (or, without one, the answer's). Cloud errors come back unchanged; an answer for another attempt or in
// another state is INVALID_SERVER_RESPONSE; the journal's refusal is returned as is.
Result<PrintAttemptOutcome, AgentError> mark_print_result_unknown(const SettlementContext& context,
                                                                  PrintAttemptRecoveryRecordV1 record,
                                                                  PrintAttemptRecoveryPhaseV1 from_phase,
                                                                  std::optional<std::uint32_t> spooler_job_id,
                                                                  std::string_view outcome_code);

// Sends the completion, and once more with deferOnly when the first try fails or is not this attempt COMPLETED
// with the record's job and mode; a matching answer moves the row COMPLETION_PENDING_SERVER to COMPLETED. Two
// misses give CompletionDeferred with the row unchanged. A record without a job id is INVALID_SERVER_RESPONSE and
// nothing is sent.
Result<PrintAttemptOutcome, AgentError> finish_print_completion(const SettlementContext& context,
                                                                PrintAttemptRecoveryRecordV1 record);

// Withdraws the attempt on the cloud and moves the row ABORT_PENDING to ABORTED. "Not found" (backend code 404)
// counts as withdrawn; any other cloud error becomes BACKEND_UNAVAILABLE without message.
Result<PrintAttemptOutcome, AgentError> finish_print_abort(const SettlementContext& context,
                                                           PrintAttemptRecoveryRecordV1 record);

}  // namespace brenvia::shipping
