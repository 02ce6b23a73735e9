/*
 * Scans JSON at the byte level, each function advancing a caller's pointer through [p, end) and
 * returning a SyntaxError code. read_string fully checks a string: it checks each escape with
 * decode_escape and read_hex4 and validates each non-ASCII run with utf8_sequence. It returns a
 * view into the input when there is no escape, or into `scratch` once one appears; scratch grows
 * only through reserve_wiping. skip_string and skip_value check structure but not text, so they
 * can pass over whole values quickly. scan_number and scan_literal serve both the readers and
 * skip_value.
 */
#include "lexer.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-core/secret.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::json::lex {
namespace {

using uchar = unsigned char;

// Four hex digits at p (after "\u"); p is left past them.
SyntaxError read_hex4(const char*& p, const char* end, std::uint32_t& out) {
  // Accumulates big-endian hex digits, so "00e9" gives 0xE9; on failure p stays at the bad digit
  // or at end.
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (p == end) return SyntaxError::end_of_input;
    const int v = ascii_hex_value(*p);
    if (v < 0) return SyntaxError::invalid_escape;
    out = out * 16 + static_cast<std::uint32_t>(v);
    ++p;
  }
  return SyntaxError::none;
}

// One escape; p is at the backslash and is left past the escape.
SyntaxError decode_escape(const char*& p, const char* end, std::string& out) {
  // `start` lets the surrogate and bad-escape errors put p back at the backslash; an error from
  // read_hex4 leaves p inside the escape instead.
  const char* start = p;
  ++p;
  if (p == end) return SyntaxError::end_of_input;
  const char c = *p++;
  switch (c) {
    case '"': out.push_back('"'); return SyntaxError::none;
    case '\\': out.push_back('\\'); return SyntaxError::none;
    case '/': out.push_back('/'); return SyntaxError::none;
    case 'b': out.push_back('\b'); return SyntaxError::none;
    case 'f': out.push_back('\f'); return SyntaxError::none;
    case 'n': out.push_back('\n'); return SyntaxError::none;
    case 'r': out.push_back('\r'); return SyntaxError::none;
    case 't': out.push_back('\t'); return SyntaxError::none;
    case 'u': break;
    // An unknown letter such as "\x" is reported with p moved back to the backslash.
    default: p = start; return SyntaxError::invalid_escape;
  }
  std::uint32_t cp = 0;
  if (auto e = read_hex4(p, end, cp); e != SyntaxError::none) return e;
  // A low surrogate with no high one before it is refused at once.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    p = start;
    return SyntaxError::lone_surrogate;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate must be followed at once by an escaped low one.
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
      p = start;
      return SyntaxError::lone_surrogate;
    }
    p += 2;
    std::uint32_t low = 0;
    if (auto e = read_hex4(p, end, low); e != SyntaxError::none) return e;
    if (low < 0xDC00 || low > 0xDFFF) {
      p = start;
      return SyntaxError::lone_surrogate;
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  brenvia::append_utf8(out, cp);
  return SyntaxError::none;
}

}  // namespace

