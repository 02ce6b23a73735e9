/*
 * Wraps the SQLite C API in result-returning types. Connection runs batches and turns SQLite codes
 * into StorageError values. Statement prepares exactly one statement, binds parameters, steps rows
 * and reads typed columns. Transaction brackets work between BEGIN and COMMIT or ROLLBACK. When a
 * connection has a StatementCache, Statement::prepare takes a matching prepared statement out of
 * it, and the Statement's release hands it back reset and unbound, so a cached statement belongs
 * to at most one Statement at a time.
 */
#include "agent-storage/sql.hpp"

#include <sqlite3.h>

#include <climits>
#include <string>

#include "agent-core/unicode.hpp"

namespace brenvia::storage {

namespace {

// Builds an error for a check made in this file rather than one reported by SQLite, still tagged
// with the SQLite code that fits it.
StorageError plumbing_error(int code, const char* what) { return StorageError::sqlite(code, what); }

std::string connection_message(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg describes the last failed call; fall back on the generic text of the code.
  if (text == nullptr || *text == '\0') text = sqlite3_errstr(rc);
  return text;
}

}  // namespace

namespace detail {
StorageError unsigned_out_of_range() {
  return plumbing_error(SQLITE_RANGE, "integer parameter out of range");
}
}  // namespace detail

// ---- Connection ----

StorageResult<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise; every
  // statement in the text runs in order until one fails.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite and must be released with sqlite3_free, so it is copied
    // before being freed.
    std::string reason = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(StorageError::sqlite(sqlite3_extended_errcode(db_), std::move(reason)));
  }
  return {};
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

// SQLite leaves autocommit mode while an explicit transaction is open, so zero means BEGIN has run
// with no matching end yet.
bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

StorageError Connection::error(int rc) const {
  int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  return StorageError::sqlite(code, connection_message(db_, rc));
}

// ---- StatementCache ----

sqlite3_stmt* StatementCache::take(std::string_view sql, std::string& key) noexcept {
  // Taking removes the entry, so a second prepare of the same SQL while the first Statement is
  // alive gets nullptr and prepares a fresh statement instead of sharing one.
  const auto found = kept_.find(sql);
  if (found == kept_.end()) return nullptr;
  auto node = kept_.extract(found);
  key = std::move(node.key());
  return node.mapped();
}

void StatementCache::give_back(std::string&& key, sqlite3_stmt* stmt) noexcept {
  // A reset statement holds no read snapshot and no lock; the cleared bindings free their copies of the values.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // At capacity the returned statement is finalized instead of evicting an older one.
  if (kept_.size() >= kMostKept) {
    sqlite3_finalize(stmt);
    return;
  }
  // Emplace can throw on allocation; the function is noexcept, so the statement is finalized
  // rather than letting the exception escape.
  try {
    kept_.emplace(std::move(key), stmt);
  } catch (...) {
    sqlite3_finalize(stmt);
  }
}

void StatementCache::clear() noexcept {
  for (auto& [key, stmt] : kept_) sqlite3_finalize(stmt);
  kept_.clear();
}

// ---- Statement ----

StorageResult<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
  // sqlite3_prepare_v3 takes the length as an int, so longer text is refused before the cast.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail(plumbing_error(SQLITE_TOOBIG, "statement too long"));
  StatementCache* cache = connection.statements();
  if (cache != nullptr) {
    // A kept statement passed the checks below when it was first prepared.
    std::string key;
    // A cached statement was reset and its bindings cleared when it was given back, so it starts
    // out like a fresh one.
    if (sqlite3_stmt* kept = cache->take(sql, key)) return Statement(connection.raw(), kept, cache, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The persistent flag tells SQLite the statement will be kept and reused, which applies only
  // when a cache exists.
  const unsigned flags = cache != nullptr ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(connection.raw(), sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(connection.error(rc));
  // SQLite succeeds with a null statement when the text holds no SQL, such as an empty string or
  // only whitespace.
  if (stmt == nullptr) return fail(plumbing_error(SQLITE_MISUSE, "empty statement"));
  // Only a statement that passes the check below is ever kept.
  Statement statement(connection.raw(), stmt, nullptr, {});
  // Only one statement per prepare: a second one would silently never run.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    // Only spaces, tabs, line breaks and semicolons may follow the first statement. "SELECT 1;;"
    // passes, while "SELECT 1; SELECT 2" fails at the second S, and so does a trailing SQL
    // comment. On failure the local Statement finalizes what was prepared.
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') {
      return fail(plumbing_error(SQLITE_MISUSE, "multiple statements in one prepare"));
    }
  }
  if (cache != nullptr) {
    // From here on, destroying the Statement returns it to the cache, keyed by its full SQL text.
    statement.cache_ = cache;
    statement.key_ = std::string(sql);
  }
  return statement;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cache_(other.cache_), key_(std::move(other.key_)) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement already held is given back or finalized before this object takes over the
    // other one.
    release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    cache_ = other.cache_;
    key_ = std::move(other.key_);
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give_back(std::move(key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

StorageError Statement::error(int rc) const { return Connection(db_).error(rc); }

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

StorageResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

StorageResult<void> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

StorageResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed text need not
  // outlive it; the 64-bit length avoids an int limit on size.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

StorageResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error(rc));
}

StorageResult<void> Statement::execute() {
  for (;;) {
    // Rows produced along the way are skipped, so this suits statements run only for their effect.
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
  }
}

StorageResult<void> Statement::reset() {
  // The reset code repeats the error of the last failing step, if any; bindings are cleared either
  // way, so the next use starts unbound.
  int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

StorageResult<void> Statement::check_column(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_)) {
    return fail(plumbing_error(SQLITE_RANGE, "column index out of range"));
  }
  return {};
}

