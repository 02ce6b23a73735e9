/*
 * Checks the hex and Base64 codecs: exact output for known inputs, round trips at every length
 * from 0 to 69 bytes, and which DecodeError each malformed input yields. The decoders return an
 * expected-like result, and the test compares its error() against the reason it expects. The
 * secret-holding Base64 forms must agree with the plain ones byte for byte on success and error
 * for error on refusal.
 */
#include "agent-core/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvia {
namespace {

// Copies decoded bytes into a std::string so they can be compared with a vector's plain text.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Hex, EncodesLowerCaseAndDecodesBothCases) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode(std::string_view("")), "");

  auto decoded = hex_decode("000FA5ff");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);
  EXPECT_TRUE(hex_decode("")->empty());
}

// Length is judged before characters. "ab\n" has three characters and yields OddLength, not
// BadCharacter, while "0x12" is even and fails on the 'x'.
TEST(Hex, RefusesOddLengthAndForeignCharacters) {
  const struct {
    const char* text;
    DecodeError error;
  } cases[] = {
      {"abc", DecodeError::OddLength}, {"0", DecodeError::OddLength},     {"0g", DecodeError::BadCharacter},
      {" 0", DecodeError::BadCharacter}, {"0x12", DecodeError::BadCharacter}, {"ab\n", DecodeError::OddLength},
  };
  for (const auto& c : cases) {
    auto decoded = hex_decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(as_text(*decoded), plain);
  }
  // The standard alphabet's last two digits.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(*base64_decode("+/+/"), high);
}

// Each pass encodes the current bytes and then appends one more, so lengths 0 to 69 are covered
// and every remainder mod 3 is hit many times. The value n*37+11 wraps in uint8_t, giving varied
// bytes.
TEST(Base64, RoundTripsEveryLengthAndTheSecretFormAgrees) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 70; ++n) {
    const std::string text = base64_encode(bytes);
    // Padding always brings the text to a multiple of four, as one byte becomes "Zg==".
    EXPECT_EQ(text.size() % 4, 0u);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
    auto secret = base64_decode_secret(text);
    ASSERT_TRUE(secret);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), secret->bytes().begin(), secret->bytes().end()));
    EXPECT_EQ(base64_encode_secret(bytes).view(), text);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, StrictDecodeRefusals) {
  const struct {
    const char* text;
    DecodeError error;
  } cases[] = {
      {"Zg", DecodeError::BadLength},
      {"Zg=", DecodeError::BadLength},
      {"AAAAAAAAAAAAAAAAAAAAAA", DecodeError::BadLength},  // 16 bytes without their "=="
      {"Zm9v\n", DecodeError::BadLength},
      {"Zm 9", DecodeError::BadCharacter},
      {"Zg\r\n", DecodeError::BadCharacter},
      {"Zm9-", DecodeError::BadCharacter},  // URL-safe alphabet
      {"Zm9_", DecodeError::BadCharacter},
      {"Zm9\xC3", DecodeError::BadCharacter},
      {"Z=9v", DecodeError::BadPadding},
      {"Zg==Zg==", DecodeError::BadPadding},
      {"====", DecodeError::BadPadding},
      {"A===", DecodeError::BadPadding},
      {"Zh==", DecodeError::BadPadding},  // bits under the padding not zero
      {"Zm9=", DecodeError::BadPadding},
  };
  // Length is checked before characters here as well. "Zm9v\n" has five characters and gives
  // BadLength, while "Zg\r\n" has four and gives BadCharacter.
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
    // The secret decoder must refuse the same text for the same reason, so the two decoders cannot
    // drift apart.
    auto secret = base64_decode_secret(c.text);
    ASSERT_FALSE(secret) << c.text;
    EXPECT_EQ(secret.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace brenvia
