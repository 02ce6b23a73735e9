// Small helpers shared by the store modules: row reading, one-off and repeated statements, batched deletes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent-storage/local_store.hpp"
#include "agent-storage/sql.hpp"

namespace brenvia::storage::detail {

inline constexpr std::int64_t kMaxU32 = 4294967295;

// Stored attempts above the unsigned 32-bit range read as its maximum (reporting and review rows).
inline std::uint32_t clamp_attempts(std::int64_t stored) noexcept {
  if (stored < 0) return 0;
  return stored > kMaxU32 ? static_cast<std::uint32_t>(kMaxU32) : static_cast<std::uint32_t>(stored);
}

// A row of (integer id, text): the shape of every "pick rows, then change them one by one" query.
inline StorageResult<std::pair<std::int64_t, std::string>> read_id_and_text(const Statement& row) {
  auto id = row.column_int64(0);
  if (!id) return fail(std::move(id).error());
  auto text = row.column_text(1);
  if (!text) return fail(std::move(text).error());
  return std::pair<std::int64_t, std::string>(*id, std::move(*text));
}

// Reads consecutive text columns, starting at `first_column`, into the given strings.
inline StorageResult<void> read_text_columns(const Statement& row, int first_column,
                                             std::initializer_list<std::string*> out) {
  int column = first_column;
  for (std::string* target : out) {
    auto text = row.column_text(column++);
    if (!text) return fail(std::move(text).error());
    *target = std::move(*text);
  }
  return {};
}

// Prepares `sql`, binds the values and reads every row with `read_row(statement)` into `out` (a container with
// push_back). The first row that fails to read fails the whole read; no partial list is returned.
template <class Out, class ReadRow, class... A>
StorageResult<void> read_all_rows(Connection& db, std::string_view sql, Out& out, ReadRow&& read_row,
                                  const A&... values) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(std::move(statement).error());
  if (auto bound = statement->bind_all(values...); !bound) return bound;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
    auto value = read_row(*statement);
    if (!value) {
      out.clear();
      return fail(std::move(value).error());
    }
    out.push_back(std::move(*value));
  }
}

// Prepares `sql`, binds the values and steps once: the statement on its first row, or nothing when the query
// returned no row.
template <class... A>
StorageResult<std::optional<Statement>> first_row(Connection& db, std::string_view sql, const A&... values) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(std::move(statement).error());
  if (auto bound = statement->bind_all(values...); !bound) return fail(std::move(bound).error());
  auto row = statement->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<Statement>{};
  return std::optional<Statement>(std::move(*statement));
}

// Runs a query that must return one row and reads it with `read_row`.
template <class ReadRow, class... A>
auto read_one_row(Connection& db, std::string_view sql, ReadRow&& read_row, const A&... values)
    -> decltype(read_row(std::declval<Statement&>())) {
  auto row = first_row(db, sql, values...);
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(StorageError::sqlite(0, "query returned no rows"));
  return read_row(**row);
}

// Runs a query that returns at most one row of interest: nothing when it returns none, else its first row read
// with `read_row` (which returns a StorageResult<T>).
template <class ReadRow, class... A>
auto read_optional_row(Connection& db, std::string_view sql, ReadRow&& read_row, const A&... values)
    -> StorageResult<std::optional<typename decltype(read_row(std::declval<Statement&>()))::value_type>> {
  using T = typename decltype(read_row(std::declval<Statement&>()))::value_type;
  auto row = first_row(db, sql, values...);
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<T>{};
  auto value = read_row(**row);
  if (!value) return fail(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

// A one-column truth value (SELECT EXISTS(...)).
template <class... A>
StorageResult<bool> query_exists(Connection& db, std::string_view sql, const A&... values) {
  return read_one_row(db, sql, [](Statement& s) { return s.column_bool(0); }, values...);
}

// A single statement whose changed-row count is of no interest.
template <class... A>
StorageResult<void> execute_only(Connection& db, std::string_view sql, const A&... values) {
  auto changed = execute_statement(db, sql, values...);
  if (!changed) return fail(std::move(changed).error());
  return {};
}

// Runs a prepared statement again with new values (reset, bind, step to the end): one statement reused for every
// item of a batch.
template <class... A>
StorageResult<void> rerun(Statement& statement, const A&... values) {
  if (auto reset = statement.reset(); !reset) return reset;
  if (auto bound = statement.bind_all(values...); !bound) return bound;
  return statement.execute();
}

// Runs a prepared query again with new values and reads its first row with `read_row` (which returns a
// StorageResult<T>): nothing when it returns none. The statement is reset afterwards, ready for the next run.
template <class ReadRow, class... A>
auto rerun_optional_row(Statement& statement, ReadRow&& read_row, const A&... values)
    -> StorageResult<std::optional<typename decltype(read_row(std::declval<Statement&>()))::value_type>> {
  using T = typename decltype(read_row(std::declval<Statement&>()))::value_type;
  if (auto reset = statement.reset(); !reset) return fail(std::move(reset).error());
  if (auto bound = statement.bind_all(values...); !bound) return fail(std::move(bound).error());
  auto row = statement.step();
  if (!row) return fail(std::move(row).error());
  std::optional<T> value;
  if (*row) {
    auto read = read_row(statement);
    if (!read) return fail(std::move(read).error());
    value = std::move(*read);
  }
  if (auto reset = statement.reset(); !reset) return fail(std::move(reset).error());
  return value;
}

// As rerun_optional_row for a query that must return one row (SELECT EXISTS(...)): its first column as a truth
// value.
template <class... A>
StorageResult<bool> rerun_exists(Statement& statement, const A&... values) {
  auto answer = rerun_optional_row(statement, [](Statement& s) { return s.column_bool(0); }, values...);
  if (!answer) return fail(std::move(answer).error());
  if (!*answer) return fail(StorageError::sqlite(0, "query returned no rows"));
  return **answer;
}

// A single UPDATE/DELETE/INSERT; true when exactly one row changed.
template <class... A>
StorageResult<bool> change_one_row(Connection& db, std::string_view sql, const A&... values) {
  auto changed = execute_statement(db, sql, values...);
  if (!changed) return fail(std::move(changed).error());
  return *changed == 1;
}

// Runs `sql` (a DELETE of at most ?2 rows older than ?1) until a run deletes fewer than `batch` rows; gives the
// total. One statement per batch, its own automatic transaction, with the store lock free between batches so
// other threads keep working during a large prune.
inline StorageResult<std::uint64_t> delete_in_batches(LocalStore& store, std::string_view sql, std::int64_t cutoff,
                                                      std::uint32_t batch) {
  std::uint64_t total = 0;
  for (;;) {
    auto deleted = with_store(store, [&](Connection& db) { return execute_statement(db, sql, cutoff, batch); });
    if (!deleted) return fail(std::move(deleted).error());
    total += static_cast<std::uint64_t>(*deleted);
    if (*deleted < static_cast<std::int64_t>(batch)) return total;
  }
}

}  // namespace brenvia::storage::detail
