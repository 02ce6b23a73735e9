/*
 * Turns free diagnostic text into a form for storage. White space is collapsed, and any text
 * holding an SQL keyword is replaced whole. Otherwise bearer tokens, values of secret-like keys
 * and runs of 7 to 15 digits are masked, and everything else is copied character by character.
 * Matching reads a lower-cased copy while output copies from the collapsed text at the same
 * offsets. The result is cut to 512 bytes on a UTF-8 boundary.
 */
#include <array>
#include <string>
#include <string_view>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-storage/diagnostic_events.hpp"

namespace brenvia::storage {

namespace {

constexpr std::size_t kMaxRedactedBytes = 512;

constexpr std::array<std::string_view, 6> kSqlWords = {"select ", "insert ", "update ", "delete ", "exec ",
                                                       "execute "};

// Tried in this order; at most one can match at a position.
constexpr std::array<std::string_view, 12> kSecretKeys = {
    "access_token", "authorization", "connection_string", "password", "recipient", "address",
    "mobile",       "phone",         "secret",            "cookie",   "token",     "api_key"};

bool is_word_byte(char c) noexcept { return is_ascii_alnum(c) || c == '_'; }

// After normalisation the only white space left is the single blank between pieces.
bool is_space(char c) noexcept { return c == ' '; }

bool ends_value(char c) noexcept { return c == ' ' || c == '"' || c == '&' || c == '\'' || c == ',' || c == ';'; }

// Rule b at `at`: the end of the masked value (where the scan continues), or npos when the rule does not apply.
std::size_t secret_value_end(std::string_view lower, std::size_t at, std::size_t& key_length) {
  for (std::string_view key : kSecretKeys) {
    if (lower.compare(at, key.size(), key) != 0) continue;
    if (at > 0 && is_word_byte(lower[at - 1])) return std::string_view::npos;
    std::size_t p = at + key.size();
    if (p >= lower.size()) return std::string_view::npos;
    while (p < lower.size() && is_space(lower[p])) ++p;
    if (p >= lower.size() || (lower[p] != ':' && lower[p] != '=')) return std::string_view::npos;
    ++p;
    while (p < lower.size() && is_space(lower[p])) ++p;
    if (key == "authorization" && lower.compare(p, 7, "bearer ") == 0) p += 7;
    while (p < lower.size() && !ends_value(lower[p])) ++p;
    key_length = key.size();
    return p;
  }
  return std::string_view::npos;
}

}  // namespace

std::string redact_diagnostic_text(std::string_view input) {
  const std::string text = brenvia::collapse_white_space(input);
  const std::string lower = ascii_lowercase(text);

  // A keyword followed by a blank anywhere, even at the end of a longer word such as "reselect ",
  // replaces the whole text.
  for (std::string_view word : kSqlWords) {
    if (lower.find(word) != std::string::npos) return "[SQL REDACTED]";
  }

  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Keeps "bearer " as written and drops everything up to the next blank.
    if (lower.compare(i, 7, "bearer ") == 0) {
      out.append(text, i, 7);
      out += "[REDACTED]";
      i += 7;
      while (i < text.size() && !is_space(text[i])) ++i;
      continue;
    }
    std::size_t key_length = 0;
    if (std::size_t end = secret_value_end(lower, i, key_length); end != std::string_view::npos) {
      out.append(text, i, key_length);
      // Always written with '=', so "Password: abc" becomes "Password=[REDACTED]".
      out += "=[REDACTED]";
      i = end;
      continue;
    }
    // A run starts at a digit and may include ( ) + and -. "555-123-4567" has 10 digits and is
    // masked, as is a 10-digit Unix time, while a 4-digit year is kept.
    if (is_ascii_digit(text[i])) {
      std::size_t end = i;
      std::size_t digits = 0;
      while (end < text.size() &&
             (is_ascii_digit(text[end]) || text[end] == '(' || text[end] == ')' || text[end] == '+' || text[end] == '-')) {
        if (is_ascii_digit(text[end])) ++digits;
        ++end;
      }
      if (digits >= 7 && digits <= 15) {
        out += "[PHONE REDACTED]";
      } else {
        out.append(text, i, end - i);
      }
      i = end;
      continue;
    }
    // Invalid UTF-8 advances by one byte, so the scan always moves on.
    auto decoded = brenvia::decode_utf8_at(text, i);
    std::size_t length = decoded ? decoded->length : 1;
    out.append(text, i, length);
    i += length;
  }
  if (out.size() > kMaxRedactedBytes) out = std::string(brenvia::truncate_utf8_bytes(out, kMaxRedactedBytes));
  return out;
}

}  // namespace brenvia::storage
