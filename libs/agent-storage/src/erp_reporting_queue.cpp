/*
 * Keeps the outgoing ERP reporting queue in SQLite, one row per event; state 0 is waiting, 1
 * acknowledged, and 2 failed or superseded. Enqueueing checks and hashes every event of a batch
 * first, then handles them in one immediate transaction with statements prepared once. A known
 * event id is either a duplicate or a payload conflict, a new version of a record supersedes its
 * waiting versions, and a waiting inventory snapshot holds back the next one. Fetching reads due
 * waiting rows in id order after a given row id. Settling changes only waiting rows, either singly
 * or as an answered batch together with its upload baseline writes.
 */
#include "agent-storage/erp_reporting_queue.hpp"

#include <sqlite3.h>

#include <array>

#include "agent-storage/field_checks.hpp"
#include "baseline_writes.hpp"
#include "row_plumbing.hpp"

namespace brenvia::storage {

namespace {

// Searches every state, so an event id once queued stays known after acknowledgement or failure.
constexpr std::string_view kLookup =
    "SELECT payload_hash FROM erp_reporting_queue WHERE source_id = ?1 AND client_id = ?2 AND event_id = ?3";
// EXISTS always yields one row holding 0 or 1.
constexpr std::string_view kSnapshotPending =
    "SELECT EXISTS(SELECT 1 FROM erp_reporting_queue WHERE source_id = ?1 AND client_id = ?2 AND event_type = ?3 "
    "AND state = 0)";
// The waiting versions of one record, oldest first.
constexpr std::string_view kPendingVersions =
    "SELECT id, payload_hash FROM erp_reporting_queue WHERE source_id = ?1 AND client_id = ?2 AND event_type = ?3 "
    "AND source_primary_key = ?4 AND state = 0 ORDER BY id";
// Supersedes every waiting version except the kept id ?5. last_error_code tells superseded rows
// apart from failed ones.
constexpr std::string_view kSupersedeOthers =
    "UPDATE erp_reporting_queue SET state = 2, last_error_code = 'SUPERSEDED', updated_at_unix = unixepoch() WHERE "
    "source_id = ?1 AND client_id = ?2 AND event_type = ?3 AND source_primary_key = ?4 AND state = 0 AND id <> ?5";
constexpr std::string_view kSupersedeAll =
    "UPDATE erp_reporting_queue SET state = 2, last_error_code = 'SUPERSEDED', updated_at_unix = unixepoch() WHERE "
    "source_id = ?1 AND client_id = ?2 AND event_type = ?3 AND source_primary_key = ?4 AND state = 0";
// New rows start waiting, with no attempts and next_attempt_unix 0, so they are due at once.
constexpr std::string_view kInsert =
    "INSERT INTO erp_reporting_queue (source_id, client_id, event_type, source_primary_key, sync_round, event_id, "
    "payload_hash, payload_json, source_table, state, attempts, next_attempt_unix, created_at_unix, "
    "updated_at_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 0, 0, unixepoch(), unixepoch())";
// "+next_attempt_unix" keeps the planner on the pending rows in id order (stopping after the limit) instead of
// the due-time index, which would sort every pending row for each batch.
constexpr std::string_view kFetchDue =
    "SELECT sync_round, event_id, source_primary_key, source_table, payload_hash, payload_json, attempts, "
    "next_attempt_unix, id FROM erp_reporting_queue WHERE source_id = ?1 AND client_id = ?2 AND event_type = ?3 AND "
    "state = 0 AND +next_attempt_unix <= ?4 AND id > ?6 ORDER BY id LIMIT ?5";
constexpr std::string_view kHasPending =
    "SELECT EXISTS(SELECT 1 FROM erp_reporting_queue WHERE source_id = ?1 AND client_id = ?2 AND event_type = ?3 "
    "AND state = 0)";
// The state = 0 test limits this and each later move to waiting rows; acknowledged, failed or
// superseded rows stay as they are.
constexpr std::string_view kAcknowledge =
    "UPDATE erp_reporting_queue SET state = 1, last_error_code = NULL, updated_at_unix = unixepoch() WHERE "
    "source_id = ?1 AND client_id = ?2 AND event_id = ?3 AND state = 0";
// The row stays waiting, counts one more attempt, and becomes due again at ?4.
constexpr std::string_view kRetry =
    "UPDATE erp_reporting_queue SET attempts = attempts + 1, next_attempt_unix = ?4, last_error_code = ?5, "
    "updated_at_unix = unixepoch() WHERE source_id = ?1 AND client_id = ?2 AND event_id = ?3 AND state = 0";
constexpr std::string_view kFail =
    "UPDATE erp_reporting_queue SET state = 2, last_error_code = ?4, updated_at_unix = unixepoch() WHERE "
    "source_id = ?1 AND client_id = ?2 AND event_id = ?3 AND state = 0";

// Points into the caller's span, so it must not outlive the enqueue call.
struct PreparedReportingEvent {
  const ErpReportingEventInput* input;
  std::string payload_json;
  std::string payload_hash;
};

// prepare_erp_reporting_event: text checks, the sync round, then the canonical payload and its hash.
StorageResult<PreparedReportingEvent> prepare_erp_reporting_event(const ErpReportingEventInput& event) {
  // Each text field has its own length limit, and sync_round must be positive. The hash is taken
  // over the same canonical text that is stored.
  if (auto ok = check_text_field("client_id", event.client_id, 128); !ok) return fail(ok.error());
  if (auto ok = check_text_field("event_id", event.event_id, 255); !ok) return fail(ok.error());
  if (auto ok = check_text_field("source_primary_key", event.source_primary_key, 128); !ok) return fail(ok.error());
  if (auto ok = check_text_field("source_table", event.source_table, 128); !ok) return fail(ok.error());
  if (event.sync_round <= 0) return fail(StorageError::invalid_field("sync_round"));
  auto canonical = canonical_payload_json(event.payload);
  if (!canonical) return fail(std::move(canonical).error());
  auto hash = payload_hash(*canonical);
  if (!hash) return fail(std::move(hash).error());
  return PreparedReportingEvent{&event, std::move(*canonical), std::move(*hash)};
}

// The statements of one enqueue call, prepared once and run again for every event of the chunk.
struct EnqueueStatements {
  Statement lookup;
  Statement snapshot_pending;
  Statement pending_versions;
  Statement supersede_others;
  Statement supersede_all;
  Statement insert;

