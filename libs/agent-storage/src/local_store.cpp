#include "agent-storage/local_store.hpp"

#include <sqlite3.h>

#include <exception>

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-storage/schema.hpp"

namespace brenvia::storage {

// ---- opening ----

StorageResult<std::unique_ptr<LocalStore>> LocalStore::open(const std::filesystem::path& database_file) {
  sqlite3* db = nullptr;
  // READWRITE | CREATE | URI | NOMUTEX (0x8046): the store lock is the connection's only guard.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  static_assert(kFlags == 0x8046);
  int rc = sqlite3_open_v2(database_file.c_str(), &db, kFlags, nullptr);
  auto close_with = [&](StorageError error) {
    sqlite3_close_v2(db);
    return fail(std::move(error));
  };
  if (rc != SQLITE_OK) {
    if (db == nullptr) return fail(StorageError::sqlite(rc, sqlite3_errstr(rc)));
    return close_with(Connection(db).error(rc));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection connection(db);
  if (rc = sqlite3_busy_timeout(db, 5000); rc != SQLITE_OK) return close_with(connection.error(rc));
  // journal_mode answers with the mode in force; a mode other than WAL (e.g. on a file system without shared
  // memory) is accepted as it is.
  // The queues' event-id indexes take random keys (digests): a first ERP round of many rows misses a small page
  // cache on nearly every insert, so the cache may grow to 32 MiB (only as pages are actually read).
  for (const char* pragma : {"PRAGMA foreign_keys = 'ON'", "PRAGMA journal_mode = 'WAL'", "PRAGMA synchronous = 'FULL'",
                             "PRAGMA cache_size = -32768"}) {
    if (auto ok = connection.execute_batch(pragma); !ok) return close_with(std::move(ok).error());
  }
  if (auto ok = run_migrations(connection); !ok) return close_with(std::move(ok).error());
  if (auto ok = ensure_maintenance_indexes(connection); !ok) return close_with(std::move(ok).error());
  return std::unique_ptr<LocalStore>(new LocalStore(db, database_file));
}

LocalStore::~LocalStore() {
  statements_.clear();
  sqlite3_close_v2(connection_.raw());
}

// ---- the lock ----

StoreLock::StoreLock(LocalStore& store) noexcept : store_(&store), uncaught_at_start_(std::uncaught_exceptions()) {}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : store_(other.store_), uncaught_at_start_(other.uncaught_at_start_) {
  other.store_ = nullptr;
}

StoreLock::~StoreLock() {
  if (store_ == nullptr) return;
  // Unwinding through a held lock leaves the connection in an unknown state (an open transaction, a half-read
  // row set): nobody may trust it again in this process.
  if (std::uncaught_exceptions() > uncaught_at_start_) store_->poisoned_ = true;
  store_->mutex_.unlock();
}

void StoreLock::poison() noexcept {
  if (store_ != nullptr) store_->poisoned_ = true;
}

StorageResult<StoreLock> lock_store(LocalStore& store) {
  store.mutex_.lock();
  if (store.poisoned_) {
    store.mutex_.unlock();
    return fail(StorageError::lock_poisoned());
  }
  return StoreLock(store);
}

// ---- checkpoint ----

StorageResult<void> checkpoint_store(LocalStore& store) {
  return with_store(store, [](Connection& db) -> StorageResult<void> {
    // One row: busy flag, pages in the log, pages copied. Busy means the log could not be emptied (another
    // connection held it past the busy timeout); the log and the database stay consistent all the same.
    auto statement = Statement::prepare(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
    auto busy = statement->column_int64(0);
    if (!busy) return fail(std::move(busy).error());
    if (*busy != 0) return fail(StorageError::sqlite(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)));
    return statement->execute();
  });
}

StorageResult<std::uint64_t> store_write_count(LocalStore& store) {
  return with_store(store, [](Connection& db) -> StorageResult<std::uint64_t> {
    return static_cast<std::uint64_t>(sqlite3_total_changes64(db.raw()));
  });
}

// ---- location and the once-opened cell ----

namespace {

// The Service folder is the service's private data: every local user may read it (folders 0755, files 0644),
// only the service writes. A folder left open by an earlier run or by hand is closed again, with everything in
// it; links are neither changed nor entered.
StorageResult<void> prepare_service_folder(const std::filesystem::path& folder) {
  constexpr platform::EntryAccess kPrivateData{0755, 0644, std::nullopt};
  if (auto made = platform::create_folders(folder, kPrivateData.folder_mode); !made) {
    return fail(StorageError::data_directory(made.error().system_text()));
  }
  auto secured = platform::secure_tree(folder, kPrivateData, platform::LinkPolicy::skip);
  if (secured) return {};
  const platform::FolderSecurityError& error = secured.error();
  switch (error.step) {
    case platform::TreeStep::inspect:
      return fail(StorageError::service_folder("read Service data entry type: " + error.system_text()));
    case platform::TreeStep::list:
      return fail(StorageError::service_folder("enumerate Service data directory: " + error.system_text()));
    case platform::TreeStep::link_refused:  // not with LinkPolicy::skip
    case platform::TreeStep::set_access:
      break;
  }
  return fail(StorageError::service_folder("apply protected credential DACL failed (Win32 " +
                                          std::to_string(error.win32_error()) + ")"));
}

}  // namespace

std::filesystem::path database_file_in(const std::filesystem::path& product_data_folder) {
  return product_data_folder / kServiceDirectoryName / kDatabaseFileName;
}

StorageResult<std::unique_ptr<LocalStore>> open_store_in_data_folder(const std::filesystem::path& product_data_folder) {
  const std::filesystem::path file = database_file_in(product_data_folder);
  if (auto prepared = prepare_service_folder(file.parent_path()); !prepared) return fail(std::move(prepared).error());
  return LocalStore::open(file);
}

StorageResult<LocalStore*> LocalStoreCell::get() {
  std::call_once(once_, [this] {
    auto opened = opener_();
    if (opened) {
      store_ = std::move(*opened);
    } else {
      failure_ = std::move(opened).error();
    }
  });
  if (store_) return store_.get();
  return fail(failure_);
}

std::filesystem::path product_data_folder() {
  return platform::program_data_folder() / instance::build_identity().DATA_DIRECTORY;
}

}  // namespace brenvia::storage
