/*
 * Tests LocalStore and the storage layer under it: schema migration for new, older and newer
 * files, the lock that poisons after an exception, transactions, strict column readers, WAL
 * checkpoints, the per-connection statement cache, error texts, the once-only LocalStoreCell, and
 * opening inside the data folder with its file modes. Most cases use StoreTest's store. Schema
 * cases build a file with RawDatabase and run_migrations_up_to, then open it with
 * LocalStore::open. Data-folder cases run in forked children so that setting PROGRAMDATA leaves
 * the test process's environment unchanged.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent-storage/local_store.hpp"
#include "agent-storage/schema.hpp"
#include "peers/crash_child.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::RawDatabase;
using testing::StoreTest;
using testing::TempFolder;

// Every table a fully migrated file holds, in name order, to match table_names' sorted result.
const std::vector<std::string> kTables = {"diagnostic_events",
                                          "erp_reporting_queue",
                                          "erp_sync_outbox",
                                          "order_review_platform_mapping_cache",
                                          "order_review_queue",
                                          "order_review_station_catalog_checkpoint",
                                          "print_recovery",
                                          "schema_migrations",
                                          "shipping_failure_outbox",
                                          "sync_checkpoints",
                                          "sync_queue",
                                          "upload_baseline",
                                          "upload_refusal"};

// Lists the file's own tables sorted by name, skipping SQLite's internal sqlite_ tables.
std::vector<std::string> table_names(RawDatabase& db) {
  std::vector<std::string> names;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.raw(),
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  return names;
}

// A file brought to `version` by the first steps only, as an older release left it.
void build_file_at_version(const std::filesystem::path& file, std::int64_t version) {
  RawDatabase db(file);
  Connection connection = db.connection();
  // Runs only the steps up to version, and the assert below checks that user_version records it.
  auto migrated = run_migrations_up_to(connection, version);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().display();
  ASSERT_EQ(db.query_int("PRAGMA user_version"), version);
}

TEST_F(StoreTest, NewFileMigratesToVersionNineWithAllTablesAndConnectionSettings) {
  // A new file reaches version 9 with exactly one schema_migrations row per step, 1 through 9. It
  // uses the WAL journal, synchronous FULL and foreign keys on.
  EXPECT_EQ(testing::query_int(store(), "PRAGMA user_version"), 9);
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM schema_migrations"), 9);
  EXPECT_EQ(testing::query_int(store(), "SELECT group_concat(version) = '1,2,3,4,5,6,7,8,9' FROM "
                                        "(SELECT version FROM schema_migrations ORDER BY version)"),
            1);
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM schema_migrations WHERE applied_at_unix < 1700000000"),
            0);
  EXPECT_EQ(*testing::query_text(store(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(testing::query_int(store(), "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(testing::query_int(store(), "PRAGMA foreign_keys"), 1);
  RawDatabase raw(database_file());
  // Opens a second, raw connection on the same file to list what the store created.
  EXPECT_EQ(table_names(raw), kTables);
}

TEST(StoreSchema, OlderFileResumesItsMigrationsAndKeepsItsRows) {
  TempFolder folder;
  auto file = folder.path() / "diagnostics.sqlite3";
  // The file stops at version 3, so steps 4 to 9 run when LocalStore opens it below.
  build_file_at_version(file, 3);
  {
    RawDatabase db(file);
    // Three events with severities 2, 4 and 3. After the migration only stage B, the severity-4
    // row, remains.
    db.exec("INSERT INTO diagnostic_events(occurred_at_unix, severity, module, stage, result) VALUES "
            "(1, 2, 'SYNC', 'A', 'FAILED'), (2, 4, 'SYNC', 'B', 'FAILED'), (3, 3, 'SYNC', 'C', 'FAILED')");
    // Rows with ids 41 and 77 check that the later steps keep existing rows with their ids.
    db.exec("INSERT INTO erp_reporting_queue(id, source_id, client_id, event_type, source_primary_key, sync_round, "
            "event_id, payload_hash, payload_json, source_table, created_at_unix, updated_at_unix) VALUES "
            "(41, 's', 'c', 'ErpPurchaseRecord', 'k', 1, 'e1', '" + testing::hex64('a') + "', '{}', 't', 1, 1), "
            "(77, 's', 'c', 'ErpSalesRecord', 'k', 1, 'e2', '" + testing::hex64('b') + "', '[1]', 't', 1, 1)");
    // Before step 8 the table refuses the customer snapshot type.
    char* message = nullptr;
    // Before step 8 runs, the insert fails. The error message is freed whatever the outcome.
    EXPECT_NE(sqlite3_exec(db.raw(),
                           ("INSERT INTO erp_reporting_queue(source_id, client_id, event_type, source_primary_key, "
                            "sync_round, event_id, payload_hash, payload_json, source_table, created_at_unix, "
                            "updated_at_unix) VALUES ('s', 'c', 'ErpCustomerSnapshot', 'k', 1, 'e3', '" +
                            testing::hex64('c') + "', '{}', 't', 1, 1)")
                               .c_str(),
                           nullptr, nullptr, &message),
              SQLITE_OK);
    sqlite3_free(message);
  }
  auto store = LocalStore::open(file);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  LocalStore& s = **store;
  EXPECT_EQ(testing::query_int(s, "PRAGMA user_version"), 9);
  EXPECT_EQ(testing::query_int(s, "SELECT COUNT(*) FROM schema_migrations"), 9);
  // The remaining steps ran: only event B is left, both queue rows keep their ids, and the index
  // that exists at version 7 is gone at version 9.
  EXPECT_EQ(testing::query_int(s, "SELECT group_concat(stage) = 'B' FROM diagnostic_events"), 1);
  EXPECT_EQ(testing::query_int(s, "SELECT group_concat(id) = '41,77' FROM (SELECT id FROM erp_reporting_queue ORDER BY id)"), 1);
  EXPECT_EQ(testing::query_int(s, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'erp_reporting_queue_one_pending_inventory'"),
            0);
  // After step 8 the customer snapshot is admitted, and one pending snapshot of each type per source and client.
  std::string insert_snapshot =
      "INSERT INTO erp_reporting_queue(source_id, client_id, event_type, source_primary_key, sync_round, event_id, "
      "payload_hash, payload_json, source_table, created_at_unix, updated_at_unix) VALUES ('s', 'c', "
      "'ErpCustomerSnapshot', 'k', 1, ?1, '" + testing::hex64('c') + "', '{}', 't', 1, 1)";
  // The first snapshot is admitted. A second one for the same source, client and type, differing
  // only in event id, is refused as a UNIQUE violation.
  auto first = with_store(s, [&](Connection& db) { return execute_statement(db, insert_snapshot, "e3"); });
  EXPECT_TRUE(first.has_value());
  auto second = with_store(s, [&](Connection& db) { return execute_statement(db, insert_snapshot, "e4"); });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().sqlite_code(), SQLITE_CONSTRAINT_UNIQUE);
}

TEST(StoreSchema, NewerFileIsRefusedWithTheVersionAndLeftUntouched) {
  TempFolder folder;
  auto file = folder.path() / "diagnostics.sqlite3";
  {
    RawDatabase db(file);
    // A user_version of 10 is one above the highest version this code migrates to.
    db.exec("CREATE TABLE keep_me(x); PRAGMA user_version = 10");
  }
  auto store = LocalStore::open(file);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), StorageErrorKind::UnsupportedSchemaVersion);
  // Opening is refused with the version in the text, and the assert below checks that the file
  // keeps its version and its only table.
  EXPECT_EQ(store.error().display(), "unsupported local storage schema version: 10");
  RawDatabase db(file);
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 10);
  EXPECT_EQ(table_names(db), std::vector<std::string>{"keep_me"});
}

TEST(StoreSchema, StepThatFailsHalfWayLeavesThePreviousVersion) {
  TempFolder folder;
  auto file = folder.path() / "diagnostics.sqlite3";
  // The file is at version 7 and holds the index that step 8 removes.
  build_file_at_version(file, 7);
  {
    RawDatabase db(file);
    db.exec("INSERT INTO erp_reporting_queue(id, source_id, client_id, event_type, source_primary_key, sync_round, "
            "event_id, payload_hash, payload_json, source_table, created_at_unix, updated_at_unix) VALUES "
            "(5, 's', 'c', 'ErpPurchaseRecord', 'k', 1, 'e1', '" + testing::hex64('a') + "', '{}', 't', 1, 1)");
    // Step 8 creates erp_reporting_queue_v8 first: an existing one makes the step fail after it began.
    db.exec("CREATE TABLE erp_reporting_queue_v8(x)");
  }
  // Step 8 fails, and the whole step is rolled back: user_version stays 7, there are still 7
  // migration rows, and the queue row and the index remain.
  auto store = LocalStore::open(file);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), StorageErrorKind::Sqlite);
  EXPECT_EQ(store.error().display().rfind("local storage error: ", 0), 0u);
  RawDatabase db(file);
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 7);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM schema_migrations"), 7);
  EXPECT_EQ(db.query_int("SELECT id FROM erp_reporting_queue"), 5);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'erp_reporting_queue_one_pending_inventory'"),
            1);
}

// Trace callback. For SQLITE_TRACE_STMT, the fourth argument is the statement's SQL text, which is
// appended to the vector passed as context. The return value must be 0.
int record_statement(unsigned, void* texts, void*, void* sql) {
  static_cast<std::vector<std::string>*>(texts)->emplace_back(static_cast<const char*>(sql));
  return 0;
}

TEST(StoreSchema, CurrentFileRunsOnlyTheVersionRead) {
  TempFolder folder;
  auto file = folder.path() / "diagnostics.sqlite3";
  build_file_at_version(file, 9);
  RawDatabase db(file);
  std::vector<std::string> statements;
  // The trace is installed before run_migrations, so every statement that the run prepares and
  // runs is recorded.
  sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT, record_statement, &statements);
  Connection connection = db.connection();
  ASSERT_TRUE(run_migrations(connection).has_value());
  ASSERT_FALSE(statements.empty());
  // On a file already at version 9, the only statement run is the read of user_version.
  for (const std::string& sql : statements) EXPECT_EQ(sql, "PRAGMA user_version");
}

TEST_F(StoreTest, UnwindingThroughTheLockPoisonsTheStoreForGood) {
  // The exception passes through with_store to the caller. After that, with_store and lock_store
  // both fail as poisoned, with no way back.
  EXPECT_THROW((void)with_store(store(), [](Connection&) -> StorageResult<int> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto after = with_store(store(), [](Connection&) -> StorageResult<int> { return 1; });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "local storage lock is poisoned");
  EXPECT_FALSE(lock_store(store()).has_value());
}

TEST_F(StoreTest, ExceptionCaughtInsideTheOperationDoesNotPoison) {
  // An exception caught inside the operation never reaches the lock, so the store stays usable.
  auto value = with_store(store(), [](Connection&) -> StorageResult<int> {
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    return 2;
  });
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(lock_store(store()).has_value());
}

TEST_F(StoreTest, FailedTransactionBodyRollsBackEveryStatement) {
  auto outcome = with_store(store(), [](Connection& db) {
    // The body inserts a row and then fails. run_immediate rolls back the insert and leaves no
    // transaction open on the connection.
    return run_immediate(db, [](Connection& db) -> StorageResult<void> {
      auto a = execute_statement(db, "INSERT INTO sync_checkpoints VALUES ('s', 'k', '{}', 1)");
      if (!a) return fail(a.error());
      return fail(StorageError::event_payload_conflict());
    });
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sync_checkpoints"), 0);
  auto in_tx = with_store(store(), [](Connection& db) -> StorageResult<bool> { return db.in_transaction(); });
  EXPECT_FALSE(*in_tx);
}

TEST_F(StoreTest, StrictColumnReadersReportTheSqliteLayer) {
  auto outcome = with_store(store(), [](Connection& db) -> StorageResult<void> {
    // The columns are NULL, text, an integer and invalid UTF-8 text cast from a 0xff byte. Index 4
    // is past the last column.
    auto s = Statement::prepare(db, "SELECT NULL, 'x', 5, CAST(x'ff' AS TEXT)");
    if (!s) return fail(s.error());
    // Reading the first row is required before the column readers can be used.
    if (auto row = s->step(); !row || !*row) return fail(StorageError::sqlite(0, "no row"));
    EXPECT_FALSE(s->column_text(0).has_value());           // NULL where text is required
    EXPECT_FALSE(s->column_int64(1).has_value());          // text where an integer is required
    EXPECT_FALSE(s->column_text(2).has_value());           // integer where text is required
    EXPECT_FALSE(s->column_text(3).has_value());           // not valid UTF-8
    EXPECT_FALSE(s->column_text(4).has_value());           // beyond the result
    // The outer result succeeds and holds an empty optional: NULL counts as absent here and not as
    // an error.
    EXPECT_FALSE(s->column_optional_text(0)->has_value()); // NULL is fine where it may be absent
    return {};
  });
  EXPECT_TRUE(outcome.has_value());
}

// ---- checkpoint ----

std::uintmax_t size_or_zero(const std::filesystem::path& file) {
  // A missing file counts as size 0, which covers a -wal file that is absent.
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

TEST_F(StoreTest, CheckpointMovesEveryRowIntoTheDatabaseFileAndEmptiesTheLog) {
  const auto wal = std::filesystem::path(database_file().string() + "-wal");
  // Fifty inserts that, under WAL, sit in the -wal file until a checkpoint.
  for (int i = 0; i < 50; ++i) {
    testing::exec(store(), "INSERT INTO sync_checkpoints VALUES ('s', 'k" + std::to_string(i) + "', '{}', 1)");
  }
  ASSERT_GT(size_or_zero(wal), 0u) << "the rows should sit in the log before the checkpoint";

  auto done = checkpoint_store(store());
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // After the checkpoint the -wal file is empty.
  EXPECT_EQ(size_or_zero(wal), 0u);

  // The database file alone, without its log, holds every row.
  TempFolder elsewhere;
  const auto copy = elsewhere.path() / "diagnostics.sqlite3";
  // A copy of the main file alone, opened by a new store, holds all 50 rows, which shows the
  // checkpoint moved them out of the log.
  std::filesystem::copy_file(database_file(), copy);
  auto reopened = LocalStore::open(copy);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(testing::query_int(**reopened, "SELECT COUNT(*) FROM sync_checkpoints"), 50);

  // The store goes on working after it.
  testing::exec(store(), "INSERT INTO sync_checkpoints VALUES ('s', 'after', '{}', 1)");
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sync_checkpoints"), 51);
}

TEST_F(StoreTest, CheckpointBlockedByAnotherReaderIsASqliteBusyFailure) {
  testing::exec(store(), "INSERT INTO sync_checkpoints VALUES ('s', 'k', '{}', 1)");
  RawDatabase reader(database_file());
  // An open read transaction on another connection pins the log, so the checkpoint cannot empty
  // it.
  reader.exec("BEGIN");
  ASSERT_EQ(reader.query_int("SELECT COUNT(*) FROM sync_checkpoints"), 1);  // holds a snapshot of the log

  // Waits out the busy timeout, then reports that the log could not be emptied.
  auto blocked = checkpoint_store(store());
  // The checkpoint waits out the busy timeout and then reports SQLITE_BUSY as a Sqlite failure.
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is(StorageErrorKind::Sqlite));
  EXPECT_EQ(blocked.error().sqlite_code(), SQLITE_BUSY);

  reader.exec("COMMIT");
  // Once the reader commits, the checkpoint succeeds and the row is still there.
  EXPECT_TRUE(checkpoint_store(store()).has_value());
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sync_checkpoints"), 1);
}

// The store keeps its prepared statements for the next prepare of the same text. A kept statement must behave as
// a freshly prepared one: no snapshot held from a read left half-way, no value bound from its last run.
TEST_F(StoreTest, AKeptStatementIsTheSameStatementResetAndWithItsBindingsCleared) {
  for (const char* key : {"k0", "k1", "k2"}) {
    testing::exec(store(), std::string("INSERT INTO sync_checkpoints VALUES ('s', '") + key + "', '{}', 1)");
  }
  constexpr std::string_view kKeys = "SELECT checkpoint_key FROM sync_checkpoints WHERE source_id = ?1 ORDER BY 1";
  // Read to its first row only, then handed back.
  sqlite3_stmt* used = nullptr;
  auto first = with_store(store(), [&](Connection& db) -> StorageResult<std::string> {
    auto s = Statement::prepare(db, kKeys);
    if (!s) return fail(s.error());
    used = s->raw();
    if (auto bound = s->bind_all("s"); !bound) return fail(bound.error());
    // One step leaves the statement half-way through its read when it is handed back.
    if (auto row = s->step(); !row || !*row) return fail(StorageError::sqlite(0, "no first row"));
    return s->column_text(0);
  });
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, "k0");

  // Nothing holds the log: another connection writes and a checkpoint empties it.
  RawDatabase other(database_file());
  other.exec("INSERT INTO sync_checkpoints VALUES ('s', 'k3', '{}', 1)");
  // If the kept statement still held a read, this checkpoint would hit the busy failure shown
  // above.
  ASSERT_TRUE(checkpoint_store(store()).has_value());

  auto again = with_store(store(), [&](Connection& db) -> StorageResult<std::vector<std::string>> {
    auto s = Statement::prepare(db, kKeys);
    if (!s) return fail(s.error());
    // The same raw handle comes back, so the statement was taken from the cache.
    EXPECT_EQ(s->raw(), used);
    // ?1 is NULL again: no source matches it.
    if (auto row = s->step(); !row || *row) return fail(StorageError::sqlite(0, "a row for an unbound source"));
    if (auto reset = s->reset(); !reset) return fail(reset.error());
    if (auto bound = s->bind_all("s"); !bound) return fail(bound.error());
    std::vector<std::string> keys;
    while (true) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return keys;
      keys.push_back(s->column_text(0).value());
    }
  });
  ASSERT_TRUE(again) << again.error().display();
  // k3, written by the other connection, is seen, so the statement reads fresh data and not an old
  // snapshot.
  EXPECT_EQ(*again, (std::vector<std::string>{"k0", "k1", "k2", "k3"}));

  // Two statements of one text alive at once are two statements; both are kept afterwards.
  auto both = with_store(store(), [&](Connection& db) -> StorageResult<void> {
    // The first prepare takes the one kept statement out of the cache, so its size drops by one.
    // The second is newly prepared with a different handle.
    const std::size_t kept = db.statements()->size();
    auto a = Statement::prepare(db, kKeys);
    auto b = Statement::prepare(db, kKeys);
    if (!a || !b) return fail(StorageError::sqlite(0, "not prepared"));
    EXPECT_NE(a->raw(), b->raw());
    EXPECT_EQ(db.statements()->size(), kept - 1);
    return {};
  });
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sync_checkpoints"), 4);
}

TEST(StatementCacheTest, AFullCacheFinalisesWhatComesBackAndAConnectionWithoutOneKeepsNothing) {
  TempFolder folder;
  RawDatabase db(folder.path() / "cache.sqlite3");
  StatementCache cache;
  Connection kept(db.raw(), &cache);
  // kMostKept + 10 distinct texts, each handed back to the cache when its Statement is destroyed.
  for (std::size_t i = 0; i < StatementCache::kMostKept + 10; ++i) {
    auto s = Statement::prepare(kept, "SELECT " + std::to_string(i));
    ASSERT_TRUE(s) << s.error().display();
  }
  // The cache keeps at most kMostKept statements. Those beyond the limit are not kept.
  EXPECT_EQ(cache.size(), StatementCache::kMostKept);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);

  Connection plain = db.connection();
  ASSERT_TRUE(Statement::prepare(plain, "SELECT 1"));
  // The cache was cleared and the cacheless connection kept nothing, so no statement is left on
  // the database handle.
  EXPECT_EQ(sqlite3_next_stmt(db.raw(), nullptr), nullptr);  // finalised, nothing left on the connection
}

TEST(StorageErrorText, EveryVariantHasItsFixedText) {
  struct Case {
    StorageError error;
    const char* text;
  };
  // The Sqlite variant puts "local storage error: " before its message. The others have fixed
  // texts, some followed by their argument.
  const Case cases[] = {
      {StorageError::sqlite(19, "UNIQUE constraint failed: t.x"), "local storage error: UNIQUE constraint failed: t.x"},
      {StorageError::invalid_field("source_id"), "invalid local storage field: source_id"},
      {StorageError::event_payload_conflict(), "queue event ID already has a different payload"},
      {StorageError::product_bundle_pending(), "a product bundle for this source code is still pending"},
      {StorageError::unsupported_schema_version(-12), "unsupported local storage schema version: -12"},
      {StorageError::lock_poisoned(), "local storage lock is poisoned"},
      {StorageError::data_directory("Not a directory"), "create private data directory: Not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // The AgentError built from a storage error carries the storage error's display text as its
  // message.
  EXPECT_EQ(storage_agent_error(StorageError::lock_poisoned()).message, "local storage lock is poisoned");
  EXPECT_EQ(local_configuration_failed(), AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
}

// ---- the once-only cell and the process-wide handle ----

std::atomic<int> g_openings{0};

StorageResult<std::unique_ptr<LocalStore>> failing_opener() {
  // Counts how often the opener runs. The sleep keeps the first opening in progress while the
  // other threads arrive.
  ++g_openings;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // callers arriving meanwhile must wait
  return fail(StorageError::unsupported_schema_version(9));
}

TEST(LocalStoreCellTest, FailedOpeningIsFinalAndEveryCallerGetsTheSameText) {
  g_openings = 0;
  LocalStoreCell cell(failing_opener);
  std::vector<std::thread> threads;
  std::vector<std::string> texts(8);
  // Eight threads call get at once.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto got = cell.get();
      texts[i] = got ? "opened" : got.error().display();
    });
  }
  for (auto& t : threads) t.join();
  // The opener ran once, every thread got the same error text, and a later get does not try again.
  EXPECT_EQ(g_openings.load(), 1);
  for (const auto& text : texts) EXPECT_EQ(text, "unsupported local storage schema version: 9");
  EXPECT_FALSE(cell.get().has_value());
  EXPECT_EQ(g_openings.load(), 1);
}

// The cell the service's root keeps: the build's data folder under PROGRAMDATA. Each case sets the variable in a
// child of its own, so the test process keeps its environment.
int run_in_child(const std::function<int()>& body) { return test_peers::wait_child(test_peers::fork_child(body)); }

TEST(LocalStoreInDataFolder, OpensUnderProgramDataAndReturnsTheSameHandle) {
  TempFolder folder;
  int code = run_in_child([&] {
    setenv("PROGRAMDATA", folder.path().c_str(), 1);
    // The opener is evaluated inside the child, so it reads the PROGRAMDATA value set just above.
    LocalStoreCell cell([] { return open_store_in_data_folder(product_data_folder()); });
    auto first = cell.get();
    auto second = cell.get();
    if (!first || !second) return 1;
    // Both gets return the same handle.
    if (*first != *second) return 2;
    auto expected = product_data_folder() / "Service" / "diagnostics.sqlite3";
    if ((*first)->database_file() != expected || !std::filesystem::exists(expected)) return 3;
    // The file is at PROGRAMDATA/<product folder>/Service/diagnostics.sqlite3. Three parent_path
    // steps from the file lead back to the PROGRAMDATA folder.
    if (expected.parent_path().parent_path().parent_path() != folder.path()) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(LocalStoreInDataFolder, UnmakeableDirectoryFailsOnceWithTheDirectoryText) {
  TempFolder folder;
  auto blocker = folder.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  int code = run_in_child([&] {
    // PROGRAMDATA points at a regular file, so no directory can be made under it.
    setenv("PROGRAMDATA", blocker.c_str(), 1);
    LocalStoreCell cell([] { return open_store_in_data_folder(product_data_folder()); });
    auto first = cell.get();
    std::filesystem::remove(blocker);  // even a fixed cause is not retried
    auto second = cell.get();
    if (first || second) return 1;
    if (!first.error().is(StorageErrorKind::DataDirectory)) return 2;
    if (first.error().display().rfind("create private data directory: ", 0) != 0) return 2;
    // The second get returns an error equal to the first without retrying, even though the cause
    // was removed.
    return first.error() == second.error() ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

mode_t mode_of(const std::filesystem::path& path) {
  // lstat reports a link itself rather than its target. The mask keeps the permission, setuid,
  // setgid and sticky bits.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(LocalStoreOpening, AnOpenServiceFolderIsClosedWithEverythingInItButNotThroughLinks) {
  TempFolder folder;
  const auto service = folder.path() / "Service";
  const auto elsewhere = folder.path() / "elsewhere";
  std::filesystem::create_directories(service / "sub");
  std::filesystem::create_directories(elsewhere);
  std::ofstream(service / "health.log") << "x";
  std::ofstream(service / "sub" / "old.txt") << "y";
  std::filesystem::create_directory_symlink(elsewhere, service / "link");
  // Makes the Service folder, its subfolder, its files and the link's target writable by group and
  // others.
  const std::pair<std::filesystem::path, mode_t> opened[] = {{service, 0777},
                                                             {service / "sub", 0777},
                                                             {service / "health.log", 0666},
                                                             {service / "sub" / "old.txt", 0666},
                                                             {elsewhere, 0777}};
  for (const auto& [path, mode] : opened) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  // Opening removes group and other write access from everything under Service: folders go from
  // 0777 to 0755, files from 0666 to 0644, and the new database file is not writable by group or
  // others.
  auto store = open_store_in_data_folder(folder.path());
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(mode_of(service), 0755u);
  EXPECT_EQ(mode_of(service / "sub"), 0755u);
  EXPECT_EQ(mode_of(service / "health.log"), 0644u);
  EXPECT_EQ(mode_of(service / "sub" / "old.txt"), 0644u);
  EXPECT_EQ(mode_of(service / "diagnostics.sqlite3") & 0022, 0u);
  // The link's target is neither changed nor entered.
  EXPECT_EQ(mode_of(elsewhere), 0777u);
  struct stat info {};
  ASSERT_EQ(::stat(service.c_str(), &info), 0);
  // The Service folder is owned by the effective user of the test process.
  EXPECT_EQ(info.st_uid, ::geteuid());
}

}  // namespace
}  // namespace brenvia::storage
