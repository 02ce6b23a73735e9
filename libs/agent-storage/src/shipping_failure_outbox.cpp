/*
 * Keeps a per-device outbox of shipping failure reports waiting to be sent. Inserting validates
 * and serializes the report, hashes the JSON text and stores it once per (device, event id), so
 * repeating an identical insert is harmless. The sender calls claim_due_shipping_failures, which
 * returns pending rows whose next attempt time has come. It then deletes, reschedules or abandons
 * each row by event id; each of these changes only pending (state 0) rows. Claiming checks every
 * stored payload again and closes any that no longer read back, validate or match their hash,
 * writing a diagnostic event for each. Every public call checks its arguments before entering the
 * store through with_store.
 */
#include "agent-storage/shipping_failure_outbox.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-core/ascii.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/field_checks.hpp"
#include "agent-storage/sql.hpp"
#include "row_plumbing.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brenvia {

// The stored text is exactly what gets hashed on insert, so a report's identity is the hash of
// this serialization.
Result<std::string, json::Error> write_shipping_failure_request(const ShippingClientFailureRequestV1& payload) {
  return json::to_json(payload);
}

Result<ShippingClientFailureRequestV1, json::Error> read_shipping_failure_request(std::string_view text) {
  return json::from_json<ShippingClientFailureRequestV1>(text);
}

}  // namespace brenvia

