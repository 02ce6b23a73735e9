// The print-attempt journal: one row per print attempt in `print_recovery`, moved phase by phase with
// compare-and-set transitions, so that attempts cut short by a crash can be found and reconciled.
//
// Failures are AgentError values: BACKEND_REQUEST_REJECTED for a request malformed before any store access,
// COMMAND_CONFLICT when the stored state does not allow the write, LOCAL_CONFIGURATION_FAILED for storage
// failures (with the StorageError's display text as message) and for the two list failures (no message).
//
// The phase texts in the `phase` column are a contract with the updater, which reads the table on its own.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/print_attempt_recovery_records.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/sql.hpp"
#include "agent-storage/storage_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::storage {

// More incomplete attempts than this make the list fail until enough of them reach a final phase.
inline constexpr std::size_t kMaxIncompletePrintRecoveries = 16;

// The attempt with this id (16 to 64 characters of 0-9 A-Z a-z '-' '_'), or none.
Result<std::optional<PrintAttemptRecoveryRecordV1>, AgentError> get_print_recovery(LocalStore& store,
                                                                                  std::string_view attempt_id);

// The attempts not in a final phase, oldest `updated_at_unix` first, ties by attempt id in byte order.
Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete_print_recoveries(LocalStore& store);

// Where a paged read of the incomplete attempts stands: the list key of the last attempt read.
struct PrintRecoveryListPosition {
  std::int64_t updated_at_unix = 0;
  std::string attempt_id;
  friend bool operator==(const PrintRecoveryListPosition&, const PrintRecoveryListPosition&) = default;
};

// At most 16 incomplete attempts in list order, from the first (no position) or after `after`, each row checked
// as the list checks it. Unlike the list it does not fail for a backlog of 17 or more: the recovery pass reads
// such a backlog page by page and settles it.
Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete_print_recoveries_after(
    LocalStore& store, const std::optional<PrintRecoveryListPosition>& after);

// Stores a new attempt; the record must be valid and in BEGIN_PENDING. An existing row with the same id, whatever
// it holds, is a COMMAND_CONFLICT and stays unchanged.
Result<void, AgentError> create_print_recovery(LocalStore& store, const PrintAttemptRecoveryRecordV1& record);

// Replaces the stored attempt by `record` (its new phase and complete new state) when the stored attempt is in
// `expected_phase`, the move is in the phase table, the identity is unchanged, a stored spooler job number is kept
// and `updated_at_unix` does not go back. All of it, or nothing, in one immediate transaction.
Result<void, AgentError> transition_print_recovery(LocalStore& store, PrintAttemptRecoveryPhaseV1 expected_phase,
                                                   const PrintAttemptRecoveryRecordV1& record);

// ---- the pieces the operations are made of ----

// The record rules, in order; InvalidField "print_recovery_record" for the field rules and the purpose rule,
// "print_recovery_job" for the phase's spooler-job rule.
StorageResult<void> validate_print_recovery_record(const PrintAttemptRecoveryRecordV1& record);

// Same attemptId, shipmentUniqueId, parcelUniqueId, labelSha256 (ASCII case folded), printerName, purpose,
// reprintCommandId and completionMode; phase, spoolerJobId and updatedAtUnix are not compared.
bool print_recovery_identity_equals(const PrintAttemptRecoveryRecordV1& stored,
                                    const PrintAttemptRecoveryRecordV1& record);

// The JSON text kept in `fact_json`: ten keys in byte order of their names (no updatedAtUnix), no white space,
// null for an absent reprintCommandId or spoolerJobId.
struct PrintRecoveryFact {
  // InvalidField "print_recovery_record" only if the text writer refuses (a text that is not valid UTF-8).
  static StorageResult<std::string> serialize(const PrintAttemptRecoveryRecordV1& record);
  // A row's phase column, fact text and updated_at_unix back into a record. Keys are found by name (any order,
  // unknown keys ignored). InvalidField names what failed first: print_recovery_json, print_recovery_phase,
  // print_recovery_job, print_recovery_purpose, print_recovery_command or print_recovery_record.
  static StorageResult<PrintAttemptRecoveryRecordV1> deserialize(std::string_view phase_text,
                                                                 std::string_view fact_text,
                                                                 std::int64_t updated_at_unix);
};

// The row of `attempt_id`, read through PrintRecoveryFact::deserialize; none when there is no row. The fact's own
// attemptId is not compared with the key here.
StorageResult<std::optional<PrintAttemptRecoveryRecordV1>> read_print_recovery_row(Connection& connection,
                                                                                   std::string_view attempt_id);

}  // namespace brenvia::storage
