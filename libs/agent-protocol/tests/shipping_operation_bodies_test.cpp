/*
 * Compares the two ways an operation body is read for each shipping operation kind. held parses
 * the whole text into a tree and reads the body from it, while direct reads from a streaming
 * source and then finishes that source. Fixtures give one text per kind, in kind order. Each must
 * read the same on both roads, write back byte for byte and ignore member order. Further tables
 * pin the held reader's messages and the one place the roads differ: a unit code payload given as
 * an empty object is taken only from a held body.
 */
#include "agent-protocol/shipping_operation_bodies.hpp"

#include "shipping_operation_fixtures.hpp"
#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brenvia {
namespace {

using Kind = ShippingOperationKindV1;
using testing::every_kind;

// A parse failure is passed on as the body's error, so callers see one Result type whether the
// text or the body failed.
Result<ShippingOperationBody, json::Error> held(Kind kind, std::string_view text) {
  auto tree = json::parse_tree_k(text);
  if (!tree) return fail(std::move(tree).error());
  return read_held_shipping_body(kind, *tree);
}

// finish is checked only after the body read succeeds, and a failing finish turns the whole read
// into its error.
Result<ShippingOperationBody, json::Error> direct(Kind kind, std::string_view text) {
  json::Source src(text);
  auto body = read_shipping_body(kind, src);
  if (!body) return body;
  if (auto end = src.finish(); !end) return fail(std::move(end).error());
  return body;
}

std::string outcome(const Result<ShippingOperationBody, json::Error>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Dispatches to testing::written on whichever alternative the variant holds, so each body type is
// written by its own writer.
std::string written(const ShippingOperationBody& body) {
  return std::visit([](const auto& alternative) { return testing::written(alternative); }, body);
}

// The members of a held object in reverse order: the result must not depend on it.
std::string reversed_members(std::string_view text) {
  // The text must parse to an object: the tree and its member list are used without checks.
  auto tree = json::parse_tree_k(text);
  auto* members = tree->as_object();
  std::reverse(members->begin(), members->end());
  return *json::write_tree(*tree);
}

TEST(ShippingOperationBodies, EveryKindReadsHeldLikeDirectAndWritesBackTheSameBytes) {
  // The fixtures must cover every kind, and entry i must hold kind value i.
  ASSERT_EQ(every_kind().size(), kShippingOperationKindCount);
  for (std::size_t i = 0; i < every_kind().size(); ++i) {
    const auto& [kind, text] = every_kind()[i];
    ASSERT_EQ(static_cast<std::size_t>(kind), i);
    auto from_held = held(kind, text);
    auto from_text = direct(kind, text);
    ASSERT_TRUE(from_held) << text << ": " << from_held.error().message();
    ASSERT_TRUE(from_text) << text << ": " << from_text.error().message();
    // The variant alternative's index equals the kind value, so kind order and variant order must
    // stay aligned.
    EXPECT_EQ(from_held->index(), i) << text;
    EXPECT_EQ(*from_held, *from_text) << text;
    // Writing the held result must reproduce the fixture text exactly, so fixtures are kept in
    // written form, including member order and number forms.
    EXPECT_EQ(written(*from_held), text);
    // Member order makes no difference, held or direct.
    const std::string reversed = reversed_members(text);
    EXPECT_EQ(*held(kind, reversed), *from_held) << reversed;
    EXPECT_EQ(*direct(kind, reversed), *from_held) << reversed;
  }
}

TEST(ShippingOperationBodies, EveryKindRefusesAnEmptyObjectAnArrayAndNull) {
  for (const auto& [kind, text] : every_kind()) {
    // The type name in the null error is captured once per kind and reused to check the other
    // messages. If the read unexpectedly succeeds, the empty string fails the prefix check below.
    const std::string variant = [&] {
      auto r = held(kind, "null");
      return r ? std::string() : r.error().expected;
    }();
    EXPECT_EQ(variant.rfind("struct variant ShippingRpcOperationV1::", 0), 0u) << text;
    EXPECT_EQ(outcome(held(kind, "{}")).rfind("missing field `", 0), 0u) << text;
    EXPECT_EQ(outcome(held(kind, "[]")), "invalid type: sequence, expected " + variant) << text;
    // Even an array with plausible member values is refused, since the held reader gives bodies no
    // array form.
    EXPECT_EQ(outcome(held(kind, R"(["B1","S1"])")), "invalid type: sequence, expected " + variant) << text;
    EXPECT_EQ(outcome(held(kind, "null")), "invalid type: null, expected " + variant) << text;
  }
  // A number is refused with its text quoted, and the message carries the full variant name.
  EXPECT_EQ(outcome(held(Kind::GET_SHIPMENT, "7")),
            "invalid type: integer `7`, expected struct variant ShippingRpcOperationV1::GetShipment");
}

TEST(ShippingOperationBodies, HeldReaderTable) {
  struct Case {
    Kind kind;
    std::string text;
    std::string expected;
  };
  const std::string step_request = R"({"bridgeSessionId":"B1","step":"PREPARE"})";
  // Builds a TEST_BATCH_STEP body around the fixed step request with the given itemIndex text, so
  // the u8 rows differ only in that number.
  auto step = [&](std::string_view index) {
    return R"({"commandId":"C1","itemIndex":)" + std::string(index) + R"(,"request":)" + step_request + "}";
  };
  const Case cases[] = {
      // the poll's two lists default to empty, but null is no list
      {Kind::POLL_NEXT_AUTOMATION_SHIPMENT, R"({"bridgeSessionId":"B","runId":"R","accountUniqueId":"A"})", "ok"},
      {Kind::POLL_NEXT_AUTOMATION_SHIPMENT,
       R"({"bridgeSessionId":"B","runId":"R","accountUniqueId":"A","readyPrinterTargets":null})",
       "invalid type: null, expected a sequence"},
      {Kind::POLL_NEXT_AUTOMATION_SHIPMENT,
       R"({"bridgeSessionId":"B","runId":"R","accountUniqueId":"A","excludedShipmentUniqueIds":[]})", "ok"},
      {Kind::POLL_NEXT_AUTOMATION_SHIPMENT,
       R"({"bridgeSessionId":"B","runId":"R","accountUniqueId":"A","excludedShipmentUniqueIds":["S",1]})",
       "invalid type: integer `1`, expected a string"},
      {Kind::POLL_NEXT_AUTOMATION_SHIPMENT,
       R"({"bridgeSessionId":"B","runId":"R","accountUniqueId":"A","readyPrinterTargets":[{"providerCode":"P","templateCode":"T","x":1}]})",
       "unknown field `x`, expected one of `providerCode` or `templateCode`"},
      {Kind::POLL_NEXT_AUTOMATION_SHIPMENT, R"({"bridgeSessionId":"B","runId":"R"})", "missing field `accountUniqueId`"},
      // undeclared members are skipped whatever they hold; a case variant leaves the real one missing
      {Kind::TEST_BATCH_STEP, R"({"bridgeSessionId":"top","commandId":"C","itemIndex":0,"request":)" + step_request + "}",
       "ok"},
      {Kind::GET_SHIPMENT, R"({"bridgeSessionId":"B","shipmentUniqueId":"S","extra":[1,{"a":null}]})", "ok"},
      {Kind::GET_SHIPMENT, R"({"BridgeSessionId":"B","shipmentUniqueId":"S"})", "missing field `bridgeSessionId`"},
      // a declared member twice fails, even with the same text; an undeclared one may repeat
      {Kind::GET_SHIPMENT, R"({"bridgeSessionId":"B","bridgeSessionId":"B","shipmentUniqueId":"S"})",
       "duplicate field `bridgeSessionId`"},
      {Kind::GET_SHIPMENT, R"({"x":1,"x":2,"bridgeSessionId":"B","shipmentUniqueId":"S"})", "ok"},
      // null nowhere, texts unchecked
      {Kind::GET_SHIPMENT, R"({"bridgeSessionId":null,"shipmentUniqueId":"S"})", "invalid type: null, expected a string"},
      {Kind::GET_SHIPMENT, R"({"bridgeSessionId":"","shipmentUniqueId":""})", "ok"},
      // itemIndex is a u8
      {Kind::TEST_BATCH_STEP, step("0"), "ok"},
      {Kind::TEST_BATCH_STEP, step("255"), "ok"},
      {Kind::TEST_BATCH_STEP, step("256"), "invalid value: integer `256`, expected u8"},
      {Kind::TEST_BATCH_STEP, step("-1"), "invalid value: integer `-1`, expected u8"},
      {Kind::TEST_BATCH_STEP, step("1.5"), "invalid type: floating point `1.5`, expected u8"},
      {Kind::TEST_BATCH_STEP, step("1e2"), "invalid type: floating point `1e2`, expected u8"},
      {Kind::TEST_BATCH_STEP, step(R"("1")"), "invalid type: string, expected u8"},
      // the outcome code, in every form a held body allows
      {Kind::RESOLVE_PRINT_CHECK, R"({"bridgeSessionId":"B","attemptId":"A","outcome":{"NOT_OUTPUT":null}})", "ok"},
      {Kind::RESOLVE_PRINT_CHECK, R"({"bridgeSessionId":"B","attemptId":"A","outcome":{"NOT_OUTPUT":{}}})", "ok"},
      {Kind::RESOLVE_PRINT_CHECK, R"({"bridgeSessionId":"B","attemptId":"A","outcome":{"NOT_OUTPUT":{"a":1}}})",
       "invalid type: map, expected unit"},
      {Kind::RESOLVE_PRINT_CHECK, R"({"bridgeSessionId":"B","attemptId":"A","outcome":"not_output"})",
       "unknown variant `not_output`, expected one of `OUTPUT_CONFIRMED` or `NOT_OUTPUT`"},
      // codes inside nested records take the held form too
      {Kind::TEST_BATCH_STEP,
       R"({"commandId":"C","itemIndex":1,"request":{"bridgeSessionId":"B","step":{"BACKFILL":{}},"failedStage":{"PRINT":{}}}})",
       "ok"},
      {Kind::COMPLETE_PRINT_ATTEMPT,
       R"({"bridgeSessionId":"B","attemptId":"A","request":{"spoolerJobId":1,"completionMode":{"QUEUE_IDLE":{}}}})", "ok"},
      // a failing nested record fails the body
      {Kind::COMPLETE_PRINT_ATTEMPT,
       R"({"bridgeSessionId":"B","attemptId":"A","request":{"spoolerJobId":1,"completionMode":"STRICT_SPOOLER","x":1}})",
       "unknown field `x`, expected one of `spoolerJobId`, `completionMode`, or `deferOnly`"},
      {Kind::LIST_SHIPMENTS, R"({"bridgeSessionId":"B","query":null})", "invalid type: null, expected struct ShipmentListQueryV1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(held(c.kind, c.text)), c.expected) << c.text;

  // With both lists absent the poll still reads, and both lists come out empty.
  auto poll = held(Kind::POLL_NEXT_AUTOMATION_SHIPMENT, R"({"bridgeSessionId":"B","runId":"R","accountUniqueId":"A"})");
  ASSERT_TRUE(poll);
  const auto& body = std::get<shipping_operation::PollNextAutomationShipment>(*poll);
  EXPECT_TRUE(body.ready_printer_targets.empty() && body.excluded_shipment_unique_ids.empty());
  // The top-level bridgeSessionId is not a member of this body and is skipped, while the nested
  // request keeps its own B1.
  auto top = held(Kind::TEST_BATCH_STEP, R"({"bridgeSessionId":"top","commandId":"C","itemIndex":0,"request":)" +
                                             step_request + "}");
  ASSERT_TRUE(top);
  EXPECT_EQ(std::get<shipping_operation::TestBatchStep>(*top).request.bridge_session_id, "B1");
}

TEST(ShippingOperationBodies, EmptyObjectCodeOnlyInAHeldBody) {
  const std::string text = R"({"bridgeSessionId":"B","attemptId":"A","outcome":{"NOT_OUTPUT":{}}})";
  auto from_held = held(Kind::RESOLVE_PRINT_CHECK, text);
  ASSERT_TRUE(from_held);
  EXPECT_EQ(std::get<shipping_operation::ResolvePrintCheck>(*from_held).outcome, PrintCheckOutcomeV1::NOT_OUTPUT);
  // The direct road accepts only null as a unit payload, and its message gains a position.
  EXPECT_EQ(outcome(direct(Kind::RESOLVE_PRINT_CHECK, text)), "invalid type: map, expected unit at line 1 column 64");
  // Null is the one value both roads take.
  const std::string null_value = R"({"bridgeSessionId":"B","attemptId":"A","outcome":{"NOT_OUTPUT":null}})";
  EXPECT_EQ(*held(Kind::RESOLVE_PRINT_CHECK, null_value), *direct(Kind::RESOLVE_PRINT_CHECK, null_value));
  // Read directly, a repeated member fails as well.
  EXPECT_EQ(outcome(direct(Kind::ABORT_PRINT_ATTEMPT, R"({"attemptId":"A","bridgeSessionId":"B","attemptId":"A"})")).substr(0, 27),
            "duplicate field `attemptId`");
}

TEST(ShippingOperationBodies, KindTextsInValueOrder) {
  // The texts follow kind values, so indexing with a kind cast to size_t gives that kind's name.
  // The first and last entries pin both ends of the order.
  auto texts = json_enum_texts(json::Tag<ShippingOperationKindV1>{});
  ASSERT_EQ(texts.size(), kShippingOperationKindCount);
  EXPECT_EQ(texts.front(), "LIST_SHIPMENTS");
  EXPECT_EQ(texts[static_cast<std::size_t>(Kind::TEST_BATCH_STEP)], "TEST_BATCH_STEP");
  EXPECT_EQ(texts[static_cast<std::size_t>(Kind::EXECUTE_RECOVERY_AUTHORIZATION)], "EXECUTE_RECOVERY_AUTHORIZATION");
  EXPECT_EQ(texts.back(), "RESOLVE_PRINT_CHECK");
}

}  // namespace
}  // namespace brenvia
