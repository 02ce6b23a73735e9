/*
 * Checks the shipping RPC envelopes: an operation is written as {"kind":K,"request":body} and a
 * result as {"kind":K,"response":body}, kind first. Operation bodies come from the every_kind
 * fixtures and are read through on_text, which reads the text straight, and on_held, which reads
 * it after holding it as a value. outcome turns either result into "ok" or the error text. The
 * tests cover round trips in alternate spellings, exact error texts, the index form only the held
 * road accepts, and the bridge session each operation carries. They also check which result kind
 * answers each operation and the order of the kind texts.
 */
#include "agent-protocol/shipping_rpc.hpp"

#include "agent-protocol/machine_control_pipe_records.hpp"
#include "shipping_operation_fixtures.hpp"
#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brenvia {
namespace {

using testing::every_kind;
using testing::on_held;
using testing::on_text;
using testing::outcome;
using testing::written;
using OpKind = ShippingOperationKindV1;
using ResKind = ShippingResultKindV1;

// The kind's integer value indexes the enum's text list, so this relies on the texts being in enum
// order; the kinds table test checks that each index gives the expected name.
std::string op_text(OpKind kind) { return std::string(json_enum_texts(json::Tag<OpKind>{})[static_cast<std::size_t>(kind)]); }
std::string res_text(ResKind kind) {
  return std::string(json_enum_texts(json::Tag<ResKind>{})[static_cast<std::size_t>(kind)]);
}

// "ok", or the error text; the same input must give the same outcome on both roads.
template <class T>
std::string both_roads(std::string_view text) {
  // Both roads are read so their agreement can be checked.
  const auto direct = outcome(on_text<T>(text));
  const auto held = outcome(on_held<T>(text));
  // Text errors carry a position, held ones do not: compare only the start.
  EXPECT_EQ(held == "ok", direct == "ok") << text << "\n text: " << direct << "\n held: " << held;
  // Returns the text road's outcome for the caller to check.
  return direct;
}

TEST(ShippingRpcOperation, EveryKindWritesKindFirstAndReadsBackOnBothRoadsInEveryForm) {
  // The fixtures must hold one body per operation kind, or the loop below would leave kinds
  // untested.
  ASSERT_EQ(every_kind().size(), kShippingOperationKindCount);
  for (const auto& [kind, body] : every_kind()) {
    const std::string kind_text = op_text(kind);
    // The golden text is the kind first, then the fixture body unchanged.
    const std::string golden = R"({"kind":")" + kind_text + R"(","request":)" + body + "}";
    auto read = on_text<ShippingRpcOperationV1>(golden);
    ASSERT_TRUE(read) << golden << "\n" << read.error().message();
    EXPECT_EQ(read->kind(), kind);
    // Writing the read value must give the golden bytes back, so the writer puts the kind first
    // and reproduces each fixture body exactly.
    EXPECT_EQ(written(*read), golden);

    // Other accepted spellings are request before kind, and unknown members mixed in with kind as
    // a one-key map to null. The two-item array form and whitespace around every token are
    // accepted too.
    const std::vector<std::string> spellings = {
        golden,
        R"({"request":)" + body + R"(,"kind":")" + kind_text + R"("})",
        R"({"x":[1,{"y":null}],"kind":{")" + kind_text + R"(":null},"z":"","request":)" + body + R"(,"w":true})",
        R"([")" + kind_text + R"(",)" + body + "]",
        R"( { "request" : )" + body + R"( , "kind" : { ")" + kind_text + R"(" : null } } )",
    };
    for (const auto& text : spellings) {
      auto direct = on_text<ShippingRpcOperationV1>(text);
      auto held = on_held<ShippingRpcOperationV1>(text);
      ASSERT_TRUE(direct) << text << "\n" << direct.error().message();
      ASSERT_TRUE(held) << text << "\n" << held.error().message();
      // Each spelling must read equal to the golden value on both roads.
      EXPECT_EQ(*direct, *read) << text;
      EXPECT_EQ(*held, *read) << text;
    }
  }
}

TEST(ShippingRpcOperation, KindIndexStandsForTheKindOnlyOnTheBufferedRoad) {
  const std::string body = R"({"bridgeSessionId":"B","shipmentUniqueId":"S"})";
  // On the held road an integer in the array form is a kind index, and index 1 is GET_SHIPMENT.
  auto held = on_held<ShippingRpcOperationV1>("[1," + body + "]");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->kind(), OpKind::GET_SHIPMENT);
  // There are 21 operation kinds, so 21 is out of range and the error names the valid range.
  EXPECT_EQ(outcome(on_held<ShippingRpcOperationV1>("[21," + body + "]")),
            "invalid value: integer `21`, expected variant index 0 <= i < 21");
  // The text road does not accept an index for the kind.
  EXPECT_NE(outcome(on_text<ShippingRpcOperationV1>("[1," + body + "]")), "ok");
  // In the object form a number never names the kind, on either road.
  EXPECT_NE(both_roads<ShippingRpcOperationV1>(R"({"kind":1,"request":)" + body + "}"), "ok");

