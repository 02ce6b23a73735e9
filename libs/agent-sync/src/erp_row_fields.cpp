/*
 * Reads and checks single cells of an ERP row, a JSON object tree whose columns are found by name
 * with ascii_iequals. column_text turns a scalar cell into trimmed text and treats blank like
 * absent. read_decimal_field accepts a JSON number, or a string in JSON number grammar, and
 * rewrites 64-bit integers in plain decimal. read_date_field needs a YYYY-MM-DD prefix that
 * is_valid_date accepts. Failures come back as a RowFieldProblem holding a reason and the column
 * name as the caller gave it.
 */
#include "agent-sync/erp_row_fields.hpp"

#include <charconv>
#include <cstdint>

#include "agent-core/ascii.hpp"
#include "agent-core/time.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::sync {
namespace {

RowFieldProblem problem(ErpInvalidRowReasonV1 reason, std::string_view name) { return {reason, std::string(name)}; }

// An empty text counts as all digits, so callers check its length or emptiness first.
bool all_digits(std::string_view text) noexcept {
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// The JSON number grammar: optional "-", digits without a leading zero, optional fraction, optional exponent.
bool is_json_number(std::string_view text) noexcept {
  // i is the one read position, shared with digits(), which moves it past a run of ASCII digits
  // and returns how many it passed.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size()) return false;
  // A leading zero stands alone: for "012" i stops at 1, no fraction or exponent follows, and the
  // end check fails.
  if (text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Any text left over, such as a second dot or an inner space, rejects the whole text.
  return i == text.size();
}

// An integer text that fits 64 bits, written back in plain decimal; anything else unchanged.
std::string plain_integer_text(std::string text) {
  // Only an optional minus followed by digits qualifies; anything else comes back as it was.
  // Negatives parse as int64 and the rest as uint64, and digits out of that range also return
  // unchanged. For example, "-0" becomes "0".
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
  if (digits.empty() || !all_digits(digits)) return text;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (negative) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc() && end == last) return std::to_string(value);
  } else {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc() && end == last) return std::to_string(value);
  }
  return text;
}

// Both positions must already be known digits. For "2024", at 0 gives 20 and at 2 gives 24, so the
// year is 20 * 100 + 24.
int two_digits(std::string_view text, std::size_t at) noexcept {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

const json::CanonicalTree* find_row_column(const ErpRow& row, std::string_view name) noexcept {
  const json::CanonicalTree::Object* columns = row.as_object();
  if (columns == nullptr) return nullptr;
  // The members are held in byte order of their names, so the first match is the one that wins.
  for (const auto& [column, value] : *columns) {
    if (ascii_iequals(column, name)) return &value;
  }
  return nullptr;
}

// A null pointer, JSON null, array or object gives no text, and so does a value that trims to
// nothing, so callers see absent and blank alike.
std::optional<std::string> column_text(const json::CanonicalTree* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text;
  if (const std::string* string = value->as_string()) {
    text = *string;
  } else if (const json::NumText* number = value->as_number()) {
    text = number->text;
  } else if (const bool* flag = value->as_bool()) {
    text = *flag ? "true" : "false";
  } else {
    return std::nullopt;
  }
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

RowFieldResult<std::optional<json::NumText>> read_decimal_field(const ErpRow& row, std::string_view name) {
  const json::CanonicalTree* value = find_row_column(row, name);
  // Absent, JSON null and a blank string all give an empty optional, not a failure; only a present
  // value that is not a number is invalid.
  if (value == nullptr || value->is_null()) return std::optional<json::NumText>();
  if (const std::string* string = value->as_string()) {
    const std::string_view text = trim_white_space(*string);
    if (text.empty()) return std::optional<json::NumText>();
    if (!is_json_number(text)) return fail(problem(ErpInvalidRowReasonV1::INVALID_VALUE, name));
    return std::optional<json::NumText>(json::NumText{plain_integer_text(std::string(text))});
  }
  if (const json::NumText* number = value->as_number()) {
    return std::optional<json::NumText>(json::NumText{plain_integer_text(number->text)});
  }
  return fail(problem(ErpInvalidRowReasonV1::INVALID_VALUE, name));
}

// Missing or blank is REQUIRED_EMPTY, and any other value without a valid date prefix is
// INVALID_VALUE. Number and bool cells arrive here as text.
RowFieldResult<std::string> read_date_field(const ErpRow& row, std::string_view name) {
  const std::optional<std::string> text = column_text(find_row_column(row, name));
  if (!text) return fail(problem(ErpInvalidRowReasonV1::REQUIRED_EMPTY, name));
  // Only the first ten characters are checked and returned, so "2024-02-29T10:00:00" gives
  // "2024-02-29"; shorter text fails the size test.
  const std::string_view date = std::string_view(*text).substr(0, 10);
  const bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-' && all_digits(date.substr(0, 4)) &&
                      all_digits(date.substr(5, 2)) && all_digits(date.substr(8, 2));
  if (!shaped) return fail(problem(ErpInvalidRowReasonV1::INVALID_VALUE, name));
  const std::int32_t year = two_digits(date, 0) * 100 + two_digits(date, 2);
  if (!is_valid_date(year, static_cast<std::uint32_t>(two_digits(date, 5)),
                     static_cast<std::uint32_t>(two_digits(date, 8)))) {
    return fail(problem(ErpInvalidRowReasonV1::INVALID_VALUE, name));
  }
  return std::string(date);
}

}  // namespace brenvia::sync