namespace brenvia::storage {
namespace {

// Used on insert to tell a repeat of the same event from a conflicting one.
constexpr std::string_view kFind =
    "SELECT shipment_unique_id, payload_sha256 FROM shipping_failure_outbox WHERE device_unique_id = ?1 AND "
    "event_id = ?2";
constexpr std::string_view kInsert =
    "INSERT INTO shipping_failure_outbox (device_unique_id, event_id, shipment_unique_id, payload_json, "
    "payload_sha256, created_at_unix, updated_at_unix) VALUES (?1, ?2, ?3, ?4, ?5, unixepoch(), unixepoch())";
// Returns whole payloads, because the sameness test compares fields inside the JSON and runs in
// C++.
constexpr std::string_view kSelectPendingOfShipment =
    "SELECT payload_json FROM shipping_failure_outbox WHERE device_unique_id = ?1 AND shipment_unique_id = ?2 AND "
    "state = 0";
// Oldest scheduled time first, then creation time, with event_id breaking ties so the order is
// stable; ?3 caps the count.
constexpr std::string_view kSelectDue =
    "SELECT event_id, shipment_unique_id, payload_json, payload_sha256, attempts, next_attempt_unix, "
    "last_error_code FROM shipping_failure_outbox WHERE device_unique_id = ?1 AND state = 0 AND next_attempt_unix "
    "<= ?2 ORDER BY next_attempt_unix, created_at_unix, event_id LIMIT ?3";
constexpr std::string_view kAnyDue =
    "SELECT EXISTS(SELECT 1 FROM shipping_failure_outbox WHERE device_unique_id = ?1 AND state = 0 AND "
    "next_attempt_unix <= ?2)";
// MIN over no matching row gives NULL, which the caller turns into no value.
constexpr std::string_view kNextDue =
    "SELECT MIN(next_attempt_unix) FROM shipping_failure_outbox WHERE device_unique_id = ?1 AND state = 0";
// Has no state filter; the claim runs it only on rows it has just read as pending within the same
// transaction.
constexpr std::string_view kCloseInvalid =
    "UPDATE shipping_failure_outbox SET state = 1, last_error_code = 'OUTBOX_PAYLOAD_INVALID', updated_at_unix = "
    "unixepoch() WHERE device_unique_id = ?1 AND event_id = ?2";
// Fixed module, stage, result and code; only the time (?1) and severity (?2) are bound.
constexpr std::string_view kRecordInvalid =
    "INSERT INTO diagnostic_events (occurred_at_unix, severity, module, stage, result, error_code) VALUES (?1, ?2, "
    "'SHIPPING', 'FAILURE_REPORT', 'REJECTED', 'OUTBOX_PAYLOAD_INVALID')";
// Limited to pending rows, so deleting a closed or absent row changes nothing, and execute_only
// does not report that as an error.
constexpr std::string_view kDelete =
    "DELETE FROM shipping_failure_outbox WHERE device_unique_id = ?1 AND event_id = ?2 AND state = 0";
// min() keeps attempts inside the column's CHECK range; without it, 4294967295 + 1 would break the
// constraint. The row stays pending.
constexpr std::string_view kRetry =
    "UPDATE shipping_failure_outbox SET attempts = min(attempts + 1, 4294967295), next_attempt_unix = ?3, "
    "last_error_code = ?4, updated_at_unix = unixepoch() WHERE device_unique_id = ?1 AND event_id = ?2 AND state = 0";
// Closes the row and counts the last attempt, under the same cap as kRetry.
constexpr std::string_view kAbandon =
    "UPDATE shipping_failure_outbox SET state = 1, attempts = min(attempts + 1, 4294967295), last_error_code = ?3, "
    "updated_at_unix = unixepoch() WHERE device_unique_id = ?1 AND event_id = ?2 AND state = 0";

// Matches the CHECK(length(shipment_unique_id) = 26) in the table.
constexpr std::size_t kShipmentIdLength = 26;

// The two stored fields an insert compares to decide whether an existing row is the same report.
struct StoredEvent {
  std::string shipment_unique_id;
  std::string payload_sha256;
};

// One kSelectDue row in column order; attempts stays a 64-bit value until read_due_row has checked
// its range.
struct DueRow {
  std::string event_id;
  std::string shipment_unique_id;
  std::string payload_json;
  std::string payload_sha256;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_unix = 0;
  std::optional<std::string> last_error_code;
};

// No value when the device has no row with this event id.
StorageResult<std::optional<StoredEvent>> find_shipping_failure(Connection& db, std::string_view device_unique_id,
                                                                std::string_view event_id) {
  return detail::read_optional_row(
      db, kFind,
      [](Statement& s) -> StorageResult<StoredEvent> {
        StoredEvent stored;
        auto texts = detail::read_text_columns(s, 0, {&stored.shipment_unique_id, &stored.payload_sha256});
        if (!texts) return fail(std::move(texts).error());
        return stored;
      },
      device_unique_id, event_id);
}

// Column indexes 0 to 6 follow kSelectDue's select list. An attempts value outside 0 to kMaxU32
// fails the whole claim, since read_all_rows discards every row read so far; clamp_attempts is not
// used here.
StorageResult<DueRow> read_due_row(Statement& s) {
  DueRow row;
  auto texts = detail::read_text_columns(
      s, 0, {&row.event_id, &row.shipment_unique_id, &row.payload_json, &row.payload_sha256});
  if (!texts) return fail(std::move(texts).error());
  auto attempts = s.column_int64(4);
  if (!attempts) return fail(std::move(attempts).error());
  if (*attempts < 0 || *attempts > detail::kMaxU32) {
    return fail(StorageError::sqlite(0, "attempts outside the unsigned 32-bit range"));
  }
  auto next = s.column_int64(5);
  if (!next) return fail(std::move(next).error());
  // A NULL last_error_code becomes an empty optional.
  auto last_error = s.column_optional_text(6);
  if (!last_error) return fail(std::move(last_error).error());
  row.attempts = *attempts;
  row.next_attempt_unix = *next;
  row.last_error_code = std::move(*last_error);
  return row;
}

// The payload of a due row when it still holds: reads back, passes the field rules, names the row's event and
// matches the stored hash. None for a row that no longer holds; a hash that cannot be computed fails the read
// rather than closing a row that may be sound.
StorageResult<std::optional<ShippingClientFailureRequestV1>> readable_payload(const DueRow& row) {
  auto payload = read_shipping_failure_request(row.payload_json);
  if (!payload || !validate_shipping_client_failure(*payload) || payload->event_id != row.event_id) {
    return std::optional<ShippingClientFailureRequestV1>();
  }
  // Hashes the stored text rather than a re-serialized payload, so a difference in formatting can
  // never cause a false mismatch.
  auto hash = payload_hash(row.payload_json);
  if (!hash) return fail(std::move(hash).error());
  if (*hash != row.payload_sha256) return std::optional<ShippingClientFailureRequestV1>();
  return std::optional<ShippingClientFailureRequestV1>(std::move(*payload));
}

// Event ids must be 64 lowercase hex characters, the same length the table's CHECK demands.
StorageResult<void> check_device_and_event(std::string_view device_unique_id, std::string_view event_id) {
  if (auto ok = check_identifier("device_unique_id", device_unique_id); !ok) return ok;
  if (!is_lower_hex64(event_id)) return fail(StorageError::invalid_field("event_id"));
  return {};
}

// Whether an unsent row of the shipment reports the same run, parcel, stage and code. A payload that no longer
// reads back does not count: the next due fetch closes it.
StorageResult<bool> same_failure_pending(Connection& db, std::string_view device_unique_id,
                                         std::string_view shipment_unique_id,
                                         const ShippingClientFailureRequestV1& payload) {
  std::vector<std::string> texts;
  auto read = detail::read_all_rows(db, kSelectPendingOfShipment, texts,
                                    [](Statement& s) { return s.column_text(0); }, device_unique_id,
                                    shipment_unique_id);
  if (!read) return fail(std::move(read).error());
  // Stops at the first match; a shipment with no pending rows gives false.
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
    auto stored = read_shipping_failure_request(text);
    return stored && stored->run_id == payload.run_id && stored->parcel_unique_id == payload.parcel_unique_id &&
           stored->stage == payload.stage && stored->error_code == payload.error_code;
  });
}

