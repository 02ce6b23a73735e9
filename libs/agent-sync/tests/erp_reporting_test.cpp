// The reporting channel end to end: Chinese reporting tables in the private MariaDB read through the configured
// SQL, the real cloud client against the fake cloud (per-item answers built from each request), the local store
// on a real SQLite file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent-cloud/erp_uploads.hpp"
#include "agent-core/crypto.hpp"
#include "agent-json/tree.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-sync/erp_reporting.hpp"
#include "erp_exchange_fakes.hpp"
#include "mariadb_fixture.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/forwarding_reporting_store.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::sync {
namespace {

using cloud::testing::FakeCloudTest;
using cloud::testing::FakeReply;
using test::shared_mariadb;

// Sent with every run; the uploads made by these tests carry it to the fake cloud.
constexpr std::string_view kToken = "reporting-device-token";
// The route that answer() and the failure replies below must match for the fake cloud to reply to
// an upload.
constexpr std::string_view kUploadPath = "/api/v1/external-database/catalog-reporting/events/batch";
// Values for run()'s optional kind, which turn a round into a manual run of that one kind.
constexpr std::size_t kCatalogueKind = 3, kPurchaseKind = 4, kInventoryKind = 6;

// The aliases give the record member names. Ordering by the table's integer primary key fixes the
// query order that the uploads must keep.
const std::string kCatalogueSql =
    "SELECT 编号 AS sourceCatalogItemId, 商品编码 AS sourceGoodsCode, 品名 AS goodsName, 规格 AS spec, "
    "厂家 AS manufacturer, 更新时间 AS sourceUpdatedAt FROM rpt_goods ORDER BY 序号";
// This SQL has no date filter. The 2020 purchase from make_tables is still left out of rows_read,
// as the first test shows.
const std::string kPurchaseSql =
    "SELECT 单号 AS sourceRecordId, 商品 AS sourceCatalogItemId, 编码 AS sourceGoodsCode, 供应商 AS supplierName, "
    "日期 AS purchaseDate, 数量 AS purchaseQty FROM rpt_purchase";
const std::string kSalesSql =
    "SELECT 单号 AS sourceRecordId, 商品 AS sourceCatalogItemId, 编码 AS sourceGoodsCode, 客户 AS customerName, "
    "日期 AS salesDate, 数量 AS salesQty, 金额 AS taxInclusiveAmount FROM rpt_sales";
// Each stock batch becomes one record inside a single inventory snapshot.
const std::string kInventorySql =
    "SELECT 批次 AS sourceRecordId, 商品 AS sourceCatalogItemId, 编码 AS sourceGoodsCode, 库存 AS stockQty, "
    "仓库 AS warehouseName FROM rpt_stock";

// Runs a script on the shared MariaDB after switching to erp_sample. Returns false if the script
// fails.
bool sql(const std::string& text) { return shared_mariadb()->run_sql("USE erp_sample;\n" + text); }

// `count` catalogue items C00001.. in this order, and one purchase, one sale and two stock rows.
bool make_tables(int catalogue_items) {
  return sql(
      "DROP TABLE IF EXISTS rpt_goods, rpt_purchase, rpt_sales, rpt_stock;\n"
      "CREATE TABLE rpt_goods (序号 INT PRIMARY KEY, 编号 VARCHAR(32), 商品编码 VARCHAR(32), 品名 VARCHAR(100), "
      "规格 VARCHAR(50), 厂家 VARCHAR(100), 更新时间 DATETIME) DEFAULT CHARSET utf8mb4;\n"
      "INSERT INTO rpt_goods SELECT n, CONCAT('C', LPAD(n, 5, '0')), CONCAT('G', n), CONCAT('阿莫西林胶囊 ', n), "
      "'0.25g*24粒', '华北制药', '2024-03-05 08:30:00' FROM numbers WHERE n <= " + std::to_string(catalogue_items) + ";\n"
      "CREATE TABLE rpt_purchase (单号 VARCHAR(32), 商品 VARCHAR(32), 编码 VARCHAR(32), 供应商 VARCHAR(100), "
      "日期 DATE, 数量 DECIMAL(12,3)) DEFAULT CHARSET utf8mb4;\n"
      "INSERT INTO rpt_purchase VALUES ('P1', 'C00001', 'G1', '国药控股', '2026-11-01', 12.500), "
      "('P0', 'C00001', 'G1', '国药控股', '2020-01-01', 1);\n"
      "CREATE TABLE rpt_sales (单号 VARCHAR(32), 商品 VARCHAR(32), 编码 VARCHAR(32), 客户 VARCHAR(100), 日期 DATE, "
      "数量 DECIMAL(12,3), 金额 DECIMAL(12,2)) DEFAULT CHARSET utf8mb4;\n"
      "INSERT INTO rpt_sales VALUES ('S1', 'C00001', 'G1', '北京仁和大药房', '2026-11-20', 2, 25.00);\n"
      "CREATE TABLE rpt_stock (批次 VARCHAR(32), 商品 VARCHAR(32), 编码 VARCHAR(32), 库存 DECIMAL(12,3), "
      "仓库 VARCHAR(50)) DEFAULT CHARSET utf8mb4;\n"
      "INSERT INTO rpt_stock VALUES ('B2', 'C00001', 'G1', 8, '一号仓'), ('B1', 'C00002', 'G2', 10.000, '二号仓');\n");
}

// Builds an enabled source read by SQL. Its key, object type, target field and command are taken
// as given.
ErpSourceConfiguration source(std::string key, std::string object_type, std::string target, std::string command) {
  ErpSourceConfiguration s;
  s.key = std::move(key);
  s.enabled = true;
  s.object_type = std::move(object_type);
  s.command_type = "sql";
  s.command_text = std::move(command);
  s.target_field = std::move(target);
  return s;
}

// The sources are in the order catalogue, purchase, sales, inventory. Tests reach them by index 0
// to 3, so that order must stay.
ErpSyncContext reporting_context() {
  ErpSyncContext context;
  context.configuration.configured = true;
  context.configuration.organization_unique_id = "ORG-1";
  context.configuration.source_unique_id = "SRC-1";
  context.configuration.command_timeout_seconds = 60;
  // Tests that disable or edit sources rebuild this context to get every source back.
  context.configuration.sources = {
      source("erpProductInfo", "ErpProductCatalogItem", "sourceCatalogItemId", kCatalogueSql),
      source("erpPurchase", "ErpPurchaseRecord", "sourceRecordId", kPurchaseSql),
      source("erpSales", "ErpSalesRecord", "sourceRecordId", kSalesSql),
      source("erpInventory", "ErpInventorySnapshot", "sourceRecordId", kInventorySql),
  };
  context.configuration.connection = test::mariadb_settings(*shared_mariadb());
  context.authorization.client_id = "client-1";
  return context;
}

// A sync run for the given round with an empty target list. Round 0 is refused, as
// InconsistentInputStoresNothing shows.
cloud::ExternalDatabaseSyncRunV1 sync_run(std::uint64_t round) { return {round, {}}; }

// The event id expected for a catalogue key. It has the same form as build_reporting_event
// produces for that kind.
std::string catalogue_event(std::uint64_t round, std::string_view key) {
  return "ErpProductCatalogItem:" + std::to_string(round) + ":" + *sha256_hex(key);
}

// One upload request as the cloud saw it.
struct Upload {
  std::string object_type;
  std::vector<std::string> event_ids;
  std::vector<std::string> keys;
};

// The local store with its baseline load slowed down or failing: the load runs beside the read, which must
// wait for it, and a failed load must fail the round as it did when the load came first.
class LoadingStore final : public test_peers::ForwardingReportingStore {
 public:
  // None forwards everything. Baselines fails the baseline visit after one row. Refusals fails the
  // refusal load at once.
  enum class Failing { None, Baselines, Refusals };
  explicit LoadingStore(storage::LocalSyncStore& inner) : ForwardingReportingStore(inner) {}
  Failing failing = Failing::None;
  std::chrono::milliseconds delay{0};

