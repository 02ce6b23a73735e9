// Product sync end to end: products read from the private MariaDB through the configured queries, compared with
// the upload baseline in the local store (a real SQLite file), queued, and sent one bundle per request to the
// fake cloud through the real uploader.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent-cloud/erp_upload_records.hpp"
#include "agent-json/tree.hpp"
#include "product_sync_fixture.hpp"

namespace brenvia::sync::test {
namespace {

using Reason = ErpInvalidRowReasonV1;

// Goods codes as ERPs hold them: Chinese, quotes and backslashes (bound as values, never spliced into SQL).
const std::string kQuoted = R"(QX'1"\2)";
// A second code outside ASCII, bound as a value like kQuoted; as bytes it sorts after both ASCII
// codes, which the sorted baseline comparison in the first test relies on.
const std::string kChinese = "阿莫西林-01";

// Seeds three codes in all three ERP tables. G1 has two identical B1 stock rows that the snapshot
// merges into one lot of 15, plus a lot A9 with no warehouse. kQuoted has a stock quantity of -2,
// which is sent as 0. The codes are spliced through sql_text only here, in the fixture's own setup
// SQL.
void fill_three_products(ProductSyncTest& t) {
  t.sql("INSERT INTO ps_info VALUES ('G1', '阿莫西林胶囊', '6901234567890', '0.25g*24粒', '盒', '仁和药业', '国药准字H1', NULL),"
        " (" + sql_text(kQuoted) + ", '板蓝根颗粒', NULL, NULL, '袋', NULL, NULL, 'M-7'),"
        " (" + sql_text(kChinese) + ", '维生素C片', NULL, NULL, '瓶', NULL, NULL, NULL);\n"
        "INSERT INTO ps_price VALUES ('G1', 12.50, 11.00, 15.00), (" + sql_text(kQuoted) + ", 1.50, NULL, NULL),"
        " (" + sql_text(kChinese) + ", -0.50, 0.07, NULL);\n"
        "INSERT INTO ps_stock VALUES ('G1', 'B1', '2024-01-01', '2026-01-01', 10.00, 'W1'),"
        " ('G1', 'B1', '2024-01-01', '2026-01-01', 5.00, 'W1'), ('G1', 'A9', '2024-02-29', '2025-02-28', 3, NULL),"
        " (" + sql_text(kQuoted) + ", 'L1', '2024-05-01', '2027-05-01', -2, 'W2'),"
        " (" + sql_text(kChinese) + ", 'C1', '2024-05-01', '2024-05-01', 1, NULL),"
        " (" + sql_text(kChinese) + ", 'C2', '2024-05-01', '2024-06-01', 2, NULL),"
        " (" + sql_text(kChinese) + ", 'C3', '2024-05-01', '2024-07-01', 3, NULL);\n");
}

// The announce order of the targets; bundles are queued and sent in this order, so tests compare
// sent codes against this exact sequence.
std::vector<std::string> all_codes() { return {"G1", kQuoted, kChinese}; }

// The bundle bodies by their items' sourcePrimaryKey.
std::vector<cloud::ProductBundleUploadV1> bundles_of(const std::vector<std::string>& bodies) {
  // Parses each request body as a bundle. A body that fails to parse is recorded as a non-fatal
  // failure and skipped, so callers check the size of the result rather than trusting the input
  // count.
  std::vector<cloud::ProductBundleUploadV1> bundles;
  for (const std::string& body : bodies) {
    auto bundle = json::from_json<cloud::ProductBundleUploadV1>(body);
    EXPECT_TRUE(bundle) << body;
    if (bundle) bundles.push_back(std::move(*bundle));
  }
  return bundles;
}

// A first round with no baselines sends every item of every code. A round 600 s later, with
// nothing changed and nothing older than a day, finds all items unchanged and queues nothing.
TEST_F(ProductSyncTest, FirstRunSendsEveryCodeAsOneBundleThenAnUnchangedRunSendsNothing) {
  fill_three_products(*this);
  answer_uploads();
  const auto run = announce(all_codes());
  // A positive round is required here because round 0 is one of the runs the refusal test rejects.
  ASSERT_GT(run.sync_round, 0u);

  // One channel call reads each kind, compares against the baselines, queues one bundle per code
  // and drains the queue against the fake cloud.
  auto first = run_product_channel(kProductToken, context_, run, ports());
  ASSERT_TRUE(first) << cloud::testing::code_of(first);
  EXPECT_EQ(first->sync_round, run.sync_round);
  EXPECT_EQ(first->target_count, 3u);
  EXPECT_EQ(first->queued, 3u);
  EXPECT_EQ(first->uploaded, 3u);
  // queried, invalid_row_count and error_code hold one entry per kind, indexed in
  // kProductObjectTypes order.
  EXPECT_EQ((first->queried), (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(first->invalid_row_count, (std::array<std::uint32_t, 3>{0, 0, 0}));
  EXPECT_EQ(first->error_code[0], std::nullopt);

  const auto bodies = upload_bodies();
  ASSERT_EQ(bodies.size(), 3u);  // one bundle per request
  const auto bundles = bundles_of(bodies);
  ASSERT_EQ(bundles.size(), 3u);
  std::vector<std::string> sent_codes;
  for (const auto& bundle : bundles) {
    EXPECT_EQ(bundle.object_type, "ProductBundle");
    EXPECT_EQ(bundle.client_id, "client-1");
    ASSERT_EQ(bundle.items.size(), 3u);
    sent_codes.push_back(*bundle.items[0].source_primary_key);
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& item = bundle.items[k];
      // Items within a bundle follow kProductObjectTypes order. Each event id is its object type,
      // a colon and 32 more characters, hence the size check of the type's length plus 33.
      EXPECT_EQ(item.object_type, kProductObjectTypes[k]);
      EXPECT_TRUE(item.event_id.starts_with(std::string(kProductObjectTypes[k]) + ":")) << item.event_id;
      EXPECT_EQ(item.event_id.size(), kProductObjectTypes[k].size() + 33);
      EXPECT_EQ(item.source_table, std::string(kProductSourceKeys[k]));
      EXPECT_EQ(item.operation, "SNAPSHOT");
      // Both the payload hash and the checkpoint value are recomputed from the payload that was
      // received, so a payload altered on the way would fail here.
      EXPECT_EQ(item.payload_hash, cloud::payload_hash(item.payload_json).value());
      EXPECT_EQ(item.checkpoint_value, item.payload_hash);
      EXPECT_EQ(*item.payload_json.find("sourceGoodsCode")->as_string(), *item.source_primary_key);
    }
  }
  EXPECT_EQ(sent_codes, all_codes());  // queued and drained in target order; the quoted code came back intact

  // The payloads exactly as the cloud receives them.
  const auto& g1 = bundles[0].items;
  // Keys are written in sorted order. A NULL medicalInsuranceCode is kept as null here, and
  // decimals keep their SQL text, so 12.50 is not shortened to 12.5.
  EXPECT_EQ(json::write_tree(g1[0].payload_json).value(),
            R"({"approvalNo":"国药准字H1","barcode":"6901234567890","goodsName":"阿莫西林胶囊","manufacturer":"仁和药业",)"
            R"("medicalInsuranceCode":null,"sourceGoodsCode":"G1","spec":"0.25g*24粒","unit":"盒"})");
  EXPECT_EQ(json::write_tree(g1[1].payload_json).value(),
            R"({"directBuyerSalePrice":11.00,"downstreamSalePrice":12.50,"originalPrice":15.00,"sourceGoodsCode":"G1"})");
  // Lots are sorted by batch number, so A9 comes before B1. The two identical B1 rows are summed
  // (10 + 5 = 15), and A9's NULL warehouse leaves out the warehouseCode key entirely.
  EXPECT_EQ(json::write_tree(*g1[2].payload_json.find("lots")).value(),
            R"([{"batchNo":"A9","productionDate":"2024-02-29","stockQty":3,"validUntil":"2025-02-28"},)"
            R"({"batchNo":"B1","productionDate":"2024-01-01","stockQty":15,"validUntil":"2026-01-01","warehouseCode":"W1"}])");
  // The stock snapshot carries the run's round and the fake clock's time as the snapshot time.
  EXPECT_EQ(*g1[2].payload_json.find("syncRound")->as_number(), json::NumText{std::to_string(run.sync_round)});
  EXPECT_EQ(*g1[2].payload_json.find("snapshotAt")->as_string(), "2026-11-30T00:53:20Z");
  // kQuoted's only lot had a quantity of -2 and arrives with stockQty 0.
  EXPECT_EQ(json::write_tree(*bundles[1].items[2].payload_json.find("lots")).value(),
            R"([{"batchNo":"L1","productionDate":"2024-05-01","stockQty":0,"validUntil":"2027-05-01","warehouseCode":"W2"}])");

  // Queue: acknowledged rows, labelled as a round's; baselines written at the drain's time.
  const auto rows = queue_rows();
  // State 1 marks an acknowledged row. A channel bundle's event id is "bundle:" (7 characters)
  // plus 32 more, which gives the length of 39.
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.state, 1);
    EXPECT_EQ(row.last_error_code, std::nullopt);
    EXPECT_TRUE(row.event_id.starts_with("bundle:")) << row.event_id;
    EXPECT_EQ(row.event_id.size(), 39u);
  }
  std::vector<std::string> sorted_codes = all_codes();
  std::sort(sorted_codes.begin(), sorted_codes.end());
  // baseline_keys returns keys in sorted order, so the expected list is sorted the same way before
  // the comparison.
  for (std::string_view type : kProductObjectTypes) EXPECT_EQ(baseline_keys(type), sorted_codes) << type;

