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
#include "agent-sync/erp_database.hpp"
#include "agent-sync/erp_row.hpp"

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

// Pairs columns and cells in order (surplus on either side ignored). Fails with column_unreadable_error on
// the first byte string that is not UTF-8, a numeric column whose text is no JSON number, or a non-finite
// float.
Result<ErpRow, AgentError> mysql_row_to_json(std::span<const MySqlColumn> columns, std::span<const MySqlCell> cells);

}  // namespace brenvia::sync
