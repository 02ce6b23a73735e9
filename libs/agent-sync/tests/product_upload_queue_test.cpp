// The product upload queue's drain against the fake cloud and a real store: each answer settles its row
// (acknowledged with baselines, rescheduled with back-off, closed), damaged payloads are closed unsent, and a
// one-source drain leaves other bundles alone.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "agent-cloud/erp_upload_records.hpp"
#include "agent-sync/upload_baseline.hpp"
#include "product_sync_fixture.hpp"

namespace brenvia::sync::test {
namespace {

// Same quote-and-backslash code as in the channel tests, bound as a value.
const std::string kQuoted = R"(QX'1"\2)";

// Seeds info and prices for G1, kQuoted and G3, but stock only for G1, so the other two codes send
// empty stock snapshots.
class ProductUploadQueueTest : public ProductSyncTest {
 public:
  void SetUp() override {
    ProductSyncTest::SetUp();
    // Skips seeding when the base fixture already failed fatally.
    if (HasFatalFailure()) return;
    sql("INSERT INTO ps_info VALUES ('G1', '阿莫西林胶囊', NULL, NULL, '盒', NULL, NULL, NULL),"
        " (" + sql_text(kQuoted) + ", '板蓝根颗粒', NULL, NULL, '袋', NULL, NULL, NULL),"
        " ('G3', '维生素C片', NULL, NULL, '瓶', NULL, NULL, NULL);\n"
        "INSERT INTO ps_price VALUES ('G1', 12.50, 11.00, NULL), (" + sql_text(kQuoted) + ", 1.50, NULL, NULL),"
        " ('G3', 0.07, 0.07, NULL);\n"
        "INSERT INTO ps_stock VALUES ('G1', 'B1', '2024-01-01', '2026-01-01', 10, 'W1');\n");
  }

  std::vector<std::string> codes() { return {"G1", kQuoted, "G3"}; }

  // Pending bundles as the drain would fetch them a long time from now.
  std::vector<storage::QueuedProductBundle> pending() {
    // A "now" of int64 max makes every pending row due whatever its back-off; the limit of 500
    // exceeds any queue built here.
    auto due = store_->fetch_due_bundles(kSourceId, std::numeric_limits<std::int64_t>::max(), 500);
    EXPECT_TRUE(due);
    return due ? *due : std::vector<storage::QueuedProductBundle>{};
  }
  static cloud::StoredProductBundle bundle_of(const storage::QueuedProductBundle& row) {
    return cloud::read_stored_product_bundle(row.payload_json).value();
  }

  // Linear search over all queue rows; a missing id records a failure and returns a default row so
  // the test can continue.
  QueueRow row_of(const std::string& event_id) {
    for (QueueRow& row : queue_rows()) {
      if (row.event_id == event_id) return row;
    }
    ADD_FAILURE() << "no row " << event_id;
    return {};
  }

