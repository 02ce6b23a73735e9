#include "mysql_rows.hpp"

#include <algorithm>
#include <cmath>

#include "agent-core/unicode.hpp"
#include "agent-json/writer.hpp"

namespace brenvia::sync {
namespace {

// The column types whose text-form value is a number.
bool is_numeric_type(unsigned type) {
  switch (type) {
    case 0:    // DECIMAL
    case 1:    // TINY
    case 2:    // SHORT
    case 3:    // LONG
    case 4:    // FLOAT
    case 5:    // DOUBLE
    case 8:    // LONGLONG
    case 9:    // INT24
    case 13:   // YEAR
    case 246:  // NEWDECIMAL
      return true;
    default:
      return false;
  }
}

// Whether a cell can become a JSON value: UTF-8 bytes (a JSON number where the column is numeric) and
// finite floats.
struct Readable {
  unsigned type;
  bool operator()(MySqlNull) const { return true; }
  bool operator()(std::string_view bytes) const {
    return is_valid_utf8(bytes) && (!is_numeric_type(type) || json::is_number_literal(bytes));
  }
  bool operator()(std::int64_t) const { return true; }
  bool operator()(std::uint64_t) const { return true; }
  bool operator()(float value) const { return std::isfinite(value); }
  bool operator()(double value) const { return std::isfinite(value); }
  bool operator()(const MySqlDateValue&) const { return true; }
  bool operator()(const MySqlTimeValue&) const { return true; }
};

// The JSON value of a cell that Readable accepted.
struct ValueOf {
  unsigned type;
  json::CanonicalTree operator()(MySqlNull) const { return json::CanonicalTree(); }
  json::CanonicalTree operator()(std::string_view bytes) const {
    if (is_numeric_type(type)) return json::CanonicalTree(json::NumText{std::string(bytes)});
    return json::CanonicalTree(std::string(bytes));
  }
  json::CanonicalTree operator()(std::int64_t value) const { return json::CanonicalTree(json::NumText{std::to_string(value)}); }
  json::CanonicalTree operator()(std::uint64_t value) const { return json::CanonicalTree(json::NumText{std::to_string(value)}); }
  json::CanonicalTree operator()(float value) const { return json::CanonicalTree(json::NumText{*float32_number_text(value)}); }
  json::CanonicalTree operator()(double value) const { return json::CanonicalTree(json::NumText{*float64_number_text(value)}); }
  json::CanonicalTree operator()(const MySqlDateValue& v) const {
    if (v.hour == 0 && v.minute == 0 && v.second == 0 && v.microsecond == 0) {
      return json::CanonicalTree(date_text(v.year, v.month, v.day));
    }
    return json::CanonicalTree(datetime_text(v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond));
  }
  json::CanonicalTree operator()(const MySqlTimeValue& v) const {
    const std::uint64_t hours = static_cast<std::uint64_t>(v.days) * 24 + v.hours;
    std::string text = v.negative ? "-" : "";
    text += time_text(hours, v.minutes, v.seconds, v.microseconds);
    return json::CanonicalTree(std::move(text));
  }
};

// Column indexes in byte order of their names; of a repeated name only the last column.
std::vector<std::size_t> key_order(std::span<const MySqlColumn> columns) {
  std::vector<std::size_t> order(columns.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return columns[a].name < columns[b].name; });
  std::vector<std::size_t> unique;
  unique.reserve(order.size());
  for (const std::size_t index : order) {
    if (!unique.empty() && columns[unique.back()].name == columns[index].name) unique.back() = index;
    else unique.push_back(index);
  }
  return unique;
}

}  // namespace

std::string mysql_column_name(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 8);
  std::size_t offset = 0;
  while (offset < raw.size()) {
    if (const auto decoded = decode_utf8_at(raw, offset)) {
      out.append(raw.substr(offset, decoded->length));
      offset += decoded->length;
    } else {
      append_utf8(out, U'\uFFFD');
      ++offset;
    }
  }
  return out;
}

MySqlRowShape::MySqlRowShape(std::vector<MySqlColumn> columns)
    : columns_(std::move(columns)), order_(key_order(columns_)) {}

Result<ErpRow, AgentError> MySqlRowShape::convert(std::span<const MySqlCell> cells) const {
  const std::size_t count = std::min(columns_.size(), cells.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::visit(Readable{columns_[i].type}, cells[i])) return fail(column_unreadable_error(columns_[i].name));
  }
  // A row shorter than its columns (never from the client, whose rows match their metadata) pairs fewer.
  const std::vector<std::size_t> short_order =
      count < columns_.size() ? key_order(std::span(columns_).first(count)) : std::vector<std::size_t>{};
  const std::vector<std::size_t>& order = count < columns_.size() ? short_order : order_;
  json::CanonicalTree::Object members;
  members.reserve(order.size());
  for (const std::size_t i : order) {
    members.emplace_back(columns_[i].name, std::visit(ValueOf{columns_[i].type}, cells[i]));
  }
  return erp_row_from_sorted(std::move(members));
}

Result<ErpRow, AgentError> mysql_row_to_json(std::span<const MySqlColumn> columns, std::span<const MySqlCell> cells) {
  return MySqlRowShape(std::vector<MySqlColumn>(columns.begin(), columns.end())).convert(cells);
}

}  // namespace brenvia::sync
