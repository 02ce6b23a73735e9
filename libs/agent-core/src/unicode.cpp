#include "agent-core/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstring>

namespace brenvia {
namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) noexcept { return byte >= low && byte <= high; }

// The length of the well-formed character at `p` (`left` > 0 bytes remain), 0 when malformed.
inline std::uint8_t sequence_length(const unsigned char* p, std::size_t left) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  std::uint8_t length = 0;
  // The allowed range of the second byte rules out overlongs (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (in_range(b0, 0xC2, 0xDF)) {
    length = 2;
  } else if (b0 == 0xE0) {
    length = 3, low = 0xA0;
  } else if (in_range(b0, 0xE1, 0xEC) || in_range(b0, 0xEE, 0xEF)) {
    length = 3;
  } else if (b0 == 0xED) {
    length = 3, high = 0x9F;
  } else if (b0 == 0xF0) {
    length = 4, low = 0x90;
  } else if (in_range(b0, 0xF1, 0xF3)) {
    length = 4;
  } else if (b0 == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || !in_range(p[1], low, high)) return 0;
  for (std::uint8_t i = 2; i < length; ++i) {
    if (!in_range(p[i], 0x80, 0xBF)) return 0;
  }
  return length;
}

// The number of ASCII bytes at the start of `p` (`size` bytes), eight at a time while they last.
inline std::size_t ascii_run(const unsigned char* p, std::size_t size) noexcept {
  std::size_t n = 0;
  for (; n + 8 <= size; n += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + n, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
  while (n < size && p[n] < 0x80) ++n;
  return n;
}

bool is_continuation(unsigned char byte) noexcept { return byte >= 0x80 && byte <= 0xBF; }

// Stands for a malformed byte in the lenient scans: in neither set.
constexpr char32_t kMalformed = 0xFFFFFFFF;

// One character at `offset` (which is < text.size()); a malformed byte is taken alone.
DecodedCodePoint next_character(std::string_view text, std::size_t offset) noexcept {
  const auto b0 = static_cast<unsigned char>(text[offset]);
  if (b0 < 0x80) return DecodedCodePoint{b0, 1};
  if (auto decoded = decode_utf8_at(text, offset)) return *decoded;
  return DecodedCodePoint{kMalformed, 1};
}

// The last character of the lenient scan of a non-empty text, found from the end. The forward scan stops at
// every byte outside 0x80-0xBF (no well-formed character holds one past its first byte), so the last
// character starts at the last such byte among the final four when that byte begins a well-formed character
// that reaches the end; otherwise the last byte stands alone as malformed.
DecodedCodePoint last_character(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (p[size - 1] < 0x80) return DecodedCodePoint{p[size - 1], 1};
  const std::size_t lowest = size > 4 ? size - 4 : 0;
  for (std::size_t i = size; i-- > lowest;) {
    if (is_continuation(p[i])) continue;
    const auto decoded = decode_utf8_at(text, i);
    if (decoded && i + decoded->length == size) return *decoded;
    break;
  }
  return DecodedCodePoint{kMalformed, 1};
}

// Calls `visit(start, character)` for each character of the lenient scan until it returns false.
template <class Visit>
void for_each_character(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedCodePoint c = next_character(text, pos);
    if (!visit(pos, c)) return;
    pos += c.length;
  }
}

}  // namespace

std::string_view unicode_error_text(UnicodeError error) noexcept {
  switch (error) {
    case UnicodeError::InvalidUtf8: return "text is not valid UTF-8";
    case UnicodeError::NormalizationFailed: return "Unicode normalization failed";
  }
  return "unicode error";
}