StorageResult<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (auto ok = check_column(column); !ok) return fail(ok.error());
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  // No type conversion is done: an INTEGER or BLOB value is a mismatch rather than being turned
  // into text.
  if (type != SQLITE_TEXT) return fail(plumbing_error(SQLITE_MISMATCH, "column is not text"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int length = sqlite3_column_bytes(stmt_, column);
  std::string text = bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
  if (!brenvia::is_valid_utf8(text)) return fail(plumbing_error(SQLITE_MISMATCH, "column text is not valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

StorageResult<std::string> Statement::column_text(int column) const {
  auto text = column_optional_text(column);
  if (!text) return fail(std::move(text).error());
  if (!*text) return fail(plumbing_error(SQLITE_MISMATCH, "column is NULL"));
  return std::move(**text);
}

StorageResult<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (auto ok = check_column(column); !ok) return fail(ok.error());
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return fail(plumbing_error(SQLITE_MISMATCH, "column is not an integer"));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

StorageResult<std::int64_t> Statement::column_int64(int column) const {
  auto value = column_optional_int64(column);
  if (!value) return fail(std::move(value).error());
  if (!*value) return fail(plumbing_error(SQLITE_MISMATCH, "column is NULL"));
  return **value;
}

StorageResult<bool> Statement::column_bool(int column) const {
  auto value = column_int64(column);
  if (!value) return fail(std::move(value).error());
  // Any nonzero integer counts as true, so 2 and -1 both read as true; NULL fails as it does in
  // column_int64.
  return *value != 0;
}

// ---- Transaction ----

StorageResult<Transaction> Transaction::begin_immediate(Connection& connection) {
  // IMMEDIATE takes SQLite's write lock at BEGIN, so a busy database fails here rather than at the
  // first write.
  if (auto ok = connection.execute_batch("BEGIN IMMEDIATE"); !ok) return fail(std::move(ok).error());
  return Transaction(connection);
}

StorageResult<Transaction> Transaction::begin_deferred(Connection& connection) {
  if (auto ok = connection.execute_batch("BEGIN DEFERRED"); !ok) return fail(std::move(ok).error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_), open_(other.open_) {
  // Only the moved-to Transaction can commit or roll back; the source's destructor does nothing.
  other.open_ = false;
}

// A Transaction dropped without a successful commit is rolled back.
Transaction::~Transaction() { rollback(); }

StorageResult<void> Transaction::commit() {
  if (!open_) return fail(plumbing_error(SQLITE_MISUSE, "transaction already ended"));
  auto committed = connection_->execute_batch("COMMIT");
  if (!committed) {
    // A failed COMMIT can leave the transaction open, so it is rolled back before the COMMIT error
    // is returned.
    rollback();
    return committed;
  }
  open_ = false;
  return {};
}

void Transaction::rollback() noexcept {
  if (!open_) return;
  open_ = false;
  // SQLite may already have ended the transaction itself after certain errors, so ROLLBACK is
  // issued only while one is still open.
  if (connection_->in_transaction()) {
    // A failed rollback leaves nothing better to do; the first error is the one reported.
    (void)sqlite3_exec(connection_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace brenvia::storage
