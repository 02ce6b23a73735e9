// The store's schema: nine migration steps, the version kept in user_version and in schema_migrations.
//
// Tables after step 9: schema_migrations, sync_queue, sync_checkpoints, print_recovery, diagnostic_events (1);
// erp_reporting_queue (2, rebuilt by 8); order_review_queue, order_review_platform_mapping_cache,
// order_review_station_catalog_checkpoint (3); shipping_failure_outbox (5); erp_sync_outbox (6);
// upload_baseline (7); upload_refusal (9). Step 4 only deletes diagnostic events below ERROR severity.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent-storage/sql.hpp"
#include "agent-storage/storage_error.hpp"

namespace brenvia::storage {

inline constexpr std::int64_t kCurrentSchemaVersion = 9;

// The user_version pragma as a signed 64-bit integer.
StorageResult<std::int64_t> read_user_version(Connection& connection);

// Brings the schema from user_version up to the current version. A stored version above it fails with
// StorageError::UnsupportedSchemaVersion and changes nothing. Each step is one deferred transaction; a failed
// step is rolled back whole and the file stays at the previous version.
StorageResult<void> run_migrations(Connection& connection);

// As run_migrations, but stops after step `target_version` (1..9): builds files of an older version for tests.
StorageResult<void> run_migrations_up_to(Connection& connection, std::int64_t target_version);

// Indexes this build adds beside the versioned schema, for the product-bundle pending check (which otherwise
// parses every pending payload of the source on each enqueue), the oldest due bundles (taken in row order
// without sorting every pending row), the journal's list of unfinished attempts, the
// retention pass over settled rows and the diagnostic prune; and the queue's due index of the first step, which
// one build dropped on opening. Created with IF NOT EXISTS on every opening, so files of any release get them
// without a new schema version (older readers ignore them).
StorageResult<void> ensure_maintenance_indexes(Connection& connection);

// The statement batch of one step (1..9), ending with its schema_migrations row; empty for other numbers.
std::string_view migration_batch(std::int64_t step);

}  // namespace brenvia::storage