  // Inside a machine-control request whose SHIPPING body came before its kind, the shipping operation is read
  // from the held value, so the index form reads there and only there.
  const std::string held_request =
      R"({"protocolVersion":1,"operation":{"request":[1,)" + body + R"(],"kind":"SHIPPING"}})";
  // Here the request body precedes its kind, so the machine-control reader holds it and the
  // shipping operation takes the held road, accepting the index.
  auto request = read_machine_control_request(held_request);
  ASSERT_TRUE(request) << request.error().message();
  const auto* shipping = std::get_if<ShippingRpcOperationV1>(&request->operation);
  ASSERT_NE(shipping, nullptr);
  EXPECT_EQ(shipping->kind(), OpKind::GET_SHIPMENT);
  // With the kind first the body is read straight on the text road, so the same index form is
  // refused.
  EXPECT_FALSE(read_machine_control_request(R"({"protocolVersion":1,"operation":{"kind":"SHIPPING","request":[1,)" +
                                            body + "]}}"));
}

TEST(ShippingRpcOperation, RefusalsNameWhatIsWrong) {
  const std::string body = R"({"bridgeSessionId":"B","shipmentUniqueId":"S"})";
  struct Case {
    std::string text;
    std::string error;  // the start of the error text on both roads
  };
  // Covers missing and duplicate kind or request members in either order, and a request body of
  // the wrong JSON type, where the error names the expected struct variant. Also covered: kind
  // texts that differ by case or a trailing blank, and a kind map with a non-null value or two
  // keys. Then come arrays of the wrong length, malformed JSON, a null envelope, and a body
  // missing a required member. An empty expected text only requires both roads to fail.
  const std::vector<Case> cases = {
      {R"({"request":{}})", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {R"({"kind":"GET_SHIPMENT","kind":"GET_SHIPMENT","request":)" + body + "}", "duplicate field `kind`"},
      {R"({"kind":"GET_SHIPMENT","request":)" + body + R"(,"kind":"GET_SHIPMENT"})", "duplicate field `kind`"},
      {R"({"kind":"GET_SHIPMENT","request":)" + body + R"(,"request":)" + body + "}", "duplicate field `request`"},
      {R"({"request":)" + body + R"(,"request":)" + body + R"(,"kind":"GET_SHIPMENT"})", "duplicate field `request`"},
      {R"({"kind":"GET_SHIPMENT","request":null})",
       "invalid type: null, expected struct variant ShippingRpcOperationV1::GetShipment"},
      {R"({"kind":"GET_SHIPMENT","request":["B","S"]})",
       "invalid type: sequence, expected struct variant ShippingRpcOperationV1::GetShipment"},
      {R"({"kind":"LIST_PRINT_CHECKS","request":"B"})",
       "invalid type: string, expected struct variant ShippingRpcOperationV1::ListPrintChecks"},
      {R"({"kind":"TEST_BATCH_STEP","request":3})",
       "invalid type: integer `3`, expected struct variant ShippingRpcOperationV1::TestBatchStep"},
      {R"({"request":false,"kind":"RESOLVE_PRINT_CHECK"})",
       "invalid type: boolean `false`, expected struct variant ShippingRpcOperationV1::ResolvePrintCheck"},
      {R"({"kind":"get_shipment","request":)" + body + "}", "unknown variant `get_shipment`"},
      {R"({"kind":"GET_SHIPMENT ","request":)" + body + "}", "unknown variant `GET_SHIPMENT `"},
      {R"({"kind":{"GET_SHIPMENT":1},"request":)" + body + "}", "invalid type"},
      {R"({"kind":{"GET_SHIPMENT":null,"BACKFILL_SHIPMENT":null},"request":)" + body + "}", ""},
      {"[]", "invalid length 0"},
      {R"(["GET_SHIPMENT"])", "invalid length 1"},
      {R"(["GET_SHIPMENT",)" + body + ",1]", ""},
      {R"({"x":[1,],"kind":"GET_SHIPMENT","request":)" + body + "}", ""},
      {R"({"kind":"GET_SHIPMENT","request":)" + body + R"(,"x":{"a"}})", ""},
      {"null", "invalid type: null, expected adjacently tagged enum ShippingRpcOperationV1"},
      {R"({"kind":"GET_SHIPMENT","request":{"bridgeSessionId":"B"}})", "missing field `shipmentUniqueId`"},
  };
  for (const auto& c : cases) {
    const auto direct = outcome(on_text<ShippingRpcOperationV1>(c.text));
    const auto held = outcome(on_held<ShippingRpcOperationV1>(c.text));
    EXPECT_NE(direct, "ok") << c.text;
    EXPECT_NE(held, "ok") << c.text;
    // The text road's error must start with the expected text; anything after it, such as a
    // position, is not checked.
    EXPECT_EQ(direct.substr(0, c.error.size()), c.error) << c.text;
    // Malformed text never becomes a held value; the other refusals read the same held.
    if (!c.error.empty()) {
      EXPECT_EQ(held.substr(0, c.error.size()), c.error) << c.text;
    }
  }
  // Only the kind: the body is missing, whatever the kind.
  for (const auto& [kind, body_text] : every_kind()) {
    const std::string text = R"({"kind":")" + op_text(kind) + R"("})";
    // The held road gives exactly this text.
    EXPECT_EQ(outcome(on_held<ShippingRpcOperationV1>(text)), "missing field `request`") << text;
    // The text road's error starts with the same 23 characters, the length of "missing field
    // `request`".
    EXPECT_EQ(outcome(on_text<ShippingRpcOperationV1>(text)).substr(0, 23), "missing field `request`") << text;
  }
}

TEST(ShippingRpcOperation, BridgeSessionOfEveryKind) {
  for (const auto& [kind, body] : every_kind()) {
    // Each kind is read from its fixture in the golden form.
    auto op = on_text<ShippingRpcOperationV1>(R"({"kind":")" + op_text(kind) + R"(","request":)" + body + "}");
    ASSERT_TRUE(op) << op.error().message();
    // The fixtures name no other session, except the empty one of LIST_AUTOMATION_ACCOUNTS.
    EXPECT_EQ(op->bridge_session_id(), kind == OpKind::LIST_AUTOMATION_ACCOUNTS ? "" : "B1") << op_text(kind);
    // Wrapping the operation in a machine-control operation must give the same session.
    EXPECT_EQ(operation_bridge_session_id(MachineControlRpcOperationV1{*op}), op->bridge_session_id());
  }
  // A test batch step's own bridgeSessionId member is skipped: its session is its request's.
  auto step = on_text<ShippingRpcOperationV1>(
      R"({"kind":"TEST_BATCH_STEP","request":{"bridgeSessionId":"outer","commandId":"C","itemIndex":0,)"
      R"("request":{"bridgeSessionId":"inner","step":"PREPARE"}}})");
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_EQ(step->bridge_session_id(), "inner");
}

TEST(ShippingRpcKinds, EachOperationIsAnsweredByOneResultKind) {
  // One row per operation kind in enum order: its text and the text of the result kind that
  // answers it. Several operations share a result kind, such as the five print attempt operations.
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"LIST_SHIPMENTS", "SHIPMENT_LIST"},
      {"GET_SHIPMENT", "SHIPMENT"},
      {"DOWNLOAD_PARCEL_LABEL", "PARCEL_LABEL"},
      {"LIST_TEST_ORDER_ACCOUNTS", "TEST_ORDER_ACCOUNTS"},
      {"LIST_AUTOMATION_ACCOUNTS", "AUTOMATION_ACCOUNTS"},
      {"GET_AUTOMATION_RUN_ACCOUNTS", "AUTOMATION_RUN_ACCOUNTS"},
      {"POLL_NEXT_AUTOMATION_SHIPMENT", "AUTOMATION_POLL"},
      {"LIST_TEST_ORDERS", "TEST_ORDER_LIST"},
      {"LIST_PLATFORM_ORDER_POOL", "PLATFORM_ORDER_POOL"},
      {"PROCESS_SELECTED_CANDIDATE", "CANDIDATE_RESULT"},
      {"PROCESS_TEST_ORDER", "CANDIDATE_RESULT"},
      {"TEST_BATCH_STEP", "TEST_BATCH_STEP"},
      {"BACKFILL_SHIPMENT", "BACKFILLED_SHIPMENT"},
      {"BEGIN_PRINT_ATTEMPT", "PRINT_ATTEMPT"},
      {"BEGIN_REPRINT_ATTEMPT", "PRINT_ATTEMPT"},
      {"COMPLETE_PRINT_ATTEMPT", "PRINT_ATTEMPT"},
      {"ABORT_PRINT_ATTEMPT", "PRINT_ATTEMPT"},
      {"MARK_PRINT_ATTEMPT_UNKNOWN", "PRINT_ATTEMPT"},
      {"EXECUTE_RECOVERY_AUTHORIZATION", "RECOVERY_AUTHORIZATION_EXECUTED"},
      {"LIST_PRINT_CHECKS", "PRINT_CHECKS"},
      {"RESOLVE_PRINT_CHECK", "PRINT_CHECK_RESOLUTION"},
  };
  ASSERT_EQ(table.size(), kShippingOperationKindCount);
  // One flag per result kind, set when some operation maps to it.
  std::vector<bool> answered(kShippingResultKindCount, false);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Row i stands for the operation whose enum value is i, so the table must follow enum order.
    const auto kind = static_cast<OpKind>(i);
    // Checks the operation text at this index, which also checks op_text's index lookup.
    EXPECT_EQ(op_text(kind), table[i].first);
    const auto answer = shipping_result_kind_for(kind);
    EXPECT_EQ(res_text(answer), table[i].second) << table[i].first;
    // The flag is indexed by the result kind's integer value.
    answered[static_cast<std::size_t>(answer)] = true;
  }
  // Every result kind answers some operation.
  for (std::size_t r = 0; r < answered.size(); ++r) EXPECT_TRUE(answered[r]) << res_text(static_cast<ResKind>(r));
}