  // Drains at the fake clock's current time; the default selector covers bundles of every kind.
  Result<void, AgentError> drain(ProductSyncSummary& summary, std::uint8_t selector = kAllProductKinds) {
    return drain_product_upload_queue("product-device-token", kSourceId, *uploader_, *store_, clock_.unix_seconds,
                                      summary, selector);
  }
};

TEST_F(ProductUploadQueueTest, EachAnswerSettlesItsRow) {
  answer_uploads();
  ASSERT_TRUE(run_product_channel(kProductToken, context_, announce(codes()), ports()));
  // Everything changes while the cloud is down; G1 changes in two kinds.
  sql("UPDATE ps_info SET goods_name = CONCAT(goods_name, '（新）'); UPDATE ps_price SET downstream = 13 WHERE goods_code = 'G1';");
  answer_uploads_with_status(503);
  auto down = run_product_channel(kProductToken, context_, announce(codes()), ports());
  ASSERT_TRUE(down);
  EXPECT_EQ(down->retried, 3u);
  const auto rows = pending();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.attempts, 1u);
    // The first failed attempt is rescheduled 5 s after the run's time.
    EXPECT_EQ(row.next_attempt_unix, clock_.unix_seconds + 5);
  }
  // A 503 is recorded on the row as BACKEND_UNAVAILABLE.
  EXPECT_EQ(row_of(rows[0].event_id).last_error_code, "BACKEND_UNAVAILABLE");

  // G1: created and skipped; the quoted code: refused; G3: refused but retryable.
  const auto g1 = bundle_of(rows[0]);
  const auto quoted = bundle_of(rows[1]);
  const auto g3 = bundle_of(rows[2]);
  ASSERT_EQ(g1.request.items.size(), 2u);
  ASSERT_EQ(quoted.source_goods_code, kQuoted);
  // The scripted reply maps event ids to results: DUPLICATE for G1's price item, a plain FAILED
  // for kQuoted, and a retryable FAILED for G3.
  const std::string scripted = "{\"" + g1.request.items[1].event_id + R"(":{"status":"DUPLICATE"},")" +
                               quoted.request.items[0].event_id + R"(":{"status":"FAILED","errorMessage":"bad"},")" +
                               g3.request.items[0].event_id + R"(":{"status":"FAILED","retryable":true}})";
  answer_uploads(scripted);
  clock_.unix_seconds += 5;
  ProductSyncSummary summary;
  ASSERT_TRUE(drain(summary));
  EXPECT_EQ(upload_bodies().size(), 3u);
  EXPECT_EQ((std::array<std::uint32_t, 3>{summary.uploaded, summary.retried, summary.rejected}),
            (std::array<std::uint32_t, 3>{1, 1, 1}));

  const QueueRow acknowledged = row_of(rows[0].event_id);
  EXPECT_EQ(acknowledged.state, 1);
  EXPECT_EQ(acknowledged.last_error_code, std::nullopt);
  auto prices = store_->load_baselines(kSourceId, "ProductPrice").value();
  const auto g1_price = std::find_if(prices.begin(), prices.end(), [](const auto& b) { return b.source_key == "G1"; });
  ASSERT_NE(g1_price, prices.end());
  EXPECT_EQ(g1_price->confirmed_at_unix, clock_.unix_seconds);
  // DUPLICATE counts as acknowledged. G1's price baseline is written at the drain's time with the
  // identity hash of the new payload.
  EXPECT_EQ(g1_price->content_hash, upload_baseline_identity(g1.request.items[1].payload_json));

  const QueueRow refused = row_of(rows[1].event_id);
  EXPECT_EQ(refused.state, 1);
  EXPECT_EQ(refused.last_error_code, "UPLOAD_REJECTED");
  // A non-retryable refusal removes the code's baselines in every kind, not only the refused
  // item's.
  for (std::string_view type : kProductObjectTypes) {
    const auto keys = baseline_keys(type);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), kQuoted), 0) << type;
  }

  const QueueRow waiting = row_of(rows[2].event_id);
  EXPECT_EQ(waiting.state, 0);
  EXPECT_EQ(waiting.last_error_code, "UPLOAD_RETRYABLE");
  EXPECT_EQ(waiting.attempts, 2);
  // The second attempt backs off 10 s, double the first.
  EXPECT_EQ(waiting.next_attempt_unix, clock_.unix_seconds + 10);

  // The refused code is sent again in full by the next run, since its baselines are gone.
  answer_uploads();
  // Advancing 10 s makes G3's old bundle due, so this run uploads kQuoted's new bundle and resends
  // G3's pending one.
  clock_.unix_seconds += 10;
  auto next = run_product_channel(kProductToken, context_, announce(codes()), ports());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->queued, 1u);
  EXPECT_EQ(next->not_queued, 1u);  // G3 is still pending with its old bundle
  EXPECT_EQ(next->uploaded, 2u);
  const auto resent = json::from_json<cloud::ProductBundleUploadV1>(upload_bodies().back()).value();
  EXPECT_EQ(*resent.items[0].source_primary_key, kQuoted);
  // kQuoted is re-sent with all three kinds, including a stock snapshot although it has no stock
  // rows.
  EXPECT_EQ(resent.items.size(), 3u);
}

