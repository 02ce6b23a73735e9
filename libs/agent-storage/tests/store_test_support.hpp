// Shared fixtures for the store tests: a store on a real file in a fresh temporary folder, and small SQL probes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent-storage/local_store.hpp"
#include "agent-storage/sql.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::storage::testing {

using test_peers::TempFolder;

// Runs a query under the store lock and returns the first column of the first row as an integer.
inline std::int64_t query_int(LocalStore& store, std::string_view sql) {
  // Failures become a failed expectation plus a return of -1, so the calling test keeps running.
  // Unlike query_text, a query that returns no row counts as an error here.
  auto value = with_store(store, [&](Connection& db) -> StorageResult<std::int64_t> {
    auto s = Statement::prepare(db, sql);
    if (!s) return fail(s.error());
    auto row = s->step();
    if (!row) return fail(row.error());
    // An empty result becomes a failure with SQLite code 0, so it is reported and not read as a
    // value.
    if (!*row) return fail(StorageError::sqlite(0, "no row"));
    return s->column_int64(0);
  });
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().display()) << " in " << sql;
  return value ? *value : -1;
}

// Returns nullopt in three cases: no row, a NULL first column, or a failed query. Only the failed
// query also records a failed expectation.
inline std::optional<std::string> query_text(LocalStore& store, std::string_view sql) {
  auto value = with_store(store, [&](Connection& db) -> StorageResult<std::optional<std::string>> {
    auto s = Statement::prepare(db, sql);
    if (!s) return fail(s.error());
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    return s->column_optional_text(0);
  });
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().display()) << " in " << sql;
  return value ? *value : std::nullopt;
}

// The detail column of EXPLAIN QUERY PLAN, one step per ";".
inline std::string query_plan(LocalStore& store, std::string_view sql) {
  auto plan = with_store(store, [&](Connection& db) -> StorageResult<std::string> {
    // The statement is prefixed with EXPLAIN QUERY PLAN. The result rows are plan steps, and
    // column 3 holds each step's detail text.
    auto s = Statement::prepare(db, "EXPLAIN QUERY PLAN " + std::string(sql));
    if (!s) return fail(s.error());
    std::string all;
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return all;
      auto detail = s->column_text(3);
      if (!detail) return fail(detail.error());
      // Each detail is joined with a trailing ";" so callers can search the whole plan with one
      // find().
      all += *detail + ";";
    }
  });
  // A failed plan comes back as an empty string, so the caller's index check then fails as well.
  EXPECT_TRUE(plan.has_value()) << sql;
  return plan ? *plan : std::string();
}

// execute_batch allows several statements separated by ";" in one call. A failing ASSERT here ends
// only this helper, not the calling test.
inline void exec(LocalStore& store, std::string_view sql) {
  auto done = with_store(store, [&](Connection& db) { return db.execute_batch(sql); });
  ASSERT_TRUE(done.has_value()) << done.error().display() << " in " << sql;
}

// A raw connection for building files by hand and inspecting them beside the store.
class RawDatabase {
 public:
  // A second SQLite handle on the same file, independent of the store. The 5000 ms busy timeout
  // makes it wait for the store's locks instead of failing at once with SQLITE_BUSY.
  explicit RawDatabase(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDatabase() { sqlite3_close_v2(db_); }
  // Copying is deleted because the object owns the handle; two copies would close it twice.
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;
  // Lets the storage layer's Connection and Statement helpers run on a file built by hand.
  Connection connection() { return Connection(db_); }
  sqlite3* raw() { return db_; }
  void exec(std::string_view sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
  }
  // Returns -1 when the statement fails to prepare or yields no row.
  std::int64_t query_int(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, std::string(sql).c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::int64_t value = -1;
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A fresh store in its own temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  // Each test gets a new store on a file inside its own TempFolder; if the open fails, the test
  // stops.
  void SetUp() override {
    auto opened = LocalStore::open(database_file());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_ = std::move(*opened);
  }
  std::filesystem::path database_file() const { return folder_.path() / "diagnostics.sqlite3"; }
  LocalStore& store() { return *store_; }

  // folder_ is declared before store_, so store_ is destroyed first and the store is closed before
  // folder_'s destructor runs.
  TempFolder folder_;
  std::unique_ptr<LocalStore> store_;
};

// Repeats one character 64 times, the length the content-hash checks require; for example
// hex64('a') is a valid hash.
inline std::string hex64(char c) { return std::string(64, c); }

}  // namespace brenvia::storage::testing