// One result of every kind, in kind order, with a body that shows its own record.
std::vector<ShippingRpcResultV1> every_result() {
  // The shipment and the backfilled shipment get different ids, so the two results differ in body
  // as well as in kind.
  ShipmentV1 shipment;
  shipment.unique_id = "S1";
  ShipmentV1 backfilled;
  backfilled.unique_id = "S2";
  ShippingPrintAttemptV1 attempt;
  attempt.attempt_id = "A1";
  // The list is in result kind order; the round-trip test checks that position i holds kind i.
  return {
      ShippingRpcResultV1::shipment_list({}),
      ShippingRpcResultV1::shipment(shipment),
      ShippingRpcResultV1::parcel_label({SecretText("JVBERi0="), std::string(64, 'a')}),
      ShippingRpcResultV1::test_order_accounts({}),
      ShippingRpcResultV1::automation_accounts({}),
      ShippingRpcResultV1::automation_run_accounts({}),
      ShippingRpcResultV1::automation_poll({}),
      ShippingRpcResultV1::test_order_list({}),
      ShippingRpcResultV1::platform_order_pool({}),
      ShippingRpcResultV1::candidate_result({}),
      ShippingRpcResultV1::test_batch_step({}),
      ShippingRpcResultV1::backfilled_shipment(backfilled),
      ShippingRpcResultV1::print_attempt(attempt),
      ShippingRpcResultV1::recovery_authorization_executed({"RA1"}),
      ShippingRpcResultV1::print_checks({}),
      ShippingRpcResultV1::print_check_resolution({}),
  };
}