// Checks the lead byte and the allowed range of the second byte as in standard UTF-8: C0, C1 and
// F5 and above never pass; E0 and F0 refuse overlong forms; ED refuses encoded surrogates; F4
// stops at U+10FFFF. A truncated sequence returns 0 because `cont` checks `avail`. The caller must
// ensure p < end.
std::size_t utf8_sequence(const uchar* p, const uchar* end) noexcept {
  const uchar c = *p;
  const auto avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, uchar lo = 0x80, uchar hi = 0xBF) { return i < avail && p[i] >= lo && p[i] <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

namespace {

// Makes room for `more` bytes (and one escape after them) without leaving the old block unwiped: an
// escaped text may be a label's Base64 or a token.
void reserve_wiping(std::string& scratch, std::size_t more) {
  // The extra 8 bytes leave room for the next decoded escape (at most four UTF-8 bytes), so
  // decode_escape's push_back never reallocates past this function.
  const std::size_t need = scratch.size() + more + 8;
  if (scratch.capacity() >= need) return;
  std::string bigger;
  // Doubling keeps growth amortised. The old contents are copied, then the old block is zeroed and
  // swapped into `bigger`, so the buffer freed when `bigger` leaves scope holds only zeros.
  bigger.reserve(std::max(need, scratch.capacity() * 2));
  bigger.assign(scratch);
  zeroize_secret_text(scratch);
  scratch.swap(bigger);
}

}  // namespace

// Each pass jumps over plain ASCII with find_special, then handles the byte it stopped on: the
// quote ends the string, a backslash decodes an escape, a control byte fails, and a high byte
// starts a UTF-8 run. `out` must not outlive the input or the next change to scratch.
SyntaxError read_string(const char*& p, const char* end, std::string_view& out, std::string& scratch) {
  ++p;  // opening quote
  const char* start = p;
  bool escaped = false;  // once an escape is met the text is built in scratch
  for (;;) {
    const char* run = p;
    p = find_special<true>(p, end);
    if (escaped) {
      reserve_wiping(scratch, static_cast<std::size_t>(p - run));
      scratch.append(run, p);
    }
    if (p == end) return SyntaxError::end_of_input;
    const auto c = static_cast<uchar>(*p);
    if (c == '"') break;
    if (c == '\\') {
      if (!escaped) {
        // On the first backslash the text read so far is copied into scratch, which from then on
        // holds the whole unescaped string.
        scratch.clear();
        reserve_wiping(scratch, static_cast<std::size_t>(p - start));
        scratch.assign(start, p);
        escaped = true;
      }
      if (auto e = decode_escape(p, end, scratch); e != SyntaxError::none) return e;
      continue;
    }
    if (c < 0x20) return SyntaxError::control_character_in_string;
    // A run of non-ASCII characters (CJK text) is checked here without going back to the scanner.
    const char* multibyte = p;
    // Consumes every adjacent multibyte sequence in one go; the loop ends at end or at the next
    // ASCII byte, which the outer loop then looks at.
    do {
      const std::size_t n = utf8_sequence(reinterpret_cast<const uchar*>(p), reinterpret_cast<const uchar*>(end));
      if (n == 0) return SyntaxError::invalid_utf8;
      p += n;
    } while (p != end && static_cast<uchar>(*p) >= 0x80);
    if (escaped) {
      reserve_wiping(scratch, static_cast<std::size_t>(p - multibyte));
      scratch.append(multibyte, p);
    }
  }
  // Without escapes the view points straight into the input, and the quotes are not included.
  out = escaped ? std::string_view(scratch) : std::string_view(start, static_cast<std::size_t>(p - start));
  ++p;  // closing quote
  return SyntaxError::none;
}

SyntaxError skip_string(const char*& p, const char* end) {
  ++p;
  for (;;) {
    p = find_special<false>(p, end);
    if (p == end) return SyntaxError::end_of_input;
    const char c = *p;
    if (c == '"') {
      ++p;
      return SyntaxError::none;
    }
    if (c == '\\') {
      const char* start = p;
      ++p;
      if (p == end) return SyntaxError::end_of_input;
      switch (*p++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint32_t cp = 0;
          if (auto e = read_hex4(p, end, cp); e != SyntaxError::none) return e;
          break;
        }
        default: p = start; return SyntaxError::invalid_escape;
      }
      continue;
    }
    return SyntaxError::control_character_in_string;
  }
}