// insert always stores a new event id; skip drops it when an equivalent failure is already pending
// for the shipment.
enum class WhilePending : std::uint8_t { insert, skip };

// True when a row was inserted. False when the same event id already holds the same shipment and
// hash, or when skip finds an equivalent failure pending. The same event id with a different
// shipment or content fails with event_payload_conflict. Validation, serialization and hashing all
// happen before with_store.
StorageResult<bool> insert_failure(LocalStore& store, std::string_view device_unique_id,
                                   std::string_view shipment_unique_id, const ShippingClientFailureRequestV1& payload,
                                   WhilePending while_pending) {
  if (auto ok = check_identifier("device_unique_id", device_unique_id); !ok) return fail(ok.error());
  if (auto ok = check_identifier("shipment_unique_id", shipment_unique_id); !ok) return fail(ok.error());
  if (shipment_unique_id.size() != kShipmentIdLength || !validate_shipping_client_failure(payload)) {
    return fail(StorageError::invalid_field("shipping_failure"));
  }
  auto text = write_shipping_failure_request(payload);
  // A serialization error is reported as invalid_field, and the JSON error's own detail is
  // dropped.
  if (!text) return fail(StorageError::invalid_field("shipping_failure"));
  auto hashed = payload_hash(*text);
  if (!hashed) return fail(std::move(hashed).error());
  const std::string hash = std::move(*hashed);

  return with_store(store, [&](Connection& db) {
    // The lookup, the pending check and the insert all run in one run_immediate callback, so they
    // share one write transaction.
    return run_immediate(db, [&](Connection& db) -> StorageResult<bool> {
      auto stored = find_shipping_failure(db, device_unique_id, payload.event_id);
      if (!stored) return fail(std::move(stored).error());
      if (stored->has_value()) {
        const StoredEvent& existing = **stored;
        // Example: re-inserting a report whose event id, shipment and hash all match returns false
        // and writes nothing; changing any of the three gives a conflict.
        if (existing.shipment_unique_id.size() == kShipmentIdLength &&
            existing.shipment_unique_id == shipment_unique_id && existing.payload_sha256 == hash) {
          return false;
        }
        return fail(StorageError::event_payload_conflict());
      }
      // Example: a new event id with the same run, parcel, stage and error code as a pending row
      // of the shipment is not inserted.
      if (while_pending == WhilePending::skip) {
        auto pending = same_failure_pending(db, device_unique_id, shipment_unique_id, payload);
        if (!pending) return fail(std::move(pending).error());
        if (*pending) return false;
      }
      // state, attempts and next_attempt_unix take their column defaults of 0, so the new row is
      // due at once.
      auto inserted = execute_statement(db, kInsert, device_unique_id, payload.event_id, shipment_unique_id, *text, hash);
      if (!inserted) return fail(std::move(inserted).error());
      return true;
    });
  });
}

}  // namespace

// Accepts only the text of these seven codes; anything else, including an empty string, fails as
// invalid_field("error_code"). retry and abandon call it before storing a code.
StorageResult<void> check_outbox_error_code(std::string_view error_code) {
  constexpr AgentErrorCode kAccepted[] = {
      AgentErrorCode::CONFIGURATION_MISSING,      AgentErrorCode::AUTHORIZATION_REJECTED,
      AgentErrorCode::BACKEND_UNAVAILABLE,        AgentErrorCode::BACKEND_REQUEST_REJECTED,
      AgentErrorCode::INVALID_SERVER_RESPONSE,    AgentErrorCode::LOCAL_CONFIGURATION_FAILED,
      AgentErrorCode::COMMAND_CONFLICT,
  };
  for (AgentErrorCode code : kAccepted) {
    if (agent_error_code_text(code) == error_code) return {};
  }
  return fail(StorageError::invalid_field("error_code"));
}

StorageResult<bool> insert_shipping_failure(LocalStore& store, std::string_view device_unique_id,
                                            std::string_view shipment_unique_id,
                                            const ShippingClientFailureRequestV1& payload) {
  return insert_failure(store, device_unique_id, shipment_unique_id, payload, WhilePending::insert);
}

StorageResult<bool> insert_shipping_failure_unless_pending(LocalStore& store, std::string_view device_unique_id,
                                                           std::string_view shipment_unique_id,
                                                           const ShippingClientFailureRequestV1& payload) {
  return insert_failure(store, device_unique_id, shipment_unique_id, payload, WhilePending::skip);
}