std::optional<DecodedCodePoint> decode_utf8_at(std::string_view text, std::size_t offset) noexcept {
  if (offset >= text.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
  const std::uint8_t length = sequence_length(p, text.size() - offset);
  if (length == 0) return std::nullopt;
  if (length == 1) return DecodedCodePoint{p[0], 1};
  char32_t value = p[0] & (0x7F >> length);
  for (std::uint8_t i = 1; i < length; ++i) value = value << 6 | (p[i] & 0x3F);
  return DecodedCodePoint{value, length};
}

namespace {

// Well-formed UTF-8 as a state machine whose transitions for one byte are packed into one word: each state
// is the bit offset of a 6-bit field holding the next state's offset, so a step is one load and one shift.
// The checks are those of sequence_length (overlongs, surrogates and values above U+10FFFF refused).
namespace utf8_machine {

enum State : int { kAccept, kError, kOneLeft, kTwoLeft, kAfterE0, kAfterED, kAfterF0, kThreeLeft, kAfterF4, kStates };

constexpr int next_state(int state, unsigned byte) {
  const auto in = [&](unsigned low, unsigned high) { return byte >= low && byte <= high; };
  switch (state) {
    case kAccept:
      if (byte < 0x80) return kAccept;
      if (in(0xC2, 0xDF)) return kOneLeft;
      if (byte == 0xE0) return kAfterE0;
      if (byte == 0xED) return kAfterED;
      if (in(0xE1, 0xEF)) return kTwoLeft;
      if (byte == 0xF0) return kAfterF0;
      if (in(0xF1, 0xF3)) return kThreeLeft;
      if (byte == 0xF4) return kAfterF4;
      return kError;
    case kOneLeft: return in(0x80, 0xBF) ? kAccept : kError;
    case kTwoLeft: return in(0x80, 0xBF) ? kOneLeft : kError;
    case kAfterE0: return in(0xA0, 0xBF) ? kOneLeft : kError;
    case kAfterED: return in(0x80, 0x9F) ? kOneLeft : kError;
    case kAfterF0: return in(0x90, 0xBF) ? kTwoLeft : kError;
    case kThreeLeft: return in(0x80, 0xBF) ? kTwoLeft : kError;
    case kAfterF4: return in(0x80, 0x8F) ? kTwoLeft : kError;
    default: return kError;
  }
}

struct Transitions {
  std::uint64_t by_byte[256] = {};
};

constexpr Transitions make_transitions() {
  Transitions table;
  for (unsigned byte = 0; byte < 256; ++byte) {
    for (int state = 0; state < kStates; ++state) {
      table.by_byte[byte] |= static_cast<std::uint64_t>(next_state(state, byte) * 6) << (state * 6);
    }
  }
  return table;
}

constexpr Transitions kTransitions = make_transitions();

inline std::uint64_t step(std::uint64_t state, unsigned char byte) noexcept {
  return kTransitions.by_byte[byte] >> (state & 63);
}

// Whole words of ASCII are skipped between characters; every other byte is one step.
bool accepts(const unsigned char* p, std::size_t size) noexcept {
  std::uint64_t state = kAccept;
  std::size_t pos = 0;
  for (; pos + 8 <= size; pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + pos, sizeof word);
    if ((word & 0x8080808080808080ULL) == 0 && (state & 63) == kAccept) continue;
    for (std::size_t i = 0; i < 8; ++i) state = step(state, p[pos + i]);
  }
  for (; pos < size; ++pos) state = step(state, p[pos]);
  return (state & 63) == kAccept;
}

}  // namespace utf8_machine

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // Nearly every text is well-formed, and the state machine tells so without a branch per character (CJK
  // texts have no ASCII runs to skip); only a malformed one is read again character by character for the
  // place.
  if (utf8_machine::accepts(p, size)) return std::nullopt;
  std::size_t pos = 0;
  while (pos < size) {
    // Codes, barcodes and dates are long ASCII runs: skip them a word at a time.
    pos += ascii_run(p + pos, size - pos);
    if (pos == size) break;
    const std::uint8_t length = sequence_length(p + pos, size - pos);
    if (length == 0) return pos;
    pos += length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) noexcept {
  return utf8_machine::accepts(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

Result<std::u32string, UnicodeError> utf8_decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decode_utf8_at(text, pos);
    if (!decoded) return fail(UnicodeError::InvalidUtf8);
    out.push_back(decoded->value);
    pos += decoded->length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_white_space(std::string_view text) noexcept {
  // Only the ends are looked at: values are long and seldom padded.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedCodePoint c = next_character(text, begin);
    if (!is_white_space(c.value)) break;
    begin += c.length;
  }
  if (begin == text.size()) return text.substr(0, 0);
  // `begin` starts a character that stays, so this stops after it at the latest.
  std::size_t end = text.size();
  for (;;) {
    const DecodedCodePoint c = last_character(text.substr(0, end));
    if (!is_white_space(c.value)) break;
    end -= c.length;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

bool contains_control(std::string_view text) noexcept {
  // Byte by byte, without decoding: C0 and DEL are single bytes, which always stand alone; C1 is 0xC2 with
  // 0x80-0x9F, always a well-formed character, and a 0xC2 byte is never inside another character.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = p[i];
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && in_range(p[i + 1], 0x80, 0x9F)) return true;
  }
  return false;
}

namespace {

// `text` with every character for which `blanked` holds replaced by one blank; malformed bytes are kept.
template <class Predicate>
std::string blank_characters(std::string_view text, Predicate blanked) {
  std::string out;
  out.reserve(text.size());
  for_each_character(text, [&](std::size_t pos, DecodedCodePoint c) {
    if (blanked(c.value)) {
      out.push_back(' ');
    } else {
      out.append(text.substr(pos, c.length));
    }
    return true;
  });
  return out;
}

bool breaks_or_reorders_line(char32_t c) noexcept {
  return is_control(c) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string replace_control_characters(std::string_view text) { return blank_characters(text, is_control); }

std::string single_line_text(std::string_view text) { return blank_characters(text, breaks_or_reorders_line); }

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for_each_character(text, [&](std::size_t pos, DecodedCodePoint c) {
    if (is_white_space(c.value)) {
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(text.substr(pos, c.length));
    }
    return true;
  });
  return out;
}

std::string_view truncate_utf8_bytes(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = 0;
  for_each_character(text, [&](std::size_t pos, DecodedCodePoint c) {
    if (pos + c.length > max_bytes) return false;
    cut = pos + c.length;
    return true;
  });
  return text.substr(0, cut);
}

std::string_view truncate_code_points(std::string_view text, std::size_t max_characters) noexcept {
  std::size_t count = 0;
  std::size_t cut = text.size();
  for_each_character(text, [&](std::size_t pos, DecodedCodePoint) {
    if (count == max_characters) {
      cut = pos;
      return false;
    }
    ++count;
    return true;
  });
  return text.substr(0, cut);
}

std::size_t count_code_points(std::string_view text) noexcept {
  std::size_t count = 0;
  for_each_character(text, [&](std::size_t, DecodedCodePoint) {
    ++count;
    return true;
  });
  return count;
}

Result<std::string, UnicodeError> nfkc(std::string_view text) {
  // ICU would turn malformed bytes into U+FFFD silently; a text that is not UTF-8 is the caller's error.
  if (!is_valid_utf8(text)) return fail(UnicodeError::InvalidUtf8);
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return fail(UnicodeError::NormalizationFailed);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) return fail(UnicodeError::NormalizationFailed);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return fail(UnicodeError::NormalizationFailed);
  return out;
}

}  // namespace brenvia