  // A failing prepare fails the whole enqueue before any event is handled.
  static StorageResult<EnqueueStatements> prepare(Connection& db) {
    auto lookup = Statement::prepare(db, kLookup);
    if (!lookup) return fail(std::move(lookup).error());
    auto snapshot = Statement::prepare(db, kSnapshotPending);
    if (!snapshot) return fail(std::move(snapshot).error());
    auto versions = Statement::prepare(db, kPendingVersions);
    if (!versions) return fail(std::move(versions).error());
    auto others = Statement::prepare(db, kSupersedeOthers);
    if (!others) return fail(std::move(others).error());
    auto all = Statement::prepare(db, kSupersedeAll);
    if (!all) return fail(std::move(all).error());
    auto insert = Statement::prepare(db, kInsert);
    if (!insert) return fail(std::move(insert).error());
    return EnqueueStatements{std::move(*lookup), std::move(*snapshot), std::move(*versions),
                             std::move(*others),  std::move(*all),      std::move(*insert)};
  }
};

// Resets and binds a prepared query and steps to its first row: true when there is one.
template <class... A>
StorageResult<bool> step_first(Statement& statement, const A&... values) {
  // The reset comes first so a statement left on a row by the previous event can be bound again.
  if (auto reset = statement.reset(); !reset) return fail(std::move(reset).error());
  if (auto bound = statement.bind_all(values...); !bound) return fail(std::move(bound).error());
  return statement.step();
}

// Steps 1 to 4 of one event inside the batch's transaction.
StorageResult<ErpReportingEnqueueOutcome> enqueue_one(EnqueueStatements& st, std::string_view source_id,
                                                      const PreparedReportingEvent& event) {
  const ErpReportingEventInput& in = *event.input;
  const std::string_view type = erp_reporting_event_type_text(in.event_type);

  // Step 1: the event id decides duplicates across all states. A matching hash yields
  // AlreadyQueued with no write; a different hash is an event_payload_conflict error, which ends
  // the batch call.
  auto found = step_first(st.lookup, source_id, in.client_id, in.event_id);
  if (!found) return fail(std::move(found).error());
  if (*found) {
    auto stored_hash = st.lookup.column_text(0);
    if (!stored_hash) return fail(std::move(stored_hash).error());
    if (*stored_hash != event.payload_hash) return fail(StorageError::event_payload_conflict());
    return ErpReportingEnqueueOutcome::AlreadyQueued;
  }

  // Step 2 for snapshots: while one is waiting, the new one is reported SnapshotPending and is not
  // inserted.
  if (in.event_type == ErpReportingEventType::ErpInventorySnapshot) {
    // Snapshots never supersede: a waiting one blocks the next.
    auto row = step_first(st.snapshot_pending, source_id, in.client_id, type);
    if (!row) return fail(std::move(row).error());
    // An EXISTS query always returns a row, so a missing row is treated as a store error.
    if (!*row) return fail(StorageError::sqlite(0, "query returned no rows"));
    auto pending = st.snapshot_pending.column_bool(0);
    if (!pending) return fail(std::move(pending).error());
    if (*pending) return ErpReportingEnqueueOutcome::SnapshotPending;
  } else {
    bool any_pending = false;
    auto row = step_first(st.pending_versions, source_id, in.client_id, type, in.source_primary_key);
    while (row && *row) {
      any_pending = true;
      auto id = st.pending_versions.column_int64(0);
      if (!id) return fail(std::move(id).error());
      auto hash = st.pending_versions.column_text(1);
      if (!hash) return fail(std::move(hash).error());
      // Step 3: an equal waiting version is kept and all other waiting versions of the record are
      // superseded. Example: waiting ids 5 (hash A) and 9 (hash B) plus a new event with hash B; 5
      // is superseded, 9 stays, and nothing is inserted.
      if (*hash == event.payload_hash) {
        const std::int64_t keep = *id;
        // Ends the read before the update on the same table runs.
        if (auto reset = st.pending_versions.reset(); !reset) return fail(std::move(reset).error());
        auto done = detail::rerun(st.supersede_others, source_id, in.client_id, type, in.source_primary_key, keep);
        if (!done) return fail(std::move(done).error());
        return ErpReportingEnqueueOutcome::AlreadyQueued;
      }
      row = st.pending_versions.step();
    }
    if (!row) return fail(std::move(row).error());
    // No match: every waiting version is superseded and the new one is inserted, so at most one
    // version per record waits. In the example, a new hash C supersedes both 5 and 9.
    if (any_pending) {
      auto done = detail::rerun(st.supersede_all, source_id, in.client_id, type, in.source_primary_key);
      if (!done) return fail(std::move(done).error());
    }
  }

  // Step 4: the event is queued as waiting.
  auto inserted = detail::rerun(st.insert, source_id, in.client_id, type, in.source_primary_key, in.sync_round,
                                in.event_id, event.payload_hash, event.payload_json, in.source_table);
  if (!inserted) return fail(std::move(inserted).error());
  return ErpReportingEnqueueOutcome::Inserted;
}

}  // namespace

std::string_view erp_reporting_event_type_text(ErpReportingEventType type) noexcept {
  switch (type) {
    case ErpReportingEventType::ErpProductCatalogItem: return "ErpProductCatalogItem";
    case ErpReportingEventType::ErpPurchaseRecord: return "ErpPurchaseRecord";
    case ErpReportingEventType::ErpSalesRecord: return "ErpSalesRecord";
    case ErpReportingEventType::ErpInventorySnapshot: return "ErpInventorySnapshot";
  }
  // Reached only for a value outside the enum, which maps to the catalog item name.
  return "ErpProductCatalogItem";
}

StorageResult<std::vector<ErpReportingEnqueueOutcome>> enqueue_erp_reporting_events(
    LocalStore& store, std::string_view source_id, std::span<const ErpReportingEventInput> events) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());
  // A batch holds 1 to 1000 events.
  if (events.empty() || events.size() > 1000) return fail(StorageError::invalid_field("reporting_batch_size"));
  std::vector<PreparedReportingEvent> prepared;
  prepared.reserve(events.size());
  // Every event is checked and hashed before the store is touched, so an invalid event fails the
  // call with nothing written.
  for (const ErpReportingEventInput& event : events) {
    auto one = prepare_erp_reporting_event(event);
    if (!one) return fail(std::move(one).error());
    prepared.push_back(std::move(*one));
  }

  using Outcomes = std::vector<ErpReportingEnqueueOutcome>;
  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<Outcomes> {
      auto statements = EnqueueStatements::prepare(db);
      if (!statements) return fail(std::move(statements).error());
      Outcomes outcomes;
      outcomes.reserve(prepared.size());
      // Outcomes follow the order of the events. Later events see earlier writes, so an event id
      // repeated within the batch is AlreadyQueued the second time.
      for (const PreparedReportingEvent& event : prepared) {
        auto outcome = enqueue_one(*statements, source_id, event);
        if (!outcome) return fail(std::move(outcome).error());
        outcomes.push_back(*outcome);
      }
      return outcomes;
    });
  });
}