  // The next round finds everything confirmed: nothing queued, nothing sent, a stock snapshot with a new
  // round, id and time included.
  clock_.unix_seconds += 600;
  ASSERT_TRUE(cloud().clear_log());
  auto second = run_product_channel(kProductToken, context_, announce(all_codes()), ports());
  ASSERT_TRUE(second) << cloud::testing::code_of(second);
  EXPECT_EQ(second->queued, 0u);
  EXPECT_EQ(second->uploaded, 0u);
  // unchanged counts items per kind; unchanged_codes counts codes that had nothing at all to send.
  EXPECT_EQ(second->unchanged, (std::array<std::uint32_t, 3>{3, 3, 3}));
  EXPECT_EQ(second->unchanged_codes, 3u);
  EXPECT_TRUE(upload_bodies().empty());
  // No rows are added; the three acknowledged rows from the first round remain.
  EXPECT_EQ(queue_rows().size(), 3u);
}

// Only changed items travel, and a code's bundle holds just its changed or required items.
// Separately, once a code's oldest confirmation is a day old, the whole code is sent again.
TEST_F(ProductSyncTest, OnlyChangedItemsRequiredSnapshotsAndDayOldConfirmationsAreSentAgain) {
  fill_three_products(*this);
  answer_uploads();
  ASSERT_TRUE(run_product_channel(kProductToken, context_, announce(all_codes()), ports()));

  // A changed price travels alone in its code's bundle; a required stock snapshot goes although unchanged.
  sql("UPDATE ps_price SET downstream = 13.00 WHERE goods_code = " + sql_text(kQuoted) + ";");
  ASSERT_TRUE(cloud().clear_log());
  clock_.unix_seconds += 3600;
  // The true flag marks kChinese's stock snapshot as required. The counts follow from that: info
  // unchanged 3, price 2 (kQuoted changed), stock 2 (kChinese required), and G1 is the only code
  // left entirely unchanged.
  auto changed = run_product_channel(kProductToken, context_, announce_targets({{"G1", false}, {kQuoted, false}, {kChinese, true}}),
                                     ports());
  ASSERT_TRUE(changed) << cloud::testing::code_of(changed);
  EXPECT_EQ(changed->queued, 2u);
  EXPECT_EQ(changed->uploaded, 2u);
  EXPECT_EQ(changed->unchanged, (std::array<std::uint32_t, 3>{3, 2, 2}));
  EXPECT_EQ(changed->unchanged_codes, 1u);
  const auto bundles = bundles_of(upload_bodies());
  ASSERT_EQ(bundles.size(), 2u);
  ASSERT_EQ(bundles[0].items.size(), 1u);
  EXPECT_EQ(bundles[0].items[0].object_type, "ProductPrice");
  EXPECT_EQ(*bundles[0].items[0].source_primary_key, kQuoted);
  // A NULL direct-buyer price is sent as 0 while a NULL originalPrice is left out. The quote and
  // backslash in the code come back JSON-escaped.
  EXPECT_EQ(json::write_tree(bundles[0].items[0].payload_json).value(),
            R"({"directBuyerSalePrice":0,"downstreamSalePrice":13.00,"sourceGoodsCode":"QX'1\"\\2"})");
  ASSERT_EQ(bundles[1].items.size(), 1u);
  EXPECT_EQ(bundles[1].items[0].object_type, "ProductStockSnapshot");
  EXPECT_EQ(*bundles[1].items[0].source_primary_key, kChinese);

  // Confirmations a day old are refreshed: a code counts by its oldest one, so the items re-confirmed an hour
  // later do not keep their codes back. One second earlier nothing is due.
  ASSERT_TRUE(cloud().clear_log());
  // The first round confirmed everything at T, and the changed items were confirmed at T+3600.
  // This step lands at T+86399, one second short of a day after the oldest confirmation, so
  // nothing is due yet.
  clock_.unix_seconds += 86400 - 3600 - 1;
  auto fresh = run_product_channel(kProductToken, context_, announce(all_codes()), ports());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->queued, 0u);
  // At T+86400 every code's oldest confirmation is a day old. All three codes are re-sent with all
  // three items each, including the items confirmed an hour later.
  clock_.unix_seconds += 1;
  auto refreshed = run_product_channel(kProductToken, context_, announce(all_codes()), ports());
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->uploaded, 3u);
  const auto resent = bundles_of(upload_bodies());
  ASSERT_EQ(resent.size(), 3u);
  for (const auto& bundle : resent) EXPECT_EQ(bundle.items.size(), 3u);
}