// A 502 keeps G1's single-kind bundle failing. Each drain runs exactly at the due time and checks
// the next delay; a drain one second early must send nothing.
TEST_F(ProductUploadQueueTest, BackOffDoublesFromFiveSecondsUpToHalfAnHour) {
  answer_uploads_with_status(502);
  ASSERT_TRUE(run_product_sync_for_kind(kProductToken, context_, announce(std::vector<std::string>{"G1"}), 0, ports()));
  // Delays follow 5·2^(n-1): the tenth would be 2560, so it is capped at 1800 from then on.
  const std::int64_t expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800, 1800, 1800};
  for (std::size_t attempt = 0; attempt < std::size(expected); ++attempt) {
    if (attempt > 0) {
      ProductSyncSummary summary;
      clock_.unix_seconds = pending().front().next_attempt_unix;
      ASSERT_TRUE(drain(summary));
      EXPECT_EQ(summary.retried, 1u);
    }
    const auto rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].attempts, attempt + 1);
    EXPECT_EQ(rows[0].next_attempt_unix - clock_.unix_seconds, expected[attempt]) << "attempt " << attempt;
    // Not due before its time.
    ProductSyncSummary early;
    const std::int64_t now = clock_.unix_seconds;
    // One second before the due time the row is skipped, then the clock is restored for the next
    // step.
    clock_.unix_seconds = rows[0].next_attempt_unix - 1;
    ASSERT_TRUE(drain(early));
    EXPECT_EQ(early.retried, 0u);
    clock_.unix_seconds = now;
  }
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The sum saturates at the largest int64 instead of overflowing.
  EXPECT_EQ(next_bundle_attempt_unix(max - 3, 0), max);
  EXPECT_EQ(next_bundle_attempt_unix(100, 12), 1900);
  // A huge attempt count still yields the 1800 s cap (100 + 1800 = 1900), with no overflow from
  // the doubling.
  EXPECT_EQ(next_bundle_attempt_unix(100, std::numeric_limits<std::uint32_t>::max()), 1900);

  ProductSyncSummary summary;
  // A negative "now" is refused before any row is touched.
  auto negative = drain_product_upload_queue("t", kSourceId, *uploader_, *store_, -1, summary, kAllProductKinds);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
}

// A 200 whose results do not name each item exactly once is treated as a bad answer. The row is
// rescheduled with INVALID_SERVER_RESPONSE and no baseline is written.
TEST_F(ProductUploadQueueTest, AnswersThatDoNotMatchTheBundleAreRescheduled) {
  answer_uploads_with_status(503);
  ASSERT_TRUE(run_product_channel(kProductToken, context_, announce(std::vector<std::string>{"G1"}), ports()));
  const auto rows = pending();
  ASSERT_EQ(rows.size(), 1u);
  const auto bundle = bundle_of(rows[0]);
  ASSERT_EQ(bundle.request.items.size(), 3u);
  const std::string a = bundle.request.items[0].event_id;
  const std::string b = bundle.request.items[1].event_id;
  const std::string c = bundle.request.items[2].event_id;
  // Builds a success envelope listing each given id as SUCCESS.
  const auto answer = [](std::vector<std::string> ids) {
    std::string results;
    for (const auto& id : ids) results += std::string(results.empty() ? "" : ",") + R"({"eventId":")" + id + R"(","status":"SUCCESS"})";
    return cloud::testing::ok_envelope(R"({"results":[)" + results + "]}");
  };
  // The cases are: an unknown id, one id twice, a missing id, an extra repeat, and no results at
  // all.
  const std::vector<std::string> mismatched[] = {{a, b, "Other:1"}, {a, a, b}, {a, b}, {a, b, c, c}, {}};
  std::int64_t attempts = 1;
  for (const auto& ids : mismatched) {
    answer_uploads_with_status(200, answer(ids));
    clock_.unix_seconds = row_of(rows[0].event_id).next_attempt_unix;
    ProductSyncSummary summary;
    ASSERT_TRUE(drain(summary));
    EXPECT_EQ(summary.retried, 1u) << ids.size();
    const QueueRow row = row_of(rows[0].event_id);
    EXPECT_EQ(row.state, 0);
    EXPECT_EQ(row.attempts, ++attempts);
    EXPECT_EQ(row.last_error_code, "INVALID_SERVER_RESPONSE");
    EXPECT_TRUE(baseline_keys("ProductInfo").empty());
  }
  // The same results in another order do match.
  answer_uploads_with_status(200, answer({c, a, b}));
  clock_.unix_seconds = row_of(rows[0].event_id).next_attempt_unix;
  ProductSyncSummary summary;
  ASSERT_TRUE(drain(summary));
  EXPECT_EQ(summary.uploaded, 1u);
  EXPECT_EQ(baseline_keys("ProductStockSnapshot"), std::vector<std::string>{"G1"});
}

