// The record framework and the field readers, on every path.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "agent-json/json.hpp"
#include "test_records.hpp"

namespace brenvia::json {
namespace {

using namespace testing;


// Each row is read only on the text path. `name` is compared only when it is set and the read
// failed. Every failure must also carry a position. The duplicate rows show that a declared key is
// refused at its second appearance, even when the first value was null. An undeclared key such as
// "traceId" may repeat, because the record skips unknown keys.
TEST(Envelope, AcceptsAndRefusesLikeTheCloudEnvelope) {
  struct Case {
    std::string text;
    std::string expected;  // "ok" or an error kind
    std::string name = "";   // key / missing field, when it matters
  };
  // The code rows are the i32 rules: 200.0 and 200.5 are invalid type, because only a plain
  // integer literal counts. 2147483648 is one past the i32 maximum, so it is invalid value.
  // -2147483648 is exactly the minimum, so it is ok. Key matching is case-sensitive, so "Success"
  // leaves success missing. The array form takes 3 or 4 elements because data is
  // optional_defaulted.
  const Case cases[] = {
      {R"({"success":true,"code":0,"message":"m"})", "ok"},
      {R"({"success":true,"code":0,"message":"m","data":null})", "ok"},
      {R"({"success":true,"code":0,"message":null})", "invalid type"},
      {R"({"success":true,"code":0,"data":{}})", "missing field", "message"},
      {R"({"message":"m"})", "missing field", "success"},
      {R"({"code":0,"message":"m"})", "missing field", "success"},
      {R"({"success":true,"code":200.0,"message":"m"})", "invalid type"},
      {R"({"success":true,"code":200.5,"message":"m"})", "invalid type"},
      {R"({"success":true,"code":2147483648,"message":"m"})", "invalid value"},
      {R"({"success":true,"code":"200","message":"m"})", "invalid type"},
      {R"({"success":true,"code":-2147483648,"message":"m"})", "ok"},
      {R"({"success":1,"code":0,"message":"m"})", "invalid type"},
      {R"({"success":"true","code":0,"message":"m"})", "invalid type"},
      {R"({"Success":true,"code":0,"message":""})", "missing field", "success"},
      {R"({"success":true,"code":0,"message":"m","data":null,"data":{}})", "duplicate field", "data"},
      // Raised before the second value is read: its own fault is never reached.
      {R"({"success":true,"code":0,"message":"m","message":nul})", "duplicate field", "message"},
      {R"({"success":true,"code":0,"message":"m","traceId":"t","traceId":{"a":[1]}})", "ok"},
      {R"([true,0,"m"])", "ok"},
      {R"([true,0,"m",null])", "ok"},
      {R"([true,0,"m",{"x":1}])", "ok"},
      {R"([true,0])", "invalid length"},
      {R"([true,0,"m",null,1])", "trailing characters"},
      {R"([true,0,"m",])", "syntax error"},
      {R"([true,0,null])", "invalid type"},
      {"", "syntax error"},
      {"null", "invalid type"},
      {R"("s")", "invalid type"},
      {"7", "invalid type"},
  };
  // The text is fed straight through from_json, with the codec found through
  // json_codec(Tag<Envelope>).
  for (const auto& c : cases) {
    auto r = on_text<Envelope>(c.text);
    // The message is appended only on failure, because r.error() exists only when the read failed.
    EXPECT_EQ(outcome(r), c.expected) << c.text << (r ? "" : ": " + r.error().message());
    if (!r && !c.name.empty()) {
      EXPECT_EQ(r.error().name, c.name) << c.text;
    }
    // On the text path every refusal, from syntax to missing field, is expected to carry a line
    // and column.
    if (!r) {
      EXPECT_TRUE(r.error().has_position()) << c.text;
    }
  }
}

// Object keys may arrive in any order, and `data` keeps its nested value as a tree. A short array
// reports how many elements it found and names the record by its wire name "ApiResponseV1".
TEST(Envelope, ReadsValuesAndTheShortArrayError) {
  auto r = on_text<Envelope>(R"({"data":{"b":[1,2.5]},"message":"m","code":-7,"success":false})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -7);
  EXPECT_EQ(r->message, "m");
  ASSERT_TRUE(r->data);
  // Writing the stored OrderedTree back keeps the key and the number 2.5 exactly as they were
  // read.
  EXPECT_EQ(*write_tree(*r->data), R"({"b":[1,2.5]})");

  auto none = on_text<Envelope>(R"([true,0,"m",null])");
  ASSERT_TRUE(none);
  // A null `data` reads as an empty optional, not as a tree holding null.
  EXPECT_FALSE(none->data);

  auto short_array = on_text<Envelope>("[true,0]");
  ASSERT_FALSE(short_array);
  // `count` is 2: the array ended before index 2, which is "message", the first required field it
  // lacks.
  EXPECT_EQ(short_array.error().count, 2u);
  // The expected text names 4 elements, the full length, even though 3 would have been accepted.
  EXPECT_EQ(short_array.error().expected, "struct ApiResponseV1 with 4 elements");

  auto wrong = on_text<Envelope>("null");
  // For a value that is neither object nor array, the expected text drops the element count, and
  // `found` names the JSON type seen.
  EXPECT_EQ(wrong.error().expected, "struct ApiResponseV1");
  EXPECT_EQ(wrong.error().found, "null");
}

// Each text is tried against seven integer widths on three paths, and all three paths must agree.
// An in-range integer is ok, and an integer out of range for the width is invalid value. A literal
// beyond u64 max or below i64 min, "-0", any fraction or exponent form, and every non-number are
// invalid type for all widths.
TEST(Integers, RangeAndTypeRulesOnEveryReadPath) {
  struct Case {
    const char* text;
    std::string u8, u16, u32, i16, i32, i64, u64;
  };
  // Short names keep each row on one line: ok, invalid type (ty), invalid value (va).
  const std::string ok = "ok", ty = "invalid type", va = "invalid value";
  const Case cases[] = {
      {"0", ok, ok, ok, ok, ok, ok, ok},
      {"255", ok, ok, ok, ok, ok, ok, ok},
      {"256", va, ok, ok, ok, ok, ok, ok},
      {"65536", va, va, ok, va, ok, ok, ok},
      {"32768", va, ok, ok, va, ok, ok, ok},
      {"-32768", va, va, va, ok, ok, ok, va},
      {"-1", va, va, va, ok, ok, ok, va},
      {"4294967295", va, va, ok, va, va, ok, ok},
      {"4294967296", va, va, va, va, va, ok, ok},
      {"2147483648", va, va, ok, va, va, ok, ok},
      {"-2147483649", va, va, va, va, va, ok, va},
      {"18446744073709551615", va, va, va, va, va, va, ok},
      {"18446744073709551616", ty, ty, ty, ty, ty, ty, ty},
      {"-9223372036854775808", va, va, va, va, va, ok, va},
      {"-9223372036854775809", ty, ty, ty, ty, ty, ty, ty},
      {"-0", ty, ty, ty, ty, ty, ty, ty},
      {"1.0", ty, ty, ty, ty, ty, ty, ty},
      {"1e0", ty, ty, ty, ty, ty, ty, ty},
      {"2.0", ty, ty, ty, ty, ty, ty, ty},
      {"\"5\"", ty, ty, ty, ty, ty, ty, ty},
      {"null", ty, ty, ty, ty, ty, ty, ty},
      {"true", ty, ty, ty, ty, ty, ty, ty},
      {"[1]", ty, ty, ty, ty, ty, ty, ty},
  };
  // `type_tag` is a value only for its type. The T, B and V letters in the failure message tell
  // which path disagreed.
  auto check = [](const char* text, const std::string& expected, auto type_tag, const char* name) {
    using T = decltype(type_tag);
    EXPECT_EQ(outcome(on_text<T>(text)), expected) << name << " T " << text;
    EXPECT_EQ(outcome(on_tree<T>(text)), expected) << name << " B " << text;
    EXPECT_EQ(outcome(on_value<T>(text)), expected) << name << " V " << text;
  };
  for (const auto& c : cases) {
    check(c.text, c.u8, std::uint8_t{}, "u8");
    check(c.text, c.u16, std::uint16_t{}, "u16");
    check(c.text, c.u32, std::uint32_t{}, "u32");
    check(c.text, c.i16, std::int16_t{}, "i16");
    check(c.text, c.i32, std::int32_t{}, "i32");
    check(c.text, c.i64, std::int64_t{}, "i64");
    check(c.text, c.u64, std::uint64_t{}, "u64");
  }
  // The extremes of the two 64-bit types read exactly, with no detour through double.
  EXPECT_EQ(*on_text<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*on_tree<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // The leading space moves the number to column 2, so the reported column points at the number
  // itself, not at the start of the text.
  auto err = on_text<std::uint8_t>(" 256");
  EXPECT_EQ(err.error().expected, "u8");
  // `found` quotes the literal with its kind, which lets the message show the refused value.
  EXPECT_EQ(err.error().found, "integer `256`");
  EXPECT_EQ(err.error().column, 2u);
}

// A double accepts any number form, integer or not. 18446744073709551616 lies one past u64 max,
// yet it still converts. 1e-400 underflows to 0.0 rather than failing.
TEST(Floats, AnyNumberReadsAlikeFromTextAndFromEveryTree) {
  struct Case {
    const char* text;
    double value;  // read on every path
  };
  for (const Case& c : std::vector<Case>{{"75", 75.0},
                                         {"75.0", 75.0},
                                         {"-1.5e2", -150.0},
                                         {"0.25", 0.25},
                                         {"-5", -5.0},
                                         {"18446744073709551616", 18446744073709551616.0},
                                         {"1e-400", 0.0}}) {
    EXPECT_EQ(*on_text<double>(c.text), c.value) << c.text;
    EXPECT_EQ(*on_tree<double>(c.text), c.value) << c.text;
    EXPECT_EQ(*on_value<double>(c.text), c.value) << c.text;
  }
  // Beyond the double range the same refusal on every path.
  EXPECT_EQ(on_text<double>("1e400").error().kind, ErrorKind::invalid_value);
  EXPECT_EQ(on_tree<double>("-1e400").error().kind, ErrorKind::invalid_value);
  EXPECT_EQ(on_value<double>("1e400").error().kind, ErrorKind::invalid_value);
  // Strings, null, booleans and arrays never convert to double, even when the text looks numeric.
  for (const char* bad : {"\"1\"", "null", "true", "[]"}) {
    EXPECT_EQ(on_text<double>(bad).error().kind, ErrorKind::invalid_type) << bad;
  }
}

// A float field with a range rule of its own, written as a custom codec over Source.
struct IntervalMs {
  // Milliseconds. The codec reads seconds and scales them by 1000.
  std::uint32_t ms = 0;
};
// A hand-written codec with read and write members, passed to from_json and from_tree in place of
// a json_codec lookup.
struct IntervalCodec {
  // The type is peeked before anything is consumed. This way a non-number fails through
  // src.unexpected with "f64" as the expected text, instead of through read_number.
  Result<void, Error> read(Source& src, IntervalMs& out) const {
    auto type = src.peek();
    if (!type) return fail(type.error());
    if (*type != ValueType::number) return fail(src.unexpected("f64"));
    auto n = src.read_number();
    if (!n) return fail(n.error());
    // On the buffered-tree path a non-integer number is refused outright. The table shows "1.5"
    // failing there while "5" reads as 5000.
    if (src.on_tree_k() && n->cls == Number::Class::other) return fail(Error::invalid_type("floating point", "f64"));
    const double x = n->to_double();
    // Allowed range is 0.1 to 60 seconds, both inclusive. The 1e400 row on the value path expects
    // this custom error, so that number reaches here, and the isfinite test refuses it as well as
    // any value above 60. at_here attaches the current position to the custom error.
    if (!std::isfinite(x) || x < 0.1 || x > 60) return fail(src.at_here(Error::custom("interval out of range")));
    // The value is rounded to the nearest millisecond. The table expects 1.2345 to give 1235,
    // 0.1005 to give 101 and 0.1004 to give 100.
    out.ms = static_cast<std::uint32_t>(std::round(x * 1000.0));
    return {};
  }
  // The value is written back as seconds, so 60000 ms is written as 60.
  void write(Writer& w, const IntervalMs& v) const { w.write_f64(v.ms / 1000.0); }
};

// Each row names the one path it runs on, because the codec's rule changes on the buffered path.
TEST(CustomCodec, IntervalRuleDiffersByReadPathAsDeclared) {
  struct Case {
    const char* text;
    ReadPath path;
    std::string expected;
  };
  const Case cases[] = {
      {"1.2345", ReadPath::text, "1235"},  {"0.0995", ReadPath::text, "interval out of range"},
      {"60.001", ReadPath::text, "interval out of range"}, {"60", ReadPath::text, "60000"},
      {"1.5", ReadPath::buffered, "invalid type"},         {"5", ReadPath::buffered, "5000"},
      {"0.1005", ReadPath::value, "101"},                  {"0.1004", ReadPath::value, "100"},
      {"1e400", ReadPath::value, "interval out of range"},
  };
  for (const auto& c : cases) {
    // Text rows use from_json, value rows use a CanonicalTree from parse_tree_l, and buffered rows
    // use an OrderedTree from parse_tree_k with ReadPath::buffered. Every input is valid JSON, so
    // the parsed trees are dereferenced directly.
    Result<IntervalMs, Error> r = c.path == ReadPath::text ? from_json<IntervalMs>(c.text, IntervalCodec{})
                                  : c.path == ReadPath::value
                                      ? from_tree<IntervalMs>(*parse_tree_l(c.text), IntervalCodec{})
                                      : from_tree<IntervalMs>(*parse_tree_k(c.text), ReadPath::buffered, IntervalCodec{});
    // On failure a custom error contributes its message (held in `expected`); any other error
    // contributes its kind text.
    const std::string got = r ? std::to_string(r->ms)
                              : (r.error().kind == ErrorKind::custom ? r.error().expected
                                                                     : std::string(error_kind_text(r.error().kind)));
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// Columns: t for text, b for buffered tree, p for payload tree, v for canonical tree. A variant is
// read from a string or from a one-key object whose value is null. On text, any other shape is a
// syntax error. The trees give invalid type or invalid value instead, and only the buffered tree
// also accepts an empty object as the value. Matching is exact, so case and trailing spaces give
// unknown variant.
TEST(Enumerations, StringOrOneKeyObjectWithTheReadPathRules) {
  struct Case {
    const char* text;
    std::string t, b, p, v;
  };
  const std::string ok = "ok", ty = "invalid type", va = "invalid value", sy = "syntax error", un = "unknown variant";
  const Case cases[] = {
      {R"("CHILD")", ok, ok, ok, ok},
      {R"({"CHILD":null})", ok, ok, ok, ok},
      {R"({"CHILD":{}})", ty, ok, ty, ty},
      {R"({"CHILD":0})", ty, ty, ty, ty},
      {R"({})", sy, va, va, va},
      {R"({"MAIN":null,"CHILD":null})", sy, va, va, va},
      {R"(["CHILD"])", sy, ty, ty, ty},
      {"1", sy, ty, ty, ty},
      {"null", sy, ty, ty, ty},
      {R"("child")", un, un, un, un},
      {R"("CHILD ")", un, un, un, un},
      {R"({"child":null})", un, un, un, un},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(on_text<Role>(c.text)), c.t) << "T " << c.text;
    EXPECT_EQ(outcome(on_tree<Role>(c.text)), c.b) << "B " << c.text;
    EXPECT_EQ(outcome(on_tree<Role>(c.text, ReadPath::payload)), c.p) << "P " << c.text;
    EXPECT_EQ(outcome(on_value<Role>(c.text)), c.v) << "V " << c.text;
  }
  // The one-key object form yields the named enumerator itself.
  EXPECT_EQ(*on_text<Role>(R"({"CHILD":null})"), Role::CHILD);
  auto unknown = on_text<Role>(R"("child")");
  // `name` is the text that failed to match, and `names` lists every declared text in declaration
  // order.
  EXPECT_EQ(unknown.error().name, "child");
  EXPECT_EQ(unknown.error().names, (std::vector<std::string>{"MAIN", "CHILD"}));
  // The payload path's expected texts.
  EXPECT_EQ(on_tree<Level>(R"({"ERROR":0})", ReadPath::payload).error().expected, "unit");
  EXPECT_EQ(on_tree<Level>("{}", ReadPath::payload).error().expected, "map with a single key");
  EXPECT_EQ(on_tree<Level>(R"(["ERROR"])", ReadPath::payload).error().expected, "string or map");
  // An optional enumeration: null is none before any matching.
  EXPECT_FALSE(*on_text<std::optional<Role>>("null"));
  EXPECT_EQ(**on_tree<std::optional<Role>>(R"("MAIN")"), Role::MAIN);
  // Writing always uses the plain string form, never the one-key object.
  EXPECT_EQ(*to_json(Role::CHILD), R"("CHILD")");
}

// deviceName (optional) accepts null and absence. parcels and total (defaulted) accept absence but
// refuse null. maxCount (required) refuses both. Unknown keys are refused, case-sensitively. An
// element error inside parcels surfaces as that element's own invalid type.
TEST(Presence, AbsentNullAndDefaults) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"maxCount":3,"paused":true})", "ok"},
      {R"({"deviceName":null,"maxCount":3,"paused":true,"updatedAt":null})", "ok"},
      {R"({"maxCount":3,"paused":true,"parcels":null})", "invalid type"},
      {R"({"maxCount":3,"paused":true,"total":null})", "invalid type"},
      {R"({"maxCount":null,"paused":true})", "invalid type"},
      {R"({"paused":true})", "missing field"},
      {R"({"maxCount":3,"paused":true,"serviceState":1})", "unknown field"},
      {R"({"maxCount":3,"paused":true,"Total":1})", "unknown field"},
      {R"({"maxCount":3,"paused":true,"parcels":[]})", "ok"},
      {R"({"maxCount":3,"paused":true,"parcels":[{"parcelId":"p","role":"MAIN","weight":1},1]})", "invalid type"},
      {R"({"maxCount":3,"paused":true,"parcels":[,]})", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = on_text<Status>(c.text);
    EXPECT_EQ(outcome(r), c.expected) << c.text << (r ? "" : ": " + r.error().message());
  }
  auto r = on_text<Status>(R"({"maxCount":3,"paused":true})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->device_name);
  EXPECT_TRUE(r->parcels.empty());
  // total comes from the codec's defaulted(7), not from the struct initializer 0.
  EXPECT_EQ(r->total, 7);  // declared default
  EXPECT_FALSE(r->updated_at);

  // paused is also missing here, yet the unknown key is reported, because the refusal happens at
  // the key before the object ends.
  auto unknown = on_text<Status>(R"({"maxCount":3,"serviceState":1})");
  EXPECT_EQ(unknown.error().name, "serviceState");
  // The list follows the order the fields are declared in the codec.
  EXPECT_EQ(unknown.error().names,
            (std::vector<std::string>{"deviceName", "maxCount", "paused", "parcels", "total", "updatedAt"}));
}

// Status needs its first three elements, and its trailing defaulted fields may be dropped. Parcel
// ends with the required weight, so nothing can be dropped. `count` is the index of the first
// required field the array lacks: [null,3] gives 2 (paused), and a 3-element Parcel gives 5
// (weight). A too-long array is trailing characters on text and invalid length with count 7 on
// trees.
TEST(ArrayForm, LengthRulesOnTextAndTrees) {
  struct Case {
    bool status;
    const char* text;
    std::string t;
    std::string b;
    std::uint64_t count = 0;
    std::string expected = "";
  };
  // S selects Status and P selects Parcel, so one table covers both records.
  const bool S = true, P = false;
  const Case cases[] = {
      // Status: deviceName, maxCount, paused needed; parcels, total, updatedAt may be left off.
      {S, "[null,3,false]", "ok", "ok"},
      {S, R"(["d",3,false,[],9,-1])", "ok", "ok"},
      {S, "[null,3]", "invalid length", "invalid length", 2, "struct StatusV1 with 6 elements"},
      {S, "[3,false]", "invalid type", "invalid type"},
      {S, "[null,3,false,[],9,-1,0]", "trailing characters", "invalid length", 7, "6 elements in sequence"},
      {S, "[null,3,false,null]", "invalid type", "invalid type"},
      // Parcel: a required field after defaulted ones: only the full array, the count names that field.
      {P, R"(["p","MAIN",[],"REDRAWN",null,1])", "ok", "ok"},
      {P, R"(["p","MAIN",[]])", "invalid length", "invalid length", 5, "struct ParcelV1 with 6 elements"},
      {P, R"(["p","MAIN",[],"REDRAWN",null])", "invalid length", "invalid length", 5},
      {P, R"(["p"])", "invalid length", "invalid length", 1},
      {P, "[]", "invalid length", "invalid length", 0},
  };
  for (const auto& c : cases) {
    const bool status = c.status;
    const auto t = status ? outcome(on_text<Status>(c.text)) : outcome(on_text<Parcel>(c.text));
    const auto b = status ? outcome(on_tree<Status>(c.text)) : outcome(on_tree<Parcel>(c.text));
    EXPECT_EQ(t, c.t) << "T " << c.text;
    EXPECT_EQ(b, c.b) << "B " << c.text;
    // The error details are checked only on the tree path, and only for rows that give a count or
    // an expected text.
    if (c.count != 0 || !c.expected.empty()) {
      const Error e = status ? on_tree<Status>(c.text).error() : on_tree<Parcel>(c.text).error();
      EXPECT_EQ(e.count, c.count) << c.text;
      if (!c.expected.empty()) {
        EXPECT_EQ(e.expected, c.expected) << c.text;
      }
    }
  }
  auto full = on_text<Status>("[null,3,false]");
  // The short array leaves total absent, so it takes the codec default 7.
  EXPECT_EQ(full->total, 7);
  // A record without the array form refuses arrays with invalid type.
  auto label_body = on_text<ErrorBody>(R"(["X"])");
  EXPECT_EQ(label_body.error().kind, ErrorKind::invalid_type);
  EXPECT_EQ(label_body.error().expected, "struct ErrorBody");
}

// The text path and the buffered tree refuse a repeated declared key. The canonical tree keeps
// only the later value, so the record sees "b". Tree-path errors have no position to report.
TEST(DuplicateKeys, RefusedOnTextAndBufferedLaterWinsOnTheValueRoad) {
  const char* text = R"({"parcelId":"a","role":"MAIN","weight":1,"parcelId":"b"})";
  EXPECT_EQ(on_text<Parcel>(text).error().kind, ErrorKind::duplicate_field);
  auto buffered = on_tree<Parcel>(text);
  EXPECT_EQ(buffered.error().kind, ErrorKind::duplicate_field);
  EXPECT_FALSE(buffered.error().has_position());  // tree errors carry no position
  auto value = on_value<Parcel>(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->parcel_id, "b");
  // An undeclared key may repeat in a skipping record.
  EXPECT_TRUE(on_tree<Parcel>(R"({"parcelId":"a","x":1,"role":"MAIN","x":2,"weight":1})"));
  // A declared key after null is still a duplicate.
  auto after_null = on_tree<Status>(R"({"maxCount":1,"deviceName":null,"paused":true,"deviceName":"x"})", ReadPath::payload);
  EXPECT_EQ(after_null.error().kind, ErrorKind::duplicate_field);
  EXPECT_EQ(after_null.error().name, "deviceName");
}

// Per these expectations, on a buffered tree a non-integer number where a record stands reads as
// an object holding only the key kNumberMarkerKey. A skipping record ignores that key and then
// misses its first required field. A refusing record names the key as unknown. An integer stays
// invalid type.
TEST(NumberMarker, NonIntegerNumberWhereARecordStands) {
  // Buffered paths: a skipping record misses its first required field, a refusing one names the marker.
  auto skipping = on_tree<Parcel>("1.5");
  EXPECT_EQ(skipping.error().kind, ErrorKind::missing_field);
  EXPECT_EQ(skipping.error().name, "parcelId");
  auto refusing = on_tree<Status>("1.5");
  EXPECT_EQ(refusing.error().kind, ErrorKind::unknown_field);
  EXPECT_EQ(refusing.error().name, kNumberMarkerKey);
  EXPECT_EQ(on_tree<Parcel>("5").error().kind, ErrorKind::invalid_type);
  // On text only records that ask for it; others refuse every number with invalid type.
  EXPECT_EQ(on_text<ErrorBody>("1.5").error().kind, ErrorKind::missing_field);
  EXPECT_EQ(on_text<ErrorBody>("1.5").error().name, "error_code");
  EXPECT_EQ(on_text<ErrorBody>("5").error().kind, ErrorKind::invalid_type);
  EXPECT_EQ(on_text<Parcel>("1.5").error().kind, ErrorKind::invalid_type);
}

// A list accepts only an array. Its element errors name the element's expected type, and a
// trailing comma is a syntax error with its own SyntaxError detail.
TEST(Lists, ArraysOnlyElementsInOrder) {
  using List = std::vector<std::string>;
  EXPECT_EQ(*on_text<List>("[]"), List{});
  EXPECT_EQ(*on_text<List>(R"(["a","b"])"), (List{"a", "b"}));
  EXPECT_EQ(on_text<List>("null").error().expected, "a sequence");
  EXPECT_EQ(on_tree<List>("{}").error().expected, "a sequence");
  EXPECT_EQ(on_text<List>(R"(["a",1])").error().expected, "a string");
  EXPECT_EQ(on_text<List>(R"(["a",])").error().syntax, SyntaxError::trailing_comma);
}

// Only an exact null literal becomes none: "nul" is a syntax error and "null1" has trailing
// characters. Any other value is read by Label's rules, which refuse a third key and list the
// declared ones.
TEST(OptionalRecords, NullIsNoneAnythingElseIsTheRecord) {
  using Opt = std::optional<Label>;
  EXPECT_FALSE(*on_text<Opt>("null"));
  EXPECT_EQ((*on_text<Opt>(R"({"pdfBase64":"x","sha256":"y"})"))->sha256, "y");
  EXPECT_EQ(on_text<Opt>("nul").error().kind, ErrorKind::syntax);
  EXPECT_EQ(on_text<Opt>("null1").error().kind, ErrorKind::trailing_characters);
  auto third = on_text<Opt>(R"({"pdfBase64":"x","sha256":"y","z":1})");
  EXPECT_EQ(third.error().kind, ErrorKind::unknown_field);
  EXPECT_EQ(third.error().names, (std::vector<std::string>{"pdfBase64", "sha256"}));
}

// Each numeric field is set to an extreme of its type (u8 255, u16 65535, i64 min, u32 max). The
// written text must read back equal on all three paths.
TEST(RoundTrip, WrittenRecordsReadBackEqual) {
  Status s;
  // High bytes, a slash and the control byte 0x1b test that escaping on write survives every
  // reader.
  s.device_name = "\xe6\xb5\x8b\xe8\xaf\x95/\x1b";
  s.max_count = 255;
  s.paused = true;
  s.total = 65535;
  s.updated_at = std::numeric_limits<std::int64_t>::min();
  // The aggregate order follows Parcel's members: id, role, waybills, render mode, note, weight.
  s.parcels.push_back(Parcel{"p", Role::CHILD, {"w1", "w2"}, RenderMode::ORIGINAL, "n", 4294967295u});
  auto text = to_json(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*on_text<Status>(*text), s);
  EXPECT_EQ(*on_tree<Status>(*text), s);
  EXPECT_EQ(*on_value<Status>(*text), s);
}

// A CanonicalTree keeps the later of two duplicate keys and writes "a" before "b", yet leaves
// number spellings such as 1.50-free -0 and 1E2 untouched. RawJson keeps the exact source text,
// spaces included.
TEST(FreeValues, KeptWholeAsTreesOrText) {
  struct Holder {
    CanonicalTree payload;
    RawJson raw;
  };
  // The codec is built locally and passed explicitly, because Holder has no json_codec.
  const auto codec = Record<Holder>("Holder", UnknownKeys::refuse)
                        .field("payload", &Holder::payload)
                        .field("raw", &Holder::raw);
  auto r = from_json<Holder>(R"({"payload":{"b":1.50,"a":-0,"b":1E2},"raw":[ 1 , "x" ]})", codec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->raw.text, R"([ 1 , "x" ])");
  EXPECT_EQ(*to_json(*r, codec), R"({"payload":{"a":-0,"b":1E2},"raw":[ 1 , "x" ]})");
  // Required "any JSON value": null is a value, absence is not.
  EXPECT_TRUE(from_json<Holder>(R"({"payload":null,"raw":null})", codec));
  EXPECT_EQ(from_json<Holder>(R"({"raw":null})", codec).error().kind, ErrorKind::missing_field);
}

}  // namespace
}  // namespace brenvia::json
