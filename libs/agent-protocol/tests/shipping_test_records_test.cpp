/*
 * Checks the JSON forms of the test-order records and of the test batch step result: exact written
 * bytes, round trips and reader error texts. Reader cases are mostly built by edited, which takes
 * a golden text and replaces the member at a path with new JSON, or drops it when given none. Each
 * case therefore differs from a known good text in one place. on_value reads the text, on_held
 * reads it after holding it as a value, and outcome gives "ok" or the error text. Step and stage
 * enumerations are checked as separate lists.
 */
#include "agent-protocol/shipping_test_records.hpp"

#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvia {
namespace {

using testing::edited;
using testing::on_held;
using testing::on_value;
using testing::outcome;
using testing::written;

// A full shipment in written key order, reused as a nested value and as the expected bytes of a
// written shipment.
constexpr const char* kShipment =
    R"({"uniqueId":"S1","purpose":"TEST","status":"s","statusText":"t","logisticsPlatformCode":null,)"
    R"("labelTemplateCode":null,"recipient":null,"labelRenderContent":null,"labelRenderMode":"REDRAWN","parcels":[],)"
    R"("allowedActions":{"submitLogisticsOrder":true,"fetchLabel":true,"downloadLabel":true,"printLabel":true,)"
    R"("reprintLabel":true,"backfillShipment":true,"cancelLogisticsOrder":true,"resolveResult":true}})";

TEST(TestOrders, WrittenFormsAreGolden) {
  // Fields run accountUniqueId, accountLabel, platformCode, platformName, sourceOrderRef,
  // shipment, the three flags, then disabledReason.
  ShippingTestOrderItemV1 with_shipment{"AC1", "店铺", "PDD", "拼多多", "O-1", std::nullopt, true, false, true, std::nullopt};
  // The shipment is read from kShipment so its written form can be compared with the same bytes.
  with_shipment.shipment = *on_value<ShipmentV1>(kShipment);
  const ShippingTestOrderItemV1 bare{"AC1", "", "PDD", "", "O-1", std::nullopt, false, false, false, "不可选"};
  // bare appears twice, and total, page and pageSize take the largest u64, u32 and u16 values.
  ShippingTestOrderListV1 list{{with_shipment, bare, bare}, 18446744073709551615ull, 4294967295u, 65535};
  // The nested shipment is written exactly as kShipment, and an absent shipment or disabledReason
  // is written as null.
  EXPECT_EQ(written(list),
            std::string(R"({"items":[{"accountUniqueId":"AC1","accountLabel":"店铺","platformCode":"PDD",)"
                        R"("platformName":"拼多多","sourceOrderRef":"O-1","shipment":)") +
                kShipment +
                R"(,"canSelect":true,"canPrintWithoutBackfill":false,"canBackfillShipment":true,"disabledReason":null},)"
                R"({"accountUniqueId":"AC1","accountLabel":"","platformCode":"PDD","platformName":"","sourceOrderRef":"O-1",)"
                R"("shipment":null,"canSelect":false,"canPrintWithoutBackfill":false,"canBackfillShipment":false,)"
                R"("disabledReason":"不可选"},)"
                R"({"accountUniqueId":"AC1","accountLabel":"","platformCode":"PDD","platformName":"","sourceOrderRef":"O-1",)"
                R"("shipment":null,"canSelect":false,"canPrintWithoutBackfill":false,"canBackfillShipment":false,)"
                R"("disabledReason":"不可选"}],"total":18446744073709551615,"page":4294967295,"pageSize":65535})");
  auto back = on_value<ShippingTestOrderListV1>(written(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);  // the two equal items both survive

  // Accounts are written as uniqueId, platformCode, platformName, accountLabel.
  EXPECT_EQ(written(ShippingTestOrderAccountsV1{{{"A", "P", "N", "L"}}}),
            R"({"accounts":[{"uniqueId":"A","platformCode":"P","platformName":"N","accountLabel":"L"}]})");
}

TEST(TestOrders, ReaderTable) {
  struct Case {
    std::string text;
    // Captureless lambdas convert to this function pointer, so one table holds rows for both
    // record types.
    std::string (*read)(std::string_view);
    std::string expected;
  };
  auto accounts = [](std::string_view t) { return outcome(on_value<ShippingTestOrderAccountsV1>(t)); };
  auto list = [](std::string_view t) { return outcome(on_value<ShippingTestOrderListV1>(t)); };
  // An item with every required member and no optional ones.
  const std::string item = R"({"accountUniqueId":"A","accountLabel":"L","platformCode":"P","platformName":"N",)"
                           R"("sourceOrderRef":"O","canSelect":true,"canPrintWithoutBackfill":true,"canBackfillShipment":true})";
  // Wraps items in a list with fixed total, page and pageSize.
  auto list_of = [&](const std::string& items) { return R"({"items":[)" + items + R"(],"total":0,"page":1,"pageSize":20})"; };
  // The accounts record skips unknown members and accepts a one-item array. The list accepts page
  // and pageSize 0; pageSize must be an integer within u16, so 20.0, 2e1 and "20" are refused by
  // type. A total past the u64 maximum is read as a floating point number and refused. Item edits
  // show that shipment may be null but is checked as a full shipment when given, and that later
  // items are checked too. Too short and too long arrays give different texts.
  const Case cases[] = {
      {R"({"accounts":[]})", accounts, "ok"},
      {R"({"accounts":[],"more":1})", accounts, "ok"},
      {R"({})", accounts, "missing field `accounts`"},
      {R"({"accounts":null})", accounts, "invalid type: null, expected a sequence"},
      {R"([[]])", accounts, "ok"},
      {R"({"items":[],"total":0,"page":0,"pageSize":0})", list, "ok"},
      {R"({"items":null,"total":0,"page":0,"pageSize":0})", list, "invalid type: null, expected a sequence"},
      {R"({"items":[],"total":0,"page":0,"pageSize":65536})", list, "invalid value: integer `65536`, expected u16"},
      {R"({"items":[],"total":0,"page":0,"pageSize":20.0})", list, "invalid type: floating point `20.0`, expected u16"},
      {R"({"items":[],"total":0,"page":0,"pageSize":2e1})", list, "invalid type: floating point `2e1`, expected u16"},
      {R"({"items":[],"total":0,"page":0,"pageSize":"20"})", list, "invalid type: string, expected u16"},
      {R"({"items":[],"total":0,"page":0,"pageSize":-1})", list, "invalid value: integer `-1`, expected u16"},
      {R"({"items":[],"total":0,"page":4294967296,"pageSize":1})", list, "invalid value: integer `4294967296`, expected u32"},
      {R"({"items":[],"total":18446744073709551616,"page":0,"pageSize":1})", list,
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {list_of(item), list, "ok"},
      {list_of(edited(item, {"shipment"}, "null")), list, "ok"},
      {list_of(edited(item, {"shipment"}, "{}")), list, "missing field `uniqueId`"},
      {list_of(edited(item, {"canSelect"}, std::nullopt)), list, "missing field `canSelect`"},
      {list_of(edited(item, {"canSelect"}, "1")), list, "invalid type: integer `1`, expected a boolean"},
      {list_of(edited(item, {"canSelect"}, R"("true")")), list, "invalid type: string, expected a boolean"},
      {list_of(item + "," + edited(item, {"platformName"}, "null")), list, "invalid type: null, expected a string"},
      {R"([[],0,1,20])", list, "ok"},
      {R"([[],0,1])", list, "invalid length 3, expected struct ShippingTestOrderListV1 with 4 elements"},
      {R"([[],0,1,20,null])", list, "invalid length 5, expected 4 elements in sequence"},
      {list_of(R"(["A","L","P","N","O",null,true,true,true,null])"), list, "ok"},
      {list_of(R"(["A","L","P","N","O",null,true,true,true])"), list,
       "invalid length 9, expected struct ShippingTestOrderItemV1 with 10 elements"},
  };
  // Each row's expected text must match the whole outcome, not just its start.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;

  auto array_item = on_value<ShippingTestOrderListV1>(list_of(R"(["A","L","P","N","O",null,true,true,true,null])"));
  ASSERT_TRUE(array_item);
  // Nulls in the array form read as none for both optional members.
  EXPECT_FALSE(array_item->items[0].shipment || array_item->items[0].disabled_reason);
}

// A golden step result with a free-form errorCode and a null shipment.
constexpr const char* kStep =
    R"({"index":3,"accountUniqueId":"AC1","sourceOrderRef":"O-1","shipmentUniqueId":"S1","stage":"PRINT",)"
    R"("status":"RUNNING","errorCode":"weird code 1","message":"打印中","shipment":null,"leaseRefreshAfterSeconds":15})";

TEST(TestBatchStepResult, WrittenFormIsGolden) {
  const ShippingTestBatchStepResultV1 step{3,   "AC1", "O-1", "S1", ShippingTestBatchStageV1::PRINT, TestBatchStepStatusV1::RUNNING,
                                           "weird code 1", "打印中", std::nullopt, 15};
  EXPECT_EQ(written(step), kStep);
  // bare uses the largest u8 index and u16 lease, empty texts, and none for each optional member.
  const ShippingTestBatchStepResultV1 bare{255, "", "", std::nullopt, ShippingTestBatchStageV1::CANCEL_BACKFILL,
                                           TestBatchStepStatusV1::RESULT_UNKNOWN, std::nullopt, std::nullopt,
                                           std::nullopt, 65535};
  // Each none is written as null, not left out.
  EXPECT_EQ(written(bare), R"({"index":255,"accountUniqueId":"","sourceOrderRef":"","shipmentUniqueId":null,)"
                           R"("stage":"CANCEL_BACKFILL","status":"RESULT_UNKNOWN","errorCode":null,"message":null,)"
                           R"("shipment":null,"leaseRefreshAfterSeconds":65535})");
  // Both records read back equal.
  for (const auto& record : {step, bare}) {
    auto back = on_value<ShippingTestBatchStepResultV1>(written(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
  }
}

TEST(TestBatchStepResult, ReaderTable) {
  struct Case {
    std::vector<std::string> path;
    std::optional<std::string_view> value;
    std::string expected;
  };
  // Each row changes one member of kStep, or removes it when the value is none, and expects the
  // exact outcome. index is u8; leaseRefreshAfterSeconds is u16 and required. status and stage are
  // case sensitive and read as text or as a one-key map to null, and an integer stage is refused.
  // Escapes are decoded before matching, errorCode is free text, and optional members may be
  // absent. A nested shipment must be complete, and unknown members are refused with the allowed
  // keys listed.
  const Case cases[] = {
      {{"index"}, "255", "ok"},
      {{"index"}, "50", "ok"},
      {{"index"}, "256", "invalid value: integer `256`, expected u8"},
      {{"index"}, "-1", "invalid value: integer `-1`, expected u8"},
      {{"leaseRefreshAfterSeconds"}, "0", "ok"},
      {{"leaseRefreshAfterSeconds"}, "65535", "ok"},
      {{"leaseRefreshAfterSeconds"}, "65536", "invalid value: integer `65536`, expected u16"},
      {{"leaseRefreshAfterSeconds"}, "5.0", "invalid type: floating point `5.0`, expected u16"},
      {{"leaseRefreshAfterSeconds"}, "5e0", "invalid type: floating point `5e0`, expected u16"},
      {{"leaseRefreshAfterSeconds"}, R"("5")", "invalid type: string, expected u16"},
      {{"leaseRefreshAfterSeconds"}, std::nullopt, "missing field `leaseRefreshAfterSeconds`"},
      {{"status"}, R"("running")",
       "unknown variant `running`, expected one of `PENDING`, `RUNNING`, `APPLIED`, `FAILED`, or `RESULT_UNKNOWN`"},
      {{"status"}, R"({"RUNNING":null})", "ok"},
      {{"status"}, R"({"RUNNING":{}})", "invalid type: map, expected unit"},
      {{"status"}, R"({"RUNNING":null,"FAILED":null})", "invalid value: map, expected map with a single key"},
      {{"stage"}, R"("REPORT_ERROR")",
       "unknown variant `REPORT_ERROR`, expected one of `PENDING`, `PREPARE`, `PRINT`, `CANCEL_LOGISTICS`, `BACKFILL`, "
       "or `CANCEL_BACKFILL`"},
      {{"stage"}, "4", "invalid type: integer `4`, expected string or map"},
      {{"stage"}, R"("PR\u0049NT")", "ok"},  // matched on the decoded text
      {{"errorCode"}, R"("lower case and blanks")", "ok"},
      {{"shipmentUniqueId"}, std::nullopt, "ok"},
      {{"errorCode"}, std::nullopt, "ok"},
      {{"message"}, "null", "ok"},
      {{"shipment"}, std::nullopt, "ok"},
      {{"shipment"}, kShipment, "ok"},
      {{"shipment"}, R"({"uniqueId":"S1"})", "missing field `purpose`"},
      {{"traceId"}, R"("t")",
       "unknown field `traceId`, expected one of `index`, `accountUniqueId`, `sourceOrderRef`, `shipmentUniqueId`, "
       "`stage`, `status`, `errorCode`, `message`, `shipment`, or `leaseRefreshAfterSeconds`"},
  };
  for (const auto& c : cases) {
    const std::string text = edited(kStep, c.path, c.value);
    EXPECT_EQ(outcome(on_value<ShippingTestBatchStepResultV1>(text)), c.expected) << text;
  }

  // Absent optional members read as none and are written as null.
  std::string bare = kStep;
  // Removes all four optional members.
  for (const char* key : {"shipmentUniqueId", "errorCode", "message", "shipment"}) bare = edited(bare, {key}, std::nullopt);
  auto read = on_value<ShippingTestBatchStepResultV1>(bare);
  ASSERT_TRUE(read);
  // The removed members come back written as null.
  EXPECT_EQ(written(*read), R"({"index":3,"accountUniqueId":"AC1","sourceOrderRef":"O-1","shipmentUniqueId":null,)"
                            R"("stage":"PRINT","status":"RUNNING","errorCode":null,"message":null,"shipment":null,)"
                            R"("leaseRefreshAfterSeconds":15})");

  // Array form: exactly ten.
  EXPECT_EQ(outcome(on_value<ShippingTestBatchStepResultV1>(R"([3,"A","O",null,"PRINT","RUNNING",null,null,null,15])")), "ok");
  // Nine items give an error naming the struct and its ten elements.
  EXPECT_EQ(outcome(on_value<ShippingTestBatchStepResultV1>(R"([3,"A","O",null,"PRINT","RUNNING",null,null,null])")),
            "invalid length 9, expected struct ShippingTestBatchStepResultV1 with 10 elements");
  // Eleven items give a different text that counts the sequence instead.
  EXPECT_EQ(outcome(on_value<ShippingTestBatchStepResultV1>(R"([3,"A","O",null,"PRINT","RUNNING",null,null,null,15,0])")),
            "invalid length 11, expected 10 elements in sequence");
}

TEST(TestBatchCodes, StepAndStageAreSeparateLists) {
  // PREPARE is step 0 and stage 1; texts of one list fail as the other.
  EXPECT_EQ(*on_value<ShippingTestBatchStepV1>(R"("PREPARE")"), ShippingTestBatchStepV1::PREPARE);
  // The same text reads in both lists but gives different enum values.
  EXPECT_EQ(*on_value<ShippingTestBatchStageV1>(R"("PREPARE")"), ShippingTestBatchStageV1::PREPARE);
  EXPECT_EQ(static_cast<int>(ShippingTestBatchStageV1::PREPARE), 1);
  // PENDING and PRINT are stages only, and REPORT_ERROR is a step only.
  EXPECT_FALSE(on_value<ShippingTestBatchStepV1>(R"("PENDING")"));
  EXPECT_FALSE(on_value<ShippingTestBatchStepV1>(R"("PRINT")"));
  EXPECT_FALSE(on_value<ShippingTestBatchStageV1>(R"("REPORT_ERROR")"));
  // Lower case, a leading blank, an integer, null and a map to a non-null value are refused on
  // both roads.
  for (const char* bad : {R"("prepare")", R"(" PREPARE")", "0", "null", R"({"BACKFILL":"x"})"}) {
    EXPECT_FALSE(on_value<ShippingTestBatchStepV1>(bad)) << bad;
    EXPECT_FALSE(on_held<ShippingTestBatchStepV1>(bad)) << bad;
  }
  // {"BACKFILL":{}} only inside a held body.
  EXPECT_EQ(*on_held<ShippingTestBatchStepV1>(R"({"BACKFILL":{}})"), ShippingTestBatchStepV1::BACKFILL);
  // The held road accepts a map to an empty object for stages as well as steps.
  EXPECT_EQ(*on_held<ShippingTestBatchStageV1>(R"({"BACKFILL":{}})"), ShippingTestBatchStageV1::BACKFILL);
  // Neither on_value nor the text road accepts that map.
  EXPECT_FALSE(on_value<ShippingTestBatchStepV1>(R"({"BACKFILL":{}})"));
  EXPECT_FALSE(testing::on_text<ShippingTestBatchStepV1>(R"({"BACKFILL":{}})"));
  // A non-empty object is refused even when held.
  EXPECT_FALSE(on_held<ShippingTestBatchStepV1>(R"({"BACKFILL":{"a":null}})"));

  // Every text of both lists survives writing and reading back.
  for (std::uint8_t i = 0; i < 5; ++i) {
    const auto step = static_cast<ShippingTestBatchStepV1>(i);
    EXPECT_EQ(*on_value<ShippingTestBatchStepV1>(written(step)), step);
  }
  for (std::uint8_t i = 0; i < 6; ++i) {
    const auto stage = static_cast<ShippingTestBatchStageV1>(i);
    EXPECT_EQ(*on_value<ShippingTestBatchStageV1>(written(stage)), stage);
  }
}

}  // namespace
}  // namespace brenvia
