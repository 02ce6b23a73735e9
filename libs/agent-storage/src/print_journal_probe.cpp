/*
 * Answers, from outside any open LocalStore, whether the store file still holds a print_recovery
 * row that has not reached COMPLETED, ABORTED or RESULT_UNKNOWN. It opens its own read-only
 * connection with the given busy timeout and runs one EXISTS query.
 */
#include "agent-storage/print_journal_probe.hpp"

#include <sqlite3.h>

#include "agent-storage/sql.hpp"

namespace brenvia::storage {

StorageResult<bool> has_unfinished_print_attempts(const std::filesystem::path& store_file,
                                                  std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(store_file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Closes the handle on every return path, including a failed open that still produced a handle.
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};
  Connection connection(db);
  // sqlite3_close_v2 accepts a null handle, so the Closer also covers an open that yielded none.
  if (rc != SQLITE_OK) return fail(connection.error(rc));
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  auto statement = Statement::prepare(
      connection,
      "SELECT EXISTS(SELECT 1 FROM print_recovery WHERE phase NOT IN ('COMPLETED', 'ABORTED', 'RESULT_UNKNOWN'))");
  if (!statement) return fail(std::move(statement).error());
  auto row = statement->step();
  if (!row) return fail(std::move(row).error());
  // EXISTS always yields one row, so a missing row is treated as an error rather than as false.
  if (!*row) return fail(StorageError::sqlite(SQLITE_ERROR, "no row"));
  return statement->column_bool(0);
}

}  // namespace brenvia::storage
