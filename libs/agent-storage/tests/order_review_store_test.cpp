/*
 * Tests the order review queue, the station catalog checkpoint and the platform mapping cache
 * against the store that StoreTest provides. Enqueue compares each payload with the stored row
 * through a normal form and returns one outcome per event, in batch order. Settle marks one event
 * as failed, retried or acknowledged. Fetch returns the events that are due by a given time, and
 * the pending check answers per event type. A batch is stored whole or not at all, and batch size,
 * field lengths and JSON text are checked before anything is written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-storage/order_review_store.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::StoreTest;
using Outcome = OrderReviewEnqueueOutcome;
using Type = OrderReviewEventType;

// Builds a review_fact event for order "order-1". The client defaults to "c1" so that most cases
// only vary the event id and payload.
OrderReviewEventInput review(std::string event_id, std::string payload, std::string client = "c1") {
  return OrderReviewEventInput{std::move(client), std::move(event_id), "order-1", std::move(payload), Type::review_fact};
}

class OrderReviewTest : public StoreTest {
 protected:
  // Every test enqueues under the source "src", so the source plays no part in any outcome.
  StorageResult<std::vector<Outcome>> enqueue(std::vector<OrderReviewEventInput> events) {
    return enqueue_order_review_events(store(), "src", events);
  }
};

TEST_F(OrderReviewTest, EnqueueOutcomesFollowTheNormalFormAndTheStoredState) {
  // The two review:1 payloads differ only in key order and whitespace. The third event therefore
  // matches the first, even within the same batch.
  auto first = enqueue({review("review:1", R"({"b":1, "a":[2.50]})"), review("review:2", "{}"),
                        review("review:1", R"({"a":[2.50],"b":1})")});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<Outcome>{Outcome::Inserted, Outcome::Inserted, Outcome::AlreadyQueued}));
  // The stored form sorts keys and drops whitespace, but keeps the number text 2.50 as written
  // rather than turning it into 2.5.
  EXPECT_EQ(*testing::query_text(store(), "SELECT payload_json FROM order_review_queue WHERE event_id = 'review:1'"),
            R"({"a":[2.50],"b":1})");

  // The boolean value is true because an event was found and settled.
  ASSERT_TRUE(settle_order_review_event(store(), "src", "c1", Type::review_fact, "review:2",
                                        OrderReviewSettlement::failure("ERP_SQL_FAILED"))
                  .value());
  // "{ }" normalizes to "{}", so review:2 matches its failed row and reports AlreadyFailed instead
  // of a payload conflict.
  auto again = enqueue({review("review:1", R"({"a":[2.50],"b":1})"), review("review:2", "{ }")});
  EXPECT_EQ(*again, (std::vector<Outcome>{Outcome::AlreadyQueued, Outcome::AlreadyFailed}));
  // After the failure settlement, the failed row's state column reads 2.
  EXPECT_EQ(testing::query_int(store(), "SELECT state FROM order_review_queue WHERE event_id = 'review:2'"), 2);
  // The same event id under the other type is another event.
  OrderReviewEventInput station{"c1", "review:1", "chunk:1", "[]", Type::station_catalog};
  // A station_catalog event with the reused id is inserted fresh, which shows that the event type
  // is part of the key.
  EXPECT_EQ(*enqueue({station}), (std::vector<Outcome>{Outcome::Inserted}));
}

// The conflict is the third event in the batch, yet review:a and review:b are not kept either. The
// row count stays at the single row from the first enqueue.
TEST_F(OrderReviewTest, ConflictInTheBatchStoresNoneOfIt) {
  ASSERT_TRUE(enqueue({review("review:9", R"({"v":1})")}).has_value());
  auto conflict = enqueue({review("review:a", "{}"), review("review:b", "{}"), review("review:9", R"({"v":2})")});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind(), StorageErrorKind::EventPayloadConflict);
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM order_review_queue"), 1);
}

// 1000 events form the largest accepted batch. Both 1001 events and an empty batch are refused
// with the batch-size field.
TEST_F(OrderReviewTest, BatchAndFieldChecks) {
  std::vector<OrderReviewEventInput> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(review("review:" + std::to_string(i), "{}"));
  EXPECT_TRUE(enqueue(thousand).has_value());
  thousand.push_back(review("review:x", "{}"));
  EXPECT_EQ(enqueue(thousand).error().field(), "order_review_batch_size");
  EXPECT_EQ(enqueue({}).error().field(), "order_review_batch_size");

  struct Case {
    OrderReviewEventInput e;
    const char* field;
  };
  // Each case breaks exactly one field: a client id of 129 characters, a client id with a leading
  // blank, an event id of 129 characters, and text after the JSON value.
  const Case cases[] = {
      {review("e", "{}", std::string(129, 'c')), "client_id"},
      {review("e", "{}", " c"), "client_id"},
      {review(std::string(129, 'e'), "{}"), "event_id"},
      {review("e", "{} x"), "payload_json"},
  };
  for (const Case& c : cases) EXPECT_EQ(enqueue({c.e}).error().field(), c.field);
  // The upper bound is 128 characters for the client id, and slashes are allowed in event ids.
  EXPECT_TRUE(enqueue({review("review/with/slash", "{}", std::string(128, 'c'))}).has_value());
}

// retry(500, ...) makes r1 due from time 500, while r2 stays due at once. A fetch at time 499
// returns only r2, and a fetch at 500 returns both.
TEST_F(OrderReviewTest, FetchDueAndPendingFollowRetries) {
  ASSERT_TRUE(enqueue({review("r1", "{}"), review("r2", "[]")}).has_value());
  ASSERT_TRUE(settle_order_review_event(store(), "src", "c1", Type::review_fact, "r1",
                                        OrderReviewSettlement::retry(500, "UPLOAD_RETRYABLE"))
                  .value());
  auto due = fetch_due_order_review_events(store(), "src", "c1", Type::review_fact, 499, 500);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].event_id, "r2");
  EXPECT_EQ((*due)[0].client_id, "c1");
  due = fetch_due_order_review_events(store(), "src", "c1", Type::review_fact, 500, 500);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].event_id, "r1");
  // The single retry settlement has counted one attempt.
  EXPECT_EQ((*due)[0].attempts, 1u);
  EXPECT_TRUE(has_pending_order_review_events(store(), "src", "c1", Type::review_fact).value());
  EXPECT_FALSE(has_pending_order_review_events(store(), "src", "c1", Type::station_catalog).value());
  // A limit of 501 is refused, so 500 is the largest limit a fetch accepts.
  EXPECT_EQ(fetch_due_order_review_events(store(), "src", "c1", Type::review_fact, 0, 501).error().field(),
            "order_review_limit");

  // The column holds 2^32, one past the unsigned 32-bit range. The read caps it at 4294967295
  // instead of wrapping it to 0.
  testing::exec(store(), "UPDATE order_review_queue SET attempts = 4294967296 WHERE event_id = 'r1'");
  due = fetch_due_order_review_events(store(), "src", "c1", Type::review_fact, 500, 500);
  EXPECT_EQ((*due)[0].attempts, 4294967295u);

  EXPECT_TRUE(settle_order_review_event(store(), "src", "c1", Type::review_fact, "r2",
                                        OrderReviewSettlement::acknowledge())
                  .value());
  // A second acknowledgement of the same event reports false rather than an error.
  EXPECT_FALSE(settle_order_review_event(store(), "src", "c1", Type::review_fact, "r2",
                                         OrderReviewSettlement::acknowledge())
                   .value());
}

// Touching the checkpoint twice succeeds, and the checkpoint is kept per client: c2 sees none. The
// mapping cache returns the latest put, text exactly as given with its spaces kept. A negative
// version is refused with the field "version", and text that is not JSON is refused with
// "mapping_catalog_json".
TEST_F(StoreTest, CheckpointAndMappingCache) {
  EXPECT_FALSE(has_station_catalog_checkpoint(store(), "src", "c1").value());
  ASSERT_TRUE(touch_station_catalog_checkpoint(store(), "src", "c1").has_value());
  ASSERT_TRUE(touch_station_catalog_checkpoint(store(), "src", "c1").has_value());
  EXPECT_TRUE(has_station_catalog_checkpoint(store(), "src", "c1").value());
  EXPECT_FALSE(has_station_catalog_checkpoint(store(), "src", "c2").value());

  EXPECT_FALSE(get_platform_mapping_cache(store(), "src", "c1")->has_value());
  ASSERT_TRUE(put_platform_mapping_cache(store(), "src", "c1", 1, R"({"v": 1})").has_value());
  ASSERT_TRUE(put_platform_mapping_cache(store(), "src", "c1", 2, R"({"v": 2})").has_value());
  EXPECT_EQ(get_platform_mapping_cache(store(), "src", "c1")->value(), R"({"v": 2})");  // stored as given
  EXPECT_EQ(put_platform_mapping_cache(store(), "src", "c1", -1, "{}").error().field(), "version");
  EXPECT_EQ(put_platform_mapping_cache(store(), "src", "c1", 3, "not json").error().field(), "mapping_catalog_json");
}

}  // namespace
}  // namespace brenvia::storage
