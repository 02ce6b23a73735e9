// Thin SQLite plumbing for store operations: a connection view, prepared statements with positional binding and
// strict column readers, and immediate transactions. Every failure is a StorageError::Sqlite value.
//
// Statements are prepared for one run; none outlives the operation that prepared it. On the store's connection a
// statement goes back, reset and with its bindings cleared, into the connection's statement cache when the
// Statement object goes away, and the next prepare of the same text takes it from there instead of compiling the
// SQL again (the store's texts are constants, and an idle service runs the same few again and again); elsewhere
// it is finalised. Only a thread holding the store lock (local_store.hpp) may use a Connection or its cache.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "agent-storage/storage_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brenvia::storage {

// Prepared statements kept for reuse on one connection, by their SQL text. The owner finalises them (clear())
// before it closes the connection.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // A kept statement of exactly this text, with the text moved into `key`; null when none is kept.
  sqlite3_stmt* take(std::string_view sql, std::string& key) noexcept;
  // Resets the statement, clears its bindings and keeps it under `key`; finalises it when the cache is full.
  void give_back(std::string&& key, sqlite3_stmt* stmt) noexcept;
  void clear() noexcept;
  std::size_t size() const noexcept { return kept_.size(); }

  // More distinct texts than the store has: a text built at run time cannot crowd out memory.
  static constexpr std::size_t kMostKept = 256;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_multimap<std::string, sqlite3_stmt*, Hash, std::equal_to<>> kept_;
};

class Connection {
 public:
  explicit Connection(sqlite3* db, StatementCache* statements = nullptr) noexcept : db_(db), statements_(statements) {}
  sqlite3* raw() const noexcept { return db_; }
  StatementCache* statements() const noexcept { return statements_; }

  // Runs a text of several statements separated by ';' (no parameters; rows are read and ignored).
  StorageResult<void> execute_batch(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const noexcept;
  // True while an explicit transaction is open.
  bool in_transaction() const noexcept;
  // StorageError::Sqlite for a failed call that returned `rc`, with the connection's message.
  StorageError error(int rc) const;

 private:
  sqlite3* db_;
  StatementCache* statements_;
};

class Statement {
 public:
  // Prepares exactly one statement; text after it (other than white space) is an error.
  static StorageResult<Statement> prepare(Connection& connection, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const noexcept;

  // Binding by position: the first parameter (?1) has index 1.
  StorageResult<void> bind_null(int index);
  StorageResult<void> bind_int64(int index, std::int64_t value);
  StorageResult<void> bind_text(int index, std::string_view value);  // copied by SQLite
  // Binds one value by its C++ type: texts, integers (an unsigned value above INT64_MAX fails), bool as 0/1,
  // std::nullopt as NULL, std::optional<T> as NULL or its value.
  template <class T>
  StorageResult<void> bind(int index, const T& value);
  // Binds ?1, ?2, ... in argument order.
  template <class... A>
  StorageResult<void> bind_all(const A&... values);

  // One step: true when a row is ready, false when the statement is done.
  StorageResult<bool> step();
  // Steps until done (a statement that returns rows has them read and ignored).
  StorageResult<void> execute();
  // Resets the statement and clears its bindings, to run it again with new values in the same operation.
  StorageResult<void> reset();

  // Strict column readers (0-based index) for the current row. A column beyond the result, a value of another
  // type (NULL where a value is required included), an integer outside the requested width or text that is not
  // valid UTF-8 is a StorageError::Sqlite.
  StorageResult<std::string> column_text(int column) const;
  StorageResult<std::optional<std::string>> column_optional_text(int column) const;
  StorageResult<std::int64_t> column_int64(int column) const;
  StorageResult<std::optional<std::int64_t>> column_optional_int64(int column) const;
  // An integer column read as a truth value (non-zero is true), as EXISTS(...) answers.
  StorageResult<bool> column_bool(int column) const;

  sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, std::string key) noexcept
      : db_(db), stmt_(stmt), cache_(cache), key_(std::move(key)) {}
  StorageResult<void> check_column(int column) const;
  StorageError error(int rc) const;
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // where the statement goes back when done; none: it is finalised
  std::string key_;                  // its text, as the cache keeps it
};

// An immediate transaction ("BEGIN IMMEDIATE" ... "COMMIT"); left without commit it rolls back.
class Transaction {
 public:
  static StorageResult<Transaction> begin_immediate(Connection& connection);
  // The migrations' form ("BEGIN DEFERRED").
  static StorageResult<Transaction> begin_deferred(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT"; when it fails, "ROLLBACK" is issued and the commit's error is returned.
  StorageResult<void> commit();
  // "ROLLBACK" when the connection is still inside a transaction; its own failure is ignored.
  void rollback() noexcept;

 private:
  explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

// Runs `body(connection)` (returning StorageResult<T>) inside one immediate transaction: commits on success,
// rolls back on a failed body or a failed commit.
template <class F>
auto run_immediate(Connection& connection, F&& body) -> decltype(body(connection));

// Prepares, binds and runs a statement that returns no row of interest; gives the number of changed rows.
template <class... A>
StorageResult<std::int64_t> execute_statement(Connection& connection, std::string_view sql, const A&... values);

// ---- implementation of the templates ----

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
StorageError unsigned_out_of_range();
}  // namespace detail

template <class T>
StorageResult<void> Statement::bind(int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return fail(detail::unsigned_out_of_range());
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported bind type");
    return bind_text(index, std::string_view(value));
  }
}

template <class... A>
StorageResult<void> Statement::bind_all(const A&... values) {
  int index = 0;
  StorageResult<void> outcome;
  auto one = [&](const auto& value) {
    ++index;
    if (outcome) outcome = bind(index, value);
  };
  (one(values), ...);
  (void)one;  // no values: nothing to bind
  return outcome;
}

template <class F>
auto run_immediate(Connection& connection, F&& body) -> decltype(body(connection)) {
  auto transaction = Transaction::begin_immediate(connection);
  if (!transaction) return fail(std::move(transaction).error());
  auto outcome = body(connection);
  if (!outcome) {
    transaction->rollback();
    return outcome;
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
  return outcome;
}

template <class... A>
StorageResult<std::int64_t> execute_statement(Connection& connection, std::string_view sql, const A&... values) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return fail(std::move(statement).error());
  if (auto bound = statement->bind_all(values...); !bound) return fail(std::move(bound).error());
  if (auto done = statement->execute(); !done) return fail(std::move(done).error());
  return connection.changes();
}

}  // namespace brenvia::storage
