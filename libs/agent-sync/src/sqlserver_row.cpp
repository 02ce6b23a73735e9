/*
 * Turns SQL Server cells into canonical JSON values, and rows of cells into JSON rows.
 * sqlserver_value_to_json visits the variant and picks a form for each alternative: number text
 * for numerics, null for binary data and for numbers the helpers cannot write, and ISO-style text
 * for dates, times, GUIDs and offsets. SqlServerRowShape works out a result set's key order once.
 * append_to then writes each row's values in that order under a shape registered from key_names().
 */
#include "sqlserver_row.hpp"

#include <cstdio>
#include <type_traits>

namespace brenvia::sync {
namespace {

// An absent text, given when a float or decimal helper cannot write the number, becomes JSON null.
json::CanonicalTree number_or_null(const std::optional<std::string>& text) {
  return text ? json::CanonicalTree(json::NumText{*text}) : json::CanonicalTree();
}

// Splits a count of 10^-scale second units into whole seconds, returned through the out parameter,
// and a truncated microsecond fraction. For example, scale 7 and count 123456789 give 12 seconds
// and 345678 microseconds.
std::uint32_t microseconds_of(const SqlServerTime& time, std::uint64_t& whole_seconds) {
  std::uint64_t per_second = 1;
  for (std::uint8_t i = 0; i < time.scale; ++i) per_second *= 10;
  whole_seconds = time.count / per_second;
  return static_cast<std::uint32_t>((time.count % per_second) * 1000000 / per_second);
}

std::string time_of_day_text(const SqlServerTime& time) {
  std::uint64_t seconds = 0;
  const std::uint32_t micro = microseconds_of(time, seconds);
  // Hours come from seconds / 3600 and are not reduced modulo 24.
  return time_text(seconds / 3600, static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60),
                   micro);
}

std::string date_of(const SqlServerDate& date) {
  const CivilDate civil = civil_date_from_days_since_0001(date.days_since_0001);
  return date_text(civil.year, civil.month, civil.day);
}

// Writes lowercase hex in the 8-4-4-4-12 form, with data4[0..1] as the fourth group. The buffer
// holds the 36 characters plus the terminator.
std::string guid_text(const SqlServerGuid& guid) {
  char buffer[40];
  const int n = std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                              static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                              static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                              guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string offset_text(std::int16_t minutes) {
  // The sign is printed separately and the digits come from the magnitude, so -330 minutes gives
  // "-05:30".
  const int magnitude = minutes < 0 ? -minutes : minutes;
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                              magnitude % 60);
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

json::CanonicalTree sqlserver_value_to_json(const SqlServerValue& value) {
  return std::visit(
      [](const auto& v) -> json::CanonicalTree {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SqlServerNull> || std::is_same_v<V, SqlServerBinary>) {
          return json::CanonicalTree();
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return json::CanonicalTree(json::NumText{std::to_string(v)});
        } else if constexpr (std::is_same_v<V, float>) {
          return number_or_null(float32_number_text(v));
        } else if constexpr (std::is_same_v<V, double>) {
          return number_or_null(float64_number_text(v));
        } else if constexpr (std::is_same_v<V, bool>) {
          return json::CanonicalTree(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return json::CanonicalTree(v);
        } else if constexpr (std::is_same_v<V, SqlServerDecimal>) {
          return number_or_null(decimal_number_text(v.value, v.scale));
        } else if constexpr (std::is_same_v<V, SqlServerGuid>) {
          return json::CanonicalTree(guid_text(v));
        } else if constexpr (std::is_same_v<V, SqlServerDateTime>) {
          const CivilDate civil = civil_date_from_days_since_1900(v.days_since_1900);
          // Converts 1/300-second ticks to microseconds with truncation, so one tick gives 3333
          // microseconds.
          const std::uint64_t micro_total = static_cast<std::uint64_t>(v.ticks_300) * 1000000 / 300;
          const std::uint64_t seconds = micro_total / 1000000;
          return json::CanonicalTree(datetime_text(civil.year, civil.month, civil.day, static_cast<unsigned>(seconds / 3600),
                                           static_cast<unsigned>(seconds / 60 % 60),
                                           static_cast<unsigned>(seconds % 60),
                                           static_cast<std::uint32_t>(micro_total % 1000000)));
        } else if constexpr (std::is_same_v<V, SqlServerDate>) {
          return json::CanonicalTree(date_of(v));
        } else if constexpr (std::is_same_v<V, SqlServerTime>) {
          return json::CanonicalTree(time_of_day_text(v));
        } else if constexpr (std::is_same_v<V, SqlServerDateTime2>) {
          return json::CanonicalTree(date_of(v.date) + "T" + time_of_day_text(v.time));
        } else {
          // Only DateTimeOffset may reach this branch, so any variant alternative left unhandled
          // above stops compilation.
          static_assert(std::is_same_v<V, SqlServerDateTimeOffset>);
          return json::CanonicalTree(date_of(v.date) + "T" + time_of_day_text(v.time) + offset_text(v.offset_minutes));
        }
      },
      value);
}

ErpRow sqlserver_row_to_json(std::span<const std::string> columns, std::span<const SqlServerValue> values) {
  ErpRowBuilder row;
  // Only the shorter side is paired; extra columns or extra values are ignored.
  const std::size_t count = columns.size() < values.size() ? columns.size() : values.size();
  row.reserve(count);
  for (std::size_t i = 0; i < count; ++i) row.add(columns[i], sqlserver_value_to_json(values[i]));
  return std::move(row).build();
}

SqlServerRowShape::SqlServerRowShape(std::vector<std::string> columns)
    : columns_(std::move(columns)), order_(key_order_of(columns_)) {}

std::vector<std::string> SqlServerRowShape::key_names() const {
  std::vector<std::string> names;
  names.reserve(order_.size());
  for (const std::size_t i : order_) names.push_back(columns_[i]);
  return names;
}

void SqlServerRowShape::append_to(ErpRows& rows, std::uint32_t shape, std::span<const SqlServerValue> values) const {
  // A row with fewer values than columns cannot fill the shape, so it is built as a standalone
  // keyed row from the values it has.
  if (values.size() < columns_.size()) return rows.push_back(sqlserver_row_to_json(columns_, values));
  ErpRows::RowWriter row = rows.begin_row(shape);
  // Trees are written in key order, matching the names key_names() gave when the shape was
  // registered. Values past the column count are never read.
  for (const std::size_t i : order_) row.tree(sqlserver_value_to_json(values[i]));
  row.finish();
}

}  // namespace brenvia::sync