// Returns up to limit pending rows due at now_unix, in kSelectDue order. Rows that fail
// readable_payload are closed and recorded instead of returned, so the result can be shorter than
// limit even when more rows are due. Returned rows are not marked in any way; they stay pending
// and come back on the next call until they are deleted, retried or abandoned.
StorageResult<std::vector<DueShippingFailure>> claim_due_shipping_failures(LocalStore& store,
                                                                           std::string_view device_unique_id,
                                                                           std::int64_t now_unix, std::uint32_t limit) {
  if (auto ok = check_identifier("device_unique_id", device_unique_id); !ok) return fail(ok.error());
  if (now_unix < 0) return fail(StorageError::invalid_field("now_unix"));
  if (limit < 1 || limit > kMaxShippingFailureFetch) return fail(StorageError::invalid_field("limit"));

  return with_store(store, [&](Connection& db) -> StorageResult<std::vector<DueShippingFailure>> {
    // The outbox is asked twice a second and is nearly always empty: a plain read answers that without the
    // write lock and the commit that the claim itself needs.
    auto any_due = detail::query_exists(db, kAnyDue, device_unique_id, now_unix);
    if (!any_due) return fail(std::move(any_due).error());
    if (!*any_due) return std::vector<DueShippingFailure>();
    // Rows may change between the quick check and this transaction, so the select reads them again
    // here.
    return run_immediate(db, [&](Connection& db) -> StorageResult<std::vector<DueShippingFailure>> {
      std::vector<DueRow> rows;
      auto read = detail::read_all_rows(db, kSelectDue, rows, read_due_row, device_unique_id, now_unix,
                                        std::int64_t{limit});
      if (!read) return fail(std::move(read).error());

      std::vector<DueShippingFailure> due;
      for (DueRow& row : rows) {
        auto payload = readable_payload(row);
        if (!payload) return fail(std::move(payload).error());
        if (*payload) {
          due.push_back(DueShippingFailure{std::string(device_unique_id), std::move(row.shipment_unique_id),
                                           std::move(**payload), std::move(row.last_error_code),
                                           row.next_attempt_unix, static_cast<std::uint32_t>(row.attempts)});
          continue;
        }
        auto closed = execute_statement(db, kCloseInvalid, device_unique_id, row.event_id);
        if (!closed) return fail(std::move(closed).error());
        // Writes one diagnostic row per closed payload, stamped with the caller's now_unix rather
        // than the database clock.
        auto recorded = execute_statement(db, kRecordInvalid, now_unix, std::int64_t{kDiagnosticSeverityError});
        if (!recorded) return fail(std::move(recorded).error());
      }
      return due;
    });
  });
}

// No value when the device has no pending row; the value may already be in the past when rows are
// due.
StorageResult<std::optional<std::int64_t>> next_shipping_failure_due(LocalStore& store,
                                                                     std::string_view device_unique_id) {
  if (auto ok = check_identifier("device_unique_id", device_unique_id); !ok) return fail(ok.error());
  return with_store(store, [&](Connection& db) {
    // MIN over no row is one NULL row.
    return detail::read_one_row(db, kNextDue, [](Statement& s) { return s.column_optional_int64(0); },
                                device_unique_id);
  });
}

// Removes a pending row; if the row is closed or absent, the call still succeeds.
StorageResult<void> delete_shipping_failure(LocalStore& store, std::string_view device_unique_id,
                                            std::string_view event_id) {
  if (auto ok = check_device_and_event(device_unique_id, event_id); !ok) return ok;
  return with_store(store, [&](Connection& db) {
    return detail::execute_only(db, kDelete, device_unique_id, event_id);
  });
}

// Reschedules a pending row and counts the attempt; the time must not be negative, matching the
// column's CHECK.
StorageResult<void> retry_shipping_failure(LocalStore& store, std::string_view device_unique_id,
                                           std::string_view event_id, std::int64_t next_attempt_unix,
                                           std::string_view error_code) {
  if (auto ok = check_device_and_event(device_unique_id, event_id); !ok) return ok;
  if (next_attempt_unix < 0) return fail(StorageError::invalid_field("next_attempt_unix"));
  if (auto ok = check_outbox_error_code(error_code); !ok) return ok;
  return with_store(store, [&](Connection& db) {
    return detail::execute_only(db, kRetry, device_unique_id, event_id, next_attempt_unix, error_code);
  });
}

// Closes a pending row, so kSelectDue no longer returns it; if the row is already closed, nothing
// changes and the call still succeeds.
StorageResult<void> abandon_shipping_failure(LocalStore& store, std::string_view device_unique_id,
                                             std::string_view event_id, std::string_view error_code) {
  if (auto ok = check_device_and_event(device_unique_id, event_id); !ok) return ok;
  if (auto ok = check_outbox_error_code(error_code); !ok) return ok;
  return with_store(store, [&](Connection& db) {
    return detail::execute_only(db, kAbandon, device_unique_id, event_id, error_code);
  });
}

}  // namespace brenvia::storage
