// SQL Server result rows as the client delivers them, and their conversion into ErpRow.
//
// The converter never fails: values that cannot be represented (binary data, non-finite floats, the most
// negative 128-bit decimal) become null. Text arrives already decoded to UTF-8 by the client, whatever the
// column's collation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "agent-sync/erp_row.hpp"
#include "agent-sync/erp_rows.hpp"

namespace brenvia::sync {

struct SqlServerNull {
  friend bool operator==(const SqlServerNull&, const SqlServerNull&) = default;
};
// binary, varbinary, image: the content is never looked at.
struct SqlServerBinary {
  friend bool operator==(const SqlServerBinary&, const SqlServerBinary&) = default;
};
// decimal, numeric: value × 10^-scale.
struct SqlServerDecimal {
  Int128 value = 0;
  std::uint8_t scale = 0;
  friend bool operator==(const SqlServerDecimal&, const SqlServerDecimal&) = default;
};
// uniqueidentifier in its field form (data1-data2-data3-data4[0..1]-data4[2..7]).
struct SqlServerGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const SqlServerGuid&, const SqlServerGuid&) = default;
};
// datetime (and smalldatetime, its minutes given as 1/300-second units): days since 1900-01-01 and
// 1/300-second units since midnight.
struct SqlServerDateTime {
  std::int64_t days_since_1900 = 0;
  std::uint32_t ticks_300 = 0;
  friend bool operator==(const SqlServerDateTime&, const SqlServerDateTime&) = default;
};
// date: days since 0001-01-01.
struct SqlServerDate {
  std::int64_t days_since_0001 = 0;
  friend bool operator==(const SqlServerDate&, const SqlServerDate&) = default;
};
// time(scale): a count of 10^-scale second units since midnight.
struct SqlServerTime {
  std::uint64_t count = 0;
  std::uint8_t scale = 7;
  friend bool operator==(const SqlServerTime&, const SqlServerTime&) = default;
};
struct SqlServerDateTime2 {
  SqlServerDate date;
  SqlServerTime time;
  friend bool operator==(const SqlServerDateTime2&, const SqlServerDateTime2&) = default;
};
// The date and time part as the client delivers it, and the offset in minutes.
struct SqlServerDateTimeOffset {
  SqlServerDate date;
  SqlServerTime time;
  std::int16_t offset_minutes = 0;
  friend bool operator==(const SqlServerDateTimeOffset&, const SqlServerDateTimeOffset&) = default;
};

// One cell. Integers of every width are int64; money and smallmoney arrive as the amount in a double;
// character and xml types as UTF-8 text.
using SqlServerValue =
    std::variant<SqlServerNull, std::int64_t, float, double, bool, std::string, SqlServerDecimal, SqlServerBinary,
                 SqlServerGuid, SqlServerDateTime, SqlServerDate, SqlServerTime, SqlServerDateTime2,
                 SqlServerDateTimeOffset>;

// One value as its JSON form.
json::CanonicalTree sqlserver_value_to_json(const SqlServerValue& value);

// Pairs columns and values in order (a surplus on either side is ignored); a repeated column name keeps its
// last value; keys in byte order.
ErpRow sqlserver_row_to_json(std::span<const std::string> columns, std::span<const SqlServerValue> values);

// The columns of one result set with their key order, worked out once for all of its rows that a whole result
// keeps.
class SqlServerRowShape {
 public:
  explicit SqlServerRowShape(std::vector<std::string> columns);

  // The key order's names, for ErpRows::add_shape.
  std::vector<std::string> key_names() const;
  // The row sqlserver_row_to_json makes, packed straight into `rows` under `shape` (registered from
  // key_names()).
  void append_to(ErpRows& rows, std::uint32_t shape, std::span<const SqlServerValue> values) const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::size_t> order_;
};

}  // namespace brenvia::sync