  // The sleep comes first, so with a delay the load starts after the read has begun and the round
  // must wait for it.
  storage::SyncResult<void> visit_baselines(std::string_view s, std::string_view t, const BaselineVisitor& v) override {
    std::this_thread::sleep_for(delay);
    // Only the first visited row is passed on before the error. This shows that rows already
    // handed over do not count as a finished load.
    if (failing == Failing::Baselines) {
      // Part of the rows handed over, then the store fails.
      bool first = true;
      (void)inner_.visit_baselines(s, t, [&](std::string_view key, std::string_view hash, std::int64_t at) {
        if (first) v(key, hash, at);
        first = false;
      });
      return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    }
    return inner_.visit_baselines(s, t, v);
  }
  // No delay here: a refusal load fails at once, before or beside the read.
  storage::SyncResult<Entries> load_refusals(std::string_view s, std::string_view t) override {
    if (failing == Failing::Refusals) return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    return inner_.load_refusals(s, t);
  }
};

class ReportingChannel : public FakeCloudTest {
 protected:
  // 450 catalogue items give catalogue batches of 200, 200 and 50. The local store is a SQLite
  // file in a temporary folder, and answer({}) makes every item succeed by default.
  void SetUp() override {
    FakeCloudTest::SetUp();
    ASSERT_TRUE(shared_mariadb());
    ASSERT_TRUE(make_tables(450));
    auto opened = storage::LocalStore::open(folder_ / "store.db");
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    sync_store_ = std::make_unique<storage::LocalSyncStore>(*store_);
    uploader_ = std::make_unique<cloud::CloudErpUploader>(endpoint_);
    answer({});
  }

  // Every upload answered per item: SUCCESS unless `scripted` (event id -> {"status":..,"retryable":..}) says.
  void answer(const std::map<std::string, std::string>& scripted, const std::string& fallback = "") {
    // A generated reply builds one result per item of each request it receives.
    FakeReply reply = FakeReply::generated("POST", std::string(kUploadPath), "items");
    if (!scripted.empty()) {
      // Builds an object keyed by event id, for example {"id1":{"status":"SUCCESS"},"id2":{...}}.
      // A comma goes before every entry except the first.
      std::string object = "{";
      for (const auto& [id, result] : scripted) object += (object.size() > 1 ? "," : "") + ("\"" + id + "\":" + result);
      reply.item_results_json = object + "}";
    }
    // The fallback result for items that have no scripted answer.
    // RefusedRecordsOfEveryKindAreRemembered uses it to refuse everything.
    reply.item_default_json = fallback;
    ASSERT_TRUE(cloud().set_replies({reply}));
  }

  // Only the product catalogue source stays on, so a round reads and uploads one kind.
  void catalogue_only() {
    // Indexes 1 to 3 are purchase, sales and inventory, so only index 0, the catalogue, stays on.
    for (std::size_t source = 1; source <= 3; ++source) context_.configuration.sources[source].enabled = false;
  }

  Result<ReportingOutcome, AgentError> run(std::uint64_t round, std::optional<std::size_t> kind = std::nullopt) {
    // A round of the given number on the real uploader, the SQLite store and the manual clock. A
    // kind makes it a manual one-kind run.
    return run_reporting(kToken, context_, sync_run(round), kind, *uploader_, *sync_store_, clock_);
  }

  // Reads the fake cloud's request log into object type, event ids and primary keys. The log is
  // then cleared, so each call sees only requests since the previous one.
  std::vector<Upload> uploads() {
    std::vector<Upload> out;
    for (const auto& request : requests()) {
      auto body = json::parse_tree_l(request.body);
      EXPECT_TRUE(body);
      // The unparsed body has already failed the test through EXPECT; skipping it keeps the rest
      // readable.
      if (!body) continue;
      Upload upload;
      upload.object_type = *body->find("objectType")->as_string();
      for (const auto& item : *body->find("items")->as_array()) {
        upload.event_ids.push_back(*item.find("eventId")->as_string());
        upload.keys.push_back(*item.find("sourcePrimaryKey")->as_string());
      }
      out.push_back(std::move(upload));
    }
    EXPECT_TRUE(cloud().clear_log());
    return out;
  }

