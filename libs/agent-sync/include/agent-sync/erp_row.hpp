// One converted database row and the value texts both engines' converters share (a whole result of rows
// is an ErpRows, erp_rows.hpp).
//
// An ErpRow is a JSON object (json::CanonicalTree) from column name to value: keys in byte order, a repeated column
// name keeps its last value, numbers held as their decimal text and written back unchanged (1.50 stays 1.50),
// so no database value passes through a binary float on its way to an upload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-json/tree.hpp"

namespace brenvia::sync {

using ErpRow = json::CanonicalTree;

// Collects the (column, value) pairs of one row in column order; build() sorts them in place and keeps the
// last of repeated names.
class ErpRowBuilder {
 public:
  void reserve(std::size_t columns) { members_.reserve(columns); }
  void add(std::string column, json::CanonicalTree value) { members_.emplace_back(std::move(column), std::move(value)); }
  void add_null(std::string column) { add(std::move(column), json::CanonicalTree()); }
  void add_number(std::string column, std::string text) { add(std::move(column), json::CanonicalTree(json::NumText{std::move(text)})); }
  void add_string(std::string column, std::string text) { add(std::move(column), json::CanonicalTree(std::move(text))); }
  void add_bool(std::string column, bool value) { add(std::move(column), json::CanonicalTree(value)); }
  ErpRow build() &&;

 private:
  json::CanonicalTree::Object members_;
};

// The positions of `names` in key order (byte order of the name), each distinct name once at the position of
// its last occurrence: the member order of every row of a result with these column names.
std::vector<std::size_t> key_order_of(std::span<const std::string> names);

// A row from members already in key order with each key once, as a converter that computed the key order
// of its result set once hands them over: no sorting pass, no second member list.
ErpRow erp_row_from_sorted(json::CanonicalTree::Object members);

// ---- Value texts ----------------------------------------------------------------------------------------

// SQL Server decimals are 128-bit integers with a scale (the compiler's extension type).
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// A 32-bit float: the shortest decimal that reads back as the same value, never in exponent form
// (1.5, 100, 100000000000000000000). None for NaN and infinities.
std::optional<std::string> float32_number_text(float value);
// A 64-bit float: the shortest round-trip decimal; plain with ".0" for whole numbers when
// 0.00001 <= |v| < 1e16 (100.0, 0.1, 0.0 for zero), otherwise exponent form with "e" and no "+"
// (1e16, 1.5e-7). None for NaN and infinities.
std::optional<std::string> float64_number_text(double value);
// A scaled integer (decimal/numeric): |value| in decimal, split before the last `scale` digits after
// left-padding to scale + 1 digits; trailing zeros kept (12345,2 -> 123.45; 5,3 -> 0.005; 0,2 -> 0.00).
std::string decimal_number_text(UInt128 magnitude, bool negative, std::uint8_t scale);
// From a signed 128-bit value; none for the most negative value, whose magnitude cannot be formed.
std::optional<std::string> decimal_number_text(Int128 value, std::uint8_t scale);

// "YYYY-MM-DD" (year zero-padded to at least four digits).
std::string date_text(std::int32_t year, unsigned month, unsigned day);
// "YYYY-MM-DDTHH:MM:SS.ffffff".
std::string datetime_text(std::int32_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                          unsigned second, std::uint32_t microsecond);
// "HH:MM:SS.ffffff" (hours at least two digits; may exceed 23 for MySQL TIME).
std::string time_text(std::uint64_t hours, unsigned minute, unsigned second, std::uint32_t microsecond);
// The civil date `days` days after 0001-01-01 (SQL Server date/datetime2) or after 1900-01-01 (datetime).
struct CivilDate {
  std::int32_t year = 1;
  unsigned month = 1;
  unsigned day = 1;
};
CivilDate civil_date_from_days_since_0001(std::int64_t days);
CivilDate civil_date_from_days_since_1900(std::int64_t days);

// A cell as text: a string trimmed (none when blank), a number's text, "true"/"false"; none for an absent
// cell, null, arrays and objects.
std::optional<std::string> json_cell_to_text(const json::CanonicalTree* cell);

}  // namespace brenvia::sync
