/*
 * Tests how platform order pool records, their items and candidate results are written and read.
 * Golden texts pin the exact written form, and writing a record then reading it back must give an
 * equal record. Reader tables make one change to a known good text with edited, which sets the
 * member at a path to the given JSON or removes it when given none. They then compare outcome,
 * which is "ok" or the reader's message, with the expected text. Object forms skip unknown
 * members, while array forms give members by position and must have exactly the declared count.
 */
#include "agent-protocol/shipping_order_records.hpp"

#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvia {
namespace {

using testing::edited;
using testing::on_value;
using testing::outcome;
using testing::written;

// All 22 item members are present, in the order they are written, so writing the read item
// reproduces this text byte for byte. reviewStationValue is an empty text and lastErrorCode holds
// free text.
constexpr const char* kItem =
    R"({"accountUniqueId":"AC1","accountLabel":"店铺","platformCode":"PDD","platformName":"拼多多",)"
    R"("sourceOrderRef":"O-1","platformReadiness":"READY","platformReadinessText":"可发货","category":"NEW",)"
    R"("categoryText":"新订单","reviewStationValue":"","preparationRecoveryStatus":"NONE",)"
    R"("preparationRecoveryStatusText":"无","shipmentUniqueId":"S1","shipmentStatus":"PRINTED",)"
    R"("shipmentStatusText":"已打印","canSelect":true,"canPrintWithoutBackfill":false,"canBackfillShipment":true,)"
    R"("disabledReason":null,"lastErrorCode":"not an agent code","lastMessage":"m","updatedAt":"2026-12-01 08:00"})";

// A default-built item writes required texts as empty strings, all eight optional texts as null
// and every flag as false.
constexpr const char* kBareItemWritten =
    R"({"accountUniqueId":"","accountLabel":"","platformCode":"","platformName":"","sourceOrderRef":"",)"
    R"("platformReadiness":"","platformReadinessText":"","category":"","categoryText":"","reviewStationValue":null,)"
    R"("preparationRecoveryStatus":"","preparationRecoveryStatusText":"","shipmentUniqueId":null,)"
    R"("shipmentStatus":null,"shipmentStatusText":null,"canSelect":false,"canPrintWithoutBackfill":false,)"
    R"("canBackfillShipment":false,"disabledReason":null,"lastErrorCode":null,"lastMessage":null,"updatedAt":null})";

TEST(PlatformOrderPool, WrittenFormIsGoldenAndEmptyTextsAreNotNone) {
  auto item = on_value<ShippingPlatformOrderPoolItemV1>(kItem);
  ASSERT_TRUE(item) << item.error().message();
  // A present empty text stays a held empty string rather than none.
  EXPECT_EQ(item->review_station_value, std::string());
  EXPECT_EQ(written(*item), kItem);

  ShippingPlatformOrderPoolV1 pool;
  // The second, default-built item must write exactly as kBareItemWritten.
  pool.items = {*item, ShippingPlatformOrderPoolItemV1{}};
  pool.category_options = {{"NEW", "新订单"}};
  pool.queried_at = "";
  // Edge values: total is 2^64−1, the largest u64, and page size 65535 is the largest u16; both
  // must be written as plain digits and read back unchanged.
  pool.total = 18446744073709551615ull;
  pool.page = 0;
  pool.page_size = 65535;
  EXPECT_EQ(written(pool), std::string(R"({"items":[)") + kItem + "," + kBareItemWritten +
                               R"(],"categoryOptions":[{"value":"NEW","label":"新订单"}],"queriedAt":"",)"
                               R"("total":18446744073709551615,"page":0,"pageSize":65535})");
  auto back = on_value<ShippingPlatformOrderPoolV1>(written(pool));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pool);
}

