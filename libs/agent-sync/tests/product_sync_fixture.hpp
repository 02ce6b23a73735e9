// The real pieces of a product sync for tests: product tables in the private MariaDB, the HTTPS fake cloud
// behind the real uploader, the local store on a SQLite file in a fresh temporary folder, and a clock the
// test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/erp_uploads.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/sql.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/product_sync.hpp"
#include "erp_context_fakes.hpp"
#include "erp_exchange_fakes.hpp"
#include "mariadb_fixture.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::sync::test {

using cloud::testing::FakeReply;

// The surrounding spaces are part of the constant and are passed to create_sync_run unchanged
// here.
inline constexpr std::string_view kProductToken = "  product-device-token ";
// Source id under which baselines are loaded in baseline_keys.
inline constexpr std::string_view kSourceId = "src-1";
// A std::string rather than a view, so it can be concatenated with "POST " in upload_bodies.
inline const std::string kUploadPath = "/api/v1/external-database/events/batch";

// Run in every SetUp. Dropping the three tables first means each test starts with empty tables on
// the shared server. All data columns are nullable, so tests can insert NULL.
inline constexpr std::string_view kProductTables =
    "USE erp_sample;\n"
    "DROP TABLE IF EXISTS ps_info, ps_price, ps_stock;\n"
    "CREATE TABLE ps_info (goods_code VARCHAR(300) NOT NULL, goods_name VARCHAR(200) NULL, barcode VARCHAR(32) NULL,"
    " spec VARCHAR(100) NULL, unit VARCHAR(16) NULL, maker VARCHAR(100) NULL, approval_no VARCHAR(64) NULL,"
    " insurance_code VARCHAR(64) NULL) CHARACTER SET utf8mb4;\n"
    "CREATE TABLE ps_price (goods_code VARCHAR(300) NOT NULL, downstream DECIMAL(12,2) NULL,"
    " direct DECIMAL(12,2) NULL, original DECIMAL(12,2) NULL) CHARACTER SET utf8mb4;\n"
    "CREATE TABLE ps_stock (goods_code VARCHAR(300) NOT NULL, batch_no VARCHAR(32) NULL, production_date DATE NULL,"
    " valid_until DATE NULL, qty DECIMAL(12,2) NULL, warehouse VARCHAR(16) NULL) CHARACTER SET utf8mb4;\n";

// The queries alias each column to the field name the item builders read, such as goods_code as
// sourceGoodsCode.
inline constexpr std::string_view kInfoQuery =
    "select goods_code as sourceGoodsCode, goods_name as goodsName, barcode, spec, unit, maker as manufacturer,"
    " approval_no as approvalNo, insurance_code as medicalInsuranceCode from ps_info";
inline constexpr std::string_view kPriceQuery =
    "select goods_code as sourceGoodsCode, downstream as downstreamSalePrice, direct as directBuyerSalePrice,"
    " original as originalPrice from ps_price";
inline constexpr std::string_view kStockQuery =
    "select goods_code as sourceGoodsCode, batch_no as batchNo, production_date as productionDate,"
    " valid_until as validUntil, qty as stockQty, warehouse as warehouseCode from ps_stock";

// A MySQL string literal of any text (quotes and backslashes escaped).
inline std::string sql_text(std::string_view text) {
  // Only quotes and backslashes are escaped. For example, a'b becomes 'a\'b'.
  std::string literal = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') literal += '\\';
    literal += c;
  }
  return literal + "'";
}

// Starts from valid_configuration, points the connection at the test server, and swaps the command
// text of the three product sources by key. Other sources keep their configured text.
inline ErpSyncContext product_context(const testing::MariaDbServer& server) {
  ErpSyncContext context{valid_configuration(), authorization()};
  context.configuration.connection = mariadb_settings(server);
  for (ErpSourceConfiguration& source : context.configuration.sources) {
    if (source.key == "productInfo") source.command_text = kInfoQuery;
    if (source.key == "productPrice") source.command_text = kPriceQuery;
    if (source.key == "productStock") source.command_text = kStockQuery;
  }
  return context;
}

// An unknown key records a non-fatal failure and still returns the first source, so the caller can
// go on.
inline ErpSourceConfiguration& source_named(ErpSyncContext& context, std::string_view key) {
  for (ErpSourceConfiguration& source : context.configuration.sources) {
    if (source.key == key) return source;
  }
  ADD_FAILURE() << "no source " << key;
  return context.configuration.sources.front();
}

// A queue row as the store holds it.
struct QueueRow {
  std::string event_id;
  // Taken from the payload's sourceGoodsCode; an empty string when it is absent.
  std::string goods_code;
  std::int64_t state = 0;
  std::optional<std::string> last_error_code;
  std::int64_t attempts = 0;
  // Unix seconds; compare them with clock_.
  std::int64_t next_attempt_unix = 0;
  std::string payload_json;
};

