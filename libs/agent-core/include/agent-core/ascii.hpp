// ASCII-only character classes and case mapping. Wire identifiers, SQL keywords, host names and codes are
// compared by these rules: bytes outside ASCII are never letters here and never change case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvia {

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char c) noexcept { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value 0-15 of a hexadecimal digit; -1 for any other byte.
constexpr int ascii_hex_value(char c) noexcept {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ascii_lower(char c) noexcept { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
// Equal when they differ only in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// 64 hexadecimal characters (a SHA-256 digest): of either case, or lower case only.
bool is_hex64(std::string_view value) noexcept;
bool is_lower_hex64(std::string_view value) noexcept;

// A byte of an identifier that goes into a request path unescaped: an ASCII letter, a digit, '-' or '_'.
constexpr bool is_path_identifier_char(char c) noexcept { return is_ascii_alnum(c) || c == '-' || c == '_'; }
// `min_bytes` to `max_bytes` bytes, each a path identifier byte. Nothing in such a text needs escaping in a
// URL, so callers insert it as it is.
bool is_path_identifier(std::string_view value, std::size_t min_bytes = 1, std::size_t max_bytes = 64) noexcept;
// A ULID as the cloud writes it: 26 upper-case Crockford base-32 digits (no I, L, O or U), the first 0 to 7
// (the value has 128 bits).
bool is_ulid_text(std::string_view value) noexcept;

}  // namespace brenvia
