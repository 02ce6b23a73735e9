/*
 * Checks the generated UUID texts and the canonical-shape test is_uuid_text. One hundred generated
 * ids must be lower case, carry version digit 4 and a variant digit from 8 to b, and all differ.
 * The compact form must be 32 lower-case hex digits. The table test fixes which texts pass, in any
 * letter case.
 */
#include "agent-core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brenvia {
namespace {

TEST(UuidV4, LowerCaseVersion4TextsThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(is_uuid_text(id)) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    // Index 14 is the first digit of the third group: 8 digits, a dash, 4 digits and a dash come
    // before it, so it holds the version.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);

  const std::string compact = uuid_v4_compact();
  ASSERT_EQ(compact.size(), 32u);
  EXPECT_EQ(compact.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without the two dashes before it, the version digit moves from index 14 to 12.
  EXPECT_EQ(compact[12], '4');
}

TEST(IsUuidText, CanonicalFormOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca427", true},
      {"1B4E28BA-2FA1-4D2B-883F-0016D3CCA427", true},
      {"1b4E28bA-2fa1-4D2b-883F-0016d3CCa427", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not looked at
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca42", false},
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca4277", false},
      {"1b4e28ba2-fa1-4d2b-883f-0016d3cca427", false},
      {"1b4e28bg-2fa1-4d2b-883f-0016d3cca427", false},
      {"1b4e28ba2fa14d2b883f0016d3cca427----", false},
      {"1b4e28ba2fa14d2b883f0016d3cca427", false},
      {"{b4e28ba-2fa1-4d2b-883f-0016d3cca42}", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_uuid_text(text), expected) << text;
}

}  // namespace
}  // namespace brenvia