StorageResult<std::vector<DueErpReportingEvent>> fetch_due_erp_reporting_events(LocalStore& store,
                                                                                std::string_view source_id,
                                                                                std::string_view client_id,
                                                                                ErpReportingEventType type,
                                                                                std::int64_t now_unix,
                                                                                std::uint32_t limit,
                                                                                std::int64_t after_row_id) {
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return fail(ok.error());
  // Returns 1 to 200 rows per call.
  if (limit < 1 || limit > 200) return fail(StorageError::invalid_field("reporting_limit"));
  std::vector<DueErpReportingEvent> due;
  auto read = with_store(store, [&](Connection& db) {
    // Keyset paging: to continue, pass the row_id of the last row received as after_row_id.
    return detail::read_all_rows(
        db, kFetchDue, due,
        [&](Statement& s) -> StorageResult<DueErpReportingEvent> {
          DueErpReportingEvent row;
          // client_id and event_type are copied from the arguments the query matched on, not read
          // from the row.
          row.client_id = std::string(client_id);
          row.event_type = type;
          auto round = s.column_int64(0);
          if (!round) return fail(std::move(round).error());
          row.sync_round = *round;
          auto texts = detail::read_text_columns(s, 1,
                                                 {&row.event_id, &row.source_primary_key, &row.source_table,
                                                  &row.payload_hash, &row.payload_json});
          if (!texts) return fail(std::move(texts).error());
          auto attempts = s.column_int64(6);
          if (!attempts) return fail(std::move(attempts).error());
          row.attempts = detail::clamp_attempts(*attempts);
          auto next = s.column_int64(7);
          if (!next) return fail(std::move(next).error());
          row.next_attempt_unix = *next;
          auto id = s.column_int64(8);
          if (!id) return fail(std::move(id).error());
          row.row_id = *id;
          return row;
        },
        source_id, client_id, erp_reporting_event_type_text(type), now_unix, limit, after_row_id);
  });
  if (!read) return fail(std::move(read).error());
  return due;
}