// The caller must ensure p < end and that *p is '-' or a digit. `text` keeps the sign; `integer`
// turns false on either a fraction or an exponent, so "1e5" is not an integer.
SyntaxError scan_number(const char*& p, const char* end, NumberScan& out) {
  const char* start = p;
  out.negative = false;
  out.integer = true;
  auto digit = [&](const char* q) { return q != end && is_ascii_digit(*q); };
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  // A lone "-" at end of input is end_of_input, while "-x" is invalid_number.
  if (!digit(p)) return p == end ? SyntaxError::end_of_input : SyntaxError::invalid_number;
  if (*p == '0') {
    ++p;
    // "01" is refused; "0" followed by '.', 'e' or a delimiter is accepted.
    if (digit(p)) return SyntaxError::invalid_number;  // leading zero
  } else {
    while (digit(p)) ++p;
  }
  if (p != end && *p == '.') {
    out.integer = false;
    ++p;
    if (!digit(p)) return p == end ? SyntaxError::end_of_input : SyntaxError::invalid_number;
    while (digit(p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    out.integer = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!digit(p)) return p == end ? SyntaxError::end_of_input : SyntaxError::invalid_number;
    while (digit(p)) ++p;
  }
  out.text = std::string_view(start, static_cast<std::size_t>(p - start));
  return SyntaxError::none;
}

// Input that stops inside "tru" gives end_of_input; a different byte gives expected_value with p
// left on it.
SyntaxError scan_literal(const char*& p, const char* end, std::string_view word) {
  for (char w : word) {
    if (p == end) return SyntaxError::end_of_input;
    if (*p != w) return SyntaxError::expected_value;
    ++p;
  }
  return SyntaxError::none;
}

namespace {

// A key and its colon, inside a skipped object.
SyntaxError skip_key(const char*& p, const char* end) {
  if (p == end) return SyntaxError::end_of_input;
  if (*p != '"') return SyntaxError::key_must_be_string;
  if (auto k = skip_string(p, end); k != SyntaxError::none) return k;
  skip_ws(p, end);
  if (p == end) return SyntaxError::end_of_input;
  if (*p != ':') return SyntaxError::expected_colon;
  ++p;
  return SyntaxError::none;
}

}  // namespace

// Each loop pass reads one value. A container with content pushes its opener and goes on to its
// first element or key, while a scalar or an empty container counts as complete. After a complete
// value the inner loop closes finished containers and moves past a comma, ending when the stack is
// empty.
SyntaxError skip_value(const char*& p, const char* end) {
  // One byte per open container: '{' or '['. Its own stack, so depth costs memory, not call frames.
  std::vector<char> stack;
  for (;;) {
    // A value is expected at p.
    skip_ws(p, end);
    if (p == end) return SyntaxError::end_of_input;
    SyntaxError e = SyntaxError::none;
    bool opened = false;
    switch (*p) {
      case '{':
      case '[': {
        const char open = *p++;
        skip_ws(p, end);
        if (p != end && *p == (open == '{' ? '}' : ']')) {
          ++p;  // empty
          break;
        }
        stack.push_back(open);
        opened = true;
        break;
      }
      case '"': e = skip_string(p, end); break;
      case 't': e = scan_literal(p, end, "true"); break;
      case 'f': e = scan_literal(p, end, "false"); break;
      case 'n': e = scan_literal(p, end, "null"); break;
      default:
        if (*p == '-' || is_ascii_digit(*p)) {
          NumberScan n;
          e = scan_number(p, end, n);
        } else {
          e = SyntaxError::expected_value;
        }
    }
    if (e != SyntaxError::none) return e;
    // After '[' the first element is read directly; after '{' the first key and colon must come
    // first.
    if (opened && stack.back() == '[') continue;  // first element follows
    if (opened) {
      if (auto k = skip_key(p, end); k != SyntaxError::none) return k;  // first key of an object
      continue;
    }
    // A value is complete: close containers until another element or member follows.
    for (;;) {
      // Reached with an empty stack when the outermost value has just been completed, including a
      // top-level scalar.
      if (stack.empty()) return SyntaxError::none;
      skip_ws(p, end);
      if (p == end) return SyntaxError::end_of_input;
      const char open = stack.back();
      const char close = open == '{' ? '}' : ']';
      if (*p == close) {
        ++p;
        stack.pop_back();
        continue;
      }
      if (*p != ',') {
        return open == '{' ? SyntaxError::expected_comma_or_object_end : SyntaxError::expected_comma_or_array_end;
      }
      ++p;
      skip_ws(p, end);
      if (p == end) return SyntaxError::end_of_input;
      // "[1,]" and {"a":1,} are refused here, with p at the closing byte.
      if (*p == close) return SyntaxError::trailing_comma;
      if (open == '{') {
        if (auto k = skip_key(p, end); k != SyntaxError::none) return k;
      }
      break;
    }
  }
}

}  // namespace brenvia::json::lex
