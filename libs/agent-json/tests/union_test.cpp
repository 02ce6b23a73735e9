// Adjacently tagged, internally tagged and untagged unions.
#include <gtest/gtest.h>

#include <string>

#include "agent-json/json.hpp"
#include "test_records.hpp"

namespace brenvia::json {
namespace {

using namespace testing;


// This body fills every STATUS pattern below; maxCount 1 is the value the test reads back.
const char* const kStatusBody = R"({"maxCount":1,"paused":false})";

// Only the first '@' is replaced, so each pattern must contain one. Without it, find returns npos
// and std::string::replace throws std::out_of_range.
std::string with_body(std::string_view pattern, std::string_view body) {
  std::string out(pattern);
  out.replace(out.find('@'), 1, body);
  return out;
}

// The patterns cover kind first, kind last, unrelated members around both, kind written as the
// one-key object {"STATUS":null}, and the two-element array form. Each is read with on_text and
// with on_tree; both must pick alternative 0 and compare equal.
TEST(TaggedUnion, ObjectFormInEitherMemberOrder) {
  for (const char* pattern : {R"({"kind":"STATUS","response":@})", R"({"response":@,"kind":"STATUS"})",
                              R"({"x":[1,{"y":2}],"response":@,"z":null,"kind":"STATUS"})",
                              R"({"kind":{"STATUS":null},"response":@})", R"(["STATUS",@])"}) {
    const std::string text = with_body(pattern, kStatusBody);
    auto r = on_text<PipeResult>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    ASSERT_EQ(r->index(), 0u);
    EXPECT_EQ(std::get<0>(*r).max_count, 1);
    auto b = on_tree<PipeResult>(text);
    ASSERT_TRUE(b) << text << ": " << b.error().message();
    EXPECT_EQ(*b, *r);
  }
}

// index is the alternative expected on success. has_record matters only for RECOVERY (index 2),
// whose body is optional.
TEST(TaggedUnion, BodilessAndOptionalBodies) {
  struct Case {
    const char* text;
    std::string expected;
    std::size_t index = 0;
    bool has_record = false;
  };
  // SYNC_ACCEPTED is a unit variant: a missing or null response is accepted, but {} or any other
  // value is "invalid type". STATUS needs a response, and LABEL refuses null. Even for a unit
  // variant, the array form needs both elements.
  const Case cases[] = {
      {R"({"kind":"SYNC_ACCEPTED"})", "ok", 1},
      {R"({"\u006bind":"SYNC_ACCEPTED"})", "ok", 1},  // keys compare after unescaping
      {R"({"kind":"SYNC_ACCEPTED","response":null})", "ok", 1},
      {R"({"response":null,"kind":"SYNC_ACCEPTED"})", "ok", 1},
      {R"({"kind":"SYNC_ACCEPTED","response":{}})", "invalid type"},
      {R"({"kind":"SYNC_ACCEPTED","response":0})", "invalid type"},
      {R"({"kind":"SYNC_ACCEPTED","response":false})", "invalid type"},
      {R"(["SYNC_ACCEPTED",null])", "ok", 1},
      {R"(["SYNC_ACCEPTED"])", "invalid length"},
      {R"({"kind":"RECOVERY"})", "ok", 2},
      {R"({"kind":"RECOVERY","response":null})", "ok", 2},
      {R"({"response":null,"kind":"RECOVERY"})", "ok", 2},
      {R"({"kind":"RECOVERY","response":{"pdfBase64":"a","sha256":"b"}})", "ok", 2, true},
      {R"({"kind":"STATUS"})", "missing field"},
      {R"({"kind":"LABEL","response":null})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = on_text<PipeResult>(c.text);
    EXPECT_EQ(outcome(r), c.expected) << c.text;
    if (r) {
      EXPECT_EQ(r->index(), c.index) << c.text;
      if (c.index == 2) {
        EXPECT_EQ(std::get<2>(*r).has_value(), c.has_record) << c.text;
      }
    }
  }
  // The error fields carry details: expected names the shape that was wanted ("unit variant ...",
  // "struct LabelV1"), name gives the missing field, and count gives the array length that was
  // found.
  auto unit = on_text<PipeResult>(R"({"kind":"SYNC_ACCEPTED","response":{}})");
  EXPECT_EQ(unit.error().expected, "unit variant PipeResultV1::SyncAccepted");
  EXPECT_EQ(on_text<PipeResult>(R"({"kind":"STATUS"})").error().name, "response");
  EXPECT_EQ(on_text<PipeResult>(R"({"kind":"LABEL","response":null})").error().expected, "struct LabelV1");
  auto short_array = on_text<PipeResult>(R"(["SYNC_ACCEPTED"])");
  EXPECT_EQ(short_array.error().count, 1u);
  EXPECT_EQ(short_array.error().expected, "adjacently tagged enum PipeResultV1");
}

// When name is set, the case also checks which field or variant the error names.
TEST(TaggedUnion, KindAndStructureErrors) {
  struct Case {
    const char* text;
    std::string t;
    std::string name = "";
  };
  // A repeated "kind" or "response" is refused wherever the repeat sits. On this path kind must be
  // a string or a one-key object, and a number or an empty object gives "syntax error". In the
  // array form the first element must be a variant name, so an object or a number there is
  // "invalid type".
  const Case cases[] = {
      {"{}", "missing field", "kind"},
      {R"({"response":{}})", "missing field", "kind"},
      {R"({"kind":"STATUS","kind":"STATUS","response":{}})", "duplicate field", "kind"},
      {R"({"response":null,"response":null,"kind":"SYNC_ACCEPTED"})", "duplicate field", "response"},
      {R"({"kind":"SYNC_ACCEPTED","response":null,"kind":"SYNC_ACCEPTED"})", "duplicate field", "kind"},
      {R"({"kind":"SYNC_ACCEPTED","response":null,"response":null})", "duplicate field", "response"},
      {R"({"kind":"NOPE","response":{}})", "unknown variant", "NOPE"},
      // The kind is judged before the buffered body is looked at.
      {R"({"response":{"bad":1},"kind":"NOPE"})", "unknown variant", "NOPE"},
      // A failing body wins over a later duplicate key.
      {R"({"kind":"STATUS","response":{"bad":1},"kind":"STATUS"})", "unknown field", "bad"},
      {R"({"kind":1,"response":null})", "syntax error"},
      {R"({"kind":{},"response":null})", "syntax error"},
      {R"({"kind":{"SYNC_ACCEPTED":{}}})", "invalid type"},
      {R"({"response":null,"kind":{"SYNC_ACCEPTED":{}}})", "invalid type"},
      {R"([])", "invalid length"},
      {R"(["SYNC_ACCEPTED",null,1])", "trailing characters"},
      {R"(["SYNC_ACCEPTED",null,])", "syntax error"},
      {R"([{"SYNC_ACCEPTED":null},null])", "invalid type"},
      {R"([1,null])", "invalid type"},
      {"null", "invalid type"},
      {R"("STATUS")", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = on_text<PipeResult>(c.text);
    EXPECT_EQ(outcome(r), c.t) << c.text << (r ? "" : ": " + r.error().message());
    if (!r && !c.name.empty()) {
      EXPECT_EQ(r.error().name, c.name) << c.text;
    }
  }
  // The unknown-variant error lists all five accepted kind names in declaration order; this order
  // matches the alternative indices, with ERROR at 4.
  auto unknown = on_text<PipeResult>(R"({"kind":"NOPE"})");
  EXPECT_EQ(unknown.error().names,
            (std::vector<std::string>{"STATUS", "SYNC_ACCEPTED", "RECOVERY", "LABEL", "ERROR"}));
  EXPECT_EQ(on_text<PipeResult>(R"([1,null])").error().expected, "variant identifier");
  EXPECT_EQ(on_text<PipeResult>("null").error().expected, "adjacently tagged enum PipeResultV1");
}

// Each body is placed in an ERROR response with kind first. backend_code may be missing or null
// but must be an integer in the 32-bit signed range. 2147483648 is one past that maximum and gives
// "invalid value", while 1.5 gives "invalid type". Unknown members such as trace_id are accepted.
TEST(TaggedUnion, ErrorBodyRules) {
  struct Case {
    const char* body;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"error_code":"X"})", "ok"},
      {R"({"error_code":"X","backend_code":null,"message":"skipped"})", "ok"},
      {R"({"error_code":"X","backend_code":-1,"trace_id":"t"})", "ok"},
      {R"({"error_code":"X","backend_code":2147483648})", "invalid value"},
      {R"({"error_code":"X","backend_code":1.5})", "invalid type"},
      {R"({"backend_code":1})", "missing field"},
      {R"("AUTHORIZATION_REJECTED")", "invalid type"},
      {R"(["X"])", "invalid type"},
      {"4", "invalid type"},
      {"1.5", "missing field"},
  };
  for (const auto& c : cases) {
    const std::string text = with_body(R"({"kind":"ERROR","response":@})", c.body);
    auto r = on_text<PipeResult>(text);
    EXPECT_EQ(outcome(r), c.expected) << text;
  }
  // When the body is not an object, the error names the struct variant it expected.
  auto not_object = on_text<PipeResult>(R"({"kind":"ERROR","response":"X"})");
  EXPECT_EQ(not_object.error().expected, "struct variant PipeResultV1::Error");
  // backend_code null reads as an empty optional.
  auto read = on_text<PipeResult>(R"({"kind":"ERROR","response":{"error_code":"X","backend_code":null}})");
  EXPECT_FALSE(std::get<4>(*read).backend_code);
}

// With kind first, the body is read as it streams, and the unknown member "zz" is skipped without
// its lone surrogate being checked. With response first, the body has to be buffered before the
// kind is known. Buffering parses every member, so the same surrogate fails as
// SyntaxError::lone_surrogate.
TEST(TaggedUnion, BufferedBodyIsCheckedInFullAndReadOnTheBufferedRoad) {
  const std::string skipped = R"({"error_code":"X","zz":"\ud800"})";
  EXPECT_TRUE(on_text<PipeResult>(with_body(R"({"kind":"ERROR","response":@})", skipped)));
  auto held = on_text<PipeResult>(with_body(R"({"response":@,"kind":"ERROR"})", skipped));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().syntax, SyntaxError::lone_surrogate);

