/*
 * Keeps a durable queue of order review events per source, client and event type, plus a
 * per-client station catalog checkpoint and a platform mapping cache. Enqueue checks and hashes
 * every payload before it takes the store, then inserts the whole batch in one run_immediate call.
 * A key already present is reported rather than stored again, and a different payload under that
 * key fails the batch. Fetch returns state 0 rows that are due. Settle moves one row out of state
 * 0, or reschedules it in place. State 0 is the pending state; state 2 is the failed state that
 * enqueue reports as AlreadyFailed.
 */
#include "agent-storage/order_review_store.hpp"

#include "agent-storage/field_checks.hpp"
#include "row_plumbing.hpp"

namespace brenvia::storage {

namespace {

// Reads back the stored hash and state of an event by its four-part key, so enqueue can tell a
// repeat from a conflict.
constexpr std::string_view kLookup =
    "SELECT payload_hash, state FROM order_review_queue WHERE source_id = ?1 AND client_id = ?2 AND event_type = ?3 "
    "AND event_id = ?4";
// New rows start in state 0 with zero attempts and next_attempt_unix 0, so the first fetch with a
// non-negative now_unix already sees them as due.
constexpr std::string_view kInsert =
    "INSERT INTO order_review_queue (source_id, client_id, event_type, event_id, source_primary_key, payload_hash, "
    "payload_json, state, attempts, next_attempt_unix, created_at_unix, updated_at_unix) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7, 0, 0, 0, unixepoch(), unixepoch())";
// Only pending rows whose retry time has come, oldest insert first. For example, with ?4 = 1000, a
// row rescheduled to 1001 stays hidden until now_unix reaches 1001.
constexpr std::string_view kFetchDue =
    "SELECT event_id, source_primary_key, payload_hash, payload_json, attempts, next_attempt_unix FROM "
    "order_review_queue WHERE source_id = ?1 AND client_id = ?2 AND event_type = ?3 AND state = 0 AND "
    "next_attempt_unix <= ?4 ORDER BY id LIMIT ?5";
constexpr std::string_view kHasPending =
    "SELECT EXISTS(SELECT 1 FROM order_review_queue WHERE source_id = ?1 AND client_id = ?2 AND event_type = ?3 AND "
    "state = 0)";
// Existence alone answers the check; last_success_unix is written by the touch below but not read
// here.
constexpr std::string_view kHasCheckpoint =
    "SELECT EXISTS(SELECT 1 FROM order_review_station_catalog_checkpoint WHERE source_id = ?1 AND client_id = ?2)";
// An upsert: the first touch creates the row, and later ones only move last_success_unix to the
// database's current time.
constexpr std::string_view kTouchCheckpoint =
    "INSERT INTO order_review_station_catalog_checkpoint (source_id, client_id, last_success_unix) VALUES (?1, ?2, "
    "unixepoch()) ON CONFLICT(source_id, client_id) DO UPDATE SET last_success_unix = excluded.last_success_unix";
// One cache entry per source and client; a put replaces the version, the catalog text and the
// cache time together.
constexpr std::string_view kPutCache =
    "INSERT INTO order_review_platform_mapping_cache (source_id, client_id, version, catalog_json, cached_at_unix) "
    "VALUES (?1, ?2, ?3, ?4, unixepoch()) ON CONFLICT(source_id, client_id) DO UPDATE SET version = "
    "excluded.version, catalog_json = excluded.catalog_json, cached_at_unix = excluded.cached_at_unix";
constexpr std::string_view kGetCache =
    "SELECT catalog_json FROM order_review_platform_mapping_cache WHERE source_id = ?1 AND client_id = ?2";
// The state = 0 guard makes a repeated acknowledge, or one after a failure, change no row.
constexpr std::string_view kAcknowledge =
    "UPDATE order_review_queue SET state = 1, last_error_code = NULL, updated_at_unix = unixepoch() WHERE "
    "source_id = ?1 AND client_id = ?2 AND event_type = ?3 AND event_id = ?4 AND state = 0";
// A retry keeps the row pending and only counts the attempt, pushes next_attempt_unix to ?5 and
// records the error code.
constexpr std::string_view kRetry =
    "UPDATE order_review_queue SET attempts = attempts + 1, next_attempt_unix = ?5, last_error_code = ?6, "
    "updated_at_unix = unixepoch() WHERE source_id = ?1 AND client_id = ?2 AND event_type = ?3 AND event_id = ?4 "
    "AND state = 0";
// A terminal failure: the row leaves state 0 for state 2, so it is never fetched again and a later
// enqueue of it reports AlreadyFailed.
constexpr std::string_view kFail =
    "UPDATE order_review_queue SET state = 2, last_error_code = ?5, updated_at_unix = unixepoch() WHERE source_id = "
    "?1 AND client_id = ?2 AND event_type = ?3 AND event_id = ?4 AND state = 0";

// input points into the caller's span, so a prepared event is only valid while
// enqueue_order_review_events runs.
struct PreparedReviewEvent {
  const OrderReviewEventInput* input;
  std::string payload_json;
  std::string payload_hash;
};

// prepare_order_review_event: the text checks, then the payload's canonical form and its hash.
StorageResult<PreparedReviewEvent> prepare_order_review_event(const OrderReviewEventInput& event) {
  // The three text fields are checked with a limit of 128 before any payload work; the first bad
  // field fails the whole event.
  if (auto ok = check_text_field("client_id", event.client_id, 128); !ok) return fail(ok.error());
  if (auto ok = check_text_field("event_id", event.event_id, 128); !ok) return fail(ok.error());
  if (auto ok = check_text_field("source_primary_key", event.source_primary_key, 128); !ok) return fail(ok.error());
  auto canonical = canonical_payload_json(event.payload_json);
  if (!canonical) return fail(std::move(canonical).error());
  // The hash is taken of the canonical text, the same text that is stored as payload_json, not of
  // the caller's bytes.
  auto hash = payload_hash(*canonical);
  if (!hash) return fail(std::move(hash).error());
  return PreparedReviewEvent{&event, std::move(*canonical), std::move(*hash)};
}

}  // namespace

std::string_view order_review_event_type_text(OrderReviewEventType type) noexcept {
  // Any value other than station_catalog is written as "review_fact".
  return type == OrderReviewEventType::station_catalog ? "station_catalog" : "review_fact";
}

// Returns one outcome per input, in input order. A bad event anywhere in the batch fails the call
// before the store is touched.
StorageResult<std::vector<OrderReviewEnqueueOutcome>> enqueue_order_review_events(
    LocalStore& store, std::string_view source_id, std::span<const OrderReviewEventInput> events) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());
  // An empty batch, or one of 1001 or more events, fails with order_review_batch_size.
  if (events.empty() || events.size() > 1000) return fail(StorageError::invalid_field("order_review_batch_size"));
  std::vector<PreparedReviewEvent> prepared;
  prepared.reserve(events.size());
  for (const OrderReviewEventInput& event : events) {
    auto one = prepare_order_review_event(event);
    if (!one) return fail(std::move(one).error());
    prepared.push_back(std::move(*one));
  }

  using Outcomes = std::vector<OrderReviewEnqueueOutcome>;
  return with_store(store, [&](Connection& db) {
    // Both statements are prepared once per batch and reused for every event, which is why lookup
    // is reset before each bind.
    return run_immediate(db, [&](Connection& db) -> StorageResult<Outcomes> {
      auto lookup = Statement::prepare(db, kLookup);
      if (!lookup) return fail(std::move(lookup).error());
      auto insert = Statement::prepare(db, kInsert);
      if (!insert) return fail(std::move(insert).error());
      Outcomes outcomes;
      outcomes.reserve(prepared.size());
      for (const PreparedReviewEvent& event : prepared) {
        const OrderReviewEventInput& in = *event.input;
        std::string_view type = order_review_event_type_text(in.event_type);
        if (auto r = lookup->reset(); !r) return fail(r.error());
        if (auto b = lookup->bind_all(source_id, in.client_id, type, in.event_id); !b) return fail(b.error());
        auto found = lookup->step();
        if (!found) return fail(std::move(found).error());
        // A later duplicate inside the same batch finds the row that an earlier event of the batch
        // just inserted, so it is reported rather than inserted twice.
        if (*found) {
          auto hash = lookup->column_text(0);
          if (!hash) return fail(std::move(hash).error());
          auto state = lookup->column_int64(1);
          if (!state) return fail(std::move(state).error());
          // The same key with a different payload fails the whole batch instead of reporting this
          // one event.
          if (*hash != event.payload_hash) return fail(StorageError::event_payload_conflict());
          // State 2 reports AlreadyFailed; any other stored state, pending or acknowledged,
          // reports AlreadyQueued.
          outcomes.push_back(*state == 2 ? OrderReviewEnqueueOutcome::AlreadyFailed
                                         : OrderReviewEnqueueOutcome::AlreadyQueued);
          continue;
        }
        // Runs the insert with the seven bound values; state, attempts and the timestamps come
        // from the statement itself.
        if (auto done = detail::rerun(*insert, source_id, in.client_id, type, in.event_id, in.source_primary_key,
                                      event.payload_hash, event.payload_json);
            !done) {
          return fail(std::move(done).error());
        }
        outcomes.push_back(OrderReviewEnqueueOutcome::Inserted);
      }
      return outcomes;
    });
  });
}

