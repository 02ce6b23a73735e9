/*
 * Keeps one print_recovery row per print attempt: the phase and update time as columns, and the
 * rest of the record as a JSON fact. Every record is validated both before it is written and after
 * it is read back. Reading also requires the fact's phase to match the phase column. Creation only
 * inserts BEGIN_PENDING rows. Transition changes a row under the store lock and an immediate
 * transaction, only from the expected phase, only with the same identity, and never back in time.
 * Incomplete rows are those not COMPLETED, ABORTED or RESULT_UNKNOWN, listed in (updated_at_unix,
 * attempt_id) order, either all at once up to a cap or a page at a time.
 */
#include "agent-storage/print_recovery.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-json/tree.hpp"
#include "agent-storage/field_checks.hpp"
#include "row_plumbing.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace brenvia::storage {
namespace {

using Phase = PrintAttemptRecoveryPhaseV1;
using Record = PrintAttemptRecoveryRecordV1;

constexpr std::string_view kSelectRow =
    "SELECT phase, fact_json, updated_at_unix FROM print_recovery WHERE attempt_id = ?1";
// The order on updated_at_unix, then attempt_id, gives every row a unique position, which the
// paged query below resumes from.
constexpr std::string_view kSelectIncomplete =
    "SELECT attempt_id, phase, fact_json, updated_at_unix FROM print_recovery WHERE phase NOT IN ('COMPLETED', "
    "'ABORTED', 'RESULT_UNKNOWN') ORDER BY updated_at_unix, attempt_id LIMIT ?1";
// The same rows after a (updated_at_unix, attempt_id) key, for reading them a page at a time.
constexpr std::string_view kSelectIncompleteAfter =
    "SELECT attempt_id, phase, fact_json, updated_at_unix FROM print_recovery WHERE phase NOT IN ('COMPLETED', "
    "'ABORTED', 'RESULT_UNKNOWN') AND (updated_at_unix > ?1 OR (updated_at_unix = ?1 AND attempt_id > ?2)) "
    "ORDER BY updated_at_unix, attempt_id LIMIT ?3";
// OR IGNORE makes an existing attempt_id insert nothing; create turns that zero change count into
// COMMAND_CONFLICT.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO print_recovery(attempt_id, phase, fact_json, updated_at_unix) VALUES (?1, ?2, ?3, ?4)";
// ?5 is the expected phase, so a row that has already moved to another phase is left untouched and
// reports zero changes.
constexpr std::string_view kUpdate =
    "UPDATE print_recovery SET phase = ?2, fact_json = ?3, updated_at_unix = ?4 WHERE attempt_id = ?1 AND phase = ?5";

constexpr std::size_t kMaxPrinterNameBytes = 128;

// Built once and returned by reference, so every failed record check reports the same error.
const StorageError& record_error() {
  static const StorageError error = StorageError::invalid_field("print_recovery_record");
  return error;
}
StorageError field_error(std::string_view name) { return StorageError::invalid_field(name); }

AgentError code_only(AgentErrorCode code) { return AgentError::of(code); }

// Attempt ids use the is_path_identifier bounds 16 and 64. Shipment, parcel and reprint command
// ids use 1 and 64.
bool is_attempt_id(std::string_view text) { return is_path_identifier(text, 16, 64); }

bool is_printer_name(std::string_view text) {
  // At most 128 bytes, valid UTF-8, not blank, and free of control characters; all four must hold.
  return text.size() <= kMaxPrinterNameBytes && is_valid_utf8(text) && !is_blank(text) && !contains_control(text);
}


// The fact's writer: the record's own members, declared in the byte order of the fact's keys.
const json::Record<Record>& fact_spec() {
  // updated_at_unix has no member here; it lives only in its own column and is supplied to
  // deserialize from there.
  static const json::Record<Record> codec =
      json::Record<Record>("PrintRecoveryFact", json::UnknownKeys::skip)
          .field("attemptId", &Record::attempt_id)
          .field("completionMode", &Record::completion_mode)
          .field("labelSha256", &Record::label_sha256)
          .field("parcelUniqueId", &Record::parcel_unique_id)
          .field("phase", &Record::phase)
          .field("printerName", &Record::printer_name)
          .field("purpose", &Record::purpose)
          .field("reprintCommandId", &Record::reprint_command_id, json::Presence::optional)
          .field("shipmentUniqueId", &Record::shipment_unique_id)
          .field("spoolerJobId", &Record::spooler_job_id, json::Presence::optional);
  return codec;
}

// The first member named `key` (the reader finds keys by name and ignores the others).
const json::OrderedTree* member(const json::OrderedTree::Object& object, std::string_view key) {
  // A linear scan in which the first match wins, so any later member under the same name is never
  // seen.
  for (const auto& [name, value] : object) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A text member read as an enumeration value by `from_text`; none when missing, not a text or no value's text.
template <class FromText>
auto enum_member(const json::OrderedTree::Object& object, std::string_view key, FromText from_text)
    -> decltype(from_text(std::string_view{})) {
  const json::OrderedTree* value = member(object, key);
  // A missing or non-text member returns empty without calling from_text.
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  return from_text(*value->as_string());
}

// A required text member, else print_recovery_json.
StorageResult<std::string> text_member(const json::OrderedTree::Object& object, std::string_view key) {
  const json::OrderedTree* value = member(object, key);
  if (value == nullptr || value->as_string() == nullptr) return fail(field_error("print_recovery_json"));
  return *value->as_string();
}

// Converts a storage failure into the agent error type that the public calls return.
Result<void, AgentError> as_agent(StorageResult<void> outcome) {
  if (!outcome) return fail(storage_agent_error(outcome.error()));
  return {};
}

}  // namespace

// Checks the identifiers, the label hash, the printer name and a non-negative update time. It then
// checks that the reprint command id is present exactly for REPRINT, and that the spooler job id
// follows the rule of the record's phase.
StorageResult<void> validate_print_recovery_record(const Record& record) {
  if (!is_attempt_id(record.attempt_id)) return fail(record_error());
  if (!is_path_identifier(record.shipment_unique_id, 1, 64)) return fail(record_error());
  if (!is_path_identifier(record.parcel_unique_id, 1, 64)) return fail(record_error());
  if (!is_hex64(record.label_sha256)) return fail(record_error());
  if (!is_printer_name(record.printer_name)) return fail(record_error());
  if (record.updated_at_unix < 0) return fail(record_error());
  const bool reprint = record.purpose == PrintAttemptRecoveryPurposeV1::REPRINT;
  // For example, a REPRINT without a command id fails, and so does any other purpose that carries
  // one.
  if (reprint != record.reprint_command_id.has_value()) return fail(record_error());
  if (reprint && !is_path_identifier(*record.reprint_command_id, 1, 64)) return fail(record_error());

  // A job number of 0 is never a spooler job, also where the phase allows either; the fact reader refuses it,
  // so storing it would leave a row that no longer reads back.
  switch (print_attempt_recovery_spooler_job_rule(record.phase)) {
    // Phases whose rule forbids a job reject any value, 0 included.
    case SpoolerJobRule::Absent:
      if (record.spooler_job_id.has_value()) return fail(field_error("print_recovery_job"));
      break;
    case SpoolerJobRule::PresentNonZero:
      // Phases whose rule requires a job need a value, and it must not be 0.
      if (!record.spooler_job_id.has_value() || *record.spooler_job_id == 0) {
        return fail(field_error("print_recovery_job"));
      }
      break;
    case SpoolerJobRule::Either:
      // Either rule: absent is fine, but a present value of 0 is still refused.
      if (record.spooler_job_id.has_value() && *record.spooler_job_id == 0) {
        return fail(field_error("print_recovery_job"));
      }
      break;
  }
  return {};
}

// Compares everything that identifies the attempt; phase, spooler job and update time are left out
// because transitions may change them. Label hashes compare ASCII case-insensitively, so a fact
// with the hex in capitals still matches one in lower case.
bool print_recovery_identity_equals(const Record& stored, const Record& record) {
  return stored.attempt_id == record.attempt_id && stored.shipment_unique_id == record.shipment_unique_id &&
         stored.parcel_unique_id == record.parcel_unique_id &&
         ascii_iequals(stored.label_sha256, record.label_sha256) &&
         stored.printer_name == record.printer_name && stored.purpose == record.purpose &&
         stored.reprint_command_id == record.reprint_command_id && stored.completion_mode == record.completion_mode;
}

StorageResult<std::string> PrintRecoveryFact::serialize(const Record& record) {
  auto text = json::to_json(record, fact_spec());
  // Any writer failure is reported as the generic record error, not as the JSON error.
  if (!text) return fail(record_error());
  return std::move(*text);
}

// Rebuilds a record from a row. The phase column must parse and must equal the fact's "phase" text
// byte for byte. The job, completion mode, purpose, command and text members are then read in that
// order, and the result must pass the same validation as a write.
StorageResult<Record> PrintRecoveryFact::deserialize(std::string_view phase_text, std::string_view fact_text,
                                                     std::int64_t updated_at_unix) {
  auto tree = json::parse_tree_k(fact_text);
  if (!tree) return fail(field_error("print_recovery_json"));

  auto phase = parse_recovery_phase(phase_text);
  if (!phase) return fail(field_error("print_recovery_phase"));
  const json::OrderedTree::Object* object = tree->as_object();
  // A fact that is not an object is reported as a phase error, since its phase cannot be compared.
  if (object == nullptr) return fail(field_error("print_recovery_phase"));
  const json::OrderedTree* fact_phase = member(*object, "phase");
  if (fact_phase == nullptr || fact_phase->as_string() == nullptr || *fact_phase->as_string() != phase_text) {
    return fail(field_error("print_recovery_phase"));
  }

  Record record;
  record.phase = *phase;
  // The update time comes from the column argument; any such key in the fact is not read.
  record.updated_at_unix = updated_at_unix;

  const json::OrderedTree* job = member(*object, "spoolerJobId");
  // The key must be present even when no job exists, with null standing for none.
  if (job == nullptr) return fail(field_error("print_recovery_json"));
  switch (job->type()) {
    case json::OrderedTree::Type::null:
      break;
    case json::OrderedTree::Type::u64:
      // The id must fit 32 bits and must not be 0. For example, 4294967296 fails here, while
      // 4294967295 is accepted.
      if (*job->as_u64() == 0 || *job->as_u64() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(field_error("print_recovery_job"));
      }
      record.spooler_job_id = static_cast<std::uint32_t>(*job->as_u64());
      break;
    // i64 and number values are refused as job ids, with the same job error as 0.
    case json::OrderedTree::Type::i64:
    case json::OrderedTree::Type::number:  // a fraction, an exponent or beyond 64 bits
      return fail(field_error("print_recovery_job"));
    // Any other tree type is a malformed fact rather than a bad job.
    default:
      return fail(field_error("print_recovery_json"));
  }

  auto completion = enum_member(*object, "completionMode", print_completion_mode_from_text);
  // A missing key, a non-text value or an unknown text all fail.
  if (!completion) return fail(field_error("print_recovery_json"));
  record.completion_mode = *completion;

  auto purpose = enum_member(*object, "purpose", print_attempt_recovery_purpose_from_text);
  if (!purpose) return fail(field_error("print_recovery_purpose"));
  record.purpose = *purpose;

  const json::OrderedTree* command = member(*object, "reprintCommandId");
  // The key is required; null means no reprint command, and any value that is neither null nor
  // text fails.
  if (command == nullptr || (!command->is_null() && command->as_string() == nullptr)) {
    return fail(field_error("print_recovery_command"));
  }
  if (command->as_string() != nullptr) record.reprint_command_id = *command->as_string();

  // The five required text members, each with the record field it fills; a missing or non-text one
  // fails the read.
  std::pair<std::string_view, std::string Record::*> texts[] = {
      {"attemptId", &Record::attempt_id},
      {"shipmentUniqueId", &Record::shipment_unique_id},
      {"parcelUniqueId", &Record::parcel_unique_id},
      {"labelSha256", &Record::label_sha256},
      {"printerName", &Record::printer_name},
  };
  for (const auto& [key, field] : texts) {
    auto text = text_member(*object, key);
    if (!text) return fail(std::move(text).error());
    record.*field = std::move(*text);
  }

  // The final check also enforces the REPRINT and command id pairing and the phase's job rule on
  // what was read.
  if (auto valid = validate_print_recovery_record(record); !valid) return fail(std::move(valid).error());
  return record;
}

// Reads one row by attempt id on a connection the caller already holds; absent when no row
// matches.
StorageResult<std::optional<Record>> read_print_recovery_row(Connection& connection, std::string_view attempt_id) {
  return detail::read_optional_row(
      connection, kSelectRow,
      [](Statement& s) -> StorageResult<Record> {
        std::string phase, fact;
        auto texts = detail::read_text_columns(s, 0, {&phase, &fact});
        if (!texts) return fail(std::move(texts).error());
        auto updated = s.column_int64(2);
        if (!updated) return fail(std::move(updated).error());
        return PrintRecoveryFact::deserialize(phase, fact, *updated);
      },
      attempt_id);
}

Result<std::optional<Record>, AgentError> get_print_recovery(LocalStore& store, std::string_view attempt_id) {
  // A malformed id is rejected before the store is used at all.
  if (!is_attempt_id(attempt_id)) return fail(code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  auto record = with_store(store, [&](Connection& db) { return read_print_recovery_row(db, attempt_id); });
  if (!record) return fail(storage_agent_error(record.error()));
  return std::move(*record);
}

namespace {

// The raw columns of one row, kept as text until every row has been read.
struct IncompleteRow {
  std::string attempt_id;
  std::string phase;
  std::string fact;
  std::int64_t updated_at_unix = 0;
};

// Runs one of the incomplete-row queries (its last parameter the row limit) and reads every row before looking
// at any of them.
template <class... A>
Result<std::vector<IncompleteRow>, AgentError> read_incomplete_rows(LocalStore& store, std::string_view sql,
                                                                   const A&... values) {
  std::vector<IncompleteRow> rows;
  auto read = with_store(store, [&](Connection& db) {
    return detail::read_all_rows(
        db, sql, rows,
        [](Statement& s) -> StorageResult<IncompleteRow> {
          IncompleteRow row;
          auto texts = detail::read_text_columns(s, 0, {&row.attempt_id, &row.phase, &row.fact});
          if (!texts) return fail(std::move(texts).error());
          auto updated = s.column_int64(3);
          if (!updated) return fail(std::move(updated).error());
          row.updated_at_unix = *updated;
          return row;
        },
        values...);
  });
  if (!read) return fail(storage_agent_error(read.error()));
  return rows;
}

// The rows as records, in query order; the first unreadable row, or one whose fact names another attempt, fails.
Result<std::vector<Record>, AgentError> incomplete_records(const std::vector<IncompleteRow>& rows) {
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const IncompleteRow& row : rows) {
    auto record = PrintRecoveryFact::deserialize(row.phase, row.fact, row.updated_at_unix);
    if (!record) return fail(storage_agent_error(record.error()));
    // The attempt_id column and the fact's attemptId must agree; a mismatch is reported as a local
    // configuration failure.
    if (record->attempt_id != row.attempt_id) return fail(code_only(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

Result<std::vector<Record>, AgentError> list_incomplete_print_recoveries(LocalStore& store) {
  // Asks for one row more than the cap, so that a full cap+1 result proves there are too many
  // rows.
  auto rows = read_incomplete_rows(store, kSelectIncomplete, std::int64_t{kMaxIncompletePrintRecoveries + 1});
  if (!rows) return fail(std::move(rows).error());
  // With more than kMaxIncompletePrintRecoveries rows, the whole listing fails instead of
  // returning a silently truncated list.
  if (rows->size() > kMaxIncompletePrintRecoveries) {
    return fail(code_only(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  }
  return incomplete_records(*rows);
}

// No position reads the first page. Passing the updated_at_unix and attempt_id of a page's last
// record reads the rows strictly after it, up to kMaxIncompletePrintRecoveries per page.
Result<std::vector<Record>, AgentError> list_incomplete_print_recoveries_after(
    LocalStore& store, const std::optional<PrintRecoveryListPosition>& after) {
  const auto limit = std::int64_t{kMaxIncompletePrintRecoveries};
  auto rows = after ? read_incomplete_rows(store, kSelectIncompleteAfter, after->updated_at_unix, after->attempt_id,
                                           limit)
                    : read_incomplete_rows(store, kSelectIncomplete, limit);
  if (!rows) return fail(std::move(rows).error());
  return incomplete_records(*rows);
}

Result<void, AgentError> create_print_recovery(LocalStore& store, const Record& record) {
  if (auto valid = validate_print_recovery_record(record); !valid) return as_agent(std::move(valid));
  // Only a BEGIN_PENDING record may start an attempt; any other valid phase is rejected here.
  if (record.phase != Phase::BEGIN_PENDING) return fail(code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  auto fact = PrintRecoveryFact::serialize(record);
  if (!fact) return fail(storage_agent_error(fact.error()));

  auto inserted = with_store(store, [&](Connection& db) {
    // The phase column is written from BEGIN_PENDING, the only phase that reaches this point.
    return execute_statement(db, kInsert, record.attempt_id, print_attempt_recovery_phase_text(Phase::BEGIN_PENDING),
                             *fact, record.updated_at_unix);
  });
  if (!inserted) return fail(storage_agent_error(inserted.error()));
  // Zero changed rows means the attempt id already exists, and its stored row is kept as it is.
  if (*inserted != 1) return fail(code_only(AgentErrorCode::COMMAND_CONFLICT));
  return {};
}

// The new record is checked and serialized before the lock is taken, so the transaction holds the
// lock only for the read, the compare and the update.
Result<void, AgentError> transition_print_recovery(LocalStore& store, PrintAttemptRecoveryPhaseV1 expected_phase,
                                                   const Record& record) {
  if (auto valid = validate_print_recovery_record(record); !valid) return as_agent(std::move(valid));
  if (!print_attempt_recovery_move_allowed(expected_phase, record.phase)) {
    return fail(code_only(AgentErrorCode::COMMAND_CONFLICT));
  }
  auto fact = PrintRecoveryFact::serialize(record);
  if (!fact) return fail(storage_agent_error(fact.error()));

  // The lock is declared before the transaction, so at any return the transaction is destroyed,
  // and so rolled back, before the lock is released.
  auto lock = lock_store(store);
  if (!lock) return fail(storage_agent_error(lock.error()));
  Connection& db = lock->connection();

  // Every early return below leaves the transaction uncommitted, which rolls it back.
  auto transaction = Transaction::begin_immediate(db);
  if (!transaction) return fail(storage_agent_error(transaction.error()));

  auto stored = read_print_recovery_row(db, record.attempt_id);
  if (!stored) return fail(storage_agent_error(stored.error()));
  if (!stored->has_value()) return fail(code_only(AgentErrorCode::COMMAND_CONFLICT));
  const Record& current = **stored;
  // A job id, once stored, may not change or be dropped; a row with none may gain one. For
  // example, stored 17 with new 17 passes, while new 18 or none conflicts.
  const bool job_kept = !current.spooler_job_id.has_value() || current.spooler_job_id == record.spooler_job_id;
  if (current.phase != expected_phase || !print_recovery_identity_equals(current, record) || !job_kept ||
      record.updated_at_unix < current.updated_at_unix) {
    return fail(code_only(AgentErrorCode::COMMAND_CONFLICT));
  }

  auto changed = execute_statement(db, kUpdate, record.attempt_id, print_attempt_recovery_phase_text(record.phase),
                                   *fact, record.updated_at_unix, print_attempt_recovery_phase_text(expected_phase));
  if (!changed) return fail(storage_agent_error(changed.error()));
  // Anything other than exactly one changed row leaves the transaction uncommitted and reports a
  // conflict.
  if (*changed != 1) return fail(code_only(AgentErrorCode::COMMAND_CONFLICT));
  if (auto committed = transaction->commit(); !committed) return fail(storage_agent_error(committed.error()));
  return {};
}

}  // namespace brenvia::storage