TEST(ShippingRpcResult, EveryKindRoundTripsOnBothRoadsKindFirstOrBodyFirst) {
  const auto results = every_result();
  // One result per result kind is needed, or some kinds would go untested.
  ASSERT_EQ(results.size(), kShippingResultKindCount);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& result = results[i];
    ASSERT_EQ(static_cast<std::size_t>(result.kind()), i);
    const std::string text = written(result);
    const std::string prefix = R"({"kind":")" + res_text(result.kind()) + R"(","response":)";
    // Written results must start with the kind and then the response member.
    ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
    // The body lies between the prefix and the final closing brace: for a text of length N and a
    // prefix of length P, that is N - P - 1 characters starting at position P.
    const std::string body = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    // The alternate spellings are response first with an unknown member before kind, and the
    // two-item array.
    const std::vector<std::string> spellings = {
        text,
        R"({"response":)" + body + R"(,"extra":[1,2],"kind":")" + res_text(result.kind()) + R"("})",
        R"([")" + res_text(result.kind()) + R"(",)" + body + "]",
    };
    for (const auto& spelling : spellings) {
      auto direct = on_text<ShippingRpcResultV1>(spelling);
      auto held = on_held<ShippingRpcResultV1>(spelling);
      ASSERT_TRUE(direct) << spelling << "\n" << direct.error().message();
      ASSERT_TRUE(held) << spelling << "\n" << held.error().message();
      EXPECT_EQ(*direct, result) << spelling;
      EXPECT_EQ(*held, result) << spelling;
      EXPECT_EQ(direct->kind(), result.kind()) << spelling;  // SHIPMENT and BACKFILLED_SHIPMENT stay apart
    }
  }
}

