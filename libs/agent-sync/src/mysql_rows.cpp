#include "mysql_rows.hpp"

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

struct CellVisitor {
  const MySqlColumn& column;

  Result<json::TreeL, AgentError> operator()(MySqlNull) const { return json::TreeL(); }
  Result<json::TreeL, AgentError> operator()(std::string_view bytes) const {
    if (!is_valid_utf8(bytes)) return fail(column_unreadable_error(column.name));
    if (is_numeric_type(column.type)) {
      if (!json::is_number_literal(bytes)) return fail(column_unreadable_error(column.name));
      return json::TreeL(json::NumText{std::string(bytes)});
    }
    return json::TreeL(std::string(bytes));
  }
  Result<json::TreeL, AgentError> operator()(std::int64_t value) const {
    return json::TreeL(json::NumText{std::to_string(value)});
  }
  Result<json::TreeL, AgentError> operator()(std::uint64_t value) const {
    return json::TreeL(json::NumText{std::to_string(value)});
  }
  Result<json::TreeL, AgentError> operator()(float value) const {
    auto text = float32_number_text(value);
    if (!text) return fail(column_unreadable_error(column.name));
    return json::TreeL(json::NumText{std::move(*text)});
  }
  Result<json::TreeL, AgentError> operator()(double value) const {
    auto text = float64_number_text(value);
    if (!text) return fail(column_unreadable_error(column.name));
    return json::TreeL(json::NumText{std::move(*text)});
  }
  Result<json::TreeL, AgentError> operator()(const MySqlDateValue& v) const {
    if (v.hour == 0 && v.minute == 0 && v.second == 0 && v.microsecond == 0) {
      return json::TreeL(date_text(v.year, v.month, v.day));
    }
    return json::TreeL(datetime_text(v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond));
  }
  Result<json::TreeL, AgentError> operator()(const MySqlTimeValue& v) const {
    const std::uint64_t hours = static_cast<std::uint64_t>(v.days) * 24 + v.hours;
    std::string text = v.negative ? "-" : "";
    text += time_text(hours, v.minutes, v.seconds, v.microseconds);
    return json::TreeL(std::move(text));
  }
};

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

Result<ErpRow, AgentError> mysql_row_to_json(std::span<const MySqlColumn> columns, std::span<const MySqlCell> cells) {
  const std::size_t count = std::min(columns.size(), cells.size());
  ErpRowBuilder row;
  row.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto value = std::visit(CellVisitor{columns[i]}, cells[i]);
    if (!value) return fail(std::move(value).error());
    row.add(columns[i].name, std::move(*value));
  }
  return std::move(row).build();
}

}  // namespace brenvia::sync