// Codes the cloud stops naming have their pending bundles closed and their baselines deleted. With
// an empty target list no ERP query runs at all.
TEST_F(ProductSyncTest, WithdrawnTargetsAreClosedAndForgotten) {
  fill_three_products(*this);
  answer_uploads();
  ASSERT_TRUE(run_product_channel(kProductToken, context_, announce(all_codes()), ports()));

  // Changed while the cloud is down: two bundles wait.
  sql("UPDATE ps_info SET goods_name = CONCAT(goods_name, '（新）');");
  answer_uploads_with_status(503);
  // kChinese is not announced, so its baselines are removed and only G1 and kQuoted keep info
  // baselines. Their bundles wait because of the 503.
  auto waiting = run_product_channel(kProductToken, context_, announce(std::vector<std::string>{"G1", kQuoted}), ports());
  ASSERT_TRUE(waiting) << cloud::testing::code_of(waiting);
  EXPECT_EQ(waiting->queued, 2u);
  EXPECT_EQ(waiting->retried, 2u);
  EXPECT_EQ(baseline_keys("ProductInfo"), (std::vector<std::string>{"G1", kQuoted}));

  // The cloud stops naming the quoted code: its pending bundle is closed, its baselines deleted.
  answer_uploads();
  clock_.unix_seconds += 5;
  // The five rows are the first round's three plus the two waiting bundles. The withdrawn code's
  // row is closed (state 1) with TARGET_NOT_ACTIVE, and G1's pending bundle is the one upload.
  auto narrowed = run_product_channel(kProductToken, context_, announce(std::vector<std::string>{"G1"}), ports());
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->uploaded, 1u);
  const auto rows = queue_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4].goods_code, kQuoted);
  EXPECT_EQ(rows[4].state, 1);
  EXPECT_EQ(rows[4].last_error_code, "TARGET_NOT_ACTIVE");
  for (std::string_view type : kProductObjectTypes) EXPECT_EQ(baseline_keys(type), std::vector<std::string>{"G1"});

  // No targets at all: no query, every flag set, every baseline gone, the queue still drained.
  ASSERT_TRUE(cloud().clear_log());
  // The broken price query shows that no query runs when there are no targets: every queried flag
  // is still true.
  source_named(context_, "productPrice").command_text = "select broken";
  auto empty = run_product_channel(kProductToken, context_, announce(std::vector<std::string>{}), ports());
  ASSERT_TRUE(empty);
  EXPECT_EQ((empty->queried), (std::array<bool, 3>{true, true, true}));
  for (std::string_view type : kProductObjectTypes) EXPECT_TRUE(baseline_keys(type).empty());
}

