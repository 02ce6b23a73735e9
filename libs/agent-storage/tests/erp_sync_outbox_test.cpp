/*
 * Tests the ERP source-observation record and the per-device outbox that keeps it. The first two
 * cases call the JSON writer and reader directly, checking member order, which absent members are
 * left out, and which inputs are refused. The fixture cases run against a real store from
 * StoreTest. record_erp_observation folds repeats into rows, take_erp_observations hands out
 * pending rows together with the text sent, and settle_erp_observation deletes only what a given
 * taken row delivered. Unless a case names another device, every call uses "dev-1".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-storage/erp_sync_outbox.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::StoreTest;

// The time fields come from the event id, so a test can tell which record's values a folded row
// kept. For example, "e3" gives observedAt "t-e3" and firstSeenAt "first-e3".
ErpSourceObservationV1 observation(std::string event_id, std::optional<std::string> code, std::uint32_t count = 1,
                                   std::string phase = "POLL") {
  ErpSourceObservationV1 o;
  o.eventId = event_id;
  o.sourceKey = "erpPurchase";
  o.phase = std::move(phase);
  o.observedAt = "t-" + event_id;
  o.firstSeenAt = "first-" + event_id;
  o.occurrenceCount = count;
  o.errorCode = std::move(code);
  return o;
}

TEST(ErpSourceObservationRecord, WriterOrderAndLeftOutMembers) {
  ErpSourceObservationV1 o = observation("e1", std::nullopt);
  // An absent errorCode is still written, as null, after the members in their fixed order.
  EXPECT_EQ(*write_erp_source_observation(o),
            R"({"eventId":"e1","sourceKey":"erpPurchase","phase":"POLL","observedAt":"t-e1","firstSeenAt":"first-e1",)"
            R"("occurrenceCount":1,"errorCode":null})");
  // The members set from here on are left out of the first text entirely while they are absent.
  // Once set, they appear after errorCode in this order.
  o.errorCode = "ERP_ROW_INVALID";
  // Zero is written as 0 and not dropped: a present zero stays distinct from an absent count.
  o.invalidRowCount = 0;
  // G1 has no field, so its entry carries no "field" member. G2's entry does.
  o.invalidRows = {ErpInvalidRowV1{"G1", ErpInvalidRowReasonV1::DUPLICATE_KEY, std::nullopt},
                   ErpInvalidRowV1{"G2", ErpInvalidRowReasonV1::REQUIRED_EMPTY, "price"}};
  o.errorDetail = "d";
  std::string text = *write_erp_source_observation(o);
  EXPECT_EQ(text,
            R"({"eventId":"e1","sourceKey":"erpPurchase","phase":"POLL","observedAt":"t-e1","firstSeenAt":"first-e1",)"
            R"("occurrenceCount":1,"errorCode":"ERP_ROW_INVALID","invalidRowCount":0,"invalidRows":[)"
            R"({"sourceGoodsCode":"G1","reason":"DUPLICATE_KEY"},)"
            R"({"sourceGoodsCode":"G2","reason":"REQUIRED_EMPTY","field":"price"}],"errorDetail":"d"})");
  // Whitespace around the object is accepted, and the written text reads back to an observation
  // equal to the one written.
  EXPECT_EQ(*read_erp_source_observation(" " + text + "\n"), o);
}

TEST(ErpSourceObservationRecord, ReaderRefusals) {
  const std::string base =
      R"("eventId":"e","sourceKey":"s","phase":"POLL","observedAt":"a","firstSeenAt":"b","occurrenceCount":1)";
  // Each refused text differs from a valid object in one way. 4294967296 is one past the largest
  // std::uint32_t value, and the last entry has text after the closing brace.
  const std::string refused[] = {
      "{" + base + R"(,"note":"x"})",                                                   // unknown member
      "{" + base + R"(,"eventId":"again"})",                                            // member twice
      "{" + base + R"(,"invalidRows":null})",                                           // list may not be null
      "{" + base + R"(,"invalidRows":[{"sourceGoodsCode":"G","reason":"not_returned"}]})",  // lower-case reason
      "{" + base + R"(,"invalidRowCount":4294967296})",
      R"({"eventId":"e","sourceKey":"s","phase":"POLL","observedAt":"a","firstSeenAt":"b"})",  // count missing
      "{" + base + "} x",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_erp_source_observation(text).has_value()) << text;
  // null is read as absent for these three members, unlike invalidRows, whose null is refused
  // above.
  auto lenient = read_erp_source_observation("{" + base + R"(,"errorCode":null,"invalidRowCount":null,"errorDetail":null})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_FALSE(lenient->invalidRowCount.has_value());
}

// record asserts success and shows the error's display text. take flags a failure and returns an
// empty vector, so a later size check fails instead of dereferencing an error.
class ErpSyncOutboxTest : public StoreTest {
 protected:
  void record(const ErpSourceObservationV1& o, const char* device = "dev-1") {
    auto done = record_erp_observation(store(), device, o);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  std::vector<TakenErpObservation> take(const char* device = "dev-1") {
    auto taken = take_erp_observations(store(), device);
    EXPECT_TRUE(taken.has_value());
    return taken ? *taken : std::vector<TakenErpObservation>{};
  }
};

TEST_F(ErpSyncOutboxTest, RepeatsOfOneCodeFoldIntoOneRow) {
  // Ten records of one code, each with count 1, on one device.
  for (int i = 1; i <= 10; ++i) record(observation("e" + std::to_string(i), "ERP_SQL_FAILED"));
  auto taken = take();
  ASSERT_EQ(taken.size(), 1u);
  // Counts add up: 1 × 10 = 10. firstSeenAt keeps the first record's value, while eventId and
  // observedAt take the latest record's.
  EXPECT_EQ(taken[0].observation.occurrenceCount, 10u);
  EXPECT_EQ(taken[0].observation.firstSeenAt, "first-e1");
  EXPECT_EQ(taken[0].observation.eventId, "e10");
  EXPECT_EQ(taken[0].observation.observedAt, "t-e10");
}

TEST_F(ErpSyncOutboxTest, CountStopsAtTheCapAndObservationsWithoutCodeReplaceEachOther) {
  // 2,147,483,000 + 4,000,000,000 exceeds 2,147,483,647, the largest signed 32-bit value, so the
  // stored count stops at that value.
  record(observation("a", "X", 2'147'483'000));
  record(observation("b", "X", 4'000'000'000u));
  // Observations without a code do not add up. Each replaces the last, so three records of count 2
  // leave one row with count 2.
  for (const char* id : {"n1", "n2", "n3"}) record(observation(id, std::nullopt, 2, "CONNECTION"));
  auto taken = take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].observation.occurrenceCount, 2'147'483'647u);
  // Rows come back in the order they were made: the code row first, then the last observation
  // without a code.
  EXPECT_EQ(taken[1].observation, observation("n3", std::nullopt, 2, "CONNECTION"));
}

TEST_F(ErpSyncOutboxTest, ACodeChangeStartsANewSeries) {
  record(observation("1", "A"));
  record(observation("2", "B"));
  // A code that comes back after another code does not rejoin its earlier row, so A, B, A leaves
  // three rows.
  record(observation("3", "A"));
  EXPECT_EQ(take().size(), 3u);
}

TEST_F(ErpSyncOutboxTest, SettleDeletesWhatWasDeliveredAndKeepsWhatCameAfter) {
  // The row holds count 3 when it is taken. The take captures this text for delivery.
  record(observation("1", "A", 3));
  auto first = take();
  ASSERT_EQ(first.size(), 1u);
  record(observation("2", "A", 2));  // arrives during the delivery: row now counts 5
  // A failed heartbeat: the next take hands out the same sent text.
  auto again = take();
  ASSERT_EQ(again.size(), 1u);
  // Until settled, a repeated take returns the captured text, not the row's current count of 5.
  EXPECT_EQ(again[0].sent_text, first[0].sent_text);
  // Settling removes only the delivered 3 of the 5, leaving a row for what arrived afterwards.
  ASSERT_TRUE(settle_erp_observation(store(), "dev-1", again[0]).has_value());
  auto rest = take();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].observation.occurrenceCount, 2u);
  // The remaining series starts at the delivered observation's observedAt "t-1", not at the new
  // record's "first-2".
  EXPECT_EQ(rest[0].observation.firstSeenAt, "t-1");
  EXPECT_EQ(rest[0].observation.eventId, "2");
  // Settled twice: the second finds no matching delivery.
  ASSERT_TRUE(settle_erp_observation(store(), "dev-1", again[0]).has_value());
  // Settling the remaining delivery empties the table.
  ASSERT_TRUE(settle_erp_observation(store(), "dev-1", rest[0]).has_value());
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM erp_sync_outbox"), 0);
}

TEST_F(ErpSyncOutboxTest, TakeIsBoundedPerDeviceAndRepeatsUnsettledRows) {
  // 150 observations with distinct codes give 150 rows on one device.
  for (int i = 0; i < 150; ++i) {
    ErpSourceObservationV1 o = observation(std::to_string(i), "C" + std::to_string(i));
    record(o);
  }
  record(observation("other", "A"), "dev-2");
  auto first = take();
  auto second = take();
  // A take returns at most 100 rows, in ascending id, and hands out the same rows again while they
  // are unsettled.
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first, second);
  EXPECT_LT(first.front().id, first.back().id);
  // The row of dev-2 is taken separately and is not counted in dev-1's 100.
  EXPECT_EQ(take("dev-2").size(), 1u);
  // Another device cannot settle this device's row.
  ASSERT_TRUE(settle_erp_observation(store(), "dev-2", first[0]).has_value());
  // The row that dev-2 tried to settle is still handed out first.
  EXPECT_EQ(take().front().id, first[0].id);
}

TEST_F(ErpSyncOutboxTest, RefusalsAndUnreadableRows) {
  // Inputs are checked before any row is touched. Each failure names its field: "device_id" for a
  // device with a space, and "source_key" for a key with a space.
  EXPECT_EQ(record_erp_observation(store(), "dev 1", observation("1", "A")).error().field(), "device_id");
  auto bad_key = observation("1", "A");
  bad_key.sourceKey = "bad key";
  EXPECT_EQ(record_erp_observation(store(), "dev-1", bad_key).error().field(), "source_key");
  // Count 0 and lower-case "poll" are refused as "erp_observation".
  EXPECT_EQ(record_erp_observation(store(), "dev-1", observation("1", "A", 0)).error().field(), "erp_observation");
  EXPECT_EQ(record_erp_observation(store(), "dev-1", observation("1", "A", 1, "poll")).error().field(),
            "erp_observation");
  EXPECT_EQ(take_erp_observations(store(), "").error().field(), "device_id");

  record(observation("1", "A"));
  // This member is one the reader refuses, so the stored row becomes unreadable.
  testing::exec(store(), R"(UPDATE erp_sync_outbox SET payload_json = '{"note":1}')");
  EXPECT_EQ(take_erp_observations(store(), "dev-1").error().field(), "erp_observation");
  // A record of the same code must read the stored row to fold into it, so it fails too.
  EXPECT_EQ(record_erp_observation(store(), "dev-1", observation("2", "A")).error().field(), "erp_observation");
  // The failed take leaves no row with pending_json set.
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM erp_sync_outbox WHERE pending_json IS NOT NULL"), 0);
}

}  // namespace
}  // namespace brenvia::storage
