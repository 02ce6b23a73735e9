/*
 * Tests one LocalSyncStore through each of its interface views (products, reporting, order review
 * and baseline). Each test casts the same object to a view, drives it, and checks the effect on
 * the raw tables with query_int. Every refusal must reach the caller as the single error
 * kLocalFailure. That covers conflicting payloads, limits out of range, bad error codes, bad
 * source ids and a poisoned store.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-storage/sync_store.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::StoreTest;

const AgentError kLocalFailure = AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);

// The top-level sourceGoodsCode is what the pending check per goods code matches on. item_event
// changes only the body, so one event id can carry two different payloads.
std::string bundle(const std::string& code, const std::string& item_event) {
  return R"({"sourceGoodsCode":")" + code + R"(","request":{"objectType":"ProductBundle","clientId":"c","items":[)" +
         R"({"eventId":")" + item_event + R"(","objectType":"ProductInfo","payloadJson":{"sourceGoodsCode":")" + code +
         R"("}}]}})";
}

class SyncStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sync_ = std::make_unique<LocalSyncStore>(store());
  }
  std::unique_ptr<LocalSyncStore> sync_;
};

// Traced: the first enqueue inserts; the same id with the same payload is AlreadyQueued; a new id
// for G1 while bundle:1 is pending is SourceCodePending; the same id with another payload fails.
// One row remains.
TEST_F(SyncStoreTest, BundleEnqueueMapsEveryStoreAnswer) {
  ProductSyncStore& products = *sync_;
  EXPECT_EQ(products.enqueue_bundle("src", "G1", "bundle:1", bundle("G1", "i1")).value(),
            ProductBundleEnqueueOutcome::Inserted);
  EXPECT_EQ(products.enqueue_bundle("src", "G1", "bundle:1", bundle("G1", "i1")).value(),
            ProductBundleEnqueueOutcome::AlreadyQueued);
  EXPECT_EQ(products.enqueue_bundle("src", "G1", "bundle:2", bundle("G1", "i2")).value(),
            ProductBundleEnqueueOutcome::SourceCodePending);
  auto conflict = products.enqueue_bundle("src", "G1", "bundle:1", bundle("G1", "i9"));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), kLocalFailure);
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM sync_queue"), 1);

  auto due = products.fetch_due_bundles("src", 0, 500);
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0], (QueuedProductBundle{"bundle:1", "G1", bundle("G1", "i1"), 0, 0, 1}));
  // A limit of 500 is accepted and 501 is refused, so 500 is the largest allowed fetch size.
  EXPECT_EQ(products.fetch_due_bundles("src", 0, 501).error(), kLocalFailure);
  EXPECT_TRUE(products.ack_bundle("src", "bundle:1").has_value());
  EXPECT_TRUE(products.ack_bundle("src", "bundle:1").has_value());  // nothing pending any more: still success
}

// A well-formed upper-case code is accepted and raises attempts to 1. A lower-case code, an empty
// code and one of 65 characters are refused by both retry and fail, and attempts stays at 1, so
// none of them reached the table.
TEST_F(SyncStoreTest, ErrorCodesAreCheckedBeforeTheStore) {
  ReportingSyncStore& reporting = *sync_;
  std::vector<ErpReportingEventInput> events = {
      {"c1", "E1", "k", "t", "{}", 1, ErpReportingEventType::ErpSalesRecord}};
  ASSERT_TRUE(reporting.enqueue_reporting_events("src", events).has_value());
  EXPECT_TRUE(reporting.retry_reporting_event("src", "c1", "E1", 10, "ERP_SQL_FAILED").has_value());
  EXPECT_EQ(testing::query_int(store(), "SELECT attempts FROM erp_reporting_queue"), 1);
  for (const std::string& code : {std::string("erp_sql_failed"), std::string(), std::string(65, 'A')}) {
    EXPECT_EQ(reporting.retry_reporting_event("src", "c1", "E1", 10, code).error(), kLocalFailure);
    EXPECT_EQ(reporting.fail_reporting_event("src", "c1", "E1", code).error(), kLocalFailure);
  }
  EXPECT_EQ(testing::query_int(store(), "SELECT attempts FROM erp_reporting_queue"), 1);

  OrderReviewSyncStore& review = *sync_;
  std::vector<OrderReviewEventInput> facts = {{"c1", "review:1", "o", "{}", OrderReviewEventType::review_fact}};
  ASSERT_TRUE(review.enqueue_review_events("src", facts).has_value());
  // The review queue refuses the lower-case code "bad" the same way.
  EXPECT_EQ(review.retry_review_event("src", "c1", OrderReviewEventType::review_fact, "review:1", 5, "bad").error(),
            kLocalFailure);
  // Acking the same review event twice succeeds both times.
  EXPECT_TRUE(review.ack_review_event("src", "c1", OrderReviewEventType::review_fact, "review:1").has_value());
  EXPECT_TRUE(review.ack_review_event("src", "c1", OrderReviewEventType::review_fact, "review:1").has_value());
  // A source and client with no cached mapping read as success with an empty value, not as an
  // error.
  EXPECT_EQ(review.get_platform_mapping_cache("src", "c1").value(), std::nullopt);
}

TEST_F(SyncStoreTest, BaselineBehavesTheSameThroughEveryView) {
  // The object is reached through two different interface paths. Both views must see and change
  // the same baseline rows.
  ExchangeBaselineStore* views[] = {static_cast<ExchangeBaselineStore*>(static_cast<ProductSyncStore*>(sync_.get())),
                                    static_cast<ExchangeBaselineStore*>(static_cast<ReportingSyncStore*>(sync_.get()))};
  int n = 0;
  for (ExchangeBaselineStore* view : views) {
    std::string key = "K" + std::to_string(n++);
    std::vector<UploadBaselineEntry> rows = {{"ProductInfo", key, testing::hex64('a'), 1}};
    ASSERT_TRUE(view->upsert_baseline("src", rows).has_value());
    // Keys K0 and K1 are written through different views, yet the count grows from 1 to 2, which
    // shows the rows are shared.
    EXPECT_EQ(view->load_baselines("src", "ProductInfo")->size(), static_cast<std::size_t>(n));
    // A source id containing a space is refused before any read.
    EXPECT_EQ(view->load_baselines("bad id", "ProductInfo").error(), kLocalFailure);
  }
  std::vector<std::string> keep = {"K0"};
  // Reconciling through the second view to keep only K0 removes K1, and the first view sees the
  // result.
  ASSERT_TRUE(views[1]->reconcile_baselines("src", "ProductInfo", keep).has_value());
  EXPECT_EQ(views[0]->load_baselines("src", "ProductInfo")->size(), 1u);
}

TEST_F(SyncStoreTest, PoisonedStoreReadsAsLocalFailureEverywhere) {
  // An exception thrown inside with_store leaves the lambda and poisons the store. After that,
  // every call through any view fails with kLocalFailure.
  EXPECT_ANY_THROW((void)with_store(store(), [](Connection&) -> StorageResult<int> { throw 1; }));
  EXPECT_EQ(sync_->has_station_catalog_checkpoint("src", "c1").error(), kLocalFailure);
  EXPECT_EQ(sync_->fetch_due_bundles("src", 0, 10).error(), kLocalFailure);
  EXPECT_EQ(sync_->has_pending_reporting_events("src", "c1", ErpReportingEventType::ErpSalesRecord).error(),
            kLocalFailure);
}

}  // namespace
}  // namespace brenvia::storage
