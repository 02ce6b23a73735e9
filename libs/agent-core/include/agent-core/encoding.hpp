// Hexadecimal and Base64 (RFC 4648, standard alphabet, with padding).
#pragma once

#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

enum class DecodeError : std::uint8_t {
  OddLength,     // hex text of odd length
  BadLength,     // base64 text whose length is not a multiple of 4
  BadCharacter,  // a byte outside the alphabet (white space included)
  BadPadding,    // "=" anywhere but at the end, more than two of them, or non-zero bits under the padding
};
std::string_view decode_error_text(DecodeError error) noexcept;

// The bytes of a text, and the text of bytes: views, no copy.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_of(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// The same digits appended to `out`.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);
// Accepts upper- and lower-case digits; nothing else.
Result<std::vector<std::uint8_t>, DecodeError> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The same text in a buffer that wipes itself (a label PDF's Base64 is as private as the PDF).
SecretBuffer base64_encode_secret(std::span<const std::uint8_t> bytes);
// Strict: length a multiple of 4, only the standard alphabet, "=" only as the last one or two characters, and
// the bits under the padding zero (the one canonical text per byte string). No white space, no line breaks.
Result<std::vector<std::uint8_t>, DecodeError> base64_decode(std::string_view text);
// The same, into a buffer that wipes itself (for decoded secrets).
Result<SecretBuffer, DecodeError> base64_decode_secret(std::string_view text);

}  // namespace brenvia