// Each malformed sync run is refused with INVALID_SERVER_RESPONSE before any store write or ERP
// read. The pending rows and a stray baseline are checked afterwards to prove that nothing was
// touched.
TEST_F(ProductSyncTest, BadSyncRunsAreRefusedBeforeAnythingIsStoredOrRead) {
  fill_three_products(*this);
  // The 503 keeps the first round's three bundles pending (state 0), so a withdrawal would have
  // had something to close.
  answer_uploads_with_status(503);
  // A pending bundle that a withdrawal would close, and baselines a reconcile would delete.
  ASSERT_TRUE(run_product_channel(kProductToken, context_, announce(all_codes()), ports()));
  const auto before = queue_rows();
  ASSERT_EQ(before.size(), 3u);
  // G9 is not among any run's targets, so an accepted run would delete this baseline during
  // reconciliation.
  ASSERT_TRUE(store_->upsert_baseline(kSourceId, std::vector<storage::UploadBaselineEntry>{
                                                     {"ProductInfo", "G9", std::string(64, 'a'), 1}}));
  ASSERT_TRUE(cloud().clear_log());

  const auto with_codes = [](std::vector<std::string> codes) {
    // with_codes builds round 7 with no code marked as required.
    cloud::ExternalDatabaseSyncRunV1 run{7, {}};
    for (auto& code : codes) run.targets.push_back({std::move(code), false});
    return run;
  };
  std::vector<std::string> too_many;
  // 10001 targets, one past the limit; trimmed to exactly 10000 further down to show that the
  // limit itself passes.
  for (int i = 0; i < 10001; ++i) too_many.push_back("T" + std::to_string(i));
  // One case per rule: round 0, too many targets, a code of 257 bytes, a leading blank, a trailing
  // blank, an empty code, a control character, and a repeated code.
  const cloud::ExternalDatabaseSyncRunV1 bad_runs[] = {
      cloud::ExternalDatabaseSyncRunV1{0, {{"G1", false}}},
      with_codes(too_many),
      with_codes({"G1", std::string(257, 'x')}),
      with_codes({" G1"}),
      with_codes({"G1 "}),
      with_codes({""}),
      with_codes({"G\x01" "1"}),
      with_codes({"G1", kQuoted, "G1"}),
  };
  for (const auto& run : bad_runs) {
    auto refused = run_product_channel(kProductToken, context_, run, ports());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  EXPECT_TRUE(upload_bodies().empty());
  const auto after = queue_rows();
  ASSERT_EQ(after.size(), before.size());
  // Every row is still pending; no refused run closed or rescheduled anything.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].state, 0);
  EXPECT_EQ(baseline_keys("ProductInfo"), std::vector<std::string>{"G9"});

  // The limits themselves pass: 256 bytes, and 10000 targets (read in chunks of 200; none is in the ERP).
  too_many.pop_back();
  // 10000 targets, with the last one exactly 256 bytes long.
  too_many.back() = std::string(256, 'y');
  // Restricts the run to the master-data kind so that only one query set runs over the 10000
  // codes.
  const ProductKindList info_only = {ProductKindEntry{source_named(context_, "productInfo"), ProductKind::ProductInfo}};
  clock_.unix_seconds = 0;  // nothing becomes due
  // run_product_sync takes an explicit kind list and selector, unlike run_product_channel, which
  // builds them from the configuration.
  auto accepted = run_product_sync(kProductToken, context_, with_codes(too_many), info_only, kAllProductKinds, ports());
  ASSERT_TRUE(accepted) << cloud::testing::code_of(accepted);
  EXPECT_EQ(accepted->target_count, 10000u);
  // None of the codes exist in the ERP, so every target counts as NOT_RETURNED. Only 20 samples
  // are kept, starting with the first target, T0.
  EXPECT_EQ(accepted->invalid_row_count[0], 10000u);
  EXPECT_EQ(accepted->invalid_rows[0].size(), 20u);
  EXPECT_EQ(accepted->invalid_rows[0][0], (ErpInvalidRowV1{"T0", Reason::NOT_RETURNED, std::nullopt}));
}

// Unusable rows are counted per kind with up to 20 samples. A kind's problems do not stop the
// other kinds of the same codes.
TEST_F(ProductSyncTest, UnusableRowsAreCountedAndSampledPerKind) {
  // G2's name is a single blank (REQUIRED_EMPTY). G3 has two rows differing in insurance code
  // (CONFLICTING_ROWS). In stock, G1 has a production date after its valid-until date, and G2 has
  // one B1 batch in two warehouses.
  sql("INSERT INTO ps_info VALUES ('G1', '阿莫西林胶囊', NULL, NULL, NULL, NULL, NULL, NULL), ('G2', ' ', NULL, NULL, NULL, NULL, NULL, NULL),"
      " ('G3', '甲', NULL, NULL, NULL, NULL, NULL, 'M1'), ('G3', '甲', NULL, NULL, NULL, NULL, NULL, 'M2');\n"
      "INSERT INTO ps_price VALUES ('G1', 1, 1, -0.01), ('G2', 2, 2, NULL), ('g3', 3, 3, NULL);\n"
      "INSERT INTO ps_stock VALUES ('G1', 'B1', '2025-01-01', '2024-12-31', 1, NULL), ('G2', 'B1', '2024-01-01', '2024-12-31', 1, 'W1'),"
      " ('G2', 'B1', '2024-01-01', '2024-12-31', 1, 'W2');\n");
  // A code column spelled in capitals whose value carries a trailing blank is still filed under its code.
  source_named(context_, "productPrice").command_text =
      "select goods_code as SOURCEGOODSCODE, downstream as downstreamSalePrice, direct as directBuyerSalePrice,"
      " original as originalPrice from (select concat(goods_code, ' ') as goods_code, downstream, direct, original"
      " from ps_price) p";
  answer_uploads();
  auto summary = run_product_channel(kProductToken, context_, announce(std::vector<std::string>{"G1", "G2", "G3", "G4"}), ports());
  ASSERT_TRUE(summary) << cloud::testing::code_of(summary);
  using Row = ErpInvalidRowV1;
  // invalid_rows is indexed like kProductObjectTypes: 0 master data, 1 prices, 2 stock. G4, which
  // is absent from the ERP, appears as NOT_RETURNED.
  EXPECT_EQ(summary->invalid_rows[0], (std::vector<Row>{{"G2", Reason::REQUIRED_EMPTY, "goodsName"},
                                                        {"G3", Reason::CONFLICTING_ROWS, "medicalInsuranceCode"},
                                                        {"G4", Reason::NOT_RETURNED, std::nullopt}}));
  // "g3" matches G3 under the ERP's case-blind collation but is not the code asked for: the whole chunk of
  // prices is refused, while the other kinds of the same codes go on.
  EXPECT_EQ(summary->invalid_rows[1], (std::vector<Row>{{"G1", Reason::BATCH_REJECTED, std::nullopt},
                                                        {"G2", Reason::BATCH_REJECTED, std::nullopt},
                                                        {"G3", Reason::BATCH_REJECTED, std::nullopt},
                                                        {"G4", Reason::BATCH_REJECTED, std::nullopt}}));
  EXPECT_EQ(summary->invalid_rows[2], (std::vector<Row>{{"G1", Reason::INVALID_VALUE, "validUntil"},
                                                        {"G2", Reason::CONFLICTING_ROWS, "batchNo"}}));
  // Info counts G2, G3 and G4. Prices count all four codes, since the whole chunk was rejected.
  // Stock counts G1 and G2.
  EXPECT_EQ(summary->invalid_row_count, (std::array<std::uint32_t, 3>{3, 4, 2}));
  // G1's master data, G3 and G4's empty stock snapshots.
  EXPECT_EQ(summary->queued, 3u);
  EXPECT_EQ(summary->uploaded, 3u);

  // Without the stray row the capitalised, blank-padded code column is read normally.
  sql("DELETE FROM ps_price WHERE goods_code = 'g3';");
  // Selector 2 runs prices alone. Now G2's price is valid and only G1's negative originalPrice is
  // refused, so G2's is the single upload.
  auto prices = run_product_sync_for_kind(kProductToken, context_, announce(std::vector<std::string>{"G1", "G2"}), 2, ports());
  ASSERT_TRUE(prices) << cloud::testing::code_of(prices);
  EXPECT_EQ(prices->invalid_rows[1], (std::vector<Row>{{"G1", Reason::INVALID_VALUE, "originalPrice"}}));
  EXPECT_EQ(prices->uploaded, 1u);

  // 21 bad rows of one kind: all counted, 20 kept.
  std::string many = "INSERT INTO ps_info VALUES ";
  std::vector<std::string> codes;
  for (int i = 0; i < 21; ++i) {
    codes.push_back("N" + std::to_string(i));
    many += std::string(i ? "," : "") + "('" + codes.back() + "', NULL, NULL, NULL, NULL, NULL, NULL, NULL)";
  }
  sql(many + ";");
  auto counted = run_product_sync_for_kind(kProductToken, context_, announce(codes), 0, ports());
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->invalid_row_count[0], 21u);
  // The count covers every bad row while the sample list stops at 20.
  EXPECT_EQ(counted->invalid_rows[0].size(), 20u);
}

