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

// Hands the JSON value of a cell that Readable accepted to `out` (a row being packed, or TreeCell).
template <class Out>
struct EmitCell {
  unsigned type;
  Out& out;
  void operator()(MySqlNull) const { out.null(); }
  void operator()(std::string_view bytes) const {
    if (is_numeric_type(type)) out.number(bytes);
    else out.string(bytes);
  }
  void operator()(std::int64_t value) const { out.number(std::to_string(value)); }
  void operator()(std::uint64_t value) const { out.number(std::to_string(value)); }
  void operator()(float value) const { out.number(*float32_number_text(value)); }
  void operator()(double value) const { out.number(*float64_number_text(value)); }
  void operator()(const MySqlDateValue& v) const {
    if (v.hour == 0 && v.minute == 0 && v.second == 0 && v.microsecond == 0) {
      return out.string(date_text(v.year, v.month, v.day));
    }
    out.string(datetime_text(v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond));
  }
  void operator()(const MySqlTimeValue& v) const {
    const std::uint64_t hours = static_cast<std::uint64_t>(v.days) * 24 + v.hours;
    std::string text = v.negative ? "-" : "";
    text += time_text(hours, v.minutes, v.seconds, v.microseconds);
    out.string(text);
  }
};

// One cell as a JSON value of its own.
struct TreeCell {
  json::CanonicalTree value;
  void null() { value = json::CanonicalTree(); }
  void number(std::string_view text) { value = json::CanonicalTree(json::NumText{std::string(text)}); }
  void string(std::string_view text) { value = json::CanonicalTree(std::string(text)); }
};

// One cell written over the value the same member held in the row before: a text of the same kind is
// assigned in place, so its buffer is reused rather than freed and allocated again. The tree gives only
// const access to its texts; the row is the caller's own and not const.
struct InPlaceCell {
  json::CanonicalTree& value;
  void null() {
    if (!value.is_null()) value = json::CanonicalTree();
  }
  void number(std::string_view text) {
    if (const json::NumText* held = value.as_number()) const_cast<json::NumText*>(held)->text.assign(text);
    else value = json::CanonicalTree(json::NumText{std::string(text)});
  }
  void string(std::string_view text) {
    if (const std::string* held = value.as_string()) const_cast<std::string*>(held)->assign(text);
    else value = json::CanonicalTree(std::string(text));
  }
};

// Column indexes in key order; of a repeated name only the last column.
std::vector<std::size_t> key_order(std::span<const MySqlColumn> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const MySqlColumn& column : columns) names.push_back(column.name);
  return key_order_of(names);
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
    : columns_(std::move(columns)), order_(key_order(columns_)) {
  std::vector<bool> kept(columns_.size(), false);
  for (const std::size_t i : order_) kept[i] = true;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!kept[i]) shadowed_.push_back(i);
    numeric_.push_back(is_numeric_type(columns_[i].type));
  }
}

AgentError MySqlRowShape::unreadable(std::span<const MySqlCell> cells) const {
  const std::size_t count = std::min(columns_.size(), cells.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::visit(Readable{columns_[i].type}, cells[i])) return column_unreadable_error(columns_[i].name);
  }
  return column_unreadable_error({});  // not reached: the caller found an unreadable cell
}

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
    TreeCell cell;
    std::visit(EmitCell<TreeCell>{columns_[i].type, cell}, cells[i]);
    members.emplace_back(columns_[i].name, std::move(cell.value));
  }
  return erp_row_from_sorted(std::move(members));
}

Result<void, AgentError> MySqlRowShape::convert_into(ErpRow& row, std::span<const MySqlCell> cells) const {
  ErpRow::Object* members = row.as_object();
  bool same_members = cells.size() >= columns_.size() && members != nullptr && members->size() == order_.size();
  for (std::size_t k = 0; same_members && k < order_.size(); ++k) {
    same_members = (*members)[k].first == columns_[order_[k]].name;
  }
  if (!same_members) {
    auto converted = convert(cells);
    if (!converted) return fail(std::move(converted).error());
    row = std::move(*converted);
    return {};
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!std::visit(Readable{columns_[i].type}, cells[i])) return fail(column_unreadable_error(columns_[i].name));
  }
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const std::size_t i = order_[k];
    InPlaceCell cell{(*members)[k].second};
    std::visit(EmitCell<InPlaceCell>{columns_[i].type, cell}, cells[i]);
  }
  return {};
}

std::vector<std::string> MySqlRowShape::key_names() const {
  std::vector<std::string> names;
  names.reserve(order_.size());
  for (const std::size_t i : order_) names.push_back(columns_[i].name);
  return names;
}

Result<void, AgentError> MySqlRowShape::append_to(ErpRows& rows, std::uint32_t shape,
                                                  std::span<const MySqlCell> cells) const {
  if (cells.size() < columns_.size()) {
    // Fewer cells than columns make a key list of their own.
    auto converted = convert(cells);
    if (!converted) return fail(std::move(converted).error());
    rows.push_back(*converted);
    return {};
  }
  // Each cell is checked as it is packed, in key order; an unfinished row is not kept, and the error then
  // names the first unreadable column in column order, as convert() does.
  ErpRows::RowWriter row = rows.begin_row(shape);
  for (const std::size_t i : order_) {
    const MySqlCell& cell = cells[i];
    if (const auto* bytes = std::get_if<std::string_view>(&cell)) {
      // Every value of a plain query. A JSON number is ASCII, so it needs no UTF-8 check of its own.
      if (numeric_[i]) {
        if (!json::is_number_literal(*bytes)) return fail(unreadable(cells));
        row.number(*bytes);
      } else {
        if (!is_valid_utf8(*bytes)) return fail(unreadable(cells));
        row.string(*bytes);
      }
      continue;
    }
    if (!std::visit(Readable{columns_[i].type}, cell)) return fail(unreadable(cells));
    std::visit(EmitCell<ErpRows::RowWriter>{columns_[i].type, row}, cell);
  }
  for (const std::size_t i : shadowed_) {
    if (!std::visit(Readable{columns_[i].type}, cells[i])) return fail(unreadable(cells));
  }
  row.finish();
  return {};
}

Result<ErpRow, AgentError> mysql_row_to_json(std::span<const MySqlColumn> columns, std::span<const MySqlCell> cells) {
  return MySqlRowShape(std::vector<MySqlColumn>(columns.begin(), columns.end())).convert(cells);
}

}  // namespace brenvia::sync
