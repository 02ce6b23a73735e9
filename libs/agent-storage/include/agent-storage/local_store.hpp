// The local store: one SQLite connection to the service's `Service/diagnostics.sqlite3`, guarded by one exclusive
// lock with a poison flag, migrated to the current schema when it is opened.
//
// How an operation module uses it (check arguments first, then lock, then SQL):
//
//   StorageResult<bool> ack_thing(LocalStore& store, std::string_view source_id, std::string_view event_id) {
//     if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());   // before the lock
//     return with_store(store, [&](Connection& db) -> StorageResult<bool> {
//       auto changed = execute_statement(db, "UPDATE t SET state = 1 WHERE source_id = ?1 AND event_id = ?2",
//                                        source_id, event_id);
//       if (!changed) return fail(changed.error());
//       return *changed == 1;
//     });
//   }
//
//   // Several statements, or read-then-write: one immediate transaction inside the lock.
//   return with_store(store, [&](Connection& db) {
//     return run_immediate(db, [&](Connection& db) -> StorageResult<void> {
//       auto find = Statement::prepare(db, "SELECT payload_hash FROM t WHERE id = ?1");
//       if (!find) return fail(find.error());
//       if (auto b = find->bind_all(id); !b) return fail(b.error());
//       auto row = find->step();                      // true: a row; false: none
//       if (!row) return fail(row.error());
//       if (*row) { auto hash = find->column_text(0); ... }
//       ... returning a failure rolls the transaction back; success commits.
//     });
//   });
//
// The lock is released when with_store returns. An exception that unwinds through a held lock poisons the store
// for the rest of the process (every later operation gets StorageError::LockPoisoned). Never call into another
// subsystem, or take another lock, while holding the store lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent-core/result.hpp"
#include "agent-storage/sql.hpp"
#include "agent-storage/storage_error.hpp"

namespace brenvia::storage {

class StoreLock;

class LocalStore {
 public:
  // open_and_migrate_store: opens (creating) the file with READWRITE|CREATE|URI|NOMUTEX, busy timeout 5000 ms,
  // foreign_keys ON, journal_mode WAL, synchronous FULL, and runs the migrations to the current version.
  static StorageResult<std::unique_ptr<LocalStore>> open(const std::filesystem::path& database_file);

  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;
  ~LocalStore();  // closes the connection (the service never destroys its store)

  const std::filesystem::path& database_file() const noexcept { return path_; }

 private:
  LocalStore(sqlite3* db, std::filesystem::path path) : connection_(db, &statements_), path_(std::move(path)) {}
  friend class StoreLock;
  friend StorageResult<StoreLock> lock_store(LocalStore& store);

  std::mutex mutex_;
  bool poisoned_ = false;  // only read and written while mutex_ is held
  StatementCache statements_;  // the connection's kept statements, finalised before it closes
  Connection connection_;
  std::filesystem::path path_;
};

// The held store lock. Releasing it while an exception unwinds (one that started after the lock was taken)
// poisons the store.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

  Connection& connection() noexcept { return store_->connection_; }
  // Marks the store poisoned for good (for an operation that knows it was left in an unknown state).
  void poison() noexcept;

 private:
  explicit StoreLock(LocalStore& store) noexcept;
  friend StorageResult<StoreLock> lock_store(LocalStore& store);

  LocalStore* store_;
  int uncaught_at_start_;
};

// Waits for the lock; StorageError::LockPoisoned (lock released at once) when the store is poisoned.
StorageResult<StoreLock> lock_store(LocalStore& store);

// Copies every committed page of the write-ahead log into the database file and truncates the -wal file to zero
// bytes, under the store lock, so that a stopped service leaves its data in the database file alone. Fails with
// the SQLite error (SQLITE_BUSY when another connection's reader or writer keeps the log in use past the busy
// timeout); the store stays usable either way. The service calls it on a clean stop.
StorageResult<void> checkpoint_store(LocalStore& store);

// How many rows the store's connection has inserted, changed or deleted since it was opened, in any table: the
// same count twice means nothing was written through this store in between (the service is the only writer of
// its store).
StorageResult<std::uint64_t> store_write_count(LocalStore& store);

// Takes the lock and runs `body(connection)`, which returns a StorageResult<T>; releases the lock after it.
template <class F>
auto with_store(LocalStore& store, F&& body) -> decltype(body(std::declval<Connection&>())) {
  auto lock = lock_store(store);
  if (!lock) return fail(std::move(lock).error());
  return body(lock->connection());
}

// ---- where the service's store lives ----

// The database file's name inside the service's data directory.
inline constexpr const char* kDatabaseFileName = "diagnostics.sqlite3";
// The service's data directory below the product's data folder.
inline constexpr const char* kServiceDirectoryName = "Service";

// `<data_folder>/Service/diagnostics.sqlite3`.
std::filesystem::path database_file_in(const std::filesystem::path& product_data_folder);

// Makes `<data_folder>/Service` (with parents), secures it with everything below it as the service's private data
// (root-owned when the service runs as root, folders 0755, files 0644, links neither changed nor entered) and opens
// the store there. A failure to make the directory is StorageError::DataDirectory, one to secure it ServiceFolder
// with the walk's text; a store failure is the store's own error.
StorageResult<std::unique_ptr<LocalStore>> open_store_in_data_folder(const std::filesystem::path& product_data_folder);

// A once-initialised cell holding either an open store or the failure of its only opening attempt. The first
// caller of get() runs the opener; callers meanwhile wait; later callers get the same outcome, never a new try.
class LocalStoreCell {
 public:
  using Opener = std::function<StorageResult<std::unique_ptr<LocalStore>>()>;
  explicit LocalStoreCell(Opener opener) noexcept : opener_(std::move(opener)) {}
  StorageResult<LocalStore*> get();

 private:
  Opener opener_;
  std::once_flag once_;
  std::unique_ptr<LocalStore> store_;
  StorageError failure_;
};

// The product's data folder of this build: `<ProgramData>/<DATA_DIRECTORY>`.
std::filesystem::path product_data_folder();

}  // namespace brenvia::storage