TEST(PlatformOrderPool, ReaderTable) {
  // The extra member at the end shows that unknown pool members are skipped. The table probes each
  // numeric range at its bound and one past it, and refuses 3.5, 1e2 and "5" even where the value
  // is whole, so numbers must arrive as plain integers.
  const std::string pool = std::string(R"({"items":[)") + kItem +
                           R"(],"categoryOptions":[],"queriedAt":"","total":0,"page":0,"pageSize":0,"extra":{}})";
  struct Case {
    std::vector<std::string> path;
    std::optional<std::string_view> value;
    std::string expected;
  };
  const Case cases[] = {
      {{"extra"}, std::nullopt, "ok"},
      {{"categoryOptions"}, std::nullopt, "missing field `categoryOptions`"},
      {{"categoryOptions"}, "null", "invalid type: null, expected a sequence"},
      {{"items"}, "null", "invalid type: null, expected a sequence"},
      {{"queriedAt"}, "null", "invalid type: null, expected a string"},
      {{"pageSize"}, "65535", "ok"},
      {{"pageSize"}, "65536", "invalid value: integer `65536`, expected u16"},
      {{"page"}, "4294967295", "ok"},
      {{"page"}, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {{"total"}, "18446744073709551615", "ok"},
      {{"total"}, "-1", "invalid value: integer `-1`, expected u64"},
      {{"total"}, "3.5", "invalid type: floating point `3.5`, expected u64"},
      {{"total"}, "1e2", "invalid type: floating point `1e2`, expected u64"},
      {{"total"}, R"("5")", "invalid type: string, expected u64"},
      {{"items", "0", "platformReadiness"}, std::nullopt, "missing field `platformReadiness`"},
      {{"items", "0", "canSelect"}, "null", "invalid type: null, expected a boolean"},
      {{"items", "0", "canSelect"}, "1", "invalid type: integer `1`, expected a boolean"},
      {{"items", "0", "newerField"}, "[1]", "ok"},
  };
  for (const auto& c : cases) {
    // Each case starts again from the unedited pool text, so one case's change never carries into
    // the next.
    const std::string text = edited(pool, c.path, c.value);
    EXPECT_EQ(outcome(on_value<ShippingPlatformOrderPoolV1>(text)), c.expected) << text;
  }

  // Every optional text absent reads as none and is written back as null.
  std::string bare = kItem;
  // Each removal works on the result of the one before, so all eight optional members are gone
  // when the loop ends.
  for (const char* key : {"reviewStationValue", "shipmentUniqueId", "shipmentStatus", "shipmentStatusText",
                          "disabledReason", "lastErrorCode", "lastMessage", "updatedAt"}) {
    bare = edited(bare, {key}, std::nullopt);
  }
  auto item = on_value<ShippingPlatformOrderPoolItemV1>(bare);
  ASSERT_TRUE(item) << item.error().message();
  // Only substrings are checked: the first optional member, and the last two, which close the
  // object.
  EXPECT_NE(written(*item).find(R"("reviewStationValue":null)"), std::string::npos);
  EXPECT_NE(written(*item).find(R"("lastMessage":null,"updatedAt":null})"), std::string::npos);

  // Array forms: 22 elements per item, 6 per pool, in declaration order.
  const std::string item22 = R"(["a","b","c","d","e","f","g","h","i",null,"k","l",null,null,null,true,false,true,null,null,null,null])";
  auto array_item = on_value<ShippingPlatformOrderPoolItemV1>(item22);
  ASSERT_TRUE(array_item) << array_item.error().message();
  EXPECT_EQ(array_item->preparation_recovery_status_text, "l");
  EXPECT_EQ(outcome(on_value<ShippingPlatformOrderPoolItemV1>(
                R"(["a","b","c","d","e","f","g","h","i",null,"k","l",null,null,null,true,false,true,null,null,null])")),
            "invalid length 21, expected struct ShippingPlatformOrderPoolItemV1 with 22 elements");
  // Pool array order is items, category options, queried-at text, total, page and page size; each
  // option is itself a two-element value and label array.
  EXPECT_EQ(outcome(on_value<ShippingPlatformOrderPoolV1>("[[" + item22 + R"(],[["v","l"]],"q",1,2,3])")), "ok");
  EXPECT_EQ(outcome(on_value<ShippingPlatformOrderPoolV1>(R"([[],[],"q",1,2])")),
            "invalid length 5, expected struct ShippingPlatformOrderPoolV1 with 6 elements");
  // Too few and too many elements give differently worded messages, and both are pinned here.
  EXPECT_EQ(outcome(on_value<ShippingPlatformOrderPoolV1>(R"([[],[],"q",1,2,3,4])")),
            "invalid length 7, expected 6 elements in sequence");
  // The numbers first (a plausible but wrong order) leaves no list in second place.
  EXPECT_EQ(outcome(on_value<ShippingPlatformOrderPoolV1>(R"([[],0,1,20,[],"q"])")),
            "invalid type: integer `0`, expected a sequence");
}

TEST(CandidateResult, WrittenFormIsGoldenAndReaderTable) {
  // The unknown member x is skipped, and the empty errorCode is kept as an empty text, not none.
  auto skipped = on_value<ShippingCandidateResultV1>(
      R"({"status":"SKIPPED","accountUniqueId":"AC1","sourceOrderRef":"O-1","errorCode":"","message":"已处理","x":1})");
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped->error_code, std::string());
  // The absent shipment is written back as null, placed between sourceOrderRef and errorCode.
  EXPECT_EQ(written(*skipped), R"({"status":"SKIPPED","accountUniqueId":"AC1","sourceOrderRef":"O-1","shipment":null,)"
                               R"("errorCode":"","message":"已处理"})");

  // A complete shipment with eight allowed-action flags and no parcels; a later case shows that a
  // shipment with only uniqueId is refused.
  const std::string shipment = R"({"uniqueId":"S","purpose":"TEST","status":"s","statusText":"t","parcels":[],)"
                               R"("allowedActions":[true,true,true,true,true,true,true,true]})";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Status reads from an exact upper-case name or from a one-key map whose value is null; null,
  // lower case, an unknown name or a two-key map is refused. The array form needs all six slots
  // even though the last three may be null.
  const Case cases[] = {
      {R"({"status":"READY","accountUniqueId":"A","sourceOrderRef":"O"})", "ok"},
      {R"({"status":"READY","accountUniqueId":"A","sourceOrderRef":"O","shipment":)" + shipment + "}", "ok"},
      {R"({"status":{"SKIPPED":null},"accountUniqueId":"A","sourceOrderRef":"O"})", "ok"},
      {R"({"status":{"SKIPPED":1},"accountUniqueId":"A","sourceOrderRef":"O"})", "invalid type: integer `1`, expected unit"},
      {R"({"status":{"READY":null,"SKIPPED":null},"accountUniqueId":"A","sourceOrderRef":"O"})",
       "invalid value: map, expected map with a single key"},
      {R"({"status":"ready","accountUniqueId":"A","sourceOrderRef":"O"})",
       "unknown variant `ready`, expected one of `READY` or `SKIPPED`"},
      {R"({"status":"IDLE","accountUniqueId":"A","sourceOrderRef":"O"})",
       "unknown variant `IDLE`, expected one of `READY` or `SKIPPED`"},
      {R"({"status":null,"accountUniqueId":"A","sourceOrderRef":"O"})", "invalid type: null, expected string or map"},
      {R"({"status":"READY","accountUniqueId":"A"})", "missing field `sourceOrderRef`"},
      {R"({"status":"SKIPPED","accountUniqueId":"A","sourceOrderRef":"O","shipment":{"uniqueId":"S"}})",
       "missing field `purpose`"},
      {R"(["READY","A","O",null,null,null])", "ok"},
      {R"(["READY","A","O"])", "invalid length 3, expected struct ShippingCandidateResultV1 with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(on_value<ShippingCandidateResultV1>(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace brenvia
