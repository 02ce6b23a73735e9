#include "agent-storage/schema.hpp"

#include <string>

#include "row_plumbing.hpp"

namespace brenvia::storage {

namespace {

// Column declarations are kept exactly as the system has always declared them: files written by any release
// must read the same.
constexpr std::string_view kStep1 =
    "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at_unix INTEGER NOT NULL);"
    "CREATE TABLE sync_queue ("
    "id INTEGER PRIMARY KEY, "
    "source_id TEXT NOT NULL, "
    "queue_kind TEXT NOT NULL CHECK(queue_kind IN('product_bundle','erp_purchase','erp_sales',"
    "'erp_inventory_snapshot','order_review','order_review_station')), "
    "event_id TEXT NOT NULL, "
    "payload_sha256 TEXT NOT NULL CHECK(length(payload_sha256) = 64), "
    "payload_json TEXT NOT NULL CHECK(json_valid(payload_json)), "
    "state INTEGER NOT NULL DEFAULT 0 CHECK(state IN (0, 1)), "
    "attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts >= 0), "
    "next_attempt_unix INTEGER NOT NULL DEFAULT 0, "
    "last_error_code TEXT, "
    "created_at_unix INTEGER NOT NULL, "
    "updated_at_unix INTEGER NOT NULL, "
    "UNIQUE(source_id, queue_kind, event_id));"
    "CREATE INDEX sync_queue_due ON sync_queue(source_id, queue_kind, state, next_attempt_unix, id);"
    "CREATE TABLE sync_checkpoints ("
    "source_id TEXT NOT NULL, "
    "checkpoint_key TEXT NOT NULL, "
    "value_json TEXT NOT NULL CHECK(json_valid(value_json)), "
    "updated_at_unix INTEGER NOT NULL, "
    "PRIMARY KEY(source_id, checkpoint_key));"
    "CREATE TABLE print_recovery ("
    "attempt_id TEXT PRIMARY KEY, "
    "phase TEXT NOT NULL, "
    "fact_json TEXT NOT NULL CHECK(json_valid(fact_json)), "
    "updated_at_unix INTEGER NOT NULL);"
    "CREATE TABLE diagnostic_events ("
    "id INTEGER PRIMARY KEY, "
    "occurred_at_unix INTEGER NOT NULL, "
    "severity INTEGER NOT NULL CHECK(severity BETWEEN 0 AND 4), "
    "module TEXT NOT NULL, "
    "stage TEXT NOT NULL, "
    "result TEXT NOT NULL, "
    "error_code TEXT, "
    "duration_ms INTEGER, "
    "correlation_id TEXT, "
    "detail TEXT);"
    "CREATE INDEX diagnostic_time ON diagnostic_events(occurred_at_unix DESC, id DESC);"
    "INSERT INTO schema_migrations(version, applied_at_unix) VALUES (1, unixepoch())";

// Step 2 and step 8 share this column list, so the rebuilt reporting table has exactly the same
// columns in the same order. That matters because step 8 copies rows with SELECT *, which matches
// columns by position. EVENT_TYPES must be a string literal of quoted names; it is pasted into the
// CHECK by adjacent-literal concatenation.
#define BRENVIA_REPORTING_COLUMNS(EVENT_TYPES)                                    \
  "id INTEGER PRIMARY KEY, "                                                     \
  "source_id TEXT NOT NULL, "                                                    \
  "client_id TEXT NOT NULL CHECK(length(client_id) BETWEEN 1 AND 128), "         \
  "event_type TEXT NOT NULL CHECK(event_type IN(" EVENT_TYPES ")), "             \
  "source_primary_key TEXT NOT NULL CHECK(length(source_primary_key) BETWEEN 1 AND 128), " \
  "sync_round INTEGER NOT NULL CHECK(sync_round > 0), "                          \
  "event_id TEXT NOT NULL CHECK(length(event_id) BETWEEN 1 AND 255), "           \
  "payload_hash TEXT NOT NULL CHECK(length(payload_hash) = 64), "                \
  "payload_json TEXT NOT NULL CHECK(json_valid(payload_json)), "                 \
  "source_table TEXT NOT NULL CHECK(length(source_table) BETWEEN 1 AND 128), "   \
  "state INTEGER NOT NULL DEFAULT 0 CHECK(state IN (0, 1, 2)), "                 \
  "attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts >= 0), "                   \
  "next_attempt_unix INTEGER NOT NULL DEFAULT 0, "                               \
  "last_error_code TEXT, "                                                       \
  "created_at_unix INTEGER NOT NULL, "                                           \
  "updated_at_unix INTEGER NOT NULL, "                                           \
  "UNIQUE(source_id, client_id, event_id)"

// The partial unique index allows at most one pending (state 0) inventory snapshot per source and
// client, so a second pending snapshot insert fails with a constraint error. Rows in states 1 and
// 2 are not limited.
constexpr std::string_view kStep2 =
    "CREATE TABLE erp_reporting_queue (" BRENVIA_REPORTING_COLUMNS(
        "'ErpProductCatalogItem','ErpPurchaseRecord','ErpSalesRecord','ErpInventorySnapshot'") ");"
    "CREATE INDEX erp_reporting_queue_due ON erp_reporting_queue"
    "(source_id, client_id, event_type, state, next_attempt_unix, id);"
    "CREATE INDEX erp_reporting_queue_identity ON erp_reporting_queue"
    "(source_id, client_id, event_type, source_primary_key, state, id);"
    "CREATE UNIQUE INDEX erp_reporting_queue_one_pending_inventory ON erp_reporting_queue"
    "(source_id, client_id, event_type)WHERE event_type = 'ErpInventorySnapshot' AND state = 0;"
    "INSERT INTO schema_migrations(version, applied_at_unix) VALUES (2, unixepoch())";

// Unlike the reporting queue, uniqueness here includes event_type, so one event_id may appear once
// per event type. The mapping cache and the catalog checkpoint each hold one row per (source_id,
// client_id) through their primary keys.
constexpr std::string_view kStep3 =
    "CREATE TABLE order_review_queue ("
    "id INTEGER PRIMARY KEY, "
    "source_id TEXT NOT NULL, "
    "client_id TEXT NOT NULL CHECK(length(client_id) BETWEEN 1 AND 128), "
    "event_type TEXT NOT NULL CHECK(event_type IN ('station_catalog','review_fact')), "
    "event_id TEXT NOT NULL CHECK(length(event_id) BETWEEN 1 AND 128), "
    "source_primary_key TEXT NOT NULL CHECK(length(source_primary_key) BETWEEN 1 AND 128), "
    "payload_hash TEXT NOT NULL CHECK(length(payload_hash) = 64), "
    "payload_json TEXT NOT NULL CHECK(json_valid(payload_json)), "
    "state INTEGER NOT NULL DEFAULT 0 CHECK(state IN (0, 1, 2)), "
    "attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts >= 0), "
    "next_attempt_unix INTEGER NOT NULL DEFAULT 0, "
    "last_error_code TEXT, "
    "created_at_unix INTEGER NOT NULL, "
    "updated_at_unix INTEGER NOT NULL, "
    "UNIQUE(source_id, client_id, event_type, event_id));"
    "CREATE INDEX order_review_queue_due ON order_review_queue"
    "(source_id, client_id, event_type, state, next_attempt_unix, id);"
    "CREATE INDEX order_review_queue_source_key ON order_review_queue"
    "(source_id, client_id, event_type, source_primary_key, state, id);"
    "CREATE TABLE order_review_platform_mapping_cache ("
    "source_id TEXT NOT NULL, "
    "client_id TEXT NOT NULL CHECK(length(client_id) BETWEEN 1 AND 128), "
    "version INTEGER NOT NULL CHECK(version >= 0), "
    "catalog_json TEXT NOT NULL CHECK(json_valid(catalog_json)), "
    "cached_at_unix INTEGER NOT NULL, "
    "PRIMARY KEY(source_id, client_id));"
    "CREATE TABLE order_review_station_catalog_checkpoint ("
    "source_id TEXT NOT NULL, "
    "client_id TEXT NOT NULL CHECK(length(client_id) BETWEEN 1 AND 128), "
    "last_success_unix INTEGER NOT NULL, "
    "PRIMARY KEY(source_id, client_id));"
    "INSERT INTO schema_migrations(version, applied_at_unix) VALUES (3, unixepoch())";

// Changes no table; it deletes every stored diagnostic event except those of severity 4, the top
// of the 0 to 4 range.
constexpr std::string_view kStep4 =
    "DELETE FROM diagnostic_events WHERE severity <> 4;"
    "INSERT INTO schema_migrations(version, applied_at_unix) VALUES (4, unixepoch())";

// Rows are keyed by (device_unique_id, event_id) instead of an integer id. The attempts CHECK
// bounds the count to the unsigned 32-bit range, which the outbox's min(attempts + 1, 4294967295)
// updates stay within. After device and state, the due index's columns follow the due fetch's
// ORDER BY.
constexpr std::string_view kStep5 =
    "CREATE TABLE shipping_failure_outbox ("
    "device_unique_id TEXT NOT NULL, "
    "event_id TEXT NOT NULL CHECK(length(event_id) = 64), "
    "shipment_unique_id TEXT NOT NULL CHECK(length(shipment_unique_id) = 26), "
    "payload_json TEXT NOT NULL CHECK(json_valid(payload_json)), "
    "payload_sha256 TEXT NOT NULL CHECK(length(payload_sha256) = 64), "
    "state INTEGER NOT NULL DEFAULT 0 CHECK(state IN (0, 1)), "
    "attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts BETWEEN 0 AND 4294967295), "
    "next_attempt_unix INTEGER NOT NULL DEFAULT 0 CHECK(next_attempt_unix >= 0), "
    "last_error_code TEXT, "
    "created_at_unix INTEGER NOT NULL, "
    "updated_at_unix INTEGER NOT NULL, "
    "PRIMARY KEY(device_unique_id, event_id));"
    "CREATE INDEX shipping_failure_outbox_due ON shipping_failure_outbox"
    "(device_unique_id, state, next_attempt_unix, created_at_unix, event_id);"
    "INSERT INTO schema_migrations(version, applied_at_unix) VALUES (5, unixepoch())";

// AUTOINCREMENT keeps ids from being reused even after the highest row is deleted, so per-device
// order by id stays increasing. pending_json may be NULL; when present it must be valid JSON.
constexpr std::string_view kStep6 =
    "CREATE TABLE erp_sync_outbox ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "device_id TEXT NOT NULL, "
    "source_key TEXT NOT NULL, "
    "phase TEXT NOT NULL, "
    "payload_json TEXT NOT NULL CHECK(json_valid(payload_json)), "
    "pending_json TEXT CHECK(pending_json IS NULL OR json_valid(pending_json)));"
    "CREATE INDEX erp_sync_outbox_device ON erp_sync_outbox(device_id, id);"
    "INSERT INTO schema_migrations(version, applied_at_unix) VALUES (6, unixepoch())";

// One confirmed content hash per (source_id, object_type, source_key); a new confirmation for the
// same key has to replace the row, because the primary key forbids a second one.
constexpr std::string_view kStep7 =
    "CREATE TABLE upload_baseline ("
    "source_id TEXT NOT NULL, "
    "object_type TEXT NOT NULL, "
    "source_key TEXT NOT NULL, "
    "content_hash TEXT NOT NULL CHECK(length(content_hash) = 64), "
    "confirmed_at_unix INTEGER NOT NULL CHECK(confirmed_at_unix >= 0), "
    "PRIMARY KEY(source_id, object_type, source_key));"
    "INSERT INTO schema_migrations(version, applied_at_unix) VALUES (7, unixepoch())";

// SQLite cannot change a CHECK constraint in place, so the table is rebuilt: create it with the
// wider event type list, copy every row, drop the old table (which drops its indexes), rename,
// then recreate the indexes. The one-pending unique index now covers customer snapshots too, under
// a new name. Because run_step wraps the batch in one transaction, the copy and the drop land
// together or not at all.
constexpr std::string_view kStep8 =
    "CREATE TABLE erp_reporting_queue_v8 (" BRENVIA_REPORTING_COLUMNS(
        "'ErpProductCatalogItem','ErpPurchaseRecord','ErpSalesRecord','ErpInventorySnapshot',"
        "'ErpCustomerSnapshot'") ");"
    "INSERT INTO erp_reporting_queue_v8 SELECT * FROM erp_reporting_queue;"
    "DROP TABLE erp_reporting_queue;"
    "ALTER TABLE erp_reporting_queue_v8 RENAME TO erp_reporting_queue;"
    "CREATE INDEX erp_reporting_queue_due ON erp_reporting_queue"
    "(source_id, client_id, event_type, state, next_attempt_unix, id);"
    "CREATE INDEX erp_reporting_queue_identity ON erp_reporting_queue"
    "(source_id, client_id, event_type, source_primary_key, state, id);"
    "CREATE UNIQUE INDEX erp_reporting_queue_one_pending_snapshot ON erp_reporting_queue"
    "(source_id, client_id, event_type)WHERE event_type IN ('ErpInventorySnapshot','ErpCustomerSnapshot') "
    "AND state = 0;"
    "INSERT INTO schema_migrations(version, applied_at_unix) VALUES (8, unixepoch())";

// What the cloud refused for good, per source, object type and key: the refused content's hash, so that the same
// content is not offered again every round while changed content still is. And the reporting queue's pending
// rows in row order, so that taking the oldest due rows never sorts every pending row.
constexpr std::string_view kStep9 =
    "CREATE TABLE upload_refusal ("
    "source_id TEXT NOT NULL, "
    "object_type TEXT NOT NULL, "
    "source_key TEXT NOT NULL, "
    "content_hash TEXT NOT NULL CHECK(length(content_hash) = 64), "
    "refused_at_unix INTEGER NOT NULL CHECK(refused_at_unix >= 0), "
    "PRIMARY KEY(source_id, object_type, source_key));"
    "CREATE INDEX erp_reporting_queue_pending_order ON erp_reporting_queue"
    "(source_id, client_id, event_type, state, id);"
    "INSERT INTO schema_migrations(version, applied_at_unix) VALUES (9, unixepoch())";

#undef BRENVIA_REPORTING_COLUMNS

// Writes the step's tables and the new user_version in the same transaction, so the file's version
// only moves to N when step N's batch has fully applied. Callers pass steps 1 to
// kCurrentSchemaVersion only.
StorageResult<void> run_step(Connection& connection, std::int64_t step) {
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return fail(std::move(transaction).error());
  if (auto ok = connection.execute_batch(migration_batch(step)); !ok) return ok;  // rolled back by the destructor
  if (auto ok = connection.execute_batch("PRAGMA user_version = " + std::to_string(step)); !ok) return ok;
  return transaction->commit();
}

}  // namespace

// Returns static text that lives for the whole program; any step outside 1 to 9, including 0,
// gives an empty view.
std::string_view migration_batch(std::int64_t step) {
  switch (step) {
    case 1: return kStep1;
    case 2: return kStep2;
    case 3: return kStep3;
    case 4: return kStep4;
    case 5: return kStep5;
    case 6: return kStep6;
    case 7: return kStep7;
    case 8: return kStep8;
    case 9: return kStep9;
    default: return {};
  }
}

// Every statement uses IF NOT EXISTS, so repeated runs change nothing, but the tables from steps
// 1, 2 and 5 must already exist. The print_recovery pair splits rows into final phases (COMPLETED,
// ABORTED, RESULT_UNKNOWN) and all others. The goods-code index is on a json_extract expression
// with a partial WHERE, so only a query using the same expression under the same conditions can
// use it. The "settled" and "closed" indexes cover rows with state <> 0 by update time.
StorageResult<void> ensure_maintenance_indexes(Connection& connection) {
  return connection.execute_batch(
      "CREATE INDEX IF NOT EXISTS print_recovery_incomplete ON print_recovery(updated_at_unix, attempt_id) "
      "WHERE phase NOT IN ('COMPLETED', 'ABORTED', 'RESULT_UNKNOWN');"
      "CREATE INDEX IF NOT EXISTS print_recovery_final ON print_recovery(updated_at_unix) "
      "WHERE phase IN ('COMPLETED', 'ABORTED', 'RESULT_UNKNOWN');"
      "CREATE INDEX IF NOT EXISTS sync_queue_pending_goods_code ON sync_queue(source_id, queue_kind, "
      "state, json_extract(payload_json, '$.sourceGoodsCode')) WHERE queue_kind = 'product_bundle' AND state = 0;"
      // The pending rows in row order, so that taking the oldest due rows never sorts every pending row.
      "CREATE INDEX IF NOT EXISTS sync_queue_pending_order ON sync_queue(source_id, queue_kind, state, id, "
      "next_attempt_unix) WHERE state = 0;"
      "CREATE INDEX IF NOT EXISTS sync_queue_settled ON sync_queue(updated_at_unix) WHERE state <> 0;"
      // The queue's due index is part of the store's format (step 1 creates it): a file from a build that
      // dropped it on opening gets it back.
      "CREATE INDEX IF NOT EXISTS sync_queue_due ON sync_queue(source_id, queue_kind, state, next_attempt_unix, id);"
      "CREATE INDEX IF NOT EXISTS erp_reporting_queue_settled ON erp_reporting_queue(updated_at_unix) "
      "WHERE state <> 0;"
      "CREATE INDEX IF NOT EXISTS shipping_failure_outbox_closed ON shipping_failure_outbox(updated_at_unix) "
      "WHERE state <> 0;"
      "CREATE INDEX IF NOT EXISTS diagnostic_prune_order ON diagnostic_events(severity, occurred_at_unix, id)");
}

StorageResult<std::int64_t> read_user_version(Connection& connection) {
  return detail::read_one_row(connection, "PRAGMA user_version", [](Statement& s) { return s.column_int64(0); });
}

// Example: a file at version 3 with target 9 skips step 1 (the version is not 0), skips steps 2
// and 3 (3 < 2 and 3 < 3 are false), then runs steps 4 through 9. A target above
// kCurrentSchemaVersion is capped by the loop, and a file above it is refused before any step
// runs.
StorageResult<void> run_migrations_up_to(Connection& connection, std::int64_t target_version) {
  auto version = read_user_version(connection);
  if (!version) return fail(std::move(version).error());
  if (*version > kCurrentSchemaVersion) return fail(StorageError::unsupported_schema_version(*version));
  for (std::int64_t step = 1; step <= target_version && step <= kCurrentSchemaVersion; ++step) {
    // Each committed step raised user_version, so the version is read again before each later
    // step; the first step uses the read taken above.
    if (step > 1) {
      version = read_user_version(connection);
      if (!version) return fail(std::move(version).error());
    }
    // Step 1 runs only on a fresh file (version 0); a negative version skips it and runs the rest.
    bool due = step == 1 ? *version == 0 : *version < step;
    if (!due) continue;
    // A failing step stops the loop; steps committed before it stay applied, and the next call
    // resumes from the recorded version.
    if (auto ok = run_step(connection, step); !ok) return ok;
  }
  return {};
}

// Brings the file to kCurrentSchemaVersion.
StorageResult<void> run_migrations(Connection& connection) {
  return run_migrations_up_to(connection, kCurrentSchemaVersion);
}

}  // namespace brenvia::storage