TEST_F(ProductUploadQueueTest, RefusalsOfTheWholeRequest) {
  answer_uploads();
  ASSERT_TRUE(run_product_channel(kProductToken, context_, announce(codes()), ports()));
  // Raising every price gives each of the three codes a one-item bundle.
  sql("UPDATE ps_price SET downstream = downstream + 1;");

  // A rejected token stops the run at the first row and leaves every row as it was.
  answer_uploads_with_status(401);
  auto rejected = run_product_channel(kProductToken, context_, announce(codes()), ports());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, AgentErrorCode::AUTHORIZATION_REJECTED);
  EXPECT_EQ(upload_bodies().size(), 1u);
  for (const auto& row : pending()) {
    EXPECT_EQ(row.attempts, 0u);
    EXPECT_EQ(row_of(row.event_id).last_error_code, std::nullopt);
  }

  // The cloud refusing the request closes each row and forgets the code's baselines of every kind.
  answer_uploads_with_status(400);
  ProductSyncSummary summary;
  ASSERT_TRUE(drain(summary));
  EXPECT_EQ(summary.rejected, 3u);
  for (const QueueRow& row : queue_rows()) {
    // Only closed rows carrying an error code are checked, since the first round's acknowledged
    // rows have none.
    if (row.event_id.starts_with("bundle:") && row.state == 1 && row.last_error_code) {
      EXPECT_EQ(row.last_error_code, "UPLOAD_REJECTED");
    }
  }
  for (std::string_view type : kProductObjectTypes) EXPECT_TRUE(baseline_keys(type).empty()) << type;
}

// The drain settles its bundles together, so a token refused half-way must still leave the bundles the cloud
// already answered settled: acknowledged, with their baselines.
TEST_F(ProductUploadQueueTest, ATokenRefusedHalfWayKeepsTheAnsweredBundlesSettled) {
  answer_uploads();
  ASSERT_TRUE(run_product_channel(kProductToken, context_, announce(codes()), ports()));
  sql("UPDATE ps_price SET downstream = downstream + 1;");
  const auto announced = announce(codes());
  // The first request gets a generated success reply; every later one gets a 401.
  FakeReply answered = FakeReply::generated("POST", kUploadPath, "items");
  answered.times = 1;
  ASSERT_TRUE(cloud().set_replies({answered, FakeReply::json("POST", kUploadPath, 401, R"({"success":false,"code":1})")}));
  ASSERT_TRUE(cloud().clear_log());
  clock_.unix_seconds += 60;
  auto rejected = run_product_channel(kProductToken, context_, announced, ports());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, AgentErrorCode::AUTHORIZATION_REJECTED);
  const auto sent = upload_bodies();
  // One bundle is answered, the second is refused, and the third is never sent.
  ASSERT_EQ(sent.size(), 2u);
  const auto first = json::from_json<cloud::ProductBundleUploadV1>(sent[0]).value();
  const std::string first_code = *first.items[0].source_primary_key;
  std::size_t acknowledged = 0;
  for (const QueueRow& row : queue_rows()) acknowledged += row.state == 1 && !row.last_error_code ? 1 : 0;
  EXPECT_EQ(acknowledged, 4u);  // the first run's three and the first bundle of this one
  // The refused bundle and the unsent one stay pending.
  EXPECT_EQ(pending().size(), 2u);
  auto prices = store_->load_baselines(kSourceId, "ProductPrice").value();
  const auto price = std::find_if(prices.begin(), prices.end(), [&](const auto& b) { return b.source_key == first_code; });
  ASSERT_NE(price, prices.end());
  // The answered bundle's price baseline is written at this run's time.
  EXPECT_EQ(price->confirmed_at_unix, clock_.unix_seconds);
}

