/*
 * Tests the ERP reporting queue. Enqueueing covers inserts, repeats, newer versions superseding
 * pending ones, and one pending inventory snapshot per source and client. Also covered: payload
 * conflicts, canonical payload storage, fetching due events with limits and continuation after a
 * row id, and settling single events and whole batches, including the batch's baseline and refusal
 * writes. ErpReportingSpool is tested separately: it appends events at rising positions and reads
 * them back in order. The fixture always enqueues under source "src".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent-storage/erp_reporting_queue.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::StoreTest;
using Outcome = ErpReportingEnqueueOutcome;
using Type = ErpReportingEventType;

// Defaults to client c1, source table "purchase" and sync round 7, which the fetch test reads
// back.
ErpReportingEventInput event(std::string id, std::string key, std::string payload,
                             Type type = Type::ErpPurchaseRecord, std::string client = "c1") {
  return ErpReportingEventInput{std::move(client), std::move(id), std::move(key), "purchase", std::move(payload),
                                7, type};
}

class ReportingQueueTest : public StoreTest {
 protected:
  StorageResult<std::vector<Outcome>> enqueue(std::vector<ErpReportingEventInput> events) {
    return enqueue_erp_reporting_events(store(), "src", events);
  }
  // Each row in id order as event_id=state:error, with state shown as its stored number and '-'
  // for no error code.
  std::string states() {
    return *testing::query_text(store(), "SELECT group_concat(event_id || '=' || state || ':' || "
                                         "coalesce(last_error_code, '-'), ' ') FROM (SELECT * FROM "
                                         "erp_reporting_queue ORDER BY id)");
  }
};

TEST_F(ReportingQueueTest, NewerVersionsSupersedeTheirPendingPredecessors) {
  ASSERT_EQ(*enqueue({event("A", "k1", R"({"v":1})")}), std::vector<Outcome>{Outcome::Inserted});
  ASSERT_EQ(*enqueue({event("B", "k1", R"({"v":2})")}), std::vector<Outcome>{Outcome::Inserted});
  ASSERT_EQ(*enqueue({event("C", "k1", R"({"v":3})")}), std::vector<Outcome>{Outcome::Inserted});
  // Each new version of key k1 marks the earlier pending rows as state 2 with SUPERSEDED.
  EXPECT_EQ(states(), "A=2:SUPERSEDED B=2:SUPERSEDED C=0:-");
  // B again (same id, same payload): found by its id, nothing changes.
  EXPECT_EQ(*enqueue({event("B", "k1", R"({"v":2})")}), std::vector<Outcome>{Outcome::AlreadyQueued});
  // A new id with the pending version's payload keeps the pending row and stores nothing.
  ASSERT_TRUE(settle_erp_reporting_event(store(), "src", "c1", "C", "retry", 900, "ERP_REPORTING_RETRYABLE_FAILURE")
                  .value());
  // D's payload differs from C's only by whitespace, so after canonicalising it counts as the same
  // payload; C keeps its error and its single attempt.
  EXPECT_EQ(*enqueue({event("D", "k1", R"({ "v" : 3 })")}), std::vector<Outcome>{Outcome::AlreadyQueued});
  EXPECT_EQ(states(), "A=2:SUPERSEDED B=2:SUPERSEDED C=0:ERP_REPORTING_RETRYABLE_FAILURE");
  EXPECT_EQ(testing::query_int(store(), "SELECT attempts FROM erp_reporting_queue WHERE event_id = 'C'"), 1);
}

TEST_F(ReportingQueueTest, EventsOfOneBatchSeeEachOther) {
  // The second A canonicalises to the first A's payload, so it is already queued; B then
  // supersedes A within the same batch.
  auto outcomes = enqueue({event("A", "k", "[1]"), event("A", "k", "[ 1 ]"), event("B", "k", "[2]")});
  EXPECT_EQ(*outcomes, (std::vector<Outcome>{Outcome::Inserted, Outcome::AlreadyQueued, Outcome::Inserted}));
  EXPECT_EQ(states(), "A=2:SUPERSEDED B=0:-");
}

TEST_F(ReportingQueueTest, PayloadConflictRollsBackTheWholeBatchEvenAgainstOldRows) {
  ASSERT_TRUE(enqueue({event("A", "k", R"({"v":1})")}).has_value());
  ASSERT_TRUE(settle_erp_reporting_event(store(), "src", "c1", "A", "acknowledge", std::nullopt, std::nullopt).value());
  // After canonicalising, 1.0 differs from 1, so A now has a different payload. The whole batch
  // fails and N is never stored, even though A was already acknowledged.
  auto conflict = enqueue({event("N", "k2", "{}"), event("A", "k", R"({"v":1.0})")});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(), "queue event ID already has a different payload");
  EXPECT_EQ(states(), "A=1:-");
}

TEST_F(ReportingQueueTest, OnePendingInventorySnapshotPerSourceAndClient) {
  auto snapshot = [](std::string id, std::string client = "c1") {
    return event(std::move(id), id, "{}", Type::ErpInventorySnapshot, std::move(client));
  };
  // S2 has the same client as the pending S1, so it is held back; S3 is for client c2 and goes in.
  EXPECT_EQ(*enqueue({snapshot("S1"), snapshot("S2"), snapshot("S3", "c2")}),
            (std::vector<Outcome>{Outcome::Inserted, Outcome::SnapshotPending, Outcome::Inserted}));
  ASSERT_TRUE(settle_erp_reporting_event(store(), "src", "c1", "S1", "retry", 50, "X").value());
  EXPECT_EQ(*enqueue({snapshot("S2")}), std::vector<Outcome>{Outcome::SnapshotPending});  // still blocking
  ASSERT_TRUE(settle_erp_reporting_event(store(), "src", "c1", "S1", "acknowledge", std::nullopt, std::nullopt).value());
  EXPECT_EQ(*enqueue({snapshot("S2")}), std::vector<Outcome>{Outcome::Inserted});
}

// 250 events; E0 is retried at time 100. At time 99 E0 is not due, so E1 comes first and the limit
// caps the result at 200.
TEST_F(ReportingQueueTest, FetchDueOrderLimitAndReaders) {
  std::vector<ErpReportingEventInput> batch;
  for (int i = 0; i < 250; ++i) batch.push_back(event("E" + std::to_string(i), "k" + std::to_string(i), "{}"));
  ASSERT_TRUE(enqueue(batch).has_value());
  ASSERT_TRUE(settle_erp_reporting_event(store(), "src", "c1", "E0", "retry", 100, "X").value());
  auto due = fetch_due_erp_reporting_events(store(), "src", "c1", Type::ErpPurchaseRecord, 99, 200);
  ASSERT_EQ(due->size(), 200u);
  EXPECT_EQ(due->front().event_id, "E1");
  EXPECT_EQ(due->front().sync_round, 7);
  EXPECT_EQ(due->front().source_table, "purchase");
  due = fetch_due_erp_reporting_events(store(), "src", "c1", Type::ErpPurchaseRecord, 100, 200);
  EXPECT_EQ(due->front().event_id, "E0");  // due exactly at its time
  // A type with no rows gives an empty result, not an error.
  EXPECT_TRUE(fetch_due_erp_reporting_events(store(), "src", "c1", Type::ErpSalesRecord, 100, 200)->empty());
  // Limits 0 and 201 are refused, bracketing the accepted 1 to 200.
  for (std::uint32_t bad : {0u, 201u}) {
    EXPECT_EQ(fetch_due_erp_reporting_events(store(), "src", "c1", Type::ErpPurchaseRecord, 0, bad).error().field(),
              "reporting_limit");
  }
  // 4294967296 is 2^32, one more than the largest 32-bit unsigned value; it reads back capped at
  // 4294967295.
  testing::exec(store(), "UPDATE erp_reporting_queue SET attempts = 4294967296 WHERE event_id = 'E0'");
  EXPECT_EQ(fetch_due_erp_reporting_events(store(), "src", "c1", Type::ErpPurchaseRecord, 100, 1)->front().attempts,
            4294967295u);
  EXPECT_TRUE(has_pending_erp_reporting_events(store(), "src", "c1", Type::ErpPurchaseRecord).value());
  EXPECT_FALSE(has_pending_erp_reporting_events(store(), "src", "c2", Type::ErpPurchaseRecord).value());
}

TEST_F(ReportingQueueTest, ChecksAndSettleOperations) {
  // Exactly 1000 events are accepted; adding a 1001st, or sending none, is refused as
  // reporting_batch_size.
  std::vector<ErpReportingEventInput> thousand(1000, event("x", "k", "{}"));
  for (int i = 0; i < 1000; ++i) {
    thousand[i].event_id = "E" + std::to_string(i);
    thousand[i].source_primary_key = "k" + std::to_string(i);
  }
  EXPECT_TRUE(enqueue(thousand).has_value());
  thousand.push_back(event("y", "k", "{}"));
  EXPECT_EQ(enqueue(thousand).error().field(), "reporting_batch_size");
  EXPECT_EQ(enqueue({}).error().field(), "reporting_batch_size");

  auto zero_round = event("z", "k", "{}");
  zero_round.sync_round = 0;
  EXPECT_EQ(enqueue({zero_round}).error().field(), "sync_round");
  // 128 nested arrays are refused as payload_json; an event id of 256 characters is refused too.
  std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(enqueue({event("z", "k", deep128)}).error().field(), "payload_json");
  EXPECT_EQ(enqueue({event(std::string(256, 'e'), "k", "{}")}).error().field(), "event_id");

  // Failing E999 returns true. Retrying the now-failed row returns false, as does acknowledging an
  // unknown id. The operation name is case-sensitive, so "Acknowledge" is an error.
  EXPECT_TRUE(settle_erp_reporting_event(store(), "src", "c1", "E999", "fail", std::nullopt, "ERP_REPORTING_REJECTED")
                  .value());
  EXPECT_FALSE(settle_erp_reporting_event(store(), "src", "c1", "E999", "retry", 5, "X").value());
  EXPECT_FALSE(settle_erp_reporting_event(store(), "src", "c1", "nope", "acknowledge", std::nullopt, std::nullopt)
                   .value());
  EXPECT_EQ(settle_erp_reporting_event(store(), "src", "c1", "E1", "Acknowledge", std::nullopt, std::nullopt)
                .error()
                .field(),
            "operation");
}

TEST_F(ReportingQueueTest, StoredPayloadIsCanonical) {
  ASSERT_TRUE(enqueue({event("A", "k", R"({"b": 2.50, "a": "x"})")}).has_value());
  // Keys come out sorted and whitespace is dropped, while 2.50 keeps its written digits.
  EXPECT_EQ(*testing::query_text(store(), "SELECT payload_json FROM erp_reporting_queue"), R"({"a":"x","b":2.50})");
}

TEST_F(ReportingQueueTest, AnsweredBatchSettlesInOneTransactionAndRemembersRefusals) {
  ASSERT_TRUE(enqueue({event("A", "k1", R"({"v":1})"), event("B", "k2", R"({"v":1})"), event("C", "k3", R"({"v":1})")}));
  // k3 starts with a baseline, so the refusal below must remove it.
  const std::vector<UploadBaselineEntry> old = {{"ErpPurchaseRecord", "k3", testing::hex64('a'), 5}};
  ASSERT_TRUE(upsert_upload_baseline(store(), "src", old));
  using Action = ErpReportingSettleAction;
  const std::vector<ErpReportingSettlement> settlements = {{"A", Action::Acknowledge, 0, ""},
                                                           {"B", Action::Retry, 90, "ERP_REPORTING_RETRYABLE_FAILURE"},
                                                           {"C", Action::Fail, 0, "ERP_REPORTING_REJECTED"}};
  const std::vector<UploadBaselineEntry> confirmed = {{"ErpPurchaseRecord", "k1", testing::hex64('b'), 60}};
  const std::vector<UploadBaselineEntry> refused = {{"ErpPurchaseRecord", "k3", testing::hex64('c'), 60}};

  // A refused entry that fails its check refuses the whole batch before anything changes.
  const std::vector<UploadBaselineEntry> bad = {{"ErpPurchaseRecord", "k3", "short", 60}};
  EXPECT_FALSE(settle_erp_reporting_batch(store(), "src", "c1", settlements, confirmed, bad));
  EXPECT_EQ(states(), "A=0:- B=0:- C=0:-");

  ASSERT_TRUE(settle_erp_reporting_batch(store(), "src", "c1", settlements, confirmed, refused));
  EXPECT_EQ(states(), "A=1:- B=0:ERP_REPORTING_RETRYABLE_FAILURE C=2:ERP_REPORTING_REJECTED");
  // 901 packs next_attempt_unix 90 and attempts 1 into one number.
  EXPECT_EQ(testing::query_int(store(), "SELECT next_attempt_unix * 10 + attempts FROM erp_reporting_queue "
                                        "WHERE event_id = 'B'"),
            901);
  auto baselines = load_upload_baseline(store(), "src", "ErpPurchaseRecord");
  ASSERT_TRUE(baselines);
  EXPECT_EQ(*baselines, confirmed);  // k3 lost its baseline
  auto refusals = load_upload_refusals(store(), "src", "ErpPurchaseRecord");
  ASSERT_TRUE(refusals);
  EXPECT_EQ(*refusals, refused);

  // Confirmed later, the key forgets its refusal; a key that leaves the source loses both.
  const std::vector<UploadBaselineEntry> accepted = {{"ErpPurchaseRecord", "k3", testing::hex64('d'), 70}};
  ASSERT_TRUE(upsert_upload_baseline(store(), "src", accepted));
  EXPECT_TRUE(load_upload_refusals(store(), "src", "ErpPurchaseRecord")->empty());
  // A batch with only a refusal re-refuses k3, dropping the baseline it just got, so reconcile has
  // a refusal to remove.
  ASSERT_TRUE(settle_erp_reporting_batch(store(), "src", "c1", {}, {}, refused));
  const std::vector<std::string> keep = {"k1"};
  ASSERT_TRUE(reconcile_upload_baseline(store(), "src", "ErpPurchaseRecord", keep));
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM upload_refusal"), 0);
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM upload_baseline"), 1);
}

// A settler that sends several batches before it settles them goes on after the last row it sent, and
// settles each row by its id; the id finds a row only while the event id, source and client match.
TEST_F(ReportingQueueTest, FetchGoesOnAfterARowAndSettlementsFindRowsByTheirIds) {
  std::vector<ErpReportingEventInput> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(event("E" + std::to_string(i), "k" + std::to_string(i), "{}"));
  // X belongs to client c2, so its row id can be offered in a c1 settlement.
  batch.push_back(event("X", "kx", "{}", Type::ErpPurchaseRecord, "c2"));
  ASSERT_TRUE(enqueue(batch).has_value());
  auto first = fetch_due_erp_reporting_events(store(), "src", "c1", Type::ErpPurchaseRecord, 0, 2);
  ASSERT_EQ(first->size(), 2u);
  // Passing the last row id sent resumes after it, so E2 and E3 come next.
  auto next = fetch_due_erp_reporting_events(store(), "src", "c1", Type::ErpPurchaseRecord, 0, 2, first->back().row_id);
  ASSERT_EQ(next->size(), 2u);
  EXPECT_EQ((*next)[0].event_id, "E2");
  EXPECT_EQ((*next)[1].event_id, "E3");
  const std::int64_t e0 = (*first)[0].row_id, e3 = (*next)[1].row_id;
  const std::int64_t x = testing::query_int(store(), "SELECT id FROM erp_reporting_queue WHERE event_id = 'X'");

  using Action = ErpReportingSettleAction;
  // Each settlement carrying a row id must match that row's event id, source and client; E4 has
  // none and is found by event id alone.
  const std::vector<ErpReportingSettlement> settlements = {
      {"E0", Action::Acknowledge, 0, "", e0},
      {"E2", Action::Acknowledge, 0, "", e3},               // another row's id: nothing
      {"X", Action::Acknowledge, 0, "", x},                 // another client's row: nothing
      {"E3", Action::Retry, 90, "ERP_REPORTING_RETRYABLE_FAILURE", e3},
      {"E4", Action::Fail, 0, "ERP_REPORTING_REJECTED"},  // no id: found by its event id
  };
  ASSERT_TRUE(settle_erp_reporting_batch(store(), "src", "c1", settlements, {}, {}));
  EXPECT_EQ(states(), "E0=1:- E1=0:- E2=0:- E3=0:ERP_REPORTING_RETRYABLE_FAILURE E4=2:ERP_REPORTING_REJECTED X=0:-");
  EXPECT_EQ(testing::query_int(store(), "SELECT attempts FROM erp_reporting_queue WHERE event_id = 'E3'"), 1);
  // Past the last row nothing is due.
  auto rest = fetch_due_erp_reporting_events(store(), "src", "c1", Type::ErpPurchaseRecord, 100, 200, x);
  EXPECT_TRUE(rest->empty());
}

TEST(ReportingSpool, GivesBackEveryEventInPositionOrder) {
  auto spool = ErpReportingSpool::open();
  ASSERT_TRUE(spool);
  for (int i = 0; i < 2500; ++i) {
    // Positions 0, 2, 4 and so on rise with gaps; types alternate and the payload holds a
    // multibyte character.
    ASSERT_TRUE((*spool)->append(i * 2, event("E" + std::to_string(i), "k" + std::to_string(i), R"({"n":"阿"})",
                                              i % 2 == 0 ? Type::ErpSalesRecord : Type::ErpInventorySnapshot)));
  }
  EXPECT_EQ((*spool)->size(), 2500u);
  std::vector<std::int64_t> positions;
  ErpReportingEventInput last;
  ASSERT_TRUE((*spool)->read_in_order([&](std::int64_t position, ErpReportingEventInput&& e) -> StorageResult<void> {
    positions.push_back(position);
    last = std::move(e);
    return {};
  }));
  ASSERT_EQ(positions.size(), 2500u);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(last, event("E2499", "k2499", R"({"n":"阿"})", Type::ErpInventorySnapshot));
}

TEST(ReportingSpool, LargeEventsCrossTheWriteBlocksWhole) {
  // Events of 40 KiB and one of 3 MiB: the file is written and read back in blocks smaller than that.
  auto spool = ErpReportingSpool::open();
  ASSERT_TRUE(spool);
  std::vector<ErpReportingEventInput> sent;
  for (int i = 0; i < 100; ++i) {
    // Event 37 carries 3 MiB (3 << 20 bytes); the others carry 40,000 bytes each.
    const std::size_t size = i == 37 ? (std::size_t{3} << 20) : 40000;
    std::string payload = "{\"n\":\"" + std::string(size, static_cast<char>('a' + i % 26)) + "\"}";
    sent.push_back(event("E" + std::to_string(i), "k" + std::to_string(i), std::move(payload)));
    ASSERT_TRUE((*spool)->append(i, sent.back()));
  }
  std::vector<ErpReportingEventInput> back;
  ASSERT_TRUE((*spool)->read_in_order([&](std::int64_t position, ErpReportingEventInput&& e) -> StorageResult<void> {
    EXPECT_EQ(position, static_cast<std::int64_t>(back.size()));
    back.push_back(std::move(e));
    return {};
  }));
  // Every event comes back equal to the one sent, across block boundaries.
  EXPECT_TRUE(back == sent);
}

TEST(ReportingSpool, RefusesAPositionThatDoesNotRiseAndStopsWhereTakeFails) {
  auto spool = ErpReportingSpool::open();
  ASSERT_TRUE(spool);
  ASSERT_TRUE((*spool)->append(5, event("A", "k1", "{}")));
  // Positions must strictly rise: a repeated 5 and a lower 4 are refused, and the size stays 2.
  EXPECT_FALSE((*spool)->append(5, event("B", "k2", "{}")));
  EXPECT_FALSE((*spool)->append(4, event("B", "k2", "{}")));
  ASSERT_TRUE((*spool)->append(6, event("C", "k3", "{}")));
  EXPECT_EQ((*spool)->size(), 2u);
  std::vector<std::string> taken;
  // The callback fails on its first event, so reading stops there and returns that same error;
  // only A is taken.
  auto read = (*spool)->read_in_order([&](std::int64_t, ErpReportingEventInput&& e) -> StorageResult<void> {
    taken.push_back(e.event_id);
    return fail(StorageError::invalid_field("stop"));
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), StorageError::invalid_field("stop"));
  EXPECT_EQ(taken, std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace brenvia::storage