  // Level 1 is the union object, 2 the body: 126 arrays reach level 128.
  const std::string deep = R"({"error_code":"X","zz":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // Read as it streams after the kind, the deep member is skipped and the body reads.
  EXPECT_TRUE(on_text<PipeResult>(with_body(R"({"kind":"ERROR","response":@})", deep)));
  // Buffered ahead of its kind, the same body has its levels counted and fails with
  // ErrorKind::nesting_limit.
  auto deep_held = on_text<PipeResult>(with_body(R"({"response":@,"kind":"ERROR"})", deep));
  ASSERT_FALSE(deep_held);
  EXPECT_EQ(deep_held.error().kind, ErrorKind::nesting_limit);

  // Inside a buffered body the buffered path's rules hold, e.g. {"TEXT":{}} for an enumeration.
  const std::string body = R"({"maxCount":1,"paused":false,"parcels":[{"parcelId":"p","role":{"CHILD":{}},"weight":1}]})";
  // On the streaming path the role written as {"CHILD":{}} is refused as "invalid type".
  EXPECT_EQ(outcome(on_text<PipeResult>(with_body(R"({"kind":"STATUS","response":@})", body))), "invalid type");
  // The same body buffered before its kind reads, and the role becomes Role::CHILD.
  auto b = on_text<PipeResult>(with_body(R"({"response":@,"kind":"STATUS"})", body));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(std::get<0>(*b).parcels.at(0).role, Role::CHILD);
}

// t is the expected outcome of on_text and b that of on_tree. They differ mostly on kinds given as
// numbers. In the array form, the tree path accepts a variant index in 0..2 in place of the name,
// so [1,{...}] reads as GET_SHIPMENT and 3 is "invalid value". Unknown members inside the
// operation object are ignored, but at the request level they are refused. protocolVersion accepts
// up to 65535 and itemIndex up to 255.
TEST(TaggedUnion, OperationsInARequestOnTextAndBuffered) {
  struct Case {
    const char* text;
    std::string t;
    std::string b;
  };
  const Case cases[] = {
      {R"({"protocolVersion":1,"operation":{"request":{"shipmentId":"s"},"kind":"GET_SHIPMENT"}})", "ok", "ok"},
      {R"({"protocolVersion":1,"operation":{"kind":"GET_SHIPMENT","request":{"shipmentId":"s","attemptId":1}}})", "ok", "ok"},
      {R"({"protocolVersion":1,"operation":{"kind":"GET_SHIPMENT","request":{"shipmentId":"s"},"extra":1}})", "ok", "ok"},
      {R"({"protocolVersion":1,"extra":1,"operation":{"kind":"GET_SHIPMENT","request":{"shipmentId":"s"}}})", "unknown field", "unknown field"},
      {R"([1,["GET_SHIPMENT",{"shipmentId":"s"}]])", "ok", "ok"},
      {R"([1,[1,{"shipmentId":"s"}]])", "invalid type", "ok"},
      {R"([1,[3,{}]])", "invalid type", "invalid value"},
      {R"([1,[-1,{}]])", "invalid type", "invalid type"},
      {R"([1,[1.5,{}]])", "invalid type", "invalid type"},
      {R"([1,[1e0,{}]])", "invalid type", "invalid type"},
      {R"([1,[18446744073709551616,{}]])", "invalid type", "invalid type"},
      {R"([1,[true,{}]])", "invalid type", "invalid type"},
      {R"([1,["LIST",{"itemIndex":0},1]])", "trailing characters", "invalid length"},
      {R"({"protocolVersion":1,"operation":{"kind":"GET_SHIPMENT"}})", "missing field", "missing field"},
      {R"({"protocolVersion":1,"operation":{"kind":"GET_SHIPMENT","request":null}})", "invalid type", "invalid type"},
      {R"({"protocolVersion":1,"operation":{"kind":"GET_SHIPMENT","request":["s"]}})", "invalid type", "invalid type"},
      {R"({"protocolVersion":1,"operation":{"kind":{"GET_SHIPMENT":{}},"request":{"shipmentId":"s"}}})", "invalid type", "ok"},
      {R"({"protocolVersion":1,"operation":{"kind":{},"request":{}}})", "syntax error", "invalid value"},
      // The index stands for the kind only in the array form.
      {R"({"protocolVersion":1,"operation":{"kind":2,"request":{"itemIndex":3}}})", "syntax error", "invalid type"},
      {R"({"protocolVersion":1,"operation":{"request":{"itemIndex":3},"kind":2}})", "syntax error", "invalid type"},
      {R"({"protocolVersion":1,"operation":{"kind":-1,"request":{}}})", "syntax error", "invalid type"},
      {R"({"protocolVersion":1,"operation":{"kind":1.5,"request":{}}})", "syntax error", "unknown variant"},
      {R"({"protocolVersion":1,"operation":{"kind":"STEP","request":{"itemIndex":255}}})", "ok", "ok"},
      {R"({"protocolVersion":1,"operation":{"kind":"STEP","request":{"itemIndex":256}}})", "invalid value", "invalid value"},
      {R"({"protocolVersion":65535,"operation":["LIST",{"itemIndex":0}]})", "ok", "ok"},
      {R"({"protocolVersion":65536,"operation":["LIST",{"itemIndex":0}]})", "invalid value", "invalid value"},
  };
  // Each case is run on both paths and labelled "T" or "B" so a failure shows which path broke.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(on_text<ShipRequest>(c.text)), c.t) << "T " << c.text;
    EXPECT_EQ(outcome(on_tree<ShipRequest>(c.text)), c.b) << "B " << c.text;
  }
  // Errors on the tree path carry details: an out-of-range index states the allowed range, and a
  // three-element operation array reports count 3 against the two it expected.
  EXPECT_EQ(on_tree<ShipRequest>(R"([1,[3,{}]])").error().expected, "variant index 0 <= i < 3");
  EXPECT_EQ(on_tree<ShipRequest>(R"([1,["LIST",{"itemIndex":0},1]])").error().expected, "2 elements in sequence");
  EXPECT_EQ(on_tree<ShipRequest>(R"([1,["LIST",{"itemIndex":0},1]])").error().count, 3u);
  EXPECT_EQ(on_text<ShipRequest>(R"({"protocolVersion":1,"operation":{"kind":"GET_SHIPMENT","request":null}})")
                .error()
                .expected,
            "struct variant ShipOpV1::GetShipment");
  // On the tree path a non-integer kind such as 1.5 is reported as an unknown variant, and the
  // name is kNumberMarkerKey.
  EXPECT_EQ(on_tree<ShipRequest>(R"({"protocolVersion":1,"operation":{"kind":1.5,"request":{}}})").error().name,
            kNumberMarkerKey);
  // A fractional index in the array form, and an integer kind in the object form, both expect
  // "variant identifier".
  for (const char* text : {R"([1,[1.5,{}]])", R"({"protocolVersion":1,"operation":{"kind":2,"request":{}}})"}) {
    EXPECT_EQ(on_tree<ShipRequest>(text).error().expected, "variant identifier") << text;
  }
  // Index 2 in the array form selects alternative 2, and its body gives itemIndex 3.
  auto step = on_tree<ShipRequest>(R"([1,[2,{"itemIndex":3}]])");
  ASSERT_TRUE(step) << step.error().message();
  ASSERT_EQ(step->operation.index(), 2u);
  EXPECT_EQ(std::get<2>(step->operation).item_index, 3);
}