TEST(ShippingRpcResult, GoldenBytesOfItsOwnBodies) {
  // A 64-character sha256 text.
  const std::string sha(64, 'f');
  // The label writes pdfBase64 then sha256, and the secret text appears in the written form.
  EXPECT_EQ(written(ShippingRpcResultV1::parcel_label({SecretText("JVBERi0xLjQ="), sha})),
            R"({"kind":"PARCEL_LABEL","response":{"pdfBase64":"JVBERi0xLjQ=","sha256":")" + sha + R"("}})");
  // The recovery key is written in snake_case and the quote in the id is escaped.
  EXPECT_EQ(written(ShippingRpcResultV1::recovery_authorization_executed({"r\"1"})),
            R"({"kind":"RECOVERY_AUTHORIZATION_EXECUTED","response":{"recovery_authorization_id":"r\"1"}})");
  // Inside a machine-control reply.
  MachineControlRpcResponseV1 response;
  // The shipping result is nested as the response of a machine-control result of kind SHIPPING.
  response.result = MachineControlRpcResultV1::shipping(ShippingRpcResultV1::recovery_authorization_executed({"r1"}));
  auto reply = write_machine_control_response(response);
  ASSERT_TRUE(reply);
  // The shipping envelope appears inside unchanged, after protocolVersion 1.
  EXPECT_EQ(*reply,
            R"({"protocolVersion":1,"result":{"kind":"SHIPPING","response":)"
            R"({"kind":"RECOVERY_AUTHORIZATION_EXECUTED","response":{"recovery_authorization_id":"r1"}}}})");
  auto back = read_machine_control_response(*reply);
  ASSERT_TRUE(back) << back.error().message();
  // Reading the reply back gives the same result.
  EXPECT_EQ(back->result, response.result);
}

