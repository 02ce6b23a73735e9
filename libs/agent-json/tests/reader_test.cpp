// The pull reader on the text path: syntax, whitespace, trailing text, UTF-8, nesting, skipping, numbers.
#include <gtest/gtest.h>

#include <string>

#include "agent-json/json.hpp"
#include "test_records.hpp"

namespace brenvia::json {
namespace {

using testing::Envelope;
using testing::on_text;

// nested_arrays(3) is "[[[]]]", three levels, with inner placed at the innermost level.
std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// One malformed text and the syntax error kind that parse_tree_k must report for it.
struct SyntaxCase {
  const char* text;
  SyntaxError expected;
};

TEST(Reader, RefusesMalformedJsonWithTheSyntaxErrorKind) {
  // A top-level value cut short at the end of the text ("1.", "nul", "\"abc") reports
  // end_of_input. Inside an array the next byte is seen, so "[1.]" gives invalid_number and
  // "[nul]" gives expected_value.
  const SyntaxCase cases[] = {
      {"", SyntaxError::end_of_input},
      {" \t\r\n", SyntaxError::end_of_input},
      {"01", SyntaxError::invalid_number},
      {"-01", SyntaxError::invalid_number},
      {"+1", SyntaxError::expected_value},
      {".5", SyntaxError::expected_value},
      {"1.", SyntaxError::end_of_input},
      {"[1.]", SyntaxError::invalid_number},
      {"[1e]", SyntaxError::invalid_number},
      {"[-]", SyntaxError::invalid_number},
      {"NaN", SyntaxError::expected_value},
      {"[Infinity]", SyntaxError::expected_value},
      {"[1,]", SyntaxError::trailing_comma},
      {"{\"a\":1,}", SyntaxError::trailing_comma},
      {"[1 2]", SyntaxError::expected_comma_or_array_end},
      {"{\"a\":1 \"b\":2}", SyntaxError::expected_comma_or_object_end},
      {"{\"a\" 1}", SyntaxError::expected_colon},
      {"{a:1}", SyntaxError::key_must_be_string},
      {"{1:1}", SyntaxError::key_must_be_string},
      {"[nul]", SyntaxError::expected_value},
      {"nul", SyntaxError::end_of_input},
      {"[True]", SyntaxError::expected_value},
      {"\"a\tb\"", SyntaxError::control_character_in_string},
      {"\"a\nb\"", SyntaxError::control_character_in_string},
      {"\"\\x\"", SyntaxError::invalid_escape},
      {"\"\\u12G4\"", SyntaxError::invalid_escape},
      {"\"\\ud800\"", SyntaxError::lone_surrogate},
      {"\"\\udc00\"", SyntaxError::lone_surrogate},
      {"\"\\ud800\\u0041\"", SyntaxError::lone_surrogate},
      {"\"\xff\"", SyntaxError::invalid_utf8},
      {"\"\xc0\xaf\"", SyntaxError::invalid_utf8},        // overlong '/'
      {"\"\xed\xa0\x80\"", SyntaxError::invalid_utf8},    // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", SyntaxError::invalid_utf8},  // above U+10FFFF
      {"\"abc", SyntaxError::end_of_input},
      {"\xef\xbb\xbf{}", SyntaxError::expected_value},  // a BOM is not whitespace
      {"\f1", SyntaxError::expected_value},
      {"[/*c*/1]", SyntaxError::expected_value},
  };
  // Every failure must also carry a line and column.
  for (const auto& c : cases) {
    auto tree = parse_tree_k(c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error().kind, ErrorKind::syntax) << c.text;
    EXPECT_EQ(tree.error().syntax, c.expected) << c.text << ": " << tree.error().message();
    EXPECT_TRUE(tree.error().has_position()) << c.text;
  }
}

TEST(Reader, ReportsOneBasedLineAndByteColumn) {
  auto tree = parse_tree_k("{\n  \"a\": 1,\n  \"b\": tru\n}");
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().line, 3u);
  EXPECT_EQ(tree.error().column, 11u);  // the byte where "tru" stops being a literal
  EXPECT_NE(tree.error().message().find("line 3 column 11"), std::string::npos);
}

TEST(Reader, AllowsOnlySpaceTabLineFeedAndCarriageReturnAroundTheValue) {
  const std::string envelope = R"({"success":true,"code":0,"message":"m"})";
  EXPECT_TRUE(on_text<Envelope>(" \t\r\n" + envelope + "\r\n  "));
  // Form feed, no-break space, NUL and a BOM are not whitespace. Any of them after the value is
  // trailing characters, not a syntax error.
  const std::string tails[] = {"x", "{}", " 1", "\f", "\xc2\xa0", std::string(1, '\0'), "\xef\xbb\xbf"};
  for (const std::string& tail : tails) {
    auto r = on_text<Envelope>(envelope + tail);
    ASSERT_FALSE(r) << tail;
    EXPECT_EQ(r.error().kind, ErrorKind::trailing_characters) << tail;
  }
}

TEST(Reader, DecodesEscapesAndKeepsRawUtf8) {
  // 9 ASCII bytes, then 2 for U+00E9, 3 for U+4E2D, 4 for the surrogate pair and 1 for the decoded
  // NUL make 19. The length is given explicitly because the NUL would end a plain C string.
  auto s = from_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\u4E2D\ud83d\ude00\u0000")");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\0", 19));
  // Plain, escaped and non-ASCII runs in every order.
  auto mixed = from_json<std::string>("\"ab\\tc\xe4\xb8\xad\xe4\xb8\xad" "de\\u0041f\xc3\xa9" "g\\\\\"");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, "ab\tc\xe4\xb8\xad\xe4\xb8\xad" "deAf\xc3\xa9" "g\\");
  auto raw = from_json<std::string>("\"\x7f\xc2\x80\xe4\xb8\xad\"");  // DEL and C1 raw are allowed
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "\x7f\xc2\x80\xe4\xb8\xad");
}