// to_json writes kind before response. A unit variant omits response, and an empty optional body
// writes "response":null. Inside Status, deviceName null is written while empty parcels and an
// absent updatedAt are left out. Each text must read back to a value equal to the one written.
TEST(TaggedUnion, WritesKindFirstAndReadsBack) {
  const PipeResult values[] = {
      PipeResult(std::in_place_index<0>, Status{std::nullopt, 2, true, {}, 0, std::nullopt}),
      PipeResult(std::in_place_index<1>),
      PipeResult(std::in_place_index<2>),
      PipeResult(std::in_place_index<2>, Label{"a", "b"}),
      PipeResult(std::in_place_index<4>, ErrorBody{"X", -1, std::nullopt}),
  };
  const char* const texts[] = {
      R"({"kind":"STATUS","response":{"deviceName":null,"maxCount":2,"paused":true,"total":0}})",
      R"({"kind":"SYNC_ACCEPTED"})",
      R"({"kind":"RECOVERY","response":null})",
      R"({"kind":"RECOVERY","response":{"pdfBase64":"a","sha256":"b"}})",
      R"({"kind":"ERROR","response":{"error_code":"X","backend_code":-1}})",
  };
  for (std::size_t i = 0; i < std::size(values); ++i) {
    auto text = to_json(values[i]);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, texts[i]);
    EXPECT_EQ(*on_text<PipeResult>(*text), values[i]) << *text;
  }
}