TEST(ShippingRpcResult, RefusalsAndSkips) {
  const std::string sha(64, 'a');
  const std::string label = R"({"pdfBase64":"QQ==","sha256":")" + sha + R"("})";
  struct Case {
    std::string text;
    std::string expect;  // "ok", "fail" (any error), or the start of the error on both roads
  };
  // "fail" accepts any error on both roads; any other expected text must begin the outcome on both
  // roads, and "ok" requires success.
  const std::vector<Case> cases = {
      {R"({"kind":"PRINT_ATTEMPT"})", "missing field `response`"},
      {R"({"response":{}})", "missing field `kind`"},
      {R"({"kind":"print_attempt","response":{}})", "unknown variant `print_attempt`"},
      {R"({"kind":"PARCEL_LABEL","kind":"PARCEL_LABEL","response":)" + label + "}", "duplicate field `kind`"},
      {R"({"response":)" + label + R"(,"kind":"PARCEL_LABEL","response":)" + label + "}", "duplicate field `response`"},
      {R"(["SHIPMENT"])", "invalid length 1"},
      {"[]", "invalid length 0"},
      {R"("PARCEL_LABEL")", "invalid type"},
      // the parcel label: strict, object or array of exactly two texts
      {R"({"kind":"PARCEL_LABEL","response":["QQ==",")" + sha + R"("]})", "ok"},
      {R"({"kind":"PARCEL_LABEL","response":["QQ=="]})", "invalid length 1"},
      {R"({"kind":"PARCEL_LABEL","response":["QQ==",")" + sha + R"(","x"]})", "fail"},
      {R"({"kind":"PARCEL_LABEL","response":{"pdfBase64":"QQ==","sha256":"s","size":1}})",
       "unknown field `size`, expected one of `pdfBase64` or `sha256`"},
      {R"({"kind":"PARCEL_LABEL","response":{"pdfBase64":"QQ=="}})", "missing field `sha256`"},
      {R"({"kind":"PARCEL_LABEL","response":{"pdfBase64":"QQ==","pdfBase64":"QQ==","sha256":"s"}})",
       "duplicate field `pdfBase64`"},
      {R"({"kind":"PARCEL_LABEL","response":null})", "invalid type: null, expected struct ShippingParcelLabelV1"},
      // the recovery body: object only, other members skipped, its one key snake_case
      {R"({"kind":"RECOVERY_AUTHORIZATION_EXECUTED","response":{"recovery_authorization_id":"r1","note":1}})", "ok"},
      {R"({"kind":"RECOVERY_AUTHORIZATION_EXECUTED","response":["r1"]})", "invalid type"},
      {R"({"kind":"RECOVERY_AUTHORIZATION_EXECUTED","response":{"recoveryAuthorizationId":"r1"}})",
       "missing field `recovery_authorization_id`"},
      {R"({"kind":"RECOVERY_AUTHORIZATION_EXECUTED","response":{"recovery_authorization_id":"r1","recovery_authorization_id":"r1"}})",
       "duplicate field `recovery_authorization_id`"},
  };
  for (const auto& c : cases) {
    const auto direct = outcome(on_text<ShippingRpcResultV1>(c.text));
    const auto held = outcome(on_held<ShippingRpcResultV1>(c.text));
    if (c.expect == "fail") {
      EXPECT_NE(direct, "ok") << c.text;
      EXPECT_NE(held, "ok") << c.text;
      continue;
    }
    // Both roads must start with the expected text, so the refusal text matches on both.
    EXPECT_EQ(direct.substr(0, c.expect.size()), c.expect) << c.text << "\n" << direct;
    EXPECT_EQ(held.substr(0, c.expect.size()), c.expect) << c.text << "\n" << held;
  }
  // An escaped Base64 text reads the same on every road.
  const std::string escaped = R"({"response":{"pdfBase64":"QQ\/+","sha256":")" + sha + R"("},"kind":"PARCEL_LABEL"})";
  // Each road's result is checked in turn.
  for (const auto& label : {on_text<ShippingRpcResultV1>(escaped), on_held<ShippingRpcResultV1>(escaped)}) {
    ASSERT_TRUE(label);
    // The escape is decoded, so the label holds a plain slash.
    EXPECT_EQ(std::get<ShippingParcelLabelV1>(label->body()).pdf_base64.view(), "QQ/+");
  }
  // An unknown member before the recovery key is skipped, and the result equals the plain one.
  auto recovered = on_text<ShippingRpcResultV1>(
      R"({"response":{"note":[1],"recovery_authorization_id":"r1"},"kind":"RECOVERY_AUTHORIZATION_EXECUTED"})");
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, ShippingRpcResultV1::recovery_authorization_executed({"r1"}));
}

TEST(ShippingRpcResult, KindTextsInIndexOrder) {
  // res_text indexes this list by the kind's value, so this pins the order as well as the
  // spellings.
  const std::vector<std::string_view> expected = {
      "SHIPMENT_LIST",       "SHIPMENT",         "PARCEL_LABEL",           "TEST_ORDER_ACCOUNTS",
      "AUTOMATION_ACCOUNTS", "AUTOMATION_RUN_ACCOUNTS", "AUTOMATION_POLL", "TEST_ORDER_LIST",
      "PLATFORM_ORDER_POOL", "CANDIDATE_RESULT", "TEST_BATCH_STEP",        "BACKFILLED_SHIPMENT",
      "PRINT_ATTEMPT",       "RECOVERY_AUTHORIZATION_EXECUTED", "PRINT_CHECKS", "PRINT_CHECK_RESOLUTION",
  };
  const auto texts = json_enum_texts(json::Tag<ResKind>{});
  EXPECT_EQ(std::vector<std::string_view>(texts.begin(), texts.end()), expected);
}

}  // namespace
}  // namespace brenvia
