// Byte-level scanning shared by the pull reader, the tree parser and the skipper.
// Every function works on [p, end); on failure it leaves p at the offending byte and returns the error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "agent-json/error.hpp"

namespace brenvia::json::lex {

// Advances p to the first byte that needs a look: '"', '\\', a control character, or (when `stop_high`)
// a byte >= 0x80. Long runs of plain ASCII (base64 labels) go sixteen bytes at a time.
template <bool stop_high>
inline const char* find_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i minus_one = _mm_set1_epi8(-1);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative and so also "below 0x20".
    __m128i low = _mm_cmplt_epi8(v, space);
    if constexpr (!stop_high) low = _mm_and_si128(low, _mm_cmpgt_epi8(v, minus_one));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), low);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_high && c >= 0x80)) return p;
  }
  return p;
}


inline bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline void skip_ws(const char*& p, const char* end) noexcept {
  while (p != end && is_ws(*p)) ++p;
}

// Length of the valid UTF-8 sequence at p (whose first byte is >= 0x80), or 0 when it is invalid.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) noexcept;

// A string whose opening quote is at p. On success p is just past the closing quote and `out` views the
// unescaped text: the text itself when there was no escape, else `scratch`. Strings are checked in full
// (UTF-8, whole surrogate pairs).
SyntaxError read_string(const char*& p, const char* end, std::string_view& out, std::string& scratch);

// Passes over a string whose opening quote is at p: escape syntax and control characters only.
SyntaxError skip_string(const char*& p, const char* end);

struct NumberScan {
  std::string_view text;
  bool integer = false;  // no fraction, no exponent
  bool negative = false;
};
// A number literal starting at p.
SyntaxError scan_number(const char*& p, const char* end, NumberScan& out);

// Literal `word` ("true", "false", "null") at p.
SyntaxError scan_literal(const char*& p, const char* end, std::string_view word);

// Skips one whole value starting at p (after whitespace), iteratively and without a depth limit.
SyntaxError skip_value(const char*& p, const char* end);

}  // namespace brenvia::json::lex