  // Returns the first column of the first row as a 64-bit integer. A failing query fails the test
  // and yields -1, which no expected count matches.
  std::int64_t count(const std::string& query) {
    auto value = storage::with_store(*store_, [&](storage::Connection& db) -> storage::StorageResult<std::int64_t> {
      auto statement = storage::Statement::prepare(db, query);
      if (!statement) return fail(std::move(statement).error());
      auto row = statement->step();
      if (!row) return fail(std::move(row).error());
      return statement->column_int64(0);
    });
    EXPECT_TRUE(value) << query;
    return value ? *value : -1;
  }
  std::int64_t baselines(const std::string& type) {
    // The type is pasted into the SQL, so only the fixed object type names used here are passed.
    return count("SELECT COUNT(*) FROM upload_baseline WHERE object_type = '" + type + "'");
  }

  test_peers::TempFolder folder_{"brenvia-reporting"};
  // Destroyed last of the three store members. sync_store_, declared after it, is destroyed before
  // it.
  std::unique_ptr<storage::LocalStore> store_;
  std::unique_ptr<storage::LocalSyncStore> sync_store_;
  std::unique_ptr<cloud::CloudErpUploader> uploader_;
  // A fresh context per test. Tests change sources and commands on it directly.
  ErpSyncContext context_ = reporting_context();
  // Time only moves when a test adds to unix_seconds. Retry delays and day-old baselines are
  // checked against it.
  test::ManualClock clock_;
};

// The item count of each upload, in the order the cloud received them.
std::vector<std::size_t> sizes(const std::vector<Upload>& uploads) {
  std::vector<std::size_t> out;
  for (const Upload& upload : uploads) out.push_back(upload.event_ids.size());
  return out;
}

TEST_F(ReportingChannel, FirstRoundSendsEverythingInBatchesAndTheSecondNothing) {
  auto outcome = run(5);
  ASSERT_TRUE(outcome) << agent_error_code_text(outcome.error().code);
  EXPECT_TRUE(outcome->catalogue_drained);
  EXPECT_EQ(outcome->sync_round, 5u);
  // All 450 rows are read, queued and uploaded, because the first round has no baselines.
  EXPECT_EQ(outcome->catalogue.rows_read, 450u);
  EXPECT_EQ(outcome->catalogue.queued, 450u);
  EXPECT_EQ(outcome->catalogue.uploaded, 450u);
  EXPECT_EQ(outcome->purchases.rows_read, 1u);  // the 2020 purchase is before the since date
  EXPECT_EQ(outcome->purchases.uploaded, 1u);
  EXPECT_EQ(outcome->sales.uploaded, 1u);
  EXPECT_EQ(outcome->inventory.rows_read, 2u);
  // Both stock rows are read but go up as one snapshot event.
  EXPECT_EQ(outcome->inventory.uploaded, 1u);
  EXPECT_EQ(reporting_outcome_code(*outcome), std::nullopt);

  const auto first = uploads();
  // The catalogue's three batches come first, then one batch each for purchase, sales and
  // inventory.
  EXPECT_EQ(sizes(first), (std::vector<std::size_t>{200, 200, 50, 1, 1, 1}));
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0].object_type, "ErpProductCatalogItem");
  EXPECT_EQ(first[0].event_ids[0], catalogue_event(5, "C00001"));
  EXPECT_EQ(first[2].keys.back(), "C00450");  // query order
  EXPECT_EQ(first[3].object_type, "ErpPurchaseRecord");
  EXPECT_EQ(first[4].object_type, "ErpSalesRecord");
  EXPECT_EQ(first[5].object_type, "ErpInventorySnapshot");
  EXPECT_EQ(baselines("ErpProductCatalogItem"), 450);
  // The inventory snapshot's baseline is kept under the fixed key 'current', confirmed at this
  // round's clock time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_baseline WHERE object_type = 'ErpInventorySnapshot' AND "
                  "source_key = 'current' AND confirmed_at_unix = " + std::to_string(clock_.unix_seconds)),
            1);
  // Moving the clock 600 seconds ahead leaves the baselines well short of a day old, so nothing is
  // refreshed.
  clock_.unix_seconds += 600;
  auto second = run(6);
  ASSERT_TRUE(second);
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(second->catalogue.unchanged, 450u);
  EXPECT_EQ(second->catalogue.queued, 0u);
  EXPECT_EQ(second->purchases.unchanged, 1u);
  EXPECT_EQ(second->sales.unchanged, 1u);
  EXPECT_EQ(second->inventory.unchanged, 1u);  // a new snapshot id and time, the same content
}

TEST_F(ReportingChannel, MoreEventsThanMemoryHoldsGoThroughTheSpoolInQueryOrder) {
  // 1,300 changed items: past the first 1,000 the events of the read wait in the spool file.
  ASSERT_TRUE(make_tables(1000));
  // Adds keys C01001 to C01300 after the 1000 rows, giving 1,300 rows in total.
  ASSERT_TRUE(sql("INSERT INTO rpt_goods SELECT n + 1000, CONCAT('C', LPAD(n + 1000, 5, '0')), CONCAT('G', n + 1000), "
                  "CONCAT('阿莫西林胶囊 ', n + 1000), '0.25g*24粒', '华北制药', '2024-03-05 08:30:00' FROM numbers "
                  "WHERE n <= 300"));
  auto outcome = run(3);
  ASSERT_TRUE(outcome) << agent_error_code_text(outcome.error().code);
  EXPECT_EQ(outcome->catalogue.queued, 1300u);
  EXPECT_EQ(outcome->catalogue.uploaded, 1300u);
  std::vector<std::string> keys, ids;
  for (const Upload& upload : uploads()) {
    if (upload.object_type != "ErpProductCatalogItem") continue;
    keys.insert(keys.end(), upload.keys.begin(), upload.keys.end());
    ids.insert(ids.end(), upload.event_ids.begin(), upload.event_ids.end());
  }
  ASSERT_EQ(keys.size(), 1300u);
  // "C%05zu" with i + 1 gives C00001 up to C01300. Each key must come in query order and carry the
  // round-3 event id.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    char expected[24];
    std::snprintf(expected, sizeof expected, "C%05zu", i + 1);
    ASSERT_EQ(keys[i], expected);
    ASSERT_EQ(ids[i], catalogue_event(3, expected));
  }
  EXPECT_EQ(baselines("ErpProductCatalogItem"), 1300);
}