// A store failure while a drain's answers are written leaves none of them written and none counted: every
// row stays pending as it was, and the next drain sends the same events again, the cloud's duplicate answers
// settling them once.
TEST_F(ProductUploadQueueTest, AStoreFailureWhileSettlingWritesAndCountsNothing) {
  // Runs raw SQL directly against the local store file, outside the sync store API.
  const auto on_store = [&](const std::string& text) {
    ASSERT_TRUE(storage::with_store(*local_, [&](storage::Connection& db) { return db.execute_batch(text); }));
  };
  // The last bundle's baseline write fails, after the rows before it were written in the same transaction.
  on_store("CREATE TRIGGER refuse_g3 BEFORE INSERT ON upload_baseline WHEN NEW.source_key = 'G3' "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  answer_uploads();
  auto failed = run_product_channel(kProductToken, context_, announce(codes()), ports());
  ASSERT_FALSE(failed);
  // A store failure surfaces as LOCAL_CONFIGURATION_FAILED, after all three bundles were already
  // sent.
  EXPECT_EQ(failed.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  const auto sent = upload_bodies();
  ASSERT_EQ(sent.size(), 3u);

  const auto untouched = [&] {
    const auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 3u);
    for (const QueueRow& row : rows) {
      EXPECT_EQ(row.state, 0) << row.goods_code;
      EXPECT_EQ(row.attempts, 0) << row.goods_code;
      EXPECT_FALSE(row.last_error_code) << row.goods_code;
    }
    for (std::string_view type : kProductObjectTypes) EXPECT_TRUE(baseline_keys(type).empty()) << type;
  };
  untouched();
  ProductSyncSummary again;
  ASSERT_TRUE(cloud().clear_log());
  // With the trigger still present the next drain fails the same way, counts nothing, and leaves
  // everything as it was.
  auto still = drain(again);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  EXPECT_EQ(again.uploaded + again.retried + again.rejected, 0u);
  untouched();

  on_store("DROP TRIGGER refuse_g3;");
  // Every item is answered DUPLICATE, which settles each row as acknowledged.
  answer_uploads("", R"({"status":"DUPLICATE"})");
  clock_.unix_seconds += 60;
  ProductSyncSummary settled;
  ASSERT_TRUE(drain(settled));
  EXPECT_EQ(settled.uploaded, 3u);
  EXPECT_EQ(settled.retried + settled.rejected, 0u);
  // The re-sent bodies match the first ones exactly, event ids included.
  EXPECT_EQ(upload_bodies(), sent);  // the very same events
  for (const QueueRow& row : queue_rows()) {
    EXPECT_EQ(row.state, 1) << row.goods_code;
    EXPECT_FALSE(row.last_error_code) << row.goods_code;
  }
  // Sorted keys: the quoted code starts with 'Q', so it follows G1 and G3.
  EXPECT_EQ(baseline_keys("ProductInfo"), (std::vector<std::string>{"G1", "G3", kQuoted}));
  const auto prices = store_->load_baselines(kSourceId, "ProductPrice").value();
  EXPECT_EQ(prices.size(), 3u);
  for (const auto& baseline : prices) {
    EXPECT_EQ(baseline.confirmed_at_unix, clock_.unix_seconds) << baseline.source_key;
  }
}

// One drain sends at most 100 bundles, taking the oldest first; the 101st stays pending for the
// next drain.
TEST_F(ProductUploadQueueTest, ADrainSendsAtMostOneHundredBundles) {
  std::string rows_sql = "INSERT INTO ps_info VALUES ";
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) {
    // Codes M1000 to M1100, queued in this order.
    many.push_back("M" + std::to_string(1000 + i));
    rows_sql += std::string(i ? "," : "") + "('" + many.back() + "', '药品', NULL, NULL, NULL, NULL, NULL, NULL)";
  }
  sql(rows_sql + ";");
  answer_uploads();
  auto first = run_product_sync_for_kind(kProductToken, context_, announce(many), 0, ports());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->queued, 101u);
  EXPECT_EQ(first->uploaded, 100u);
  EXPECT_EQ(upload_bodies().size(), 100u);
  const auto left = pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].source_goods_code, "M1100");  // the oldest go first
  ProductSyncSummary rest;
  ASSERT_TRUE(drain(rest));
  EXPECT_EQ(rest.uploaded, 1u);
}

