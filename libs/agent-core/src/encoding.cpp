/*
 * Converts bytes to and from lowercase hexadecimal and padded base64 over the '+' and '/'
 * alphabet, decoding through 256-entry tables built at compile time in which kInvalid marks each
 * byte outside the alphabet. Base64 decoding takes two passes: base64_decoded_length checks the
 * whole text and yields the exact output size, then base64_decode_checked fills a buffer of that
 * size with no checks of its own, so it must only follow a successful first pass. Encoding sizes
 * its output the same way before base64_encode_into writes it, and the _secret variants run the
 * same paths into a SecretBuffer.
 */
#include "agent-core/encoding.hpp"

#include <array>

namespace brenvia {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks bytes outside an alphabet; no digit value reaches 0xFF, since hex digits stop at 15 and
// base64 digits at 63.
constexpr std::uint8_t kInvalid = 0xFF;

// Decoding accepts both letter cases, while append_hex only writes lower case.
constexpr std::array<std::uint8_t, 256> make_hex_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::uint8_t>(10 + i);
    table['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> make_base64_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  // Indexed by the unsigned byte value; each byte not in the alphabet, '=' included, keeps
  // kInvalid.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kHexTable = make_hex_table();
constexpr auto kBase64Table = make_base64_table();

// Checks the text and returns the decoded length; the decoding itself is a second pass, so that the target can
// be allocated once at its exact size.
Result<std::size_t, DecodeError> base64_decoded_length(std::string_view text) {
  if (text.size() % 4 != 0) return fail(DecodeError::BadLength);
  if (text.empty()) return std::size_t{0};
  std::size_t padding = 0;
  // text[size - 2] is in bounds because a non-empty multiple of 4 is at least 4. A third '=' is
  // not counted as padding, so it falls inside the body scan below.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - padding;
  for (std::size_t i = 0; i < body; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The table has no entry for '=', so a '=' before the padding lands here and is reported as
    // padding rather than as a stray character.
    if (kBase64Table[c] == kInvalid) return fail(c == '=' ? DecodeError::BadPadding : DecodeError::BadCharacter);
  }
  // Under the padding the last digit must carry only zero bits, else two texts would name the same bytes.
  if (padding == 1 && (kBase64Table[static_cast<unsigned char>(text[body - 1])] & 0x03) != 0) {
    return fail(DecodeError::BadPadding);
  }
  // Two '=' leave one byte in the 12 bits of two digits, so the second digit's low 4 bits must be
  // zero: "QQ==" passes ('Q' is 16, 16 & 0x0F is 0), "QR==" ('R' is 17) is refused.
  if (padding == 2 && (kBase64Table[static_cast<unsigned char>(text[body - 1])] & 0x0F) != 0) {
    return fail(DecodeError::BadPadding);
  }
  // Three bytes per group of four, less one per '=': "QUI=" gives 4 / 4 * 3 - 1 = 2.
  return text.size() / 4 * 3 - padding;
}

// `out` holds exactly the length base64_decoded_length gave for this text.
void base64_decode_checked(std::string_view text, std::uint8_t* out) {
  const std::size_t length = text.size();
  std::size_t i = 0;
  std::size_t o = 0;
  // A padded text leaves its last group for the tail below, which handles one or two '='.
  const std::size_t full = text.empty() || text.back() != '=' ? length : length - 4;
  for (; i < full; i += 4) {
    const std::uint32_t v = static_cast<std::uint32_t>(kBase64Table[static_cast<unsigned char>(text[i])]) << 18 |
                            static_cast<std::uint32_t>(kBase64Table[static_cast<unsigned char>(text[i + 1])]) << 12 |
                            static_cast<std::uint32_t>(kBase64Table[static_cast<unsigned char>(text[i + 2])]) << 6 |
                            static_cast<std::uint32_t>(kBase64Table[static_cast<unsigned char>(text[i + 3])]);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  if (i == length) return;
  const std::uint32_t v = static_cast<std::uint32_t>(kBase64Table[static_cast<unsigned char>(text[i])]) << 18 |
                          static_cast<std::uint32_t>(kBase64Table[static_cast<unsigned char>(text[i + 1])]) << 12;
  // The final group always has two real digits, which fill the first byte; a third digit, as 'I'
  // in "QUI=", adds the second.
  out[o++] = static_cast<std::uint8_t>(v >> 16);
  if (text[i + 2] != '=') {
    const std::uint32_t w = v | static_cast<std::uint32_t>(kBase64Table[static_cast<unsigned char>(text[i + 2])]) << 6;
    out[o++] = static_cast<std::uint8_t>(w >> 8);
  }
}

}  // namespace

std::string_view decode_error_text(DecodeError error) noexcept {
  switch (error) {
    case DecodeError::OddLength: return "odd number of hexadecimal digits";
    case DecodeError::BadLength: return "base64 length is not a multiple of 4";
    case DecodeError::BadCharacter: return "character outside the alphabet";
    case DecodeError::BadPadding: return "bad base64 padding";
  }
  return "decode error";
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

// Appends after any existing contents of `out` with a single resize; each byte becomes its high
// nibble's digit then its low nibble's, so 0xA5 gives "a5".
void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[at + 2 * i] = kHexDigits[bytes[i] >> 4];
    out[at + 2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
}

std::string hex_encode(std::string_view bytes) { return hex_encode(bytes_of(bytes)); }

Result<std::vector<std::uint8_t>, DecodeError> hex_decode(std::string_view text) {
  // Length is checked before any digit, so "abc" reports OddLength; empty text yields an empty
  // vector.
  if (text.size() % 2 != 0) return fail(DecodeError::OddLength);
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t high = kHexTable[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kHexTable[static_cast<unsigned char>(text[2 * i + 1])];
    if (high == kInvalid || low == kInvalid) return fail(DecodeError::BadCharacter);
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

namespace {

// Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
std::size_t base64_encoded_length(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// Writes exactly base64_encoded_length(bytes.size()) characters at `out`.
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out) noexcept {
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16 |
                            static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    out[o++] = kBase64Alphabet[v >> 18];
    out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
    out[o++] = kBase64Alphabet[(v >> 6) & 0x3F];
    out[o++] = kBase64Alphabet[v & 0x3F];
  }
  // One or two trailing bytes are zero-extended into a group: the single byte 0x4D gives digits 19
  // and 16, written "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    out[o++] = kBase64Alphabet[v >> 18];
    out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
    out[o++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    out[o++] = '=';
  }
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(base64_encoded_length(bytes.size()), '\0');
  base64_encode_into(bytes, out.data());
  return out;
}

SecretBuffer base64_encode_secret(std::span<const std::uint8_t> bytes) {
  // The text is written straight into the SecretBuffer, so it never sits in a std::string first.
  SecretBuffer out(base64_encoded_length(bytes.size()));
  base64_encode_into(bytes, reinterpret_cast<char*>(out.data()));
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(bytes_of(bytes)); }

Result<std::vector<std::uint8_t>, DecodeError> base64_decode(std::string_view text) {
  auto length = base64_decoded_length(text);
  if (!length) return fail(length.error());
  std::vector<std::uint8_t> out(*length);
  base64_decode_checked(text, out.data());
  return out;
}

Result<SecretBuffer, DecodeError> base64_decode_secret(std::string_view text) {
  auto length = base64_decoded_length(text);
  if (!length) return fail(length.error());
  SecretBuffer out(*length);
  base64_decode_checked(text, out.data());
  return out;
}

}  // namespace brenvia
