// Small helpers shared by the queue modules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "agent-storage/sql.hpp"

namespace brenvia::storage::detail {

inline constexpr std::int64_t kMaxU32 = 4294967295;

// Stored attempts above the unsigned 32-bit range read as its maximum (reporting and review rows).
inline std::uint32_t clamp_attempts(std::int64_t stored) noexcept {
  if (stored < 0) return 0;
  return stored > kMaxU32 ? static_cast<std::uint32_t>(kMaxU32) : static_cast<std::uint32_t>(stored);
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

// Runs a query that must return one row and reads it with `read_row`.
template <class ReadRow, class... A>
auto read_one_row(Connection& db, std::string_view sql, ReadRow&& read_row, const A&... values)
    -> decltype(read_row(std::declval<Statement&>())) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(std::move(statement).error());
  if (auto bound = statement->bind_all(values...); !bound) return fail(std::move(bound).error());
  auto row = statement->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(StorageError::sqlite(0, "query returned no rows"));
  return read_row(*statement);
}

// A one-column truth value (SELECT EXISTS(...)).
template <class... A>
StorageResult<bool> query_exists(Connection& db, std::string_view sql, const A&... values) {
  return read_one_row(db, sql, [](Statement& s) { return s.column_bool(0); }, values...);
}

// A single UPDATE/DELETE/INSERT; true when exactly one row changed.
template <class... A>
StorageResult<bool> change_one_row(Connection& db, std::string_view sql, const A&... values) {
  auto changed = execute_statement(db, sql, values...);
  if (!changed) return fail(std::move(changed).error());
  return *changed == 1;
}

}  // namespace brenvia::storage::detail
