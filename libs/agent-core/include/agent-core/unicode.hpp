// UTF-8 decoding and validation, the Unicode White_Space and control-character (Cc) sets, trimming, cutting
// texts on character boundaries, and NFKC normalization.
#pragma once

#include "agent-core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia {

enum class UnicodeError : std::uint8_t {
  InvalidUtf8,          // not well-formed UTF-8
  NormalizationFailed,  // the normalizer refused the text
};
std::string_view unicode_error_text(UnicodeError error) noexcept;

// ---- UTF-8 ----------------------------------------------------------------------------------------------
// Well-formed means: shortest form only (no overlongs), no surrogates U+D800-U+DFFF, nothing above U+10FFFF,
// no stray continuation bytes, no cut-off sequences.

struct DecodedCodePoint {
  char32_t value = 0;
  std::uint8_t length = 0;  // bytes taken, 1-4
};
// The character that starts at byte `offset`; none when the bytes there are not well-formed.
std::optional<DecodedCodePoint> decode_utf8_at(std::string_view text, std::size_t offset) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;
// The offset of the first byte that is not part of a well-formed character; none for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept;
// All characters; InvalidUtf8 on the first malformed byte.
Result<std::u32string, UnicodeError> utf8_decode(std::string_view text);
// Appends the UTF-8 form of a scalar value; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// ---- Character sets -------------------------------------------------------------------------------------

// The Unicode White_Space property, exactly: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 (25 code points).
bool is_white_space(char32_t c) noexcept;
// The general category Cc: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t c) noexcept;

// The following take any bytes. Malformed bytes count as one character each that is neither white space nor a
// control character, so they never fail and never cut into a well-formed character.

// Without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text) noexcept;
// True when nothing is left after trimming.
bool is_blank(std::string_view text) noexcept;
// True when any character is a control character.
bool contains_control(std::string_view text) noexcept;
// Every control character replaced by one blank (U+0020).
std::string replace_control_characters(std::string_view text);
// Every character that breaks a line or reorders what follows replaced by one blank: control characters, the
// line and paragraph separators (U+2028, U+2029, where text views break lines) and the Bidi_Control characters
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069). For caller-given text in a log or report line.
std::string single_line_text(std::string_view text);
// Split at White_Space, empty pieces dropped, joined with one blank.
std::string collapse_white_space(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8_bytes(std::string_view text, std::size_t max_bytes) noexcept;
// The first `max_characters` characters (Unicode scalar values).
std::string_view truncate_code_points(std::string_view text, std::size_t max_characters) noexcept;
// The number of characters (Unicode scalar values).
std::size_t count_code_points(std::string_view text) noexcept;

// ---- Normalization --------------------------------------------------------------------------------------

// Unicode normalization form NFKC ("ＡＢＣ１" becomes "ABC1"). InvalidUtf8 for malformed input.
Result<std::string, UnicodeError> nfkc(std::string_view text);

}  // namespace brenvia
