/*
 * ASCII-only case mapping and comparison, plus format checks for 64-digit hexadecimal text, path
 * identifiers and ULID text; bytes outside ASCII stay unchanged or fail the checks.
 */
#include "agent-core/ascii.hpp"

#include <algorithm>

namespace brenvia {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  // The size test runs first, so std::equal never reads past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_hex64(std::string_view value) noexcept {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), is_ascii_hex_digit);
}

bool is_lower_hex64(std::string_view value) noexcept {
  // is_hex64 accepts either case, so upper-case digits are ruled out separately.
  return is_hex64(value) && std::none_of(value.begin(), value.end(), is_ascii_upper);
}

bool is_path_identifier(std::string_view value, std::size_t min_bytes, std::size_t max_bytes) noexcept {
  return value.size() >= min_bytes && value.size() <= max_bytes &&
         std::all_of(value.begin(), value.end(), is_path_identifier_char);
}

bool is_ulid_text(std::string_view value) noexcept {
  auto crockford = [](char c) {
    return is_ascii_digit(c) || (is_ascii_upper(c) && c != 'I' && c != 'L' && c != 'O' && c != 'U');
  };
  // The text must be 26 upper-case Crockford base-32 characters, and the first may be at most '7'
  // because 26 × 5 = 130 bits must hold a 128-bit value.
  return value.size() == 26 && value[0] >= '0' && value[0] <= '7' && std::all_of(value.begin(), value.end(), crockford);
}

}  // namespace brenvia
