/*
 * Tests the ASCII helpers: case mapping and case-insensitive comparison that touch only bytes
 * below 0x80, hex digit values and 64-digit hex checks, path identifiers with optional length
 * bounds, and ULID text.
 */
#include "agent-core/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia {
namespace {

TEST(Ascii, CaseMappingLeavesNonAsciiBytesAlone) {
  // The UTF-8 bytes of the non-ASCII letter stay unchanged while the ASCII letters are mapped.
  EXPECT_EQ(ascii_lowercase("SELECT Ab-Z\xC3\x84"), "select ab-z\xC3\x84");
  EXPECT_EQ(ascii_uppercase("with (nolock) \xC3\xA4"), "WITH (NOLOCK) \xC3\xA4");
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  // These two letters differ only in non-ASCII bytes, so they don't compare equal.
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
}

TEST(Ascii, HexDigitsAndDigests) {
  EXPECT_EQ(ascii_hex_value('f'), 15);
  EXPECT_EQ(ascii_hex_value('A'), 10);
  // A character that is not hex gives -1.
  EXPECT_EQ(ascii_hex_value('g'), -1);
  const std::string lower(64, 'a');
  std::string mixed = lower;
  mixed[3] = 'F';
  EXPECT_TRUE(is_hex64(lower));
  EXPECT_TRUE(is_lower_hex64(lower));
  EXPECT_TRUE(is_hex64(mixed));
  // is_lower_hex64 refuses a single upper-case digit that is_hex64 accepts.
  EXPECT_FALSE(is_lower_hex64(mixed));
  EXPECT_FALSE(is_hex64(lower.substr(1)));
  EXPECT_FALSE(is_hex64(lower + "0"));
  std::string bad = lower;
  bad[10] = 'g';
  EXPECT_FALSE(is_hex64(bad));
}

TEST(Ascii, PathIdentifiersTakeOnlyBytesThatNeedNoEscaping) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // With default bounds, an identifier has 1 to 64 bytes of letters, digits, hyphens or
  // underscores; dots, slashes, percent signs, spaces and non-ASCII bytes are refused.
  const std::vector<Case> cases = {
      {"a", true},
      {std::string(64, 'Z'), true},
      {"Ab-9_x", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"a/b", false},
      {"a.b", false},
      {"a%2F", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_identifier(c.value), c.accepted) << c.value;
  // The two extra arguments set the minimum and maximum length, here 16 to 64 and then 1 to 26.
  EXPECT_TRUE(is_path_identifier(std::string(16, 'a'), 16, 64));
  EXPECT_FALSE(is_path_identifier(std::string(15, 'a'), 16, 64));
  EXPECT_FALSE(is_path_identifier(std::string(27, 'a'), 1, 26));
}

TEST(Ascii, UlidTextIsUpperCrockfordWithA128BitFirstDigit) {
  const std::string valid = "01HZY3K8D2W6Q9V5T7R4N0M1PX";
  EXPECT_TRUE(is_ulid_text(valid));
  // 26 base32 digits hold 130 bits, so the first digit may carry only 3 bits: 7 is the largest
  // allowed and 8 would exceed 128 bits.
  EXPECT_TRUE(is_ulid_text("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
  EXPECT_FALSE(is_ulid_text("8ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
  EXPECT_FALSE(is_ulid_text(valid.substr(1)));
  EXPECT_FALSE(is_ulid_text(valid + "0"));
  // Crockford base32 omits I, L, O and U, and lower case and hyphens are refused as well.
  for (char letter : {'I', 'L', 'O', 'U', 'z', '-'}) {
    std::string changed = valid;
    changed[5] = letter;
    EXPECT_FALSE(is_ulid_text(changed)) << letter;
  }
}

}  // namespace
}  // namespace brenvia