StorageResult<bool> has_pending_erp_reporting_events(LocalStore& store, std::string_view source_id,
                                                     std::string_view client_id, ErpReportingEventType type) {
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return fail(ok.error());
  return with_store(store, [&](Connection& db) {
    return detail::query_exists(db, kHasPending, source_id, client_id, erp_reporting_event_type_text(type));
  });
}

StorageResult<bool> settle_erp_reporting_event(LocalStore& store, std::string_view source_id,
                                               std::string_view client_id, std::string_view event_id,
                                               std::string_view operation,
                                               std::optional<std::int64_t> next_attempt_unix,
                                               std::optional<std::string_view> last_error_code) {
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return fail(ok.error());
  if (auto ok = check_text_field("event_id", event_id, 255); !ok) return fail(ok.error());
  // The operation word is matched exactly. An unknown word fails with invalid_field after the
  // store is taken, with nothing changed.
  return with_store(store, [&](Connection& db) -> StorageResult<bool> {
    if (operation == "acknowledge") return detail::change_one_row(db, kAcknowledge, source_id, client_id, event_id);
    if (operation == "retry") {
      return detail::change_one_row(db, kRetry, source_id, client_id, event_id, next_attempt_unix, last_error_code);
    }
    if (operation == "fail") return detail::change_one_row(db, kFail, source_id, client_id, event_id, last_error_code);
    return fail(StorageError::invalid_field("operation"));
  });
}

// ---- Settling an answered batch ------------------------------------------------------------------------

namespace {

// The same three moves for a row whose id the settler knows: found by its id instead of a search of the event
// ids, which in a large queue costs a read of a random index page per row.
constexpr std::string_view kAcknowledgeRow =
    "UPDATE erp_reporting_queue SET state = 1, last_error_code = NULL, updated_at_unix = unixepoch() WHERE "
    "id = ?4 AND source_id = ?1 AND client_id = ?2 AND event_id = ?3 AND state = 0";
constexpr std::string_view kRetryRow =
    "UPDATE erp_reporting_queue SET attempts = attempts + 1, next_attempt_unix = ?4, last_error_code = ?5, "
    "updated_at_unix = unixepoch() WHERE id = ?6 AND source_id = ?1 AND client_id = ?2 AND event_id = ?3 AND "
    "state = 0";
constexpr std::string_view kFailRow =
    "UPDATE erp_reporting_queue SET state = 2, last_error_code = ?4, updated_at_unix = unixepoch() WHERE "
    "id = ?5 AND source_id = ?1 AND client_id = ?2 AND event_id = ?3 AND state = 0";

}  // namespace