// In the internally tagged form, kind sits among the variant's own fields and may be a name or an
// index (0 is TEMPLATE_SAMPLE). The array form lists the fields by position after the kind. detail
// may match either the error's name or its expected text.
TEST(InternalUnion, KindAnywhereThenTheVariantsRefusingRecord) {
  struct Case {
    const char* text;
    std::string expected;
    std::string detail = "";  // name or expected text
  };
  const Case cases[] = {
      {R"({"kind":"TEMPLATE_SAMPLE","templateId":"t","copies":2})", "ok"},
      {R"({"templateId":"t","copies":2,"kind":"TEMPLATE_SAMPLE"})", "ok"},
      {R"({"kind":0,"templateId":"t","copies":2})", "ok"},
      {R"({"kind":"SHIPMENT_PARCEL","parcelId":"p"})", "ok"},
      {R"(["SHIPMENT_PARCEL","p"])", "ok"},
      {R"(["TEMPLATE_SAMPLE","t",2])", "ok"},
      {R"({"kind":2,"parcelId":"p"})", "invalid value", "variant index 0 <= i < 2"},
      {R"({"kind":-1,"parcelId":"p"})", "invalid type", "variant identifier"},
      {R"({"kind":{"SHIPMENT_PARCEL":null},"parcelId":"p"})", "invalid type", "variant identifier"},
      {R"({"kind":"OTHER"})", "unknown variant", "OTHER"},
      {R"({"kind":"SHIPMENT_PARCEL","kind":"SHIPMENT_PARCEL","parcelId":"p"})", "duplicate field", "kind"},
      {R"({"parcelId":5})", "missing field", "kind"},
      {R"([])", "missing field", "kind"},
      {R"({"kind":"SHIPMENT_PARCEL","templateId":"t","parcelId":"p"})", "unknown field", "templateId"},
      {R"(["TEMPLATE_SAMPLE","t"])", "invalid length", "struct variant PreviewSourceV1::TemplateSample with 2 elements"},
      {R"(["TEMPLATE_SAMPLE","t",2,3])", "invalid length", "2 elements in sequence"},
      {R"({"kind":"TEMPLATE_SAMPLE","templateId":"t"})", "missing field", "copies"},
      {R"("TEMPLATE_SAMPLE")", "invalid type", "internally tagged enum PreviewSourceV1"},
  };
  for (const auto& c : cases) {
    // The payload road is checked in full; the line below checks that on_text reaches the same
    // outcome.
    auto r = on_tree<PreviewSource>(c.text, ReadPath::payload);
    EXPECT_EQ(outcome(r), c.expected) << c.text;
    if (!r && !c.detail.empty()) {
      const Error& e = r.error();
      EXPECT_TRUE(e.name == c.detail || e.expected == c.detail) << c.text << ": " << e.message();
    }
    EXPECT_EQ(outcome(on_text<PreviewSource>(c.text)), c.expected) << "T " << c.text;
  }
  // The kind is found even in the middle of the fields. When written, it goes first and the fields
  // follow in declaration order.
  auto sample = on_tree<PreviewSource>(R"({"copies":2,"kind":"TEMPLATE_SAMPLE","templateId":"t"})", ReadPath::payload);
  EXPECT_EQ(std::get<0>(*sample), (TemplateSample{"t", 2}));
  EXPECT_EQ(*to_json(*sample), R"({"kind":"TEMPLATE_SAMPLE","templateId":"t","copies":2})");
}