// Reads at most limit due events for one client and type. The limit must be from 1 to 500; for
// example, 0 or 501 fails with order_review_limit.
StorageResult<std::vector<DueOrderReviewEvent>> fetch_due_order_review_events(LocalStore& store,
                                                                              std::string_view source_id,
                                                                              std::string_view client_id,
                                                                              OrderReviewEventType type,
                                                                              std::int64_t now_unix,
                                                                              std::uint32_t limit) {
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return fail(ok.error());
  if (limit < 1 || limit > 500) return fail(StorageError::invalid_field("order_review_limit"));
  std::vector<DueOrderReviewEvent> due;
  auto read = with_store(store, [&](Connection& db) {
    return detail::read_all_rows(
        db, kFetchDue, due,
        [&](Statement& s) -> StorageResult<DueOrderReviewEvent> {
          DueOrderReviewEvent row;
          // client_id and event_type are not selected, so each row takes them from the arguments
          // that filtered the query.
          row.client_id = std::string(client_id);
          row.event_type = type;
          // Columns 0 to 3 are read as text, in the order of the pointers.
          auto texts = detail::read_text_columns(
              s, 0, {&row.event_id, &row.source_primary_key, &row.payload_hash, &row.payload_json});
          if (!texts) return fail(std::move(texts).error());
          auto attempts = s.column_int64(4);
          if (!attempts) return fail(std::move(attempts).error());
          // The stored count goes through detail::clamp_attempts rather than a plain cast.
          row.attempts = detail::clamp_attempts(*attempts);
          auto next = s.column_int64(5);
          if (!next) return fail(std::move(next).error());
          row.next_attempt_unix = *next;
          return row;
        },
        source_id, client_id, order_review_event_type_text(type), now_unix, limit);
  });
  // due is only returned when every row was read; a failure on any row discards the rows read so
  // far.
  if (!read) return fail(std::move(read).error());
  return due;
}