// A failing stock query records ERP_SQL_FAILED for that kind only. Each code still gets a bundle
// holding just its info and price items, and no stock baseline is written.
TEST_F(ProductSyncTest, QueryFailureOfOneKindIsRecordedAndTheOthersGoOn) {
  fill_three_products(*this);
  source_named(context_, "productStock").command_text = "select goods_code as sourceGoodsCode from no_such_table";
  answer_uploads();
  auto summary = run_product_channel(kProductToken, context_, announce(all_codes()), ports());
  ASSERT_TRUE(summary) << cloud::testing::code_of(summary);
  EXPECT_EQ(summary->error_code[2], AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_FALSE(summary->queried[2]);
  EXPECT_TRUE(summary->queried[0] && summary->queried[1]);
  EXPECT_EQ(summary->uploaded, 3u);
  // Each of the three bundles carries two items because the stock kind contributed nothing.
  for (const auto& bundle : bundles_of(upload_bodies())) EXPECT_EQ(bundle.items.size(), 2u);
  EXPECT_TRUE(baseline_keys("ProductStockSnapshot").empty());
}

// Checks the plan gate, the one-source sync that bypasses it, and refusals of bad selectors and
// missing sources.
TEST_F(ProductSyncTest, PlanCheckAndOneSourceSync) {
  fill_three_products(*this);
  answer_uploads();

  // Stock hints a dirty read: no product kind runs this round.
  source_named(context_, "productStock").command_text = std::string(kStockQuery) + " with (nolock)";
  auto plan = select_product_kinds(context_);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, AgentErrorCode::ERP_CONFIGURATION_MISSING);
  source_named(context_, "productStock").command_text = kStockQuery;

  // Master data off: the channel has no work, yet a one-source sync of prices still runs.
  source_named(context_, "productInfo").enabled = false;
  // A value of false means the channel has no work, which is the case once master data is
  // disabled.
  EXPECT_EQ(select_product_kinds(context_).value(), false);
  auto idle = run_product_channel(kProductToken, context_, announce(all_codes()), ports());
  ASSERT_TRUE(idle);
  // An idle channel returns a default-constructed summary and sends nothing.
  EXPECT_EQ(*idle, ProductSyncSummary{});
  EXPECT_TRUE(upload_bodies().empty());

  // Selector 2 runs prices even though master data is off; each code is sent in a single-item
  // price bundle.
  auto prices = run_product_sync_for_kind(kProductToken, context_, announce(all_codes()), 2, ports());
  ASSERT_TRUE(prices) << cloud::testing::code_of(prices);
  EXPECT_EQ(prices->uploaded, 3u);
  for (const auto& bundle : bundles_of(upload_bodies())) {
    ASSERT_EQ(bundle.items.size(), 1u);
    EXPECT_EQ(bundle.items[0].object_type, "ProductPrice");
  }
  // One-source bundles are queued under "source:" event ids, not "bundle:".
  for (const auto& row : queue_rows()) EXPECT_TRUE(row.event_id.starts_with("source:")) << row.event_id;
  EXPECT_TRUE(baseline_keys("ProductPrice").size() == 3u);

  // A one-source sync sends its items whatever the baseline says.
  ASSERT_TRUE(cloud().clear_log());
  // The second one-source run uploads all three again although the baselines from the previous run
  // match.
  auto again = run_product_sync_for_kind(kProductToken, context_, announce(all_codes()), 2, ports());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uploaded, 3u);
  EXPECT_EQ(upload_bodies().size(), 3u);

  // Selectors outside 0..2 and a missing key.
  EXPECT_EQ(run_product_sync_for_kind(kProductToken, context_, announce(all_codes()), 3, ports()).error().code,
            AgentErrorCode::INVALID_SERVER_RESPONSE);
  // Without the stock source, selector 1 and the kind list both report missing configuration, so
  // selector 1 is the stock kind.
  std::erase_if(context_.configuration.sources, [](const auto& s) { return s.key == "productStock"; });
  EXPECT_EQ(run_product_sync_for_kind(kProductToken, context_, announce(all_codes()), 1, ports()).error().code,
            AgentErrorCode::ERP_CONFIGURATION_MISSING);
  EXPECT_EQ(build_product_kind_list(context_.configuration.sources).error().code,
            AgentErrorCode::ERP_CONFIGURATION_MISSING);
}