TEST_F(ReportingChannel, SentItemCarriesTheRecordAndItsHashes) {
  ASSERT_TRUE(make_tables(1));
  // With one item and one source there is exactly one request to compare byte for byte.
  catalogue_only();
  ASSERT_TRUE(run(9));
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  // The DATETIME comes back as a Z timestamp, the missing scope is present as null, and members
  // are sorted by name.
  const std::string payload =
      R"({"goodsName":"阿莫西林胶囊 1","manufacturer":"华北制药","scopeCode":null,"sourceCatalogItemId":"C00001",)"
      R"("sourceGoodsCode":"G1","sourceUpdatedAt":"2024-03-05T08:30:00Z","spec":"0.25g*24粒"})";
  // payloadHash and checkpointValue are both the SHA-256 hex of the exact payload text sent as
  // payloadJson.
  const std::string hash = *sha256_hex(payload);
  EXPECT_EQ(log[0].body, R"({"objectType":"ErpProductCatalogItem","clientId":"client-1","items":[{"eventId":")" +
                             catalogue_event(9, "C00001") + R"(","objectType":"ErpProductCatalogItem","payloadHash":")" +
                             hash + R"(","payloadJson":)" + payload +
                             R"(,"sourceTable":"erpProductInfo","sourcePrimaryKey":"C00001","operation":"UPSERT",)"
                             R"("checkpointValue":")" + hash + R"("}]})");
}

TEST_F(ReportingChannel, AnswersSettleRowsWithBaselinesAndDelays) {
  ASSERT_TRUE(make_tables(4));
  answer({{catalogue_event(5, "C00001"), R"({"status":"SUCCESS"})"},
          {catalogue_event(5, "C00002"), R"({"status":"DUPLICATE"})"},
          {catalogue_event(5, "C00003"), R"({"status":"FAILED","retryable":true,"errorMessage":"busy"})"},
          {catalogue_event(5, "C00004"), R"({"status":"FAILED","retryable":false,"errorMessage":"bad"})"}});
  auto outcome = run(5);
  ASSERT_TRUE(outcome);
  // DUPLICATE counts as uploaded, like SUCCESS, so two of the four items are uploaded.
  EXPECT_EQ(outcome->catalogue.uploaded, 2u);
  EXPECT_EQ(outcome->catalogue.retried, 1u);
  EXPECT_EQ(outcome->catalogue.rejected, 1u);
  // The rescheduled row keeps the catalogue undrained: purchases, sales and inventory wait.
  EXPECT_FALSE(outcome->catalogue_drained);
  EXPECT_FALSE(outcome->purchases.queried);
  EXPECT_EQ(reporting_outcome_code(*outcome), AgentErrorCode::ERP_SYNC_REJECTED);

  // State 1 holds the two acknowledged rows, C00001 and C00002.
  EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue WHERE state = 1"), 2);
  // The retryable failure leaves the row pending with one attempt, due 30 seconds after this
  // round's clock.
  EXPECT_EQ(count("SELECT next_attempt_unix - " + std::to_string(clock_.unix_seconds) +
                  " FROM erp_reporting_queue WHERE source_primary_key = 'C00003' AND state = 0 AND attempts = 1 AND "
                  "last_error_code = 'ERP_REPORTING_RETRYABLE_FAILURE'"),
            30);
  // A non-retryable failure moves the row to state 2 instead of rescheduling it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue WHERE source_primary_key = 'C00004' AND state = 2 AND "
                  "last_error_code = 'ERP_REPORTING_REJECTED'"),
            1);
  // Only the two accepted keys get baselines. The comparison yields 1 when they are exactly C00001
  // and C00002.
  EXPECT_EQ(count("SELECT group_concat(source_key) = 'C00001,C00002' FROM (SELECT source_key FROM upload_baseline "
                  "ORDER BY source_key)"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_refusal WHERE source_key = 'C00004'"), 1);

  // A transport failure reschedules the whole batch under the failure's name and ends the catalogue upload.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", std::string(kUploadPath), 503, "{}")}));
  // 31 seconds passes the 30-second delay, so C00003 is due again in round 6.
  clock_.unix_seconds += 31;
  auto failed = run(6);
  ASSERT_TRUE(failed);
  // The run still returns an outcome. The transport failure is recorded on the catalogue result
  // only.
  EXPECT_EQ(failed->catalogue.error_code, AgentErrorCode::BACKEND_UNAVAILABLE);
  EXPECT_EQ(failed->catalogue.retried, 1u);
  // The second attempt waits 60 seconds, up from the 30 after the first.
  EXPECT_EQ(count("SELECT next_attempt_unix - " + std::to_string(clock_.unix_seconds) +
                  " FROM erp_reporting_queue WHERE source_primary_key = 'C00003' AND state = 0 AND attempts = 2 AND "
                  "last_error_code = 'BACKEND_UNAVAILABLE'"),
            60);
  // A catalogue-only run that does not drain fails.
  clock_.unix_seconds += 61;
  // With the reply still 503, C00003 cannot drain, so the manual catalogue run ends in an error.
  auto alone = run(7, kCatalogueKind);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().code, AgentErrorCode::ERP_CONFIGURATION_MISSING);
  // And a purchases-only run refuses while catalogue rows wait.
  auto purchases = run(7, kPurchaseKind);
  ASSERT_FALSE(purchases);
  EXPECT_EQ(purchases.error().code, AgentErrorCode::ERP_CONFIGURATION_MISSING);
}