// An untagged union tries each alternative in order and keeps the first that reads, so {} and []
// both land on alternative 0. When no alternative reads, one fixed message is reported.
// Out-of-range or fractional revisionVersion values, a level whose variant body is {}, and scalars
// all fail in this way.
TEST(UntaggedUnion, FirstAlternativeThatReadsWins) {
  struct Case {
    const char* text;
    std::string expected;  // the alternative index, or the error
  };
  const std::string none = "data did not match any variant of untagged enum CommandPayloadV1";
  const Case cases[] = {
      {"{}", "0"},
      {"[]", "0"},
      {R"(["S1","P1"])", "1"},
      {R"({"parcelUniqueId":"P1","shipmentUniqueId":"S1"})", "1"},
      {R"([7])", "2"},
      {R"({"revisionVersion":7})", "2"},
      {R"(["RECENT_24_HOURS"])", "3"},
      {R"(["RECENT_24_HOURS","S1",null])", none},
      {R"({"resolution":"R","shipmentUniqueId":null})", "3"},
      {R"({"level":{"ERROR":null},"testId":"t"})", "4"},
      {R"({"level":{"ERROR":{}},"testId":"t"})", none},
      {R"({"revisionVersion":-1})", none},
      {R"({"revisionVersion":4294967296})", none},
      {R"({"revisionVersion":1.5})", none},
      {R"({"shipmentUniqueId":"s"})", none},
      {R"({"a":1})", none},
      {"null", none},
      {"true", none},
      {"7", none},
      {R"("x")", none},
  };
  for (const auto& c : cases) {
    // Each case runs on the text path and on the payload tree path; both must agree with the
    // expected value.
    for (bool text_path : {true, false}) {
      auto r = text_path ? on_text<Payload>(c.text) : on_tree<Payload>(c.text, ReadPath::payload);
      const std::string got = r ? std::to_string(r->index()) : outcome(r);
      EXPECT_EQ(got, c.expected) << (text_path ? "T " : "P ") << c.text;
    }
  }
  // Malformed JSON fails before any trial.
  auto malformed = on_text<Payload>(R"({"a":})");
  // A syntax error is reported as ErrorKind::syntax, not as the no-match message.
  EXPECT_EQ(malformed.error().kind, ErrorKind::syntax);
  // The array form reads as alternative 1, and that alternative writes as an object in declaration
  // order, shipmentUniqueId first.
  auto reprint = on_text<Payload>(R"(["S1","P1"])");
  EXPECT_EQ(*to_json(*reprint), R"({"shipmentUniqueId":"S1","parcelUniqueId":"P1"})");
  EXPECT_EQ(*to_json(Payload(EmptyPayload{})), "{}");
}

}  // namespace
}  // namespace brenvia::json