TEST(Reader, OpeningThe128thLevelFails) {
  // 127 levels parse. Opening the 128th fails with the column of its bracket, 128, whether it is
  // an array or an object.
  auto ok = parse_tree_k(nested_arrays(127));
  EXPECT_TRUE(ok);
  for (const std::string& text : {nested_arrays(128), std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')}) {
    auto r = parse_tree_k(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::nesting_limit);
    EXPECT_EQ(r.error().column, 128u);
  }
  // The other tree type and canonical_json keep the same limit.
  EXPECT_FALSE(parse_tree_l(nested_arrays(128)));
  EXPECT_FALSE(canonical_json(nested_arrays(128)));
  EXPECT_TRUE(canonical_json(nested_arrays(127)));
}

TEST(Reader, NestingCountsFromTheEnvelopeForDeclaredFieldsButNotForSkippedOnes) {
  // The envelope is level 1, so its data may hold 126 more levels.
  const std::string head = R"({"success":true,"code":0,"message":"m",)";
  // The envelope plus 126 levels is 127; one level more reaches 128 and fails.
  EXPECT_TRUE(on_text<Envelope>(head + "\"data\":" + nested_arrays(126) + "}"));
  auto deep = on_text<Envelope>(head + "\"data\":" + nested_arrays(127) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::nesting_limit);
  // An undeclared key is skipped without counting levels, even at 1000.
  EXPECT_TRUE(on_text<Envelope>(head + "\"other\":" + nested_arrays(1000) + "}"));
}

TEST(Reader, SkipsA100000DeepValueWithoutRecursion) {
  // About 1 MiB of nesting under an undeclared key: passed over with the skipper's own stack.
  std::string deep;
  // Levels alternate between arrays and {"k": objects, and the closers are emitted in reverse
  // order so that each one matches its opener.
  for (int i = 0; i < 100000; ++i) deep += i % 2 == 0 ? "[" : "{\"k\":";
  deep += "1";
  for (int i = 100000 - 1; i >= 0; --i) deep += i % 2 == 0 ? "]" : "}";
  const std::string text = R"({"success":true,"code":0,"message":"m","x":)" + deep + "}";
  auto r = on_text<Envelope>(text);
  ASSERT_TRUE(r) << r.error().message();
  // The same nesting where it is read is refused at level 128, never deeper.
  auto tree = parse_tree_k(deep);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().kind, ErrorKind::nesting_limit);
}

TEST(Reader, SkippedValuesAreCheckedForFormOnly) {
  const std::string head = R"({"success":true,"code":0,"message":"m","x":)";
  // Not UTF-8 tested, surrogates not paired.
  EXPECT_TRUE(on_text<Envelope>(head + "\"\\ud800\"}"));
  EXPECT_TRUE(on_text<Envelope>(head + "[\"\xff\",{\"\\udc00\":1}]}"));
  // But well-formed: literals, numbers, escapes, controls, commas.
  struct Bad {
    const char* value;
    SyntaxError syntax;
  };
  // Each value sits under the undeclared key x and must still fail with its syntax kind.
  const Bad bad[] = {{"[1,]", SyntaxError::trailing_comma},   {"{\"a\":1,}", SyntaxError::trailing_comma},
                     {"[01]", SyntaxError::invalid_number},   {"nul", SyntaxError::expected_value},
                     {"\"\\q\"", SyntaxError::invalid_escape}, {"\"a\tb\"", SyntaxError::control_character_in_string},
                     {"{1:2}", SyntaxError::key_must_be_string}, {"[1 2]", SyntaxError::expected_comma_or_array_end}};
  for (const auto& b : bad) {
    auto r = on_text<Envelope>(head + b.value + "}");
    ASSERT_FALSE(r) << b.value;
    EXPECT_EQ(r.error().syntax, b.syntax) << b.value;
  }
}

