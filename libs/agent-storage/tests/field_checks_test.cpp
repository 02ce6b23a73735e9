/*
 * Tests the field checks and canonical JSON helpers: check_text_field with its byte limit,
 * check_identifier, is_code_text, canonical_payload_json and payload_hash. The table cases pair
 * each input with whether it must pass, or with the canonical text it must become.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent-storage/field_checks.hpp"

namespace brenvia::storage {
namespace {

TEST(FieldChecks, TextFieldRule) {
  struct Case {
    std::string value;
    bool ok;
  };
  std::string chinese40;
  // "订" is three bytes in UTF-8, so 40 of them make 120 bytes. That fits within 128, which shows
  // the limit counts bytes, not characters.
  for (int i = 0; i < 40; ++i) chinese40 += "订";  // 120 bytes
  // A space inside the value is accepted. Leading or trailing spaces, U+3000, tab, newline,
  // U+0085, empty text and invalid UTF-8 are all refused.
  const Case cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {chinese40, true},
      {"a b", true},                 {" ab", false},                 {"ab ", false},
      {"ab\u3000", false},           {"a\tb", false},                {"a\nb", false},
      {"", false},                   {"a\u0085b", false},            {std::string("a\xff"), false},
  };
  for (const Case& c : cases) {
    auto result = check_text_field("client_id", c.value, 128);
    EXPECT_EQ(result.has_value(), c.ok) << c.value;
    if (!result) {
      // The error text names the field only, never the value.
      EXPECT_EQ(result.error().display(), "invalid local storage field: client_id");
    }
  }
}

TEST(FieldChecks, IdentifierRule) {
  struct Case {
    std::string value;
    bool ok;
  };
  // The accepted sample mixes letters, digits and the characters _ : - . within 96 bytes. Spaces,
  // slashes, empty text and non-ASCII text are refused.
  const Case cases[] = {{"Src_1:a-b.c", true}, {std::string(96, 'x'), true}, {std::string(97, 'x'), false},
                        {"", false},           {"a b", false},                {"a/b", false},
                        {"订单", false}};
  for (const Case& c : cases) EXPECT_EQ(check_identifier("source_id", c.value).has_value(), c.ok) << c.value;
}

TEST(FieldChecks, CodeTextRule) {
  // Upper-case letters and underscores pass, up to 64 characters. Lower case, a hyphen and empty
  // text fail.
  EXPECT_TRUE(is_code_text("ERP_SQL_FAILED"));
  EXPECT_TRUE(is_code_text(std::string(64, 'A')));
  EXPECT_FALSE(is_code_text(std::string(65, 'A')));
  EXPECT_FALSE(is_code_text("erp_sql_failed"));
  EXPECT_FALSE(is_code_text("SYNC-1"));
  EXPECT_FALSE(is_code_text(""));
}

TEST(CanonicalPayload, SortsMembersKeepsNumbersAndEscapesMinimally) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  const Case cases[] = {
      {R"( { "b" : 2.50, "a" : [1e3, -0, true, null] } )", R"({"a":[1e3,-0,true,null],"b":2.50})"},
      {R"({"z":{"y":1,"x":2},"a":"\/\u00e9\u001b\n"})", "{\"a\":\"/\xc3\xa9\\u001b\\n\",\"z\":{\"x\":2,\"y\":1}}"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"\"plain\"\n", R"("plain")"},
  };
  for (const Case& c : cases) {
    auto out = canonical_payload_json(c.input);
    ASSERT_TRUE(out.has_value()) << c.input;
    EXPECT_EQ(*out, c.canonical);
  }
  // Same content, different spelling of the whitespace or member order: same hash; 1.5 and 1.50 differ.
  EXPECT_EQ(payload_hash(*canonical_payload_json(R"({"a":1, "b":2})")).value(),
            payload_hash(*canonical_payload_json(R"({"b":2,"a":1})")).value());
  // Numbers are not normalised, so 1.5 and 1.50 stay different.
  EXPECT_NE(*canonical_payload_json(R"({"a":1.5})"), *canonical_payload_json(R"({"a":1.50})"));
}

TEST(CanonicalPayload, RefusesWhatIsNotOneValueWithinTheDepthLimit) {
  // 127 nested arrays pass and 128 fail, which puts the depth limit between them.
  std::string deep127 = std::string(127, '[') + std::string(127, ']');
  std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(canonical_payload_json(deep127).has_value());
  // Two values, trailing text and empty input are all refused under the field "payload_json".
  for (const std::string& bad : {deep128, std::string("{} {}"), std::string("{}x"), std::string("")}) {
    auto out = canonical_payload_json(bad);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().field(), "payload_json");
  }
}

}  // namespace
}  // namespace brenvia::storage
