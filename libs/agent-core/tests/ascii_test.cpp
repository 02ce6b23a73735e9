#include "agent-core/ascii.hpp"

#include <gtest/gtest.h>

namespace brenvia {
namespace {

TEST(Ascii, CaseMappingLeavesNonAsciiBytesAlone) {
  EXPECT_EQ(ascii_lowercase("SELECT Ab-Z\xC3\x84"), "select ab-z\xC3\x84");
  EXPECT_EQ(ascii_uppercase("with (nolock) \xC3\xA4"), "WITH (NOLOCK) \xC3\xA4");
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
}

TEST(Ascii, HexDigitsAndDigests) {
  EXPECT_EQ(ascii_hex_value('f'), 15);
  EXPECT_EQ(ascii_hex_value('A'), 10);
  EXPECT_EQ(ascii_hex_value('g'), -1);
  const std::string lower(64, 'a');
  std::string mixed = lower;
  mixed[3] = 'F';
  EXPECT_TRUE(is_hex64(lower));
  EXPECT_TRUE(is_lower_hex64(lower));
  EXPECT_TRUE(is_hex64(mixed));
  EXPECT_FALSE(is_lower_hex64(mixed));
  EXPECT_FALSE(is_hex64(lower.substr(1)));
  EXPECT_FALSE(is_hex64(lower + "0"));
  std::string bad = lower;
  bad[10] = 'g';
  EXPECT_FALSE(is_hex64(bad));
}

}  // namespace
}  // namespace brenvia