StorageResult<void> settle_erp_reporting_batch(LocalStore& store, std::string_view source_id,
                                               std::string_view client_id,
                                               std::span<const ErpReportingSettlement> settlements,
                                               std::span<const UploadBaselineEntry> confirmed,
                                               std::span<const UploadBaselineEntry> refused) {
  // Every check runs before the store is taken. Error codes are checked only for retry and fail.
  if (auto ok = check_source_and_client(source_id, client_id); !ok) return ok;
  for (const ErpReportingSettlement& settlement : settlements) {
    if (auto ok = check_text_field("event_id", settlement.event_id, 255); !ok) return ok;
    if (settlement.action != ErpReportingSettleAction::Acknowledge) {
      if (auto ok = check_text_field("last_error_code", settlement.last_error_code, 64); !ok) return ok;
    }
  }
  if (auto ok = detail::check_baseline_entries(confirmed); !ok) return ok;
  if (auto ok = detail::check_baseline_entries(refused); !ok) return ok;
  // With nothing to do, returns without taking the store.
  if (settlements.empty() && confirmed.empty() && refused.empty()) return {};
  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<void> {
      // Each statement is prepared only when a settlement first needs it, then reused for later
      // settlements of the batch.
      std::array<std::optional<Statement>, 6> moves;  // by event id, then by row id; prepared when first needed
      const auto move = [&](std::size_t index) -> StorageResult<Statement*> {
        static constexpr std::array<std::string_view, 6> kMoves = {kAcknowledge,    kRetry,    kFail,
                                                                   kAcknowledgeRow, kRetryRow, kFailRow};
        if (!moves[index]) {
          auto prepared = Statement::prepare(db, kMoves[index]);
          if (!prepared) return fail(std::move(prepared).error());
          moves[index].emplace(std::move(*prepared));
        }
        return &*moves[index];
      };
      for (const ErpReportingSettlement& s : settlements) {
        // A row_id of 0 means the row id is unknown, so the move searches by event id instead.
        const bool by_row = s.row_id != 0;
        // The action's value picks acknowledge, retry or fail in kMoves order; the row-id forms
        // sit three places further on.
        auto statement = move(static_cast<std::size_t>(s.action) + (by_row ? 3 : 0));
        if (!statement) return fail(std::move(statement).error());
        Statement& st = **statement;
        StorageResult<void> done;
        switch (s.action) {
          case ErpReportingSettleAction::Acknowledge:
            // The row id is bound last because the row-id statements number it after their other
            // parameters: ?4, ?6 and ?5 respectively.
            done = by_row ? detail::rerun(st, source_id, client_id, s.event_id, s.row_id)
                          : detail::rerun(st, source_id, client_id, s.event_id);
            break;
          case ErpReportingSettleAction::Retry:
            done = by_row ? detail::rerun(st, source_id, client_id, s.event_id, s.next_attempt_unix,
                                          s.last_error_code, s.row_id)
                          : detail::rerun(st, source_id, client_id, s.event_id, s.next_attempt_unix,
                                          s.last_error_code);
            break;
          case ErpReportingSettleAction::Fail:
            done = by_row ? detail::rerun(st, source_id, client_id, s.event_id, s.last_error_code, s.row_id)
                          : detail::rerun(st, source_id, client_id, s.event_id, s.last_error_code);
            break;
        }
        if (!done) return done;
      }
      // Baselines are written after the queue moves, inside the same transaction. Confirmed
      // entries are upserted, dropping their refusals, then each refused entry replaces its key's
      // baseline with the refused hash.
      detail::BaselineWrites baselines(db);
      if (auto done = baselines.upsert(source_id, confirmed); !done) return done;
      for (const UploadBaselineEntry& e : refused) {
        if (auto done = baselines.refuse(source_id, e); !done) return done;
      }
      return {};
    });
  });
}

}  // namespace brenvia::storage