class ProductSyncTest : public cloud::testing::FakeCloudTest {
 public:
  // The order matters. The base class starts the fake cloud that uploader_ connects to. The tables
  // are recreated before any query runs, and store_ wraps the already opened local_.
  void SetUp() override {
    FakeCloudTest::SetUp();
    server_ = shared_mariadb();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->run_sql(kProductTables));
    auto opened = storage::LocalStore::open(folder_ / "store.db");
    ASSERT_TRUE(opened);
    local_ = std::move(*opened);
    store_.emplace(*local_);
    uploader_.emplace(endpoint_);
    context_ = product_context(*server_);
  }

  // The ports refer to fixture members, so they are valid only while the fixture lives.
  ProductSyncPorts ports() { return ProductSyncPorts{*uploader_, *store_, clock_}; }

  // Each statement gets the database prefix, so tests write bare table names.
  void sql(const std::string& text) { ASSERT_TRUE(server_->run_sql("USE erp_sample;\n" + text)) << text; }

  // The uploads answered per item (SUCCESS unless `results` scripts an event id, `default_result` replacing
  // the default) or with one fixed reply. Clears the request log.
  void answer_uploads(const std::string& results = "", const std::string& default_result = "") {
    // The rule is kept in upload_rule_ so announce_targets can install it again beside its
    // sync-run rule.
    upload_rule_ = FakeReply::generated("POST", kUploadPath, "items");
    upload_rule_.item_results_json = results;
    upload_rule_.item_default_json = default_result;
    ASSERT_TRUE(cloud().set_replies({upload_rule_}));
    ASSERT_TRUE(cloud().clear_log());
  }
  void answer_uploads_with_status(int status, const std::string& body = R"({"success":false,"code":1})") {
    // Every upload then gets this fixed status and body instead of per-item results.
    upload_rule_ = FakeReply::json("POST", kUploadPath, status, body);
    ASSERT_TRUE(cloud().set_replies({upload_rule_}));
    ASSERT_TRUE(cloud().clear_log());
  }

  // A sync run as the cloud announces it: the generated answer read by the real client.
  cloud::ExternalDatabaseSyncRunV1 announce_targets(const std::vector<std::pair<std::string, bool>>& targets) {
    // Builds the targets array, for example {"G1", true} becomes
    // [{"sourceGoodsCode":"G1","stockSnapshotRequired":true}]. Codes go through write_tree, so
    // quotes in them are escaped.
    std::string json = "[";
    for (const auto& [code, stock] : targets) {
      // A comma goes before every element except the first.
      if (json.size() > 1) json += ",";
      json += R"({"sourceGoodsCode":)" + json::write_tree(json::CanonicalTree(code)).value() +
              R"(,"stockSnapshotRequired":)" + (stock ? "true" : "false") + "}";
    }
    json += "]";
    FakeReply runs = FakeReply::generated("POST", "/api/v1/external-database/sync-runs", "sync_run");
    runs.targets_json = json;
    EXPECT_TRUE(cloud().set_replies({upload_rule_, runs}));
    // The real client parses the generated reply. On failure the test fails and a default run is
    // returned.
    auto run = uploader_->create_sync_run(kProductToken);
    EXPECT_TRUE(run) << (run ? "" : cloud::testing::code_of(run));
    return run ? *run : cloud::ExternalDatabaseSyncRunV1{};
  }
  // Announces every code without asking for a stock snapshot.
  cloud::ExternalDatabaseSyncRunV1 announce(const std::vector<std::string>& codes) {
    std::vector<std::pair<std::string, bool>> targets;
    for (const std::string& code : codes) targets.emplace_back(code, false);
    return announce_targets(targets);
  }

  // The bodies of the bundle uploads the cloud received since the log was last cleared.
  std::vector<std::string> upload_bodies() {
    std::vector<std::string> bodies;
    for (const auto& request : requests()) {
      // The trailing space limits matches to exactly the upload path.
      if (request.request_line.starts_with("POST " + kUploadPath + " ")) bodies.push_back(request.body);
    }
    return bodies;
  }

  std::vector<QueueRow> queue_rows() {
    std::vector<QueueRow> rows;
    // Reads only product_bundle rows, in insertion order of id.
    auto read = storage::with_store(*local_, [&](storage::Connection& db) -> storage::StorageResult<void> {
      auto s = storage::Statement::prepare(
          db, "SELECT event_id, state, last_error_code, attempts, next_attempt_unix, payload_json,"
              " json_extract(payload_json, '$.sourceGoodsCode') FROM sync_queue"
              " WHERE queue_kind = 'product_bundle' ORDER BY id");
      if (!s) return fail(s.error());
      while (true) {
        auto more = s->step();
        if (!more) return fail(more.error());
        // step returning false means no more rows. This ends the loop with success.
        if (!*more) return {};
        QueueRow row;
        row.event_id = s->column_text(0).value();
        row.state = s->column_int64(1).value();
        row.last_error_code = s->column_optional_text(2).value();
        row.attempts = s->column_int64(3).value();
        row.next_attempt_unix = s->column_int64(4).value();
        row.payload_json = s->column_text(5).value();
        // A payload without sourceGoodsCode gives an empty string.
        row.goods_code = s->column_optional_text(6).value().value_or("");
        rows.push_back(std::move(row));
      }
    });
    EXPECT_TRUE(read);
    return rows;
  }

  // Baseline keys of an object type, sorted.
  std::vector<std::string> baseline_keys(std::string_view object_type) {
    // Sorted so tests do not depend on the order the store returns.
    auto rows = store_->load_baselines(kSourceId, object_type);
    EXPECT_TRUE(rows);
    std::vector<std::string> keys;
    if (rows) {
      for (const auto& row : *rows) keys.push_back(row.source_key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Shared across tests; SetUp resets its tables.
  testing::MariaDbServer* server_ = nullptr;
  // Declared before local_, so the folder outlives the store file opened in it.
  test_peers::TempFolder folder_{"brenvia-product-sync"};
  std::unique_ptr<storage::LocalStore> local_;
  // Wraps *local_ and is declared after it, so it is destroyed first.
  std::optional<storage::LocalSyncStore> store_;
  std::optional<cloud::CloudErpUploader> uploader_;
  ErpSyncContext context_;
  // Time seen by the sync through ports(); tests set it.
  ManualClock clock_;
  // Defaults to per-item SUCCESS results until answer_uploads changes it.
  FakeReply upload_rule_ = FakeReply::generated("POST", kUploadPath, "items");
};

}  // namespace brenvia::sync::test
