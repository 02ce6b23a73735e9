/*
 * Tests the local store's product bundle queue: payload validation, idempotent enqueueing by event
 * id, a pending goods code blocking new events, fetching due rows by retry time, and settling rows
 * by acknowledge, retry, fail or deactivate. It also checks that the queue's indexes come back
 * when a file that lost them is reopened. The small builders assemble payload JSON by string
 * concatenation, so each case changes just one part. The fixture fixes the source id to "src".
 * Most tests enqueue, then fetch or settle, then read sync_queue, upload_baseline or
 * upload_refusal back with raw SQL to check state, attempts and error codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-storage/product_bundle_queue.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::StoreTest;

// Builds one bundle item whose payload carries code as its sourceGoodsCode and a fixed price.
// Arguments are pasted in without escaping, so they must hold no quote or backslash to keep the
// JSON well formed.
std::string item(const std::string& event_id, const std::string& type, const std::string& code) {
  return R"({"eventId":")" + event_id + R"(","objectType":")" + type + R"(","payloadJson":{"sourceGoodsCode":")" +
         code + R"(","price":"1.50"}})";
}

// Wraps the items in a ProductBundle request under the given clientId. For example, items "a" and
// "b" give "items":[a,b], and no items give "items":[].
std::string bundle(const std::string& code, const std::vector<std::string>& items, const std::string& client = "c1") {
  std::string joined;
  // The comma is added only once joined already holds an item, so the list never starts with a
  // comma.
  for (const auto& i : items) joined += (joined.empty() ? "" : ",") + i;
  return R"({"sourceGoodsCode":")" + code + R"(","request":{"objectType":"ProductBundle","clientId":")" + client +
         R"(","items":[)" + joined + "]}}";
}

// Builds a one-item bundle whose event id is "i-" + code + suffix. With a suffix, simple("G1","b")
// is still valid for G1 but differs in text from simple("G1"), which several tests use to make a
// different payload for the same code.
std::string simple(const std::string& code, const std::string& suffix = "") {
  return bundle(code, {item("i-" + code + suffix, "ProductInfo", code)});
}

// Adds a shorthand over StoreTest's store() that always enqueues under source "src".
class ProductBundleQueueTest : public StoreTest {
 protected:
  // As the tests show, the value is true when a row was inserted and false when the same event
  // with the same payload is already queued; other cases come back as errors.
  StorageResult<bool> enqueue(const std::string& code, const std::string& event, const std::string& payload) {
    return enqueue_product_bundle(store(), "src", code, event, payload);
  }
};

// Each payload must be refused, and the error must name the field of the first check that fails,
// all against the expected goods code G1.
TEST(ProductBundlePayload, RefusalsNameTheFirstFailingPart) {
  struct Case {
    std::string payload;
    const char* field;
  };
  // The goods code the caller expects. A payload carrying another code, such as simple("G2"),
  // fails on source_goods_code.
  const std::string g = "G1";
  // The first case appends "x", which breaks the JSON text (payload_json). The next cases lack the
  // goods code, lack the request, or give items as an object. Then come bundle-level faults
  // reported as product_bundle: wrong objectType, blank clientId " ", no items, four items, a
  // repeated type, a repeated event id, an unknown type, or an item whose code is G9. Item-level
  // faults name their own part: an event id with a space, a non-string type, or a payloadJson
  // given as a string.
  const Case cases[] = {
      {simple(g) + "x", "payload_json"},
      {R"({"request":{"items":[]}})", "source_goods_code"},
      {R"({"sourceGoodsCode":"G1"})", "product_bundle"},
      {R"({"sourceGoodsCode":"G1","request":{"items":{}}})", "product_bundle_items"},
      {simple("G2"), "source_goods_code"},
      {R"({"sourceGoodsCode":"G1","request":{"objectType":"Bundle","clientId":"c","items":[]}})", "product_bundle"},
      {bundle(g, {item("e1", "ProductInfo", g)}, " "), "product_bundle"},
      {bundle(g, {}), "product_bundle"},
      {bundle(g, {item("e1", "ProductInfo", g), item("e2", "ProductPrice", g), item("e3", "ProductStockSnapshot", g),
                  item("e4", "ProductInfo", g)}),
       "product_bundle"},
      {bundle(g, {item("e1", "ProductInfo", g), item("e2", "ProductInfo", g)}), "product_bundle"},
      {bundle(g, {item("e1", "ProductInfo", g), item("e1", "ProductPrice", g)}), "product_bundle"},
      {bundle(g, {item("e 1", "ProductInfo", g)}), "product_bundle_event"},
      {bundle(g, {R"({"eventId":"e1","objectType":7,"payloadJson":{}})"}), "product_bundle_type"},
      {bundle(g, {R"({"eventId":"e1","objectType":"ProductInfo","payloadJson":"{}"})"}), "product_bundle_payload"},
      {bundle(g, {item("e1", "ProductOther", g)}), "product_bundle"},
      {bundle(g, {item("e1", "ProductInfo", "G9")}), "product_bundle"},
      {R"(["G1"])", "source_goods_code"},
      {R"({"sourceGoodsCode":"G1","request":"r"})", "product_bundle_items"},
      {bundle(g, {"7"}), "product_bundle_event"},
      // The text is checked whole before any part: a later syntax fault outweighs an earlier wrong part, also
      // inside values no check looks at (too deep, bad UTF-8, a trailing comma).
      {simple("G2") + "x", "payload_json"},
      {R"({"sourceGoodsCode":"G2","note":[1,]})", "payload_json"},
      {R"({"sourceGoodsCode":"G1","note":")" + std::string("\xff") + R"("})", "payload_json"},
      {R"({"sourceGoodsCode":"G1","note":)" + std::string(200, '[') + std::string(200, ']') + "}", "payload_json"},
      // A repeated key counts with its last value, at every depth.
      {R"({"sourceGoodsCode":"G1","sourceGoodsCode":7,"request":{"items":[]}})", "source_goods_code"},
      {simple(g).substr(0, simple(g).size() - 1) + R"(,"request":{"items":[]}})", "product_bundle"},
      {bundle(g, {R"({"eventId":"e1","objectType":"ProductInfo","payloadJson":{"sourceGoodsCode":"G1"},)"
                  R"("payloadJson":{"sourceGoodsCode":"G9"}})"}),
       "product_bundle"},
  };
  // The payload text is streamed into each assertion so a failing case shows which input it was.
  for (const Case& c : cases) {
    auto result = validate_product_bundle_payload(c.payload, g);
    ASSERT_FALSE(result.has_value()) << c.payload;
    EXPECT_EQ(result.error().field(), c.field) << c.payload;
  }
  // Trailing whitespace after the JSON is accepted, while trailing "x" is refused as payload_json.
  EXPECT_TRUE(validate_product_bundle_payload(simple(g) + "\n", g).has_value());
  // Last values again: a bad first request or goods code is replaced; escaped keys name the same member.
  EXPECT_TRUE(validate_product_bundle_payload(R"({"request":7,"sourceGoodsCode":"G9",)" + simple(g).substr(1), g)
                  .has_value());
  EXPECT_TRUE(validate_product_bundle_payload(R"({"source\u0047oodsCode":"G1","request":{"objectType":"ProductBundle",)"
                                              R"("clientId":"c1","items":[)" + item("e1", "ProductInfo", g) + "]}}",
                                              g)
                  .has_value());
  // One item each of the three types ProductInfo, ProductPrice and ProductStockSnapshot is
  // accepted, whereas the four-item case above is refused.
  EXPECT_TRUE(validate_product_bundle_payload(
                  bundle(g, {item("e1", "ProductInfo", g), item("e2", "ProductPrice", g),
                             item("e3", "ProductStockSnapshot", g)}),
                  g)
                  .has_value());
}

// An event id keeps the first payload stored for it, whether its row is pending or settled.
TEST_F(ProductBundleQueueTest, SameEventIsIdempotentAndItsPayloadNeverChanges) {
  const std::string payload = simple("G1");
  // The first enqueue inserts (true); the identical repeat is reported as already queued (false)
  // and writes no second row.
  ASSERT_EQ(enqueue("G1", "bundle:1", payload).value(), true);
  EXPECT_EQ(enqueue("G1", "bundle:1", payload).value(), false);
  // One blank more is another payload.
  std::string spaced = payload;
  // Inserting a blank after the opening brace keeps the JSON equal but changes its bytes, and that
  // alone is enough to make it a conflict.
  spaced.insert(1, " ");
  auto conflict = enqueue("G1", "bundle:1", spaced);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind(), StorageErrorKind::EventPayloadConflict);
  // The conflict leaves a single row, and that row still holds the original payload text.
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sync_queue"), 1);
  EXPECT_EQ(*testing::query_text(store(), "SELECT payload_json FROM sync_queue"), payload);
  // Still AlreadyQueued after the row was settled, and another payload still a conflict that writes nothing.
  ASSERT_TRUE(ack_sync_event(store(), "src", 0, "bundle:1").value());
  EXPECT_EQ(enqueue("G1", "bundle:1", payload).value(), false);
  conflict = enqueue("G1", "bundle:1", spaced);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind(), StorageErrorKind::EventPayloadConflict);
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sync_queue"), 1);
  // State 1 is the settled state; other tests count pending rows as state 0.
  EXPECT_EQ(testing::query_int(store(), "SELECT state FROM sync_queue"), 1);
}

// Only one pending event per goods code and source is allowed; other codes are unaffected.
TEST_F(ProductBundleQueueTest, PendingGoodsCodeBlocksANewEventUntilSettled) {
  ASSERT_TRUE(enqueue("G1", "bundle:1", simple("G1")).value());
  // A different event id for the same code is refused as ProductBundlePending and writes nothing,
  // which is why bundle:2 can be inserted later.
  auto blocked = enqueue("G1", "bundle:2", simple("G1", "b"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), StorageErrorKind::ProductBundlePending);
  EXPECT_TRUE(enqueue("G2", "bundle:3", simple("G2")).value());  // another code is free
  // Once bundle:1 is settled, the code is free again.
  ASSERT_TRUE(ack_sync_event(store(), "src", 0, "bundle:1").value());
  EXPECT_TRUE(enqueue("G1", "bundle:2", simple("G1", "b")).value());
}

// Rows are due when next_attempt_unix <= now. They are returned oldest row first, up to a limit of
// 1 to 500.
TEST_F(ProductBundleQueueTest, FetchDueHonoursRetryTimesLimitAndOrder) {
  for (const char* code : {"G1", "G2", "G3"}) ASSERT_TRUE(enqueue(code, std::string("e-") + code, simple(code)).value());
  // Each retry bumps attempts; after the second, G1 has attempts 2 and next attempt 2000.
  ASSERT_TRUE(retry_sync_event(store(), "src", 0, "e-G1", 1000, "UPLOAD_RETRYABLE").value());
  ASSERT_TRUE(retry_sync_event(store(), "src", 0, "e-G1", 2000, "UPLOAD_RETRYABLE").value());

  // At 1999, G1 is not yet due, so only G2 and G3 are returned, in insertion order.
  auto due = fetch_due_product_bundles(store(), "src", 1999, 500);
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].event_id, "e-G2");
  EXPECT_EQ((*due)[0].source_goods_code, "G2");
  EXPECT_EQ((*due)[0].source_id, "src");
  EXPECT_EQ((*due)[1].event_id, "e-G3");

  // At exactly 2000, G1 is due and comes first because it is the oldest row, even though it was
  // retried.
  due = fetch_due_product_bundles(store(), "src", 2000, 500);
  ASSERT_EQ(due->size(), 3u);
  EXPECT_EQ((*due)[0].event_id, "e-G1");
  EXPECT_EQ((*due)[0].attempts, 2u);
  EXPECT_EQ((*due)[0].last_error_code, "UPLOAD_RETRYABLE");
  // The limit keeps the oldest rows, whatever their retry times.
  due = fetch_due_product_bundles(store(), "src", 2000, 1);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].event_id, "e-G1");

  // 0 and 501 fall just outside the allowed range of 1..500, and both are refused on the limit
  // field.
  for (std::uint32_t bad : {0u, 501u}) {
    auto refused = fetch_due_product_bundles(store(), "src", 0, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().field(), "limit");
  }
}

// A file written by a build without the pending rows' order index gets it when opened, and pending rows queued
// before it are fetched through it in row order.
TEST_F(ProductBundleQueueTest, FileWithoutThePendingOrderIndexGetsItOnOpening) {
  // Three pending rows queued through the normal path.
  for (const char* code : {"G1", "G2", "G3"}) ASSERT_TRUE(enqueue(code, std::string("e-") + code, simple(code)).value());
  // The store is closed so the raw connection can change the file directly.
  store_.reset();
  {
    testing::RawDatabase raw(database_file());
    // Removes the index, delays G2 to 50, and inserts G4 as the newest row. The insert leaves out
    // state, attempts and next attempt time, so they take the table's column defaults.
    raw.exec("DROP INDEX sync_queue_pending_order");
    raw.exec("UPDATE sync_queue SET next_attempt_unix = 50 WHERE event_id = 'e-G2'");
    raw.exec("INSERT INTO sync_queue (source_id, queue_kind, event_id, payload_sha256, payload_json, created_at_unix, "
             "updated_at_unix) VALUES ('src', 'product_bundle', 'e-G4', '" + testing::hex64('a') + "', '" +
             simple("G4") + "', 1, 1)");
  }
  // Opening the file must recreate sync_queue_pending_order before the fetch below.
  auto reopened = LocalStore::open(database_file());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  store_ = std::move(*reopened);
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_queue_pending_order'"),
            1);
  // At now 10 with limit 2, the result is G1 and then G3: G2 is not due, and G4 is beyond the
  // limit.
  auto due = fetch_due_product_bundles(store(), "src", 10, 2);
  ASSERT_TRUE(due.has_value()) << due.error().display();
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].event_id, "e-G1");
  EXPECT_EQ((*due)[1].event_id, "e-G3");  // G2 is not due before 50
}

// The queue's due index belongs to the store's format: a fresh store has it, and a file from a build that dropped
// it on opening gets it back when opened, its rows going on being queued, fetched and settled.
TEST_F(ProductBundleQueueTest, TheDueIndexIsInAFreshStoreAndComesBackToAFileThatLostIt) {
  // The stored CREATE text is compared whole, so the column order source_id, queue_kind, state,
  // next_attempt_unix, id is part of the expected format.
  const std::string due_index = "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'sync_queue_due'";
  EXPECT_EQ(testing::query_text(store(), due_index),
            "CREATE INDEX sync_queue_due ON sync_queue(source_id, queue_kind, state, next_attempt_unix, id)");
  for (const char* code : {"G1", "G2"}) ASSERT_TRUE(enqueue(code, std::string("e-") + code, simple(code)).value());
  store_.reset();
  // The temporary RawDatabase runs the drop and is destroyed at the end of the statement, before
  // the reopen.
  testing::RawDatabase(database_file()).exec("DROP INDEX sync_queue_due");
  auto reopened = LocalStore::open(database_file());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  store_ = std::move(*reopened);
  EXPECT_EQ(testing::query_text(store(), due_index),
            "CREATE INDEX sync_queue_due ON sync_queue(source_id, queue_kind, state, next_attempt_unix, id)");

  auto due = fetch_due_product_bundles(store(), "src", 0, 10);
  ASSERT_TRUE(due.has_value()) << due.error().display();
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[1].source_goods_code, "G2");
  using Action = ProductBundleSettleAction;
  // The fields are event id, action, next attempt, error code, baseline entries, goods code and
  // the fetched row id. Acknowledging G1 frees its code.
  ASSERT_TRUE(settle_product_bundles(store(), "src", {{{"e-G1", Action::Acknowledge, 0, "", {}, "", (*due)[0].row_id}}}));
  EXPECT_TRUE(enqueue("G1", "e-G1b", simple("G1", "b")).value());
  // G2's first event is still pending, so its new event is blocked.
  EXPECT_EQ(enqueue("G2", "e-G2b", simple("G2", "b")).error().kind(), StorageErrorKind::ProductBundlePending);
  // The two pending rows are G2's original and the new G1b; e-G1 is settled.
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sync_queue WHERE state = 0"), 2);
}

TEST_F(ProductBundleQueueTest, RowReaderEdgeCases) {
  ASSERT_TRUE(enqueue("G1", "e1", simple("G1")).value());
  // A payload that lost its goods code reads back with an empty code.
  testing::exec(store(), "UPDATE sync_queue SET payload_json = '{\"request\":{}}'");
  auto due = fetch_due_product_bundles(store(), "src", 0, 10);
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ((*due)[0].source_goods_code, "");
  // An attempts count beyond 32 bits fails the whole read.
  testing::exec(store(), "UPDATE sync_queue SET attempts = 4294967296");
  due = fetch_due_product_bundles(store(), "src", 0, 10);
  ASSERT_FALSE(due.has_value());
  // The failed conversion is reported as a Sqlite error for the whole fetch, not just a skipped
  // row.
  EXPECT_EQ(due.error().kind(), StorageErrorKind::Sqlite);
}

TEST_F(ProductBundleQueueTest, DeactivateClosesPendingBundlesOutsideTheActiveSet) {
  for (const char* code : {"G1", "G2", "G3"}) ASSERT_TRUE(enqueue(code, std::string("e-") + code, simple(code)).value());
  // G3 is settled first, so the deactivate calls below do not count it even though it is outside
  // the active set.
  ASSERT_TRUE(ack_sync_event(store(), "src", 0, "e-G3").value());
  std::vector<std::string> active = {"G1"};
  // Only G2 is both pending and outside {G1}, so the count is 1 and its row gets
  // TARGET_NOT_ACTIVE.
  EXPECT_EQ(deactivate_product_bundles(store(), "src", active).value(), 1u);
  EXPECT_EQ(*testing::query_text(store(), "SELECT last_error_code FROM sync_queue WHERE event_id = 'e-G2'"),
            "TARGET_NOT_ACTIVE");
  // An empty active set closes every pending bundle of the source.
  EXPECT_EQ(deactivate_product_bundles(store(), "src", {}).value(), 1u);  // G1; G3 was already closed
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sync_queue WHERE state = 0"), 0);
}

TEST_F(ProductBundleQueueTest, SettleTouchesOnlyPendingRowsAndChecksCodes) {
  ASSERT_TRUE(enqueue("G1", "e1", simple("G1")).value());
  EXPECT_TRUE(ack_sync_event(store(), "src", 0, "e1").value());
  // Settling calls return false, not an error, when no pending row matches, including after the
  // row was already acknowledged.
  EXPECT_FALSE(ack_sync_event(store(), "src", 0, "e1").value());
  EXPECT_FALSE(retry_sync_event(store(), "src", 0, "e1", 5, "X").value());
  EXPECT_FALSE(fail_product_bundle(store(), "src", "unknown", "UPLOAD_REJECTED").value());
  // A 64-character uppercase code is accepted. The refusals below come even though e1 is settled,
  // so the code is checked before any row is looked up.
  EXPECT_TRUE(fail_product_bundle(store(), "src", "e1", std::string(64, 'E')).has_value());
  for (const std::string& bad : {std::string("upload_rejected"), std::string(65, 'E'), std::string()}) {
    auto refused = fail_product_bundle(store(), "src", "e1", bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().field(), "error_code");
  }
  // An unknown kind index means product_bundle.
  ASSERT_TRUE(enqueue("G2", "e2", simple("G2")).value());
  // Kind index 99 still reaches the product bundle row and acknowledges e2.
  EXPECT_TRUE(ack_sync_event(store(), "src", 99, "e2").value());
}

TEST_F(ProductBundleQueueTest, BatchEnqueueGivesOneOutcomePerBundleAndRollsBackOnAConflict) {
  using Outcome = ProductBundleEnqueueOutcome;
  // e1 is queued before the batch so the batch meets it as an existing event.
  ASSERT_TRUE(enqueue("G1", "e1", simple("G1")).value());
  const auto count = [&] { return testing::query_int(store(), "SELECT COUNT(*) FROM sync_queue"); };
  // Bundles of one batch see each other: G2's second bundle meets the first one pending.
  const std::vector<ProductBundleInput> batch = {{"G1", "e1", simple("G1")},
                                                 {"G2", "e2", simple("G2")},
                                                 {"G2", "e3", simple("G2", "b")},
                                                 {"G3", "e4", simple("G3")}};
  // e1 with the same payload is AlreadyQueued. e3 is SourceCodePending because e2 from the same
  // batch now holds G2. The count is 3: e1, e2 and e4.
  EXPECT_EQ(*enqueue_product_bundles(store(), "src", batch),
            (std::vector<Outcome>{Outcome::AlreadyQueued, Outcome::Inserted, Outcome::SourceCodePending,
                                  Outcome::Inserted}));
  EXPECT_EQ(count(), 3);

  // A known event id with another payload rolls back the whole batch, the bundles before it too.
  const std::vector<ProductBundleInput> conflict = {{"G4", "e5", simple("G4")}, {"G1", "e1", simple("G1", "x")}};
  // e5 is written first within the batch but is rolled back when e1 conflicts, so the count stays
  // 3.
  auto refused = enqueue_product_bundles(store(), "src", conflict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "queue event ID already has a different payload");
  EXPECT_EQ(count(), 3);

  // Checks run before anything is written; more than 1000 bundles are refused.
  const std::vector<ProductBundleInput> bad = {{"G5", "e6", simple("G5")}, {"G6", "e7", simple("G6") + "x"}};
  // The second bundle's bad JSON refuses the batch before G5 is written.
  EXPECT_EQ(enqueue_product_bundles(store(), "src", bad).error().field(), "payload_json");
  // 1001 is one over the cap of 1000, so the batch is refused on size before anything is written.
  const std::vector<ProductBundleInput> many(1001, ProductBundleInput{"G7", "e8", simple("G7")});
  EXPECT_EQ(enqueue_product_bundles(store(), "src", many).error().field(), "product_bundle_batch_size");
  EXPECT_EQ(count(), 3);
}

TEST_F(ProductBundleQueueTest, SettlingADrainIsOneAllOrNothingTransactionInOrder) {
  for (const std::string code : {"G1", "G2", "G3"}) ASSERT_TRUE(enqueue(code, "e" + code, simple(code)).value());
  // Seeds the baseline with two kinds for G3 and one for G2, so the settlements below show which
  // entries a fail removes.
  const std::vector<UploadBaselineEntry> old = {{"ProductInfo", "G3", testing::hex64('a'), 5},
                                                {"ProductPrice", "G3", testing::hex64('a'), 5},
                                                {"ProductInfo", "G2", testing::hex64('a'), 5}};
  ASSERT_TRUE(upsert_upload_baseline(store(), "src", old));
  using Action = ProductBundleSettleAction;
  // G1 is acknowledged with a new baseline entry, G2 is retried at 65, and G3 is failed with goods
  // code G3.
  std::vector<ProductBundleSettlement> settlements = {
      {"eG1", Action::Acknowledge, 0, "", {{"ProductInfo", "G1", testing::hex64('b'), 60}}, ""},
      {"eG2", Action::Retry, 65, "UPLOAD_RETRYABLE", {}, ""},
      {"eG3", Action::Fail, 0, "UPLOAD_REJECTED", {}, "G3"},
  };
  // Each row is formatted as event=state:attempts:error in id order, with '-' standing for a null
  // error code.
  const auto rows = [&] {
    return testing::query_text(store(), "SELECT group_concat(event_id || '=' || state || ':' || attempts || ':' || "
                                        "coalesce(last_error_code, '-'), ' ') FROM (SELECT * FROM sync_queue "
                                        "ORDER BY id)")
        .value_or("");
  };
  const auto keys = [&] {
    return testing::query_text(store(), "SELECT group_concat(object_type || '/' || source_key, ' ') FROM (SELECT * "
                                        "FROM upload_baseline ORDER BY object_type, source_key)")
        .value_or("");
  };
  // A bad part anywhere refuses the whole drain before anything is written.
  settlements[2].error_code = "lower";
  EXPECT_EQ(settle_product_bundles(store(), "src", settlements).error().field(), "error_code");
  EXPECT_EQ(rows(), "eG1=0:0:- eG2=0:0:- eG3=0:0:-");
  settlements[2].error_code = "UPLOAD_REJECTED";

  ASSERT_TRUE(settle_product_bundles(store(), "src", settlements));
  // Acknowledge and fail set state 1 without counting an attempt. Retry keeps the row pending and
  // raises attempts to 1.
  EXPECT_EQ(rows(), "eG1=1:0:- eG2=0:1:UPLOAD_RETRYABLE eG3=1:0:UPLOAD_REJECTED");
  // Failing with goods code G3 removes both of G3's baseline entries. G1's acknowledgement adds
  // ProductInfo/G1, and G2's retry leaves its entry alone.
  EXPECT_EQ(keys(), "ProductInfo/G1 ProductInfo/G2");  // G3 lost both of its kinds
  EXPECT_EQ(testing::query_int(store(), "SELECT next_attempt_unix FROM sync_queue WHERE event_id = 'eG2'"), 65);
}

// A drain settles its rows by the fetched ids; an id finds its row only while source and event id still match.
TEST_F(ProductBundleQueueTest, SettlementsFindTheirRowsByTheFetchedIds) {
  for (const std::string code : {"G1", "G2", "G3"}) ASSERT_TRUE(enqueue(code, "e" + code, simple(code)).value());
  auto due = fetch_due_product_bundles(store(), "src", 0, 10);
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->size(), 3u);
  // row_id is the sync_queue id of the fetched row, as the next check confirms for eG1.
  const auto id_of = [&](std::size_t i) { return (*due)[i].row_id; };
  EXPECT_EQ(id_of(0), testing::query_int(store(), "SELECT id FROM sync_queue WHERE event_id = 'eG1'"));
  const auto states = [&] {
    return testing::query_text(store(), "SELECT group_concat(event_id || '=' || state || ':' || attempts, ' ') FROM "
                                        "(SELECT * FROM sync_queue ORDER BY id)")
        .value_or("");
  };
  using Action = ProductBundleSettleAction;
  // Ids of other rows, or of the right row under another source, change nothing.
  ASSERT_TRUE(settle_product_bundles(store(), "src", {{{"eG1", Action::Fail, 0, "UPLOAD_REJECTED", {}, "", id_of(1)},
                                                       {"eG2", Action::Retry, 9, "UPLOAD_RETRYABLE", {}, "", id_of(0)},
                                                       {"eG3", Action::Fail, 0, "UPLOAD_REJECTED", {}, "", 999}}}));
  // The right id under source "other" does not match either.
  ASSERT_TRUE(settle_product_bundles(store(), "other", {{{"eG1", Action::Fail, 0, "UPLOAD_REJECTED", {}, "", id_of(0)}}}));
  EXPECT_EQ(states(), "eG1=0:0 eG2=0:0 eG3=0:0");

  // Row id 0, which is also what settlements that omit it carry, finds eG3 by source and event id
  // alone.
  ASSERT_TRUE(settle_product_bundles(store(), "src", {{{"eG1", Action::Acknowledge, 0, "", {}, "", id_of(0)},
                                                       {"eG2", Action::Retry, 9, "UPLOAD_RETRYABLE", {}, "", id_of(1)},
                                                       {"eG3", Action::Fail, 0, "UPLOAD_REJECTED", {}, "", 0}}}));
  EXPECT_EQ(states(), "eG1=1:0 eG2=0:1 eG3=1:0");
}

// Confirming a bundle forgets the refusals of its own keys and types only; closing one forgets its code's.
TEST_F(ProductBundleQueueTest, SettlingForgetsRefusalsOfTheSettledKeysOnly) {
  for (const std::string code : {"G1", "G2"}) ASSERT_TRUE(enqueue(code, "e" + code, simple(code)).value());
  const std::string hash = "'" + testing::hex64('c') + "'";
  // Refusals are seeded for G1 under two types, for G2 and G3, and for G1 under another source.
  testing::exec(store(), "INSERT INTO upload_refusal VALUES ('src', 'ProductInfo', 'G1', " + hash + ", 1), "
                         "('src', 'ProductPrice', 'G1', " + hash + ", 1), ('src', 'ProductInfo', 'G2', " + hash +
                         ", 1), ('src', 'ProductInfo', 'G3', " + hash + ", 1), ('other', 'ProductInfo', 'G1', " +
                         hash + ", 1)");
  using Action = ProductBundleSettleAction;
  const std::vector<ProductBundleSettlement> settlements = {
      {"eG1", Action::Acknowledge, 0, "", {{"ProductInfo", "G1", testing::hex64('b'), 60}}, ""},
      {"eG2", Action::Fail, 0, "UPLOAD_REJECTED", {}, "G2"},
  };
  // Acknowledging G1 with a ProductInfo entry clears only src ProductInfo/G1 and keeps
  // ProductPrice/G1. Failing with code G2 clears G2's refusal. G3 and the other source's row are
  // left alone.
  ASSERT_TRUE(settle_product_bundles(store(), "src", settlements));
  EXPECT_EQ(testing::query_text(store(), "SELECT group_concat(source_id || '/' || object_type || '/' || source_key, "
                                         "' ') FROM (SELECT * FROM upload_refusal ORDER BY 1, 2, 3)"),
            "other/ProductInfo/G1 src/ProductInfo/G3 src/ProductPrice/G1");
}

}  // namespace
}  // namespace brenvia::storage