// The kind list orders entries by kind, drops a source whose command text is blank, and refuses
// one whose object type does not match its key.
TEST_F(ProductSyncTest, KindListFollowsKindOrderAndChecksObjectTypes) {
  auto list = build_product_kind_list(context_.configuration.sources);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].kind, ProductKind::ProductPrice);
  EXPECT_EQ((*list)[2].source.key, "productStock");
  // Whitespace-only command text removes prices from the list instead of failing the build.
  source_named(context_, "productPrice").command_text = " \t";
  EXPECT_EQ(build_product_kind_list(context_.configuration.sources)->size(), 2u);
  // A price source labelled as a stock snapshot is refused outright.
  source_named(context_, "productPrice").object_type = "ProductStockSnapshot";
  EXPECT_EQ(build_product_kind_list(context_.configuration.sources).error(),
            AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  // With no ERP connection, both the plan check and a run using the list built earlier fail as
  // missing configuration.
  context_.configuration.connection.reset();
  source_named(context_, "productPrice").object_type = "ProductPrice";
  EXPECT_EQ(select_product_kinds(context_).error().code, AgentErrorCode::ERP_CONFIGURATION_MISSING);
  EXPECT_EQ(run_product_sync(kProductToken, context_, {1, {}}, *list, 3, ports()).error().code,
            AgentErrorCode::ERP_CONFIGURATION_MISSING);
}

}  // namespace
}  // namespace brenvia::sync::test