TEST(Reader, ReadStringsAndKeysAreAlwaysChecked) {
  const std::string head = R"({"success":true,"code":0,"message":)";
  // message is a declared field, so its string is decoded and the lone surrogate is refused.
  auto bad_value = on_text<Envelope>(head + "\"\\ud800\"}");
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().syntax, SyntaxError::lone_surrogate);
  // The key is not declared, but keys are always checked as UTF-8.
  auto bad_key = on_text<Envelope>(head + "\"m\",\"\xff\":1}");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().syntax, SyntaxError::invalid_utf8);
}

TEST(Reader, KeysAreComparedAfterUnescapingAndExactly) {
  auto r = on_text<Envelope>(R"({"\u0073uccess":true,"code":0,"message":"m"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success);
  // Success differs in case: it is treated as a different key, and success is missing.
  auto cased = on_text<Envelope>(R"({"Success":true,"code":0,"message":""})");
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().kind, ErrorKind::missing_field);
  EXPECT_EQ(cased.error().name, "success");
}

TEST(Reader, ClassifiesNumbersAndKeepsTheirText) {
  struct Case {
    const char* text;
    Number::Class cls;
  };
  // Boundaries of each class: the u64 maximum fits and one more becomes other; the i64 minimum
  // fits and one less becomes other. -0, fractions and exponents are other, and the text is kept
  // as written, trailing zero included.
  const Case cases[] = {{"0", Number::Class::u64},
                        {"18446744073709551615", Number::Class::u64},
                        {"18446744073709551616", Number::Class::other},
                        {"-1", Number::Class::i64},
                        {"-9223372036854775808", Number::Class::i64},
                        {"-9223372036854775809", Number::Class::other},
                        {"-0", Number::Class::other},
                        {"12.50", Number::Class::other},
                        {"1E2", Number::Class::other},
                        {"12345678901234567890123", Number::Class::other}};
  for (const auto& c : cases) {
    Source src(c.text);
    auto n = src.read_number();
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->cls, c.cls) << c.text;
    EXPECT_EQ(n->text, c.text);
  }
}

TEST(Reader, PullApiWalksObjectsAndArrays) {
  Source src(R"( {"a" : [true, null, "x"], "b":{}} )");
  ASSERT_TRUE(src.begin_object());
  std::string_view key;
  ASSERT_TRUE(*src.next_key(key));
  EXPECT_EQ(key, "a");
  ASSERT_TRUE(src.begin_array());
  ASSERT_TRUE(*src.next_element());
  EXPECT_TRUE(*src.read_bool());
  ASSERT_TRUE(*src.next_element());
  EXPECT_TRUE(src.read_null());
  ASSERT_TRUE(*src.next_element());
  EXPECT_EQ(*src.read_string_view(), "x");
  EXPECT_FALSE(*src.next_element());
  ASSERT_TRUE(*src.next_key(key));
  EXPECT_EQ(key, "b");
  // Inside the outer object the depth is 1. It returns to 0 once next_key reports the end, and
  // finish then accepts the text, since only whitespace follows.
  EXPECT_EQ(src.depth(), 1u);
  ASSERT_TRUE(src.skip_value());
  EXPECT_FALSE(*src.next_key(key));
  EXPECT_EQ(src.depth(), 0u);
  EXPECT_TRUE(src.finish());
}

TEST(Reader, RawValueKeepsTheBytesAsWritten) {
  // The surrounding spaces are dropped, but inner spacing and spellings such as 1.50 and -0 stay
  // as written.
  auto raw = from_json<RawJson>(" {\"b\": 1.50 ,\"a\":[-0]} ");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, "{\"b\": 1.50 ,\"a\":[-0]}");
  // A raw value is still checked, so a lone surrogate is refused.
  EXPECT_FALSE(from_json<RawJson>("{\"a\":\"\\ud800\"}"));
}

}  // namespace
}  // namespace brenvia::json