TEST_F(ReportingChannel, RefusedCatalogueItemIsRememberedNotResentAndDoesNotHoldTheRestBack) {
  ASSERT_TRUE(make_tables(3));
  const std::string refused = R"({"status":"FAILED","retryable":false})";
  // Only C00002 is refused. C00001 and C00003 fall through to the default SUCCESS.
  answer({{catalogue_event(1, "C00002"), refused}});
  auto first = run(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->catalogue.rejected, 1u);
  EXPECT_TRUE(first->catalogue_drained);  // nothing pending: the refusal is closed
  EXPECT_EQ(first->purchases.uploaded, 1u);
  EXPECT_EQ(reporting_outcome_code(*first), AgentErrorCode::ERP_SYNC_REJECTED);  // PARTIAL
  // The catalogue's three items go in one batch, then one batch each for the other three kinds.
  EXPECT_EQ(sizes(uploads()), (std::vector<std::size_t>{3, 1, 1, 1}));

  // Unchanged: not queued again, still reported as rejected; the rest runs.
  clock_.unix_seconds += 600;
  auto second = run(2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(second->catalogue.rejected, 1u);
  // Two unchanged items plus the remembered refusal account for all three catalogue rows.
  EXPECT_EQ(second->catalogue.unchanged, 2u);
  EXPECT_EQ(second->catalogue.queued, 0u);
  EXPECT_TRUE(second->catalogue_drained);
  EXPECT_TRUE(second->sales.queried);
  EXPECT_EQ(reporting_outcome_code(*second), AgentErrorCode::ERP_SYNC_REJECTED);

  // A manual run of the catalogue offers everything again, the refused item included.
  clock_.unix_seconds += 600;
  answer({{catalogue_event(3, "C00002"), refused}});
  // A manual catalogue run ignores baselines and refusals and sends all three items.
  auto manual = run(3, kCatalogueKind);
  ASSERT_TRUE(manual);
  EXPECT_EQ(sizes(uploads()), (std::vector<std::size_t>{3}));
  EXPECT_EQ(manual->catalogue.rejected, 1u);

  // Changed content is sent and, accepted, replaces the refusal with a baseline.
  ASSERT_TRUE(sql("UPDATE rpt_goods SET 规格 = '0.5g*12粒' WHERE 编号 = 'C00002'"));
  answer({});
  clock_.unix_seconds += 600;
  auto changed = run(4);
  ASSERT_TRUE(changed);
  const auto sent = uploads();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].keys, std::vector<std::string>{"C00002"});
  EXPECT_EQ(changed->catalogue.rejected, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_refusal"), 0);
  EXPECT_EQ(baselines("ErpProductCatalogItem"), 3);
  EXPECT_EQ(reporting_outcome_code(*changed), std::nullopt);

  // A key that leaves the source loses its refusal with its baseline.
  answer({{catalogue_event(5, "C00003"), refused}});
  // C00003 gets new content that is refused, so it now has a refusal and no longer matches its old
  // baseline.
  ASSERT_TRUE(sql("UPDATE rpt_goods SET 规格 = 'x' WHERE 编号 = 'C00003'"));
  ASSERT_TRUE(run(5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_refusal WHERE source_key = 'C00003'"), 1);
  ASSERT_TRUE(sql("DELETE FROM rpt_goods WHERE 编号 = 'C00003'"));
  // Deleting C00003 from the source removes its refusal along with its baseline.
  ASSERT_TRUE(run(6));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_refusal"), 0);
}

TEST_F(ReportingChannel, RefusedRecordsOfEveryKindAreRemembered) {
  // Purchases, sales and the inventory snapshot: each refused once, then left alone while unchanged.
  ASSERT_TRUE(make_tables(1));
  // The fallback refuses every item, of every kind.
  answer({}, R"({"status":"FAILED","retryable":false})");
  auto first = run(1);
  ASSERT_TRUE(first);
  // The refused catalogue item does not hold the others back; each of them is refused in turn.
  EXPECT_EQ(first->catalogue.rejected, 1u);
  EXPECT_EQ(first->purchases.rejected, 1u);
  EXPECT_EQ(first->sales.rejected, 1u);
  EXPECT_EQ(first->inventory.rejected, 1u);
  EXPECT_EQ(sizes(uploads()), (std::vector<std::size_t>{1, 1, 1, 1}));
  // One refusal per kind. The inventory refusal uses the same 'current' key as its baseline.
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_refusal"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_refusal WHERE object_type = 'ErpInventorySnapshot' AND "
                  "source_key = 'current'"),
            1);

  clock_.unix_seconds += 600;
  auto second = run(2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(uploads().empty());
  // Each kind still reports its one refusal, and nothing is queued again.
  for (const ReportingSourceResult* result : {&second->catalogue, &second->purchases, &second->sales, &second->inventory}) {
    EXPECT_EQ(result->rejected, 1u);
    EXPECT_EQ(result->queued, 0u);
  }

  // A changed stock figure makes a new snapshot, which is sent.
  answer({});
  // A different stock figure gives the snapshot a new content hash, so it no longer matches the
  // refused one.
  ASSERT_TRUE(sql("UPDATE rpt_stock SET 库存 = 9 WHERE 批次 = 'B2'"));
  clock_.unix_seconds += 600;
  auto third = run(3);
  ASSERT_TRUE(third);
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].object_type, "ErpInventorySnapshot");
  EXPECT_EQ(third->inventory.uploaded, 1u);
  // A manual inventory run sends the unchanged snapshot again.
  clock_.unix_seconds += 600;
  // As with the catalogue, a manual inventory run resends a snapshot whose content has not
  // changed.
  auto manual = run(4, kInventoryKind);
  ASSERT_TRUE(manual);
  EXPECT_EQ(sizes(uploads()), (std::vector<std::size_t>{1}));
}

TEST_F(ReportingChannel, DayOldConfirmationsAreRefreshedAtMostFiveHundredOldestFirst) {
  ASSERT_TRUE(make_tables(600));
  ASSERT_TRUE(run(1));
  uploads();
  // Confirmation times spread out: the item with the highest number was confirmed first.
  ASSERT_EQ(count("SELECT COUNT(*) FROM upload_baseline WHERE object_type = 'ErpProductCatalogItem'"), 600);
  // Each confirmation is moved back by its key's number: C00600 becomes 600 seconds older than the
  // round-1 time, C00001 only 1 second older.
  auto spread = storage::with_store(*store_, [&](storage::Connection& db) {
    return db.execute_batch("UPDATE upload_baseline SET confirmed_at_unix = confirmed_at_unix - "
                            "CAST(substr(source_key, 2) AS INTEGER) WHERE object_type = 'ErpProductCatalogItem'");
  });
  ASSERT_TRUE(spread);
  // After adding 86400, every baseline is more than a day old, but the refresh is capped at 500.
  clock_.unix_seconds += 86400;  // every confirmation is now a day old
  auto refreshed = run(2);
  ASSERT_TRUE(refreshed);
  // The 500 oldest confirmations are refreshed, sent in query order.
  const auto sent = uploads();
  std::vector<std::string> keys;
  for (const Upload& upload : sent) {
    if (upload.object_type == "ErpProductCatalogItem") keys.insert(keys.end(), upload.keys.begin(), upload.keys.end());
  }
  ASSERT_EQ(keys.size(), 500u);
  // The 500 oldest are C00101 to C00600. They are sent in query order, so C00101 comes first and
  // C00001 to C00100 stay unchanged.
  EXPECT_EQ(keys.front(), "C00101");  // sent in query order
  EXPECT_EQ(keys.back(), "C00600");
  EXPECT_EQ(refreshed->catalogue.unchanged, 100u);
  EXPECT_EQ(refreshed->catalogue.queued, 500u);
}

