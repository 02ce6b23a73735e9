// MySQL row conversion: one result row, with each column's type code, to an ErpRow.
//
// A plain (text-protocol) query delivers every value as bytes; a query with parameters (binary protocol)
// delivers strings and decimals as bytes and the rest as typed values. The two shapes stay distinct here
// because they give different texts: a DATETIME is "2024-03-05 08:30:00" from a plain query and
// "2024-03-05T08:30:00.000000" from one with parameters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/erp_rows.hpp"
#include "database_engines.hpp"

namespace brenvia::sync {

struct MySqlColumn {
  std::string name;       // as the metadata gives it, invalid UTF-8 replaced by U+FFFD
  unsigned type = 0;      // the MySQL column type code (enum_field_types)
};

struct MySqlDateValue {
  std::int32_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t microsecond = 0;
};

struct MySqlTimeValue {
  bool negative = false;
  std::uint32_t days = 0;
  unsigned hours = 0, minutes = 0, seconds = 0;
  std::uint32_t microseconds = 0;
};

struct MySqlNull {};

using MySqlCell = std::variant<MySqlNull, std::string_view, std::int64_t, std::uint64_t, float, double, MySqlDateValue,
                               MySqlTimeValue>;

// Column names from result metadata: invalid UTF-8 bytes become U+FFFD.
std::string mysql_column_name(std::string_view raw);

// The columns of one result set with their key order, worked out once for all of its rows: each distinct
// name once, in byte order, taken from its last column. Converting a row then builds its members already
// sorted, straight into the row's one member list.
class MySqlRowShape {
 public:
  explicit MySqlRowShape(std::vector<MySqlColumn> columns);

  std::span<const MySqlColumn> columns() const noexcept { return columns_; }

  // Pairs columns and cells in order (surplus on either side ignored). Every cell is checked, in column
  // order, before any member is built: fails with column_unreadable_error naming the first column whose
  // byte string is not UTF-8, whose numeric text is no JSON number, or whose float is not finite (also
  // when a later column of the same name would have replaced it).
  Result<ErpRow, AgentError> convert(std::span<const MySqlCell> cells) const;

  // The same conversion into `row`, which holds the row converted before (or anything else): while it has
  // this shape's members their values are replaced in place, so a stream of rows reuses one row's buffers.
  // On failure `row` holds no meaningful row.
  Result<void, AgentError> convert_into(ErpRow& row, std::span<const MySqlCell> cells) const;

  // The key order's names, for ErpRows::add_shape.
  std::vector<std::string> key_names() const;
  // The same conversion packed straight into `rows` under `shape` (registered from key_names()): the same
  // checks and values as convert(), nothing added on failure.
  Result<void, AgentError> append_to(ErpRows& rows, std::uint32_t shape, std::span<const MySqlCell> cells) const;

 private:
  // The column named in column_unreadable_error for `cells`, which hold at least one unreadable cell.
  AgentError unreadable(std::span<const MySqlCell> cells) const;

  std::vector<MySqlColumn> columns_;
  std::vector<std::size_t> order_;  // column indexes in key order, repeated names resolved to the last
  std::vector<std::size_t> shadowed_;  // the other columns of a repeated name: checked, never kept
  std::vector<bool> numeric_;          // per column: its text-form value is a number
};

// One row on its own (a shape made for it alone).
Result<ErpRow, AgentError> mysql_row_to_json(std::span<const MySqlColumn> columns, std::span<const MySqlCell> cells);

}  // namespace brenvia::sync