StorageResult<bool> has_pending_order_review_events(LocalStore& store, std::string_view source_id,
                                                    std::string_view client_id, OrderReviewEventType type) {
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return fail(ok.error());
  return with_store(store, [&](Connection& db) {
    // True while at least one state 0 row exists for the client and type, whether or not it is due
    // yet.
    return detail::query_exists(db, kHasPending, source_id, client_id, order_review_event_type_text(type));
  });
}

StorageResult<bool> has_station_catalog_checkpoint(LocalStore& store, std::string_view source_id,
                                                   std::string_view client_id) {
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return fail(ok.error());
  return with_store(store, [&](Connection& db) { return detail::query_exists(db, kHasCheckpoint, source_id, client_id); });
}

StorageResult<void> touch_station_catalog_checkpoint(LocalStore& store, std::string_view source_id,
                                                     std::string_view client_id) {
  // The check's own StorageResult<void> is already the right type to return as is.
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return ok;
  return with_store(store, [&](Connection& db) {
    return detail::execute_only(db, kTouchCheckpoint, source_id, client_id);
  });
}

StorageResult<void> put_platform_mapping_cache(LocalStore& store, std::string_view source_id,
                                               std::string_view client_id, std::int64_t version,
                                               std::string_view catalog_json) {
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return ok;
  // The catalog must be a JSON value and the version must not be negative; for example, a version
  // of -1 fails before the store is used.
  if (!is_json_value(catalog_json)) return fail(StorageError::invalid_field("mapping_catalog_json"));
  if (version < 0) return fail(StorageError::invalid_field("version"));
  return with_store(store, [&](Connection& db) {
    return detail::execute_only(db, kPutCache, source_id, client_id, version, catalog_json);
  });
}

StorageResult<std::optional<std::string>> get_platform_mapping_cache(LocalStore& store, std::string_view source_id,
                                                                     std::string_view client_id) {
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return fail(ok.error());
  return with_store(store, [&](Connection& db) {
    // Absent when the client has no cache entry; otherwise the stored catalog text as written.
    return detail::read_optional_row(
        db, kGetCache, [](Statement& s) { return s.column_text(0); }, source_id, client_id);
  });
}

// The bool tells whether a pending row was changed. False means no state 0 row with this key
// exists, for example because it was already acknowledged or failed.
StorageResult<bool> settle_order_review_event(LocalStore& store, std::string_view source_id,
                                              std::string_view client_id, OrderReviewEventType type,
                                              std::string_view event_id, const OrderReviewSettlement& settlement) {
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return fail(ok.error());
  if (auto ok = check_text_field("event_id", event_id, 128); !ok) return fail(ok.error());
  std::string_view type_text = order_review_event_type_text(type);
  return with_store(store, [&](Connection& db) -> StorageResult<bool> {
    switch (settlement.kind) {
      case OrderReviewSettlement::Kind::Acknowledge:
        return detail::change_one_row(db, kAcknowledge, source_id, client_id, type_text, event_id);
      case OrderReviewSettlement::Kind::Retry:
        // Retry binds next_attempt_unix as ?5 and the error code as ?6.
        return detail::change_one_row(db, kRetry, source_id, client_id, type_text, event_id,
                                      settlement.next_attempt_unix, settlement.error_code);
      case OrderReviewSettlement::Kind::Fail:
        return detail::change_one_row(db, kFail, source_id, client_id, type_text, event_id, settlement.error_code);
    }
    // Reached only for a kind value outside the three cases; nothing is changed.
    return false;
  });
}

}  // namespace brenvia::storage
