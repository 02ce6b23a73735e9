/*
 * Converts the box's UTF-16 units to UTF-8 in one pass: each unit or surrogate pair becomes one
 * code point and then one to four bytes, and any lone surrogate stops the conversion with
 * InvalidEncoding.
 */
#include "token_input.hpp"

namespace brenvia::configure {

Result<SecretBuffer, TokenInputError> utf8_from_utf16(std::span<const char16_t> units) {
  SecretBuffer out;
  out.reserve(units.size() * 3);  // a unit never takes more than three bytes, a pair four
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high unit that is last, or is followed by a non-low unit, is unpaired.
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return fail(TokenInputError::InvalidEncoding);
      }
      // Joins the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++i steps
      // past the low unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return fail(TokenInputError::InvalidEncoding);
    }
    if (c < 0x80) {
      out.push_back(static_cast<std::uint8_t>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<std::uint8_t>(0xC0 | c >> 6));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<std::uint8_t>(0xE0 | c >> 12));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    } else {
      // Only joined pairs reach here, so c is at most 0x10FFFF and the lead byte stays within 0xF0
      // to 0xF4.
      out.push_back(static_cast<std::uint8_t>(0xF0 | c >> 18));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace brenvia::configure