// A store whose queue hands back damaged payloads for chosen rows; everything else is the real store.
class DamagingStore final : public storage::ProductSyncStore {
 public:
  explicit DamagingStore(storage::LocalSyncStore& real) : real_(real) {}
  // Maps an event id to the payload text handed back in place of the stored one.
  std::map<std::string, std::string> replaced;  // event id -> payload text

  storage::SyncResult<std::vector<storage::UploadBaselineEntry>> load_baselines(std::string_view s, std::string_view t) override {
    return real_.load_baselines(s, t);
  }
  storage::SyncResult<void> upsert_baseline(std::string_view s, std::span<const storage::UploadBaselineEntry> e) override {
    return real_.upsert_baseline(s, e);
  }
  storage::SyncResult<void> delete_baseline(std::string_view s, std::string_view t, std::span<const std::string> k) override {
    return real_.delete_baseline(s, t, k);
  }
  storage::SyncResult<void> reconcile_baselines(std::string_view s, std::string_view t, std::span<const std::string> k) override {
    return real_.reconcile_baselines(s, t, k);
  }
  storage::SyncResult<storage::ProductBundleEnqueueOutcome> enqueue_bundle(std::string_view s, std::string_view c,
                                                                           std::string_view e, std::string_view p) override {
    return real_.enqueue_bundle(s, c, e, p);
  }
  storage::SyncResult<std::uint64_t> deactivate_bundles(std::string_view s, std::span<const std::string> c) override {
    return real_.deactivate_bundles(s, c);
  }
  storage::SyncResult<std::vector<storage::QueuedProductBundle>> fetch_due_bundles(std::string_view s, std::int64_t now,
                                                                                   std::uint32_t limit) override {
    // Replacement happens only on a successful fetch; an error passes through unchanged.
    auto due = real_.fetch_due_bundles(s, now, limit);
    if (due) {
      for (auto& row : *due) {
        if (auto found = replaced.find(row.event_id); found != replaced.end()) row.payload_json = found->second;
      }
    }
    return due;
  }
  storage::SyncResult<void> ack_bundle(std::string_view s, std::string_view e) override { return real_.ack_bundle(s, e); }
  storage::SyncResult<void> retry_bundle(std::string_view s, std::string_view e, std::int64_t n, std::string_view c) override {
    return real_.retry_bundle(s, e, n, c);
  }
  storage::SyncResult<void> fail_bundle(std::string_view s, std::string_view e, std::string_view c) override {
    return real_.fail_bundle(s, e, c);
  }

 private:
  storage::LocalSyncStore& real_;
};

