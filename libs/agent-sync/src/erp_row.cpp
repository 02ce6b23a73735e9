/*
 * Turns database cell values into the texts an ErpRow holds, and builds the row itself. Floats,
 * doubles and scaled 128-bit decimals become number texts without an exponent where possible, and
 * day counts from 0001 or 1900 become civil dates through one shared days-to-date routine.
 * ErpRowBuilder::build and key_order_of both sort stably and keep the last of equal names. A row's
 * members therefore end strictly ascending, which erp_row_from_sorted asserts.
 */
#include "agent-sync/erp_row.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "agent-core/unicode.hpp"

namespace brenvia::sync {
namespace {

// to_chars without a precision gives the shortest round-trip digits. The only caller passes
// magnitudes from 1e-5 to below 1e16, so the fixed text stays far inside the 400-byte buffer.
std::string fixed_shortest(auto value) {
  char buffer[400];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  return std::string(buffer, end);
}

}  // namespace

// The shortest round-trip digits of a float written out without exponent: fixed formatting alone would
// print the binary value's exact expansion (1e20f as 100000002004087734272).
std::optional<std::string> float32_number_text(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[64];
  // Scientific form yields the shortest mantissa digits and a separate exponent, for example
  // "1e+20" for 1e20f, which the code below lays out as a plain number.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped before the exponent is read.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits d0 d1 d2 ... stand for d0.d1d2... x 10^exponent.
  const int point = exponent + 1;  // digits before the decimal point
  // Worked value: 1.5e-3 gives digits "15" and point -2, so "0.0015". Whole values such as 1e20f
  // come out as digits plus zeros, with no ".0" added.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::optional<std::string> float64_number_text(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double magnitude = std::fabs(value);
  // Negative zero keeps its sign as "-0.0".
  if (magnitude == 0.0) return std::string(std::signbit(value) ? "-0.0" : "0.0");
  // Inside this range the fixed text is used, and whole values get ".0" so that 3.0 stays "3.0"
  // rather than "3".
  if (magnitude >= 0.00001 && magnitude < 1e16) {
    std::string text = fixed_shortest(value);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  // to_chars writes "1.5e-07" / "1e+16"; the form here has no "+" and no leading zeros in the exponent.
  std::string text(buffer, end);
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative_exponent = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative_exponent = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  const auto first_digit = exponent.find_first_not_of('0');
  // Worked value: "1.5e-07" becomes "1.5e-7", and "1e+16" becomes "1e16". An all-zero exponent
  // stays "0".
  exponent = first_digit == std::string::npos ? "0" : exponent.substr(first_digit);
  return mantissa + "e" + (negative_exponent ? "-" : "") + exponent;
}

// Digits are built least significant first, then padded so at least one digit precedes the point.
// For example, magnitude 5 with scale 3 becomes "0005" and then "0.005".
std::string decimal_number_text(UInt128 magnitude, bool negative, std::uint8_t scale) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (scale > 0) {
    if (digits.size() < static_cast<std::size_t>(scale) + 1) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  if (negative) digits.insert(digits.begin(), '-');
  return digits;
}

std::optional<std::string> decimal_number_text(Int128 value, std::uint8_t scale) {
  const auto min_value = static_cast<Int128>(static_cast<UInt128>(1) << 127);
  // The most negative 128-bit value is refused because its negation does not fit in Int128.
  if (value == min_value) return std::nullopt;
  const bool negative = value < 0;
  const auto magnitude = static_cast<UInt128>(negative ? -value : value);
  return decimal_number_text(magnitude, negative, scale);
}

std::string date_text(std::int32_t year, unsigned month, unsigned day) {
  char buffer[48];
  const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(year), month, day);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Hours is 64-bit, so an interval longer than a day prints more than two hour digits.
std::string time_text(std::uint64_t hours, unsigned minute, unsigned second, std::uint32_t microsecond) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%02llu:%02u:%02u.%06u", static_cast<unsigned long long>(hours),
                              minute, second, static_cast<unsigned>(microsecond));
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string datetime_text(std::int32_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                          unsigned second, std::uint32_t microsecond) {
  return date_text(year, month, day) + "T" + time_text(hour, minute, second, microsecond);
}

namespace {

// Days since 1970-01-01 to the civil date (proleptic Gregorian calendar).
CivilDate civil_from_unix_days(std::int64_t z) {
  // Shifts day 0 to 0000-03-01 and works in 400-year eras of 146097 days, with years starting in
  // March so the leap day falls last. January and February are then moved into the next civil
  // year. Traced: z = 0 gives era 4, doe 135080, yoe 369 and doy 306, hence month 1, day 1, year
  // 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{static_cast<std::int32_t>(y + (m <= 2 ? 1 : 0)), m, d};
}

// Offsets so that a count of 0 maps to 0001-01-01 or to 1900-01-01 respectively.
constexpr std::int64_t kUnixDaysOf0001 = -719162;
constexpr std::int64_t kUnixDaysOf1900 = -25567;

}  // namespace

CivilDate civil_date_from_days_since_0001(std::int64_t days) { return civil_from_unix_days(days + kUnixDaysOf0001); }
CivilDate civil_date_from_days_since_1900(std::int64_t days) { return civil_from_unix_days(days + kUnixDaysOf1900); }

ErpRow ErpRowBuilder::build() && {
  // Example: columns "a", "b", "a" sort to a(first), a(third), b. The merge below leaves one "a"
  // holding the third column's value.
  std::stable_sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of equal names the stable sort keeps column order: the last one's value stays.
  auto kept = members_.begin();
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    // kept marks the end of the merged prefix; a name equal to the last kept one overwrites its
    // value instead of adding a member.
    if (kept != members_.begin() && std::prev(kept)->first == it->first) {
      std::prev(kept)->second = std::move(it->second);
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  members_.erase(kept, members_.end());
  return erp_row_from_sorted(std::move(members_));
}

// Returns column indices ordered by name, one per distinct name. For names {"x","a","x"}, the
// stable order 1, 0, 2 becomes [1, 2].
std::vector<std::size_t> key_order_of(std::span<const std::string> names) {
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  // Of equal names the stable sort keeps column order: the last one stays.
  std::vector<std::size_t> unique;
  unique.reserve(order.size());
  for (const std::size_t index : order) {
    if (!unique.empty() && names[unique.back()] == names[index]) unique.back() = index;
    else unique.push_back(index);
  }
  return unique;
}

ErpRow erp_row_from_sorted(json::CanonicalTree::Object members) {
  // Checks the members are strictly ascending with no duplicates. Builds with NDEBUG skip this
  // check, so callers must pass sorted, unique members.
  assert(std::adjacent_find(members.begin(), members.end(), [](const auto& a, const auto& b) {
           return !(a.first < b.first);
         }) == members.end());
  ErpRow row{json::CanonicalTree::Object{}};
  *row.as_object() = std::move(members);
  return row;
}

// Strings are trimmed, and a blank string gives none. Numbers keep their own text, booleans become
// "true" or "false", and null, arrays and objects give none.
std::optional<std::string> json_cell_to_text(const json::CanonicalTree* cell) {
  if (cell == nullptr) return std::nullopt;
  if (const auto* text = cell->as_string()) {
    const auto trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (const auto* number = cell->as_number()) return number->text;
  if (const auto* flag = cell->as_bool()) return std::string(*flag ? "true" : "false");
  return std::nullopt;
}

}  // namespace brenvia::sync
