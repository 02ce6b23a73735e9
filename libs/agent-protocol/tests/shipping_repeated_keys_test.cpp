// A member given twice: the cloud's shipping data keeps the later value for every record, skipping or
// refusing alike; the control pipe refuses the same text on both of its roads.
#include "agent-protocol/shipment_records.hpp"
#include "agent-protocol/shipping_automation_records.hpp"
#include "agent-protocol/shipping_order_records.hpp"
#include "agent-protocol/shipping_print_records.hpp"
#include "agent-protocol/shipping_test_records.hpp"

#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvia {
namespace {

using testing::on_held;
using testing::on_text;
using testing::on_value;
using testing::outcome;

// `record` with `early` (one member) put in front of its members.
std::string with_earlier(std::string_view record, std::string_view early) {
  // Replaces the record's opening brace with a brace, the early member and a comma. The record
  // must therefore be an object with at least one member, or the result ends in a trailing comma.
  return "{" + std::string(early) + "," + std::string(record.substr(1));
}

// Checks one record type three ways. The plain value reader must give the same record for the
// doubled text as for the record alone, so the later member won. The held reader must fail with
// exactly the duplicate-field message, and the text reader's message need only begin with it.
template <class T>
void expect_later_wins(std::string_view record, std::string_view early, std::string_view key) {
  const std::string twice = with_earlier(record, early);
  auto once = on_value<T>(record);
  ASSERT_TRUE(once) << record << ": " << once.error().message();
  auto later = on_value<T>(twice);
  ASSERT_TRUE(later) << twice << ": " << later.error().message();
  EXPECT_EQ(*later, *once) << twice;
  const std::string duplicate = "duplicate field `" + std::string(key) + "`";
  EXPECT_EQ(outcome(on_held<T>(twice)), duplicate) << twice;
  // Comparing a prefix lets the text reader add more after the duplicate-field message. A shorter
  // message fails the compare, because substr then returns it whole.
  EXPECT_EQ(outcome(on_text<T>(twice)).substr(0, duplicate.size()), duplicate) << twice;
}

// A complete shipment with no parcels and eight allowed-action flags, used as the base record.
constexpr const char* kShipment =
    R"({"uniqueId":"S1","purpose":"TEST","status":"s","statusText":"t","parcels":[],)"
    R"("allowedActions":[true,true,true,true,true,true,true,true]})";

TEST(ShippingRepeatedKeys, LaterValueWinsInCloudDataForEveryRecord) {
  // Each earlier value reads on its own but differs from the later one.
  expect_later_wins<ShipmentV1>(kShipment, R"("uniqueId":"S0")", "uniqueId");
  expect_later_wins<ShipmentParcelV1>(
      R"({"uniqueId":"P","sequence":1,"role":"MAIN","labelReady":true,"printCount":0,"waybillNo":"W2"})",
      R"("waybillNo":"W1")", "waybillNo");
  expect_later_wins<ShipmentListV1>(R"({"items":[],"total":0,"page":1,"pageSize":20})", R"("total":5)", "total");
  // The later value is null and the earlier one is 7, so a later null still replaces an earlier
  // number.
  expect_later_wins<ShippingPrintAttemptV1>(
      R"({"attemptId":"A","purpose":"I","shipmentUniqueId":"S","parcelUniqueId":"P","deviceUniqueId":"D",)"
      R"("status":"PREPARED","printerName":"N","spoolerJobId":null})",
      R"("spoolerJobId":7)", "spoolerJobId");
  // The earlier list holds one item in array form; the later empty list must win.
  expect_later_wins<ShippingPrintCheckListV1>(R"({"items":[]})", R"("items":[["A","S","P",1,1,"W","O"]])", "items");
  expect_later_wins<ShippingPrintCheckV1>(
      R"({"attemptId":"A","shipmentUniqueId":"S","parcelUniqueId":"P","parcelSequence":1,"plannedPackageCount":1,)"
      R"("waybillNo":"W2","sourceOrderNo":"O"})",
      R"("waybillNo":"W1")", "waybillNo");
  expect_later_wins<ShippingPrintCheckResolutionV1>(
      R"({"attemptId":"A","shipmentUniqueId":"S","applied":true,"outcome":"NOT_OUTPUT"})", R"("outcome":"OUTPUT_CONFIRMED")",
      "outcome");
  // The earlier 2 and the later 1.5 show that these interval members read numbers with a fraction.
  expect_later_wins<ShippingAutomationAccountsV1>(
      R"({"accounts":[],"nextOrderIntervalSeconds":1.5,"idleOrderPollIntervalSeconds":3})",
      R"("nextOrderIntervalSeconds":2)", "nextOrderIntervalSeconds");
  expect_later_wins<ShippingAutomationRunAccountsV1>(
      R"({"runId":"R","accountSelectionVersion":7,"accounts":[],"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":3})",
      R"("runId":"OTHER")", "runId");
  expect_later_wins<ShippingAutomationPollResultV1>(R"({"status":"READY","accountUniqueId":"A","shipment":null})",
                                                    R"("status":"IDLE")", "status");
  expect_later_wins<ShippingPlatformOrderPoolV1>(
      R"({"items":[],"categoryOptions":[],"queriedAt":"q","total":0,"page":0,"pageSize":0})", R"("queriedAt":"earlier")",
      "queriedAt");
  expect_later_wins<ShippingCandidateResultV1>(R"({"status":"SKIPPED","accountUniqueId":"A","sourceOrderRef":"O"})",
                                               R"("status":"READY")", "status");
  // The earlier account is given as a four-element array; the later empty list must be the one
  // kept.
  expect_later_wins<ShippingTestOrderAccountsV1>(R"({"accounts":[]})", R"("accounts":[["A","P","N","L"]])", "accounts");
  expect_later_wins<ShippingTestOrderListV1>(R"({"items":[],"total":0,"page":1,"pageSize":20})",
                                             R"("pageSize":50)", "pageSize");
  // Both index values read on their own, and the later 3 must be the one kept.
  expect_later_wins<ShippingTestBatchStepResultV1>(
      R"({"index":3,"accountUniqueId":"A","sourceOrderRef":"O","stage":"PRINT","status":"RUNNING",)"
      R"("leaseRefreshAfterSeconds":15})",
      R"("index":4)", "index");
}

}  // namespace
}  // namespace brenvia