TEST_F(ReportingChannel, AReadThatFailsHalfWayChangesNothing) {
  ASSERT_TRUE(run(1));
  uploads();
  const std::int64_t queued = count("SELECT COUNT(*) FROM erp_reporting_queue");
  const std::int64_t kept = baselines("ErpProductCatalogItem");
  // Every row now differs from its baseline, so without the failure all 450 rows would be queued.
  ASSERT_TRUE(sql("UPDATE rpt_goods SET 规格 = '新规格'"));
  // The 300th row fails on the server while the first ones are already streamed (and changed).
  context_.configuration.sources[0].command_text =
      "SELECT 编号 AS sourceCatalogItemId, 商品编码 AS sourceGoodsCode, 品名 AS goodsName, 规格 AS spec, "
      "IF(序号 = 300, (SELECT n FROM numbers WHERE n < 3), 1) AS manufacturer FROM rpt_goods ORDER BY 序号";
  clock_.unix_seconds += 600;
  auto failed = run(2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_TRUE(uploads().empty());
  // The queue size stays the same, nothing is left pending and the baselines are kept. The rows
  // streamed before the failure left no trace.
  EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue"), queued);
  EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue WHERE state = 0"), 0);
  EXPECT_EQ(baselines("ErpProductCatalogItem"), kept);

  // On purchases the failure stays on the source; the catalogue's work is done and the others still run.
  context_ = reporting_context();
  context_.configuration.sources[1].command_text = "SELECT * FROM rpt_no_such_table";
  clock_.unix_seconds += 600;
  auto partial = run(3);
  ASSERT_TRUE(partial);
  // All 450 rows go up now, because the failed round stored none of the changed content.
  EXPECT_EQ(partial->catalogue.uploaded, 450u);
  EXPECT_EQ(partial->purchases.error_code, AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_TRUE(partial->purchases.message.has_value());
  EXPECT_FALSE(partial->purchases.queried);
  // The purchase baseline from round 1 is left alone by the failed read.
  EXPECT_EQ(baselines("ErpPurchaseRecord"), 1);  // untouched
  // Sales still run after the purchase failure, so a read failure only stops its own source.
  EXPECT_TRUE(partial->sales.queried);
}

TEST_F(ReportingChannel, MoreThanAMillionRowsStopTheReadAndChangeNothing) {
  // 1,000,001 sales rows: the read stops at the cap, the sales result records it, the inventory still runs.
  ASSERT_TRUE(run(1));
  uploads();
  // Rows that fail at their first column keep the conversion cheap; the cap counts rows, valid or not.
  context_.configuration.sources[2].command_text =
      "SELECT NULL AS sourceRecordId, DATE '2026-11-20' AS salesDate FROM numbers a, numbers b UNION ALL "
      "SELECT NULL, DATE '2026-11-20'";
  clock_.unix_seconds += 600;
  // The stock changes so that the inventory has a new snapshot to upload after the failed sales
  // read.
  ASSERT_TRUE(sql("UPDATE rpt_stock SET 库存 = 7"));
  auto outcome = run(2);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->sales.error_code, AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_EQ(outcome->sales.message, "SQL 返回超过 1000000 行，请缩小查询范围");
  EXPECT_FALSE(outcome->sales.queried);
  EXPECT_EQ(outcome->sales.queued, 0u);
  EXPECT_EQ(outcome->sales.invalid_count, 0u);  // nothing of a failed read is reported
  // The sales baseline and queue entry from round 1 remain as they were.
  EXPECT_EQ(baselines("ErpSalesRecord"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue WHERE event_type = 'ErpSalesRecord'"), 1);
  EXPECT_EQ(outcome->inventory.uploaded, 1u);
}

TEST_F(ReportingChannel, InconsistentInputStoresNothing) {
  // Returns "(outcome)" for any successful run, so cases are compared as text.
  const auto code = [&](const cloud::ExternalDatabaseSyncRunV1& run_of) {
    auto outcome = run_reporting(kToken, context_, run_of, std::nullopt, *uploader_, *sync_store_, clock_);
    return outcome ? std::string("(outcome)") : std::string(agent_error_code_text(outcome.error().code));
  };
  // 10,001 distinct goods codes; ten_thousand keeps the first 10,000 of them.
  std::vector<cloud::ExternalDatabaseSyncTargetV1> many(10001);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].source_goods_code = "G" + std::to_string(i);
  const std::vector<cloud::ExternalDatabaseSyncTargetV1> ten_thousand(many.begin(), many.end() - 1);
  // Round 0 is refused. The cases that follow refuse more than 10,000 targets, a leading blank, a
  // control character, and a repeated goods code.
  EXPECT_EQ(code({0, {}}), "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code({1, many}), "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code({1, {{" G1", false}}}), "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code({1, {{"G\x01", false}}}), "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code({1, {{"G1", false}, {"G1", true}}}), "INVALID_SERVER_RESPONSE");
  // None of the refused runs queued a row or made an upload.
  EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue"), 0);
  EXPECT_TRUE(uploads().empty());
  // Exactly 10,000 targets are accepted.
  EXPECT_EQ(code({1, ten_thousand}), "(outcome)");

  // An answer that does not match its batch settles nothing and ends the run on the catalogue.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json(
      "POST", std::string(kUploadPath), 200,
      R"({"success":true,"code":0,"message":"ok","data":{"results":[{"eventId":"unknown","status":"SUCCESS"}]}})")}));
  // One changed row, so the mismatched answer meets exactly one pending event.
  ASSERT_TRUE(make_tables(1));
  ASSERT_TRUE(sql("UPDATE rpt_goods SET 规格 = 'changed'"));
  clock_.unix_seconds += 600;
  auto mismatched = run(2);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().code, AgentErrorCode::INVALID_SERVER_RESPONSE);
  // The row stays pending with no attempt counted and no delay, so the next run sends it at once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue WHERE state = 0 AND attempts = 0 AND next_attempt_unix = 0"),
            1);
}