TEST_F(ProductUploadQueueTest, DamagedOrForeignPayloadsAreClosedUnsent) {
  // Six pending three-item bundles with confirmed baselines behind them.
  std::vector<std::string> six;
  std::string rows_sql;
  for (int i = 0; i < 6; ++i) {
    six.push_back("D" + std::to_string(i));
    rows_sql += "INSERT INTO ps_info VALUES ('D" + std::to_string(i) + "', '药" + std::to_string(i) +
                "', NULL, NULL, NULL, NULL, NULL, NULL); INSERT INTO ps_price VALUES ('D" + std::to_string(i) +
                "', 1, 1, NULL);\n";
  }
  sql(rows_sql);
  // Baselines for D0's master data and D4's stock, which the closing drain must delete.
  ASSERT_TRUE(store_->upsert_baseline(kSourceId, std::vector<storage::UploadBaselineEntry>{
                                                     {"ProductInfo", "D0", std::string(64, 'a'), 1},
                                                     {"ProductStockSnapshot", "D4", std::string(64, 'a'), 1}}));
  answer_uploads_with_status(503);
  // The 503 leaves six pending bundles, each with info, price and an empty stock snapshot.
  ASSERT_TRUE(run_product_channel(kProductToken, context_, announce(six), ports()));
  const auto rows = pending();
  ASSERT_EQ(rows.size(), 6u);

  DamagingStore damaging(*store_);
  // The variants are: a fourth item that repeats the first, two items of the same type, a bundle
  // naming a code other than its row's, and a wrong bundle object type.
  auto four = bundle_of(rows[2]);
  four.request.items.push_back(four.request.items[0]);
  auto repeated = bundle_of(rows[3]);
  repeated.request.items[1].object_type = repeated.request.items[0].object_type;
  auto foreign = bundle_of(rows[4]);
  foreign.source_goods_code = "G1";
  auto other_type = bundle_of(rows[5]);
  other_type.request.object_type = "ProductList";
  // The first two replacements cannot be read at all: one is not JSON and the other has trailing
  // text.
  damaging.replaced = {
      {rows[0].event_id, "{not json"},
      {rows[1].event_id, rows[1].payload_json + " x"},
      {rows[2].event_id, cloud::write_stored_product_bundle(four).value()},
      {rows[3].event_id, cloud::write_stored_product_bundle(repeated).value()},
      {rows[4].event_id, cloud::write_stored_product_bundle(foreign).value()},
      {rows[5].event_id, cloud::write_stored_product_bundle(other_type).value()},
  };

  // Even a one-source drain closes what cannot be read at all; the readable malformed bundles it leaves as they
  // are, not being of its kind.
  answer_uploads();
  clock_.unix_seconds += 5;
  ProductSyncSummary one_source;
  // Selector 1 closes only the two unreadable payloads; the four readable ones are left pending.
  ASSERT_TRUE(drain_product_upload_queue("t", kSourceId, *uploader_, damaging, clock_.unix_seconds, one_source, 1));
  EXPECT_EQ(one_source.rejected, 2u);
  EXPECT_EQ(pending().size(), 4u);
  // The rows it left keep their attempt count of 1, so it did not reschedule them either.
  EXPECT_EQ(row_of(rows[2].event_id).attempts, 1);

  ProductSyncSummary summary;
  // A drain with selector 3 closes the remaining four as INVALID_QUEUE_PAYLOAD without sending
  // anything.
  ASSERT_TRUE(drain_product_upload_queue("t", kSourceId, *uploader_, damaging, clock_.unix_seconds, summary, 3));
  EXPECT_EQ(summary.rejected, 4u);
  EXPECT_TRUE(upload_bodies().empty());
  for (const auto& row : rows) EXPECT_EQ(row_of(row.event_id).last_error_code, "INVALID_QUEUE_PAYLOAD");
  // The baselines of the code the store read go: D0's and D4's (not G1's, which the foreign payload named).
  EXPECT_TRUE(baseline_keys("ProductInfo").empty());
  EXPECT_TRUE(baseline_keys("ProductStockSnapshot").empty());
}

// A price-only run drains only its own single-kind price bundle; G1's full bundle and kQuoted's
// master-data bundle stay exactly as they were.
TEST_F(ProductUploadQueueTest, OneSourceDrainSendsOnlyItsOwnSingleKindBundles) {
  answer_uploads_with_status(503);
  // G1: a full bundle; the quoted code: master data alone; G3: prices alone.
  ASSERT_TRUE(run_product_channel(kProductToken, context_, announce(std::vector<std::string>{"G1"}), ports()));
  // Master data alone for kQuoted, via selector 0.
  ASSERT_TRUE(run_product_sync_for_kind(kProductToken, context_, announce(std::vector<std::string>{kQuoted}), 0, ports()));
  ASSERT_TRUE(run_product_sync_for_kind(kProductToken, context_, announce(std::vector<std::string>{"G3"}), 2, ports()));
  const auto before = pending();
  ASSERT_EQ(before.size(), 3u);

  answer_uploads();
  clock_.unix_seconds += 5;
  // G3 already has a price bundle pending, so nothing new is queued (not_queued 1) and that
  // pending bundle is the one upload.
  auto prices = run_product_sync_for_kind(kProductToken, context_, announce(std::vector<std::string>{"G3"}), 2, ports());
  ASSERT_TRUE(prices);
  EXPECT_EQ(prices->not_queued, 1u);
  EXPECT_EQ(prices->uploaded, 1u);
  const auto sent = json::from_json<cloud::ProductBundleUploadV1>(upload_bodies().at(0)).value();
  EXPECT_EQ(sent.items.at(0).object_type, "ProductPrice");
  EXPECT_EQ(upload_bodies().size(), 1u);
  const auto after = pending();
  ASSERT_EQ(after.size(), 2u);
  // Whole-row equality shows the other two bundles were neither sent nor rescheduled.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
}

}  // namespace
}  // namespace brenvia::sync::test
