/*
 * Checks what the retention pass deletes and what it keeps. The fixture fills every queue table
 * with pending, settled and closed rows at two ages on either side of the cutoff. It also fills
 * print_recovery with final and unfinished phases. The tests then run prune_settled_rows and
 * run_daily_store_maintenance at the fixed time kNow and compare the surviving rows and the report
 * counts. A last test reads SQLite's query plans to check that the maintenance and queue queries
 * use their named indexes and never sort in a temporary b-tree.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/store_retention.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::hex64;
using testing::StoreTest;

// A fixed clock keeps the cutoff arithmetic the same on every run; only the distances from kOld
// and kRecent to it matter.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kOld = kNow - kSettledRetentionSeconds - 1;  // settled just over 30 days ago
constexpr std::int64_t kRecent = kNow - kSettledRetentionSeconds;    // exactly 30 days: kept

// kRecent lies exactly on the cutoff and must survive, so these tests hold the prune to a strict
// "older than" comparison.
class RetentionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Each table gets, per state, one old and one recent row; names say what must survive.
    for (auto [state, at, tag] : {std::tuple{0, kOld, "pending-old"}, std::tuple{1, kOld, "settled-old"},
                                  std::tuple{1, kRecent, "settled-recent"}, std::tuple{2, kOld, "closed-old"}}) {
      // String forms of the state, the time and the tag, spliced into SQL literals; the tag is
      // copied so it can be concatenated and measured.
      std::string s = std::to_string(state), t = std::to_string(at), tg = tag;
      // State 2 is skipped here, so sync_queue and shipping_failure_outbox get three rows each
      // (pending-old, settled-old, settled-recent), not four.
      if (state <= 1) {
        testing::exec(store(), "INSERT INTO sync_queue(source_id, queue_kind, event_id, payload_sha256, payload_json, "
                               "state, created_at_unix, updated_at_unix) VALUES ('s', 'product_bundle', '" + tg +
                                   "', '" + hex64('a') + "', '{}', " + s + ", " + t + ", " + t + ")");
        // The outbox event id is the tag left-padded with '0' to 64 characters; for example
        // "settled-old" has 11 characters and gets 53 zeros. The shipment id is 26 'S' characters.
        testing::exec(store(), "INSERT INTO shipping_failure_outbox(device_unique_id, event_id, shipment_unique_id, "
                               "payload_json, payload_sha256, state, created_at_unix, updated_at_unix) VALUES ('d', '" +
                                   std::string(64 - tg.size(), '0') + tg + "', '" + std::string(26, 'S') + "', '{}', '" +
                                   hex64('a') + "', " + s + ", " + t + ", " + t + ")");
      }
      // Both of these tables get all four tags, including the closed-old row in state 2.
      for (const char* table : {"erp_reporting_queue", "order_review_queue"}) {
        // Only the reporting queue adds the sync_round and source_table columns (with values 1 and
        // 't') and uses the ErpSalesRecord event type; the review queue uses review_fact.
        bool reporting = std::string(table) == "erp_reporting_queue";
        testing::exec(store(), std::string("INSERT INTO ") + table +
                                   "(source_id, client_id, event_type, source_primary_key, event_id, payload_hash, "
                                   "payload_json, state, created_at_unix, updated_at_unix" +
                                   (reporting ? ", sync_round, source_table" : "") + ") VALUES ('s', 'c', '" +
                                   (reporting ? "ErpSalesRecord" : "review_fact") + "', '" + tg + "', '" + tg + "', '" +
                                   hex64('a') + "', '{}', " + s + ", " + t + ", " + t + (reporting ? ", 1, 't'" : "") +
                                   ")");
      }
    }
    // Three final phases that are old, one final phase that is recent, and two unfinished phases
    // that are old. Only the old final rows may go.
    for (auto [phase, at, id] : {std::tuple{"COMPLETED", kOld, "completed-old"}, std::tuple{"ABORTED", kOld, "aborted-old"},
                                 std::tuple{"RESULT_UNKNOWN", kOld, "unknown-old"},
                                 std::tuple{"COMPLETED", kRecent, "completed-recent"},
                                 std::tuple{"JOB_SUBMITTED", kOld, "submitted-old"},
                                 std::tuple{"BEGIN_PENDING", kOld, "begin-old"}}) {
      // The insert gives no column list, so its four values must follow the table's own column
      // order: attempt id, phase, fact JSON, update time.
      testing::exec(store(), std::string("INSERT INTO print_recovery VALUES ('") + id + "', '" + phase + "', '{}', " +
                                 std::to_string(at) + ")");
    }
  }
  // Any failure, any missing row and any NULL all read as "", so a group_concat over an empty
  // table compares equal to "".
  std::string ids(const char* sql) { return testing::query_text(store(), sql).value_or(""); }
};

// The expected counts traced from the seed: sync_queue loses settled-old (1), the reporting queue
// loses settled-old and closed-old (2), print_recovery loses the three old final phases (3), and
// the outbox loses settled-old (1). That makes 7 in all.
TEST_F(RetentionTest, DeletesOnlyRowsSettledMoreThanThirtyDaysAgo) {
  auto report = prune_settled_rows(store(), kNow, RetentionOptions{1});  // one row per batch crosses every boundary
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->product_bundles, 1u);
  EXPECT_EQ(report->reporting_events, 2u);
  EXPECT_EQ(report->print_attempts, 3u);
  EXPECT_EQ(report->shipping_failures, 1u);

  // Rows are listed in insertion order. The pending row stays whatever its age, and settled-recent
  // stays because it sits exactly on the cutoff.
  EXPECT_EQ(ids("SELECT group_concat(event_id) FROM (SELECT event_id FROM sync_queue ORDER BY id)"),
            "pending-old,settled-recent");
  EXPECT_EQ(ids("SELECT group_concat(event_id) FROM (SELECT event_id FROM erp_reporting_queue ORDER BY id)"),
            "pending-old,settled-recent");
  // Sorted by attempt id. Both unfinished phases survive although they are old; only
  // completed-recent survives among the final phases.
  EXPECT_EQ(ids("SELECT group_concat(attempt_id) FROM (SELECT attempt_id FROM print_recovery ORDER BY attempt_id)"),
            "begin-old,completed-recent,submitted-old");
  // Two of the three outbox rows remain: the pending one and the recent settled one.
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM shipping_failure_outbox"), 2);
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM shipping_failure_outbox WHERE state = 0"), 1);
  // The order-review queue is the channel's change detection: nothing leaves it.
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM order_review_queue"), 4);

  // A second pass with the default options at the same time finds nothing more past the cutoff.
  // This shows the prune can be repeated with no further effect.
  auto second = prune_settled_rows(store(), kNow);
  EXPECT_EQ(second->total(), 0u);
}

// One diagnostic event lies one second beyond kDiagnosticMaxAgeSeconds and one lies at kNow. Only
// the first is deleted, and the settled part of the report totals the same 7 rows traced above.
TEST_F(RetentionTest, DailyMaintenanceRunsThePruneAndTheRetention) {
  testing::exec(store(), "INSERT INTO diagnostic_events(occurred_at_unix, severity, module, stage, result) VALUES (" +
                             std::to_string(kNow - kDiagnosticMaxAgeSeconds - 1) + ", 4, 'S', 'S', 'S'), (" +
                             std::to_string(kNow) + ", 4, 'S', 'S', 'S')");
  auto report = run_daily_store_maintenance(store(), kNow);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->diagnostic_events, 1u);
  EXPECT_EQ(report->settled.total(), 7u);
}

TEST_F(StoreTest, MaintenanceIndexesServeTheirQueries) {
  struct Case {
    const char* query;
    const char* index;
  };
  // Each case pairs a statement with the index its plan must name. Placeholders stay unbound,
  // since EXPLAIN QUERY PLAN only prepares the statement.
  const Case cases[] = {
      {"SELECT id FROM sync_queue WHERE state <> 0 AND updated_at_unix < 5 LIMIT 10", "sync_queue_settled"},
      {"SELECT id FROM erp_reporting_queue WHERE state <> 0 AND updated_at_unix < 5 LIMIT 10",
       "erp_reporting_queue_settled"},
      {"SELECT attempt_id FROM print_recovery WHERE phase IN ('COMPLETED', 'ABORTED', 'RESULT_UNKNOWN') AND "
       "updated_at_unix < 5 LIMIT 10",
       "print_recovery_final"},
      {"SELECT rowid FROM shipping_failure_outbox WHERE state <> 0 AND updated_at_unix < 5 LIMIT 10",
       "shipping_failure_outbox_closed"},
      // The product-bundle insert's pending check, exactly as the queue runs it.
      {"INSERT INTO sync_queue (source_id, queue_kind, event_id, payload_sha256, payload_json, created_at_unix, "
       "updated_at_unix) SELECT ?1, 'product_bundle', ?2, ?3, ?4, unixepoch(), unixepoch() WHERE NOT EXISTS(SELECT 1 "
       "FROM sync_queue WHERE source_id = ?1 AND queue_kind = 'product_bundle' AND state = 0 AND "
       "json_extract(payload_json, '$.sourceGoodsCode') = ?5) ON CONFLICT(source_id, queue_kind, event_id) DO NOTHING",
       "sync_queue_pending_goods_code"},
      // The withdrawal's read of the pending bundles, and a settlement by event id.
      {"SELECT id, payload_json FROM sync_queue WHERE source_id = ?1 AND queue_kind = 'product_bundle' AND state = 0 "
       "ORDER BY id",
       "sync_queue_pending_order"},
      {"UPDATE sync_queue SET state = 1, updated_at_unix = unixepoch(), last_error_code = NULL WHERE source_id = ?1 "
       "AND queue_kind = ?2 AND event_id = ?3 AND state = 0",
       "sqlite_autoindex_sync_queue_1"},
      // The product-bundle fetch's choice of the oldest due rows, exactly as the queue runs it.
      {"SELECT id FROM sync_queue INDEXED BY sync_queue_pending_order WHERE source_id = ?1 AND queue_kind = "
       "'product_bundle' AND state = 0 AND next_attempt_unix <= ?2 ORDER BY id LIMIT ?3",
       "sync_queue_pending_order"},
      // The journal's list of unfinished attempts.
      {"SELECT attempt_id, phase, fact_json, updated_at_unix FROM print_recovery WHERE phase NOT IN ('COMPLETED', "
       "'ABORTED', 'RESULT_UNKNOWN') ORDER BY updated_at_unix, attempt_id LIMIT ?1",
       "print_recovery_incomplete"},
  };
  // A plan passes when it names "INDEX <name>" and has no "TEMP B-TREE". SQLite reports a temp
  // b-tree when it must sort for ORDER BY, so the ordered cases also prove that the index yields
  // rows in order.
  for (const Case& c : cases) {
    std::string plan = testing::query_plan(store(), c.query);
    EXPECT_NE(plan.find(std::string("INDEX ") + c.index), std::string::npos) << c.query << " -> " << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.query << " -> " << plan;
  }
}

}  // namespace
}  // namespace brenvia::storage