// Answered batches are settled together, so every way out of the upload must first commit what the cloud
// already answered: the first two batches of 450 rows are answered, the third ends the upload.
TEST_F(ReportingChannel, EveryWayOutOfTheUploadKeepsTheAnsweredBatchesSettled) {
  // Only the catalogue source stays on, so the three catalogue batches are the only uploads.
  catalogue_only();
  struct Case {
    const char* name;
    FakeReply third;
    std::optional<AgentErrorCode> error;  // the run's error, none: an outcome
    std::int64_t rescheduled;             // of the third batch's 50 rows
  };
  // Each case changes every row, so the rows an earlier case left pending are superseded.
  const std::vector<Case> cases = {
      {"transport failure", FakeReply::json("POST", std::string(kUploadPath), 503, "{}"), std::nullopt, 50},
      {"token refused", FakeReply::json("POST", std::string(kUploadPath), 401, "{}"),
       AgentErrorCode::AUTHORIZATION_REJECTED, 0},
      {"answer of another batch",
       FakeReply::json("POST", std::string(kUploadPath), 200,
                       R"({"success":true,"code":0,"message":"ok","data":{"results":[{"eventId":"x","status":"SUCCESS"}]}})"),
       AgentErrorCode::INVALID_SERVER_RESPONSE, 0},
  };
  std::uint64_t round = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sql("UPDATE rpt_goods SET 规格 = '" + std::string(c.name) + "'"));  // every row changed
    // The first two batches are answered item by item, and the third gets the case's reply.
    FakeReply answered = FakeReply::generated("POST", std::string(kUploadPath), "items");
    answered.times = 2;
    ASSERT_TRUE(cloud().set_replies({answered, c.third}));
    // Two hours on makes earlier rows due again. The spec change in each case supersedes them
    // anyway.
    clock_.unix_seconds += 7200;
    const std::int64_t acknowledged_before = count("SELECT COUNT(*) FROM erp_reporting_queue WHERE state = 1");
    auto outcome = run(round++);
    EXPECT_EQ(sizes(uploads()), (std::vector<std::size_t>{200, 200, 50}));
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, *c.error);
    } else {
      ASSERT_TRUE(outcome);
      // The 400 answered items count as uploaded. The 50 of the failed batch are retried, and the
      // run still returns an outcome.
      EXPECT_EQ(outcome->catalogue.uploaded, 400u);
      EXPECT_EQ(outcome->catalogue.retried, 50u);
      EXPECT_EQ(outcome->catalogue.error_code, AgentErrorCode::BACKEND_UNAVAILABLE);
    }
    // Whichever way the upload ends, the first two batches' 400 rows are newly acknowledged.
    EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue WHERE state = 1") - acknowledged_before, 400);
    // Their 400 baselines carry this round's clock time.
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_baseline WHERE confirmed_at_unix = " +
                    std::to_string(clock_.unix_seconds)),
              400);
    // Only a transport failure reschedules the third batch's 50 rows, stamped with this round. A
    // refused token or a mismatched answer leaves them as they were queued.
    EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue WHERE state = 0 AND attempts = 1 AND "
                    "last_error_code = 'BACKEND_UNAVAILABLE' AND sync_round = " +
                    std::to_string(round - 1)),
              c.rescheduled);
  }
}

TEST_F(ReportingChannel, InvalidRowsAreListedAndNeverSent) {
  // 25 rows without a goods name, and a repeated key whose first row wins.
  ASSERT_TRUE(make_tables(30));
  // Rows 1 to 25 lose their names, and row 27 takes row 26's key. That gives 26 invalid rows in
  // all.
  ASSERT_TRUE(sql("UPDATE rpt_goods SET 品名 = '  ' WHERE 序号 <= 25;\n"
                  "UPDATE rpt_goods SET 编号 = 'C00026' WHERE 序号 = 27;"));
  catalogue_only();
  auto outcome = run(3);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->catalogue.invalid_count, 26u);
  // Only the first 20 invalid rows are listed, while invalid_count reports all 26.
  ASSERT_EQ(outcome->catalogue.invalid_rows.size(), 20u);
  EXPECT_EQ(outcome->catalogue.invalid_rows[0],
            (ErpInvalidRowV1{"G1", ErpInvalidRowReasonV1::REQUIRED_EMPTY, std::string("goodsName")}));
  EXPECT_EQ(outcome->catalogue.queued, 4u);
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // The first row of C00026 wins, and the repeated one is invalid.
  EXPECT_EQ(sent[0].keys, (std::vector<std::string>{"C00026", "C00028", "C00029", "C00030"}));
  EXPECT_EQ(reporting_outcome_code(*outcome), AgentErrorCode::ERP_SYNC_REJECTED);

  // One invalid inventory row: no snapshot at all.
  ASSERT_TRUE(sql("UPDATE rpt_stock SET 库存 = NULL WHERE 批次 = 'B1'"));
  // The reset context turns purchases, sales and inventory back on.
  context_ = reporting_context();
  clock_.unix_seconds += 600;
  auto inventory = run(4);
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->inventory.invalid_count, 1u);
  EXPECT_EQ(inventory->inventory.invalid_rows[0],
            (ErpInvalidRowV1{"G2", ErpInvalidRowReasonV1::REQUIRED_EMPTY, std::string("stockQty")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue WHERE event_type = 'ErpInventorySnapshot'"), 0);
}

TEST_F(ReportingChannel, ABaselineLoadedBesideTheReadFindsWhatChangedAndWhatLeft) {
  catalogue_only();
  ASSERT_TRUE(run(1));
  uploads();
  ASSERT_TRUE(sql("DELETE FROM rpt_goods WHERE 编号 IN ('C00007', 'C00450');\n"
                  "UPDATE rpt_goods SET 规格 = '0.5g*12粒' WHERE 编号 IN ('C00010', 'C00300');"));
  // The load begins well after the read's first rows have come.
  LoadingStore slow(*sync_store_);
  slow.delay = std::chrono::milliseconds(150);
  clock_.unix_seconds += 600;
  auto second = run_reporting(kToken, context_, sync_run(2), std::nullopt, *uploader_, slow, clock_);
  ASSERT_TRUE(second) << agent_error_code_text(second.error().code);
  // Two rows were deleted, leaving 448. Two more changed, so 446 are unchanged and 2 are queued.
  EXPECT_EQ(second->catalogue.rows_read, 448u);
  EXPECT_EQ(second->catalogue.unchanged, 446u);
  EXPECT_EQ(second->catalogue.queued, 2u);
  EXPECT_EQ(second->catalogue.invalid_count, 0u);
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].keys, (std::vector<std::string>{"C00010", "C00300"}));
  EXPECT_EQ(baselines("ErpProductCatalogItem"), 448);
  // The deleted keys lose their baselines when the round finds they are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_baseline WHERE source_key IN ('C00007', 'C00450')"), 0);

  // Loaded without delay, the next round finds nothing to do.
  clock_.unix_seconds += 600;
  auto third = run(3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->catalogue.unchanged, 448u);
  EXPECT_TRUE(uploads().empty());
}

