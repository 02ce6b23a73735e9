// The compact writer: escapes, integers, floats, number text, record writing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "agent-json/json.hpp"
#include "test_records.hpp"

namespace brenvia::json {
namespace {

// finish consumes the writer. A failure is turned into "<failed>", so it cannot be mistaken for an
// expected output.
std::string written_string(std::string_view text) {
  Writer w;
  w.write_string(text);
  auto out = std::move(w).finish();
  return out ? *out : "<failed>";
}

TEST(Writer, EscapesOnlyWhatTheWireRulesEscape) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x0b", R"("\u000b")"},
      {"\x1b", R"("\u001b")"},
      {"\x1f", R"("\u001f")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"\xc2\x85", "\"\xc2\x85\""},                    // C1 control raw
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},            // 中
      {"\xe2\x80\xa8\xef\xbb\xbf", "\"\xe2\x80\xa8\xef\xbb\xbf\""},  // U+2028, U+FEFF raw
      {"\xe6\xad\xa3\xe5\xbc\x8f\xe7\x8e\xaf\xe5\xa2\x83", "\"\xe6\xad\xa3\xe5\xbc\x8f\xe7\x8e\xaf\xe5\xa2\x83\""},
      {std::string(40, 'x') + "\x1b" + std::string(40, 'y'), "\"" + std::string(40, 'x') + "\\u001b" + std::string(40, 'y') + "\""},
      // CJK runs around escapes, across the 16-byte blocks the scan reads.
      {"\xe9\x98\xbf\xe8\x8e\xab\xe8\xa5\xbf\xe6\x9e\x97\xe8\x83\xb6\xe5\x9b\x8a\"\xe4\xb8\xad\\\n\xe5\x9b\xbd\x01",
       "\"\xe9\x98\xbf\xe8\x8e\xab\xe8\xa5\xbf\xe6\x9e\x97\xe8\x83\xb6\xe5\x9b\x8a\\\"\xe4\xb8\xad\\\\\\n\xe5\x9b\xbd\\u0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written_string(c.in), c.out) << c.in;
}

TEST(Writer, RefusesTextThatIsNotUtf8) {
  // Also sequences cut by a character that is escaped, and bad bytes after long valid runs.
  const std::string long_run = std::string(20, 'x') + "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad";
  // The cases cover a stray 0xff, a cut two-byte lead, an encoded surrogate, overlong forms, a
  // code point above U+10FFFF, multi-byte sequences cut by a quote or a newline, and bad bytes
  // after long valid runs.
  for (const std::string& bad : {std::string("\xff"), std::string("a\xc3"), std::string("\xed\xa0\x80"),
                                 std::string("\xc0\xaf"), std::string("\xe4\xb8\"\xad"), std::string("\xe4\xb8\n"),
                                 std::string("\"\xff"), std::string("\xf4\x90\x80\x80"), std::string("\xe0\x80\xaf"),
                                 long_run + "\xe4\xb8", long_run + "\n\xbf" + long_run}) {
    Writer w;
    w.begin_object();
    w.key("a");
    w.write_string(bad);
    w.end_object();
    auto out = std::move(w).finish();
    ASSERT_FALSE(out);
    // The calls in between do not fail; the error appears only at finish, as ErrorKind::custom.
    EXPECT_EQ(out.error().kind, ErrorKind::custom);
  }
  // Keys are checked for UTF-8 in the same way as values.
  Writer bad_key;
  bad_key.begin_object();
  bad_key.key("\xff");
  bad_key.write_null();
  bad_key.end_object();
  EXPECT_FALSE(std::move(bad_key).finish());
}

// The extreme values are written with every digit and no exponent.
TEST(Writer, WritesIntegersInFull) {
  Writer w;
  w.begin_array();
  w.write_u64(std::numeric_limits<std::uint64_t>::max());
  w.write_i64(std::numeric_limits<std::int64_t>::min());
  w.write_i64(-1000);
  w.write_u64(0);
  w.end_array();
  EXPECT_EQ(*std::move(w).finish(), "[18446744073709551615,-9223372036854775808,-1000,0]");
}

// Integral doubles keep ".0", and shortest digits let 0.1 come out as "0.1". The plain layout
// holds from 1e-5 up to just below 1e16: 9.9999e-6 and 1e16 switch to an exponent, while
// 9999999999999998.0 stays plain. NaN and both infinities are written as null.
TEST(Writer, FormatsFloatsWithShortestDigitsAndTheLayoutRule) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {100, "100.0"},
      {75, "75.0"},
      {60, "60.0"},
      {0.1, "0.1"},
      {0.00012, "0.00012"},
      {1e-5, "0.00001"},
      {9.9999e-6, "9.9999e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.234e33, "1.234e33"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.in), c.out) << c.out;
}

// format_f32_plain never uses an exponent or a trailing ".0": 1e20f is written as 21 digits, and
// 1e-7f with seven decimal places.
TEST(Writer, FormatsThirtyTwoBitFloatsPlain) {
  EXPECT_EQ(format_f32_plain(100.0f), "100");
  EXPECT_EQ(format_f32_plain(1e20f), "100000000000000000000");
  EXPECT_EQ(format_f32_plain(0.1f), "0.1");
  EXPECT_EQ(format_f32_plain(-1.5f), "-1.5");
  EXPECT_EQ(format_f32_plain(1e-7f), "0.0000001");
}

// write_number_text copies valid JSON number text unchanged, including forms a double would not
// keep. Text that is not a JSON number fails at finish: a leading zero, a trailing dot, a plus
// sign, empty text, a trailing space or NaN.
TEST(Writer, WritesNumberTextAsWrittenAndRefusesNonNumbers) {
  Writer w;
  w.begin_array();
  for (std::string_view t : {"12.50", "-0", "1E2", "12345678901234567890123"}) w.write_number_text(t);
  w.end_array();
  EXPECT_EQ(*std::move(w).finish(), "[12.50,-0,1E2,12345678901234567890123]");
  for (std::string_view bad : {"01", "1.", "+1", "", "1 ", "NaN"}) {
    Writer b;
    b.write_number_text(bad);
    EXPECT_FALSE(std::move(b).finish()) << bad;
  }
}

TEST(Writer, WritesCompactNestedStructure) {
  // The --check line of an update check with no release: members as the caller orders them.
  Writer w;
  w.begin_object();
  w.key("available");
  w.write_bool(false);
  w.key("currentVersion");
  w.write_string("0.1.20");
  w.key("manifest");
  w.write_null();
  w.key("schemaVersion");
  w.write_u64(1);
  w.key("list");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  // write_f64 follows format_f64, so 1.0 keeps its ".0" inside the array.
  w.write_f64(1.0);
  w.end_array();
  w.end_object();
  EXPECT_EQ(*std::move(w).finish(),
            R"({"available":false,"currentVersion":"0.1.20","manifest":null,"schemaVersion":1,"list":[{},[],1.0]})");
}

// The indented layout uses two spaces per level and ": " after keys. An empty array stays "[]" and
// an empty record "{}" on one line. The record's omit rules still apply.
TEST(Writer, IndentedLayoutForFilesThatAskForIt) {
  testing::Status s;
  s.max_count = 3;
  s.parcels.push_back(testing::Parcel{"p1", testing::Role::CHILD, {"w"}, testing::RenderMode::REDRAWN, std::nullopt, 9});
  s.parcels.push_back(testing::Parcel{"p2", testing::Role::MAIN, {}, testing::RenderMode::ORIGINAL, "n", 1});
  const std::string expected =
      "{\n"
      "  \"deviceName\": null,\n"
      "  \"maxCount\": 3,\n"
      "  \"paused\": false,\n"
      "  \"parcels\": [\n"
      "    {\n"
      "      \"parcelId\": \"p1\",\n"
      "      \"role\": \"CHILD\",\n"
      "      \"waybills\": [\n"
      "        \"w\"\n"
      "      ],\n"
      "      \"renderMode\": \"REDRAWN\",\n"
      "      \"note\": null,\n"
      "      \"weight\": 9\n"
      "    },\n"
      "    {\n"
      "      \"parcelId\": \"p2\",\n"
      "      \"role\": \"MAIN\",\n"
      "      \"waybills\": [],\n"
      "      \"renderMode\": \"ORIGINAL\",\n"
      "      \"note\": \"n\",\n"
      "      \"weight\": 1\n"
      "    }\n"
      "  ],\n"
      "  \"total\": 0\n"
      "}";
  EXPECT_EQ(*to_json_indented(s), expected);
  EXPECT_EQ(*to_json_indented(testing::EmptyPayload{}), "{}");
  // What is written indented reads back as the same record.
  EXPECT_EQ(*from_json<testing::Status>(expected), s);
}

// An empty optional deviceName is written as null, but an empty parcels and an absent updatedAt
// are left out. Once set, they appear in declaration order.
TEST(Writer, RecordsWriteDeclarationOrderNullForNoneAndTheirOmitRules) {
  testing::Status s;
  s.max_count = 3;
  EXPECT_EQ(*to_json(s), R"({"deviceName":null,"maxCount":3,"paused":false,"total":0})");
  s.device_name = "d";
  s.updated_at = -5;
  s.parcels.push_back(testing::Parcel{"p1", testing::Role::CHILD, {}, testing::RenderMode::REDRAWN, std::nullopt, 9});
  EXPECT_EQ(*to_json(s), R"({"deviceName":"d","maxCount":3,"paused":false,"parcels":[{"parcelId":"p1","role":"CHILD",)"
                         R"("waybills":[],"renderMode":"REDRAWN","note":null,"weight":9}],"total":0,"updatedAt":-5})");
}

// omit_if_default applies to the field declared just before it, so deferOnly is dropped while
// false. The omit_if predicate drops widthMm when it is absent or not positive, so -1.0 is dropped
// like nullopt.
TEST(Writer, OmitIfDefaultAndPredicateRules) {
  struct Complete {
    std::uint32_t job = 0;
    bool defer_only = false;
    std::optional<double> width;
  };
  const auto codec = Record<Complete>("CompleteV1", UnknownKeys::refuse)
                        .field("job", &Complete::job)
                        .field("deferOnly", &Complete::defer_only, Presence::defaulted)
                        .omit_if_default()
                        .field("widthMm", &Complete::width, Presence::optional)
                        .omit_if([](const Complete& c) { return !c.width || *c.width <= 0; });
  EXPECT_EQ(*to_json(Complete{5, false, std::nullopt}, codec), R"({"job":5})");
  EXPECT_EQ(*to_json(Complete{5, true, 75.0}, codec), R"({"job":5,"deferOnly":true,"widthMm":75.0})");
  EXPECT_EQ(*to_json(Complete{5, false, -1.0}, codec), R"({"job":5})");
}

// A codec that writes its value through a second writer while the first is open (as a hash of a nested
// value would): the writers' reused buffers must not mix.
struct NestedText {
  std::string inner;
};
// NestedCodec reads a plain string, but on writing it serialises a two-element array with a
// separate to_json call and embeds that text as one escaped string.
struct NestedCodec {
  Result<void, Error> read(Source& src, NestedText& out) const { return src.read_string(out.inner); }
  void write(Writer& w, const NestedText& value) const {
    auto text = to_json(std::vector<std::string>{value.inner, value.inner});
    w.write_string(text ? *text : "");
  }
};

TEST(Writer, NestedWritersOnOneThreadStaySeparate) {
  struct Outer {
    NestedText a;
    std::string b;
  };
  const auto codec = Record<Outer>("Outer", UnknownKeys::refuse)
                        .field("a", &Outer::a, Presence::required, NestedCodec{})
                        .field("b", &Outer::b);
  // A 3000-byte b written after the nested call, over three rounds, must come through whole each
  // time, with "a" holding only the inner text.
  const std::string big(3000, 'x');
  for (int i = 0; i < 3; ++i) {
    auto text = to_json(Outer{{"q"}, big}, codec);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"a":"[\"q\",\"q\"]","b":")" + big + "\"}");
  }
}

// One value that is not UTF-8 makes the whole to_json fail instead of yielding partial text.
TEST(Writer, FailedValueFailsTheWholeRecord) {
  testing::Status s;
  s.device_name = std::string("\xff");
  auto out = to_json(s);
  ASSERT_FALSE(out);
}

}  // namespace
}  // namespace brenvia::json