TEST_F(ReportingChannel, AFailedBaselineLoadFailsTheRoundWhateverTheReadDoes) {
  catalogue_only();
  ASSERT_TRUE(run(1));
  uploads();
  // Ten changed rows would be queued if any case let the round get that far.
  ASSERT_TRUE(sql("UPDATE rpt_goods SET 规格 = '新规格' WHERE 序号 <= 10"));
  const std::int64_t queued = count("SELECT COUNT(*) FROM erp_reporting_queue");
  struct Case {
    const char* name;
    LoadingStore::Failing failing;
    std::string command;
  };
  // Each store failure is crossed with a read that returns rows, returns none, or fails. The round
  // must fail with the store's error in every case.
  const Case cases[] = {
      {"baselines, rows", LoadingStore::Failing::Baselines, kCatalogueSql},
      {"refusals, rows", LoadingStore::Failing::Refusals, kCatalogueSql},
      {"baselines, no rows", LoadingStore::Failing::Baselines,
       "SELECT 编号 AS sourceCatalogItemId FROM rpt_goods WHERE 序号 < 0"},
      {"baselines, failing read", LoadingStore::Failing::Baselines, "SELECT * FROM rpt_no_such_table"},
      {"refusals, failing read", LoadingStore::Failing::Refusals, "SELECT * FROM rpt_no_such_table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadingStore broken(*sync_store_);
    broken.failing = c.failing;
    // The short delay keeps the load running beside the read.
    broken.delay = std::chrono::milliseconds(20);
    context_.configuration.sources[0].command_text = c.command;
    clock_.unix_seconds += 600;
    auto failed = run_reporting(kToken, context_, sync_run(2), std::nullopt, *uploader_, broken, clock_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
    EXPECT_TRUE(uploads().empty());
    // Nothing is queued or uploaded, and the baselines stay at 450.
    EXPECT_EQ(count("SELECT COUNT(*) FROM erp_reporting_queue"), queued);
    EXPECT_EQ(baselines("ErpProductCatalogItem"), 450);
  }
}

TEST_F(ReportingChannel, DueCheckAndSinceDate) {
  EXPECT_EQ(check_reporting_due(context_).value(), true);
  ErpSyncContext disabled = reporting_context();
  // With only the catalogue disabled, the round is no longer due.
  disabled.configuration.sources[0].enabled = false;
  EXPECT_EQ(check_reporting_due(disabled).value(), false);
  // A round that is not due runs nothing and returns an empty outcome.
  auto empty = run_reporting(kToken, disabled, sync_run(1), std::nullopt, *uploader_, *sync_store_, clock_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ReportingOutcome{});
  ErpSyncContext bad_sql = reporting_context();
  // SQL using this table hint is refused before the round is due.
  bad_sql.configuration.sources[3].command_text = "SELECT * FROM rpt_stock WITH (NOLOCK)";
  EXPECT_EQ(check_reporting_due(bad_sql).error().code, AgentErrorCode::ERP_CONFIGURATION_MISSING);
  ErpSyncContext wrong = reporting_context();
  // Sales with a sourceGoodsCode target field count as a bad server configuration. A missing
  // source counts as a missing configuration.
  wrong.configuration.sources[2].target_field = "sourceGoodsCode";
  EXPECT_EQ(resolve_reporting_sources(wrong.configuration).error().code, AgentErrorCode::INVALID_SERVER_RESPONSE);
  wrong.configuration.sources.erase(wrong.configuration.sources.begin() + 1);
  EXPECT_EQ(resolve_reporting_sources(wrong.configuration).error().code, AgentErrorCode::ERP_CONFIGURATION_MISSING);

  // 31 May at UTC+8, three months back: 28 February, or 29 in a leap year; 0 and 25 months count as 3.
  using namespace std::chrono;
  const std::int64_t may31_2026 = 1780156800;  // 2026-05-31 00:00 at UTC+8 is 2026-05-30T16:00:00Z
  // May 31 minus 3 months has no February 31, so the date falls back to February 28.
  EXPECT_EQ(reporting_since_date(may31_2026, 3), year_month_day(year(2026), month(2), day(28)));
  // 730 days before gives 31 May 2024. Month count 0 is taken as 3, which gives 29 February in
  // that leap year.
  EXPECT_EQ(reporting_since_date(may31_2026 - 2 * 365 * 86400, 0), year_month_day(year(2024), month(2), day(29)));
  // 25 months is also taken as 3, while 24 is used as given.
  EXPECT_EQ(reporting_since_date(may31_2026, 25), year_month_day(year(2026), month(2), day(28)));
  EXPECT_EQ(reporting_since_date(may31_2026, 24), year_month_day(year(2024), month(5), day(31)));
}

}  // namespace
}  // namespace brenvia::sync
