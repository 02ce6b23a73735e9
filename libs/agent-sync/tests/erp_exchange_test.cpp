// The exchange pass: the order of its calls, what it skips, the claim cycles and their failures, the results
// read-back against the upload baselines, and whole-batch write failures. The cloud and the authorizer are
// recording fakes; the staging database is the private MariaDB and the baselines live in a real local store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent-json/codec.hpp"
#include "agent-json/tree.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-sync/erp_exchange.hpp"
#include "erp_exchange_fakes.hpp"
#include "mariadb_fixture.hpp"
#include "peers/temp_folder.hpp"
#include "silent_server.hpp"

namespace brenvia::sync {
namespace {

using namespace test;
using cloud::ErpExportClaimEntry;
using cloud::UnreadableErpExport;
using Code = AgentErrorCode;

// Surrounded by whitespace on purpose: the tests expect every call to receive the trimmed form,
// kTrimmed.
constexpr std::string_view kToken = "  exchange-token \n";
constexpr std::string_view kTrimmed = "exchange-token";

// 26 digits and upper-case letters, unique per tag and number.
std::string export_id(std::string_view tag, int n = 0) {
  // For example, export_id("NEW") is "01EXCNEW", padded with 17 zeros to 25 characters, then "0"
  // is appended; export_id("FULL", 105) pads "01EXCFULL" to 23 characters and appends "105".
  const std::string number = std::to_string(n);
  std::string id = "01EXC" + std::string(tag);
  // Pads with zeros, or cuts a long tag, so the id plus the number is exactly 26 characters.
  id.resize(26 - number.size(), '0');
  return id + number;
}

// Unlike the end-to-end order, this payload carries no push_time.
std::string order_payload(const std::string& order_no = "SO-1") {
  return R"({"order":{"change_type":"CREATE","order_version":1,"order_no":")" + order_no +
         R"(","platform_customer_id":"P-1","customer_name":"北京仁和大药房","price_customer_type":"RETAIL",)"
         R"("order_time":"2026-11-28 10:00:00","accept_time":"2026-11-28 10:05:00","total_quantity":"2",)"
         R"("total_amount":"25.00"},"details":[{"line_no":1,"detail_id":"D1","erp_goods_code":"G001",)"
         R"("quantity":"2","unit_price":"12.50","amount":"25.00"}]})";
}

// Parses the JSON through the real ErpExportItemV1 codec, so the claimed entry has exactly the
// shape the cloud client would produce; `kind` lets tests claim a kind the pass does not support.
ErpExportClaimEntry order_item(const std::string& id, const std::string& kind = "ORDER_CREATE") {
  auto item = json::from_json<cloud::ErpExportItemV1>(
      R"({"exportId":")" + id + R"(","kind":")" + kind +
      R"(","businessType":"order","businessRef":"SO-1","businessVersion":1,"payloadSchemaVersion":"0.1","payload":)" +
      order_payload() + R"(,"createdAt":"2026-11-30T00:00:00Z"})");
  EXPECT_TRUE(item) << item.error().message();
  return std::move(*item);
}

// A claim response holding `items`, with "now" as its server time.
ErpExportClaimResponseV1 claim_of(std::vector<ErpExportClaimEntry> items) {
  return ErpExportClaimResponseV1{std::move(items), std::nullopt, "now"};
}

// A port of 0 means the shared server's port; any other value, such as 1, points the connection
// elsewhere. `schema` lets a test pass a name the pass must reject.
cloud::StagingConnectionSettings staging_settings(std::uint16_t port = 0, std::optional<std::string> schema = {}) {
  cloud::StagingConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port != 0 ? port : shared_mariadb()->port();
  settings.database_name = std::string(testing::MariaDbServer::kStagingDatabase);
  settings.username = std::string(testing::MariaDbServer::kUser);
  // The password is set directly in plain form; these settings never go through an envelope.
  settings.password.emplace(testing::MariaDbServer::kPassword);
  settings.schema_name = std::move(schema);
  settings.max_identifier_length = 64;
  settings.engine = cloud::ErpDatabaseType::MySql;
  return settings;
}

// `connection` may also be a not-configured or unsupported-driver value; the defaults match what
// settle() caches, version 7 for org-1.
StagingExchangeConfiguration configuration(cloud::StagingConnection connection, std::uint64_t version = 7,
                                           std::string organization = "org-1") {
  StagingExchangeConfiguration out;
  out.organization_unique_id = std::move(organization);
  out.contract_version = "0.1";
  out.version = version;
  out.connection = std::move(connection);
  return out;
}

std::vector<std::string> ids_of(const std::vector<cloud::ErpExportResult>& results) {
  std::vector<std::string> ids;
  for (const auto& result : results) ids.push_back(result.export_id);
  return ids;
}

// Inserts a row the ERP has already processed: erp_process_time is set, so the results read-back
// finds it. `message_sql` is inserted as raw SQL, so callers pass NULL or a quoted literal.
void processed_order(const std::string& id, const std::string& message_sql = "NULL") {
  staging_sql("INSERT INTO bv_order (order_id, change_type, order_version, order_no, customer_name, order_time, "
              "total_amount, push_time, erp_process_time, erp_error_message) VALUES ('" + id +
              "', 'CREATE', 1, 'SO', 'X', '2026-11-28 10:00:00', 1, '2026-11-29 10:00:00', "
              "'2026-11-29 11:00:00.250', " + message_sql + ")");
}

class ExchangePass : public ::testing::Test {
 protected:
  // Each test starts with empty staging tables and a new local store in its own temporary folder.
  void SetUp() override {
    ASSERT_TRUE(shared_mariadb());
    ASSERT_TRUE(clear_staging_tables());
    auto opened = storage::LocalStore::open(folder_ / "store.db");
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    local_ = std::make_unique<storage::LocalSyncStore>(*store_);
    // The pass sees the logged wrapper, while stored_keys reads the store underneath it without
    // adding log entries.
    baselines_ = std::make_unique<RecordingBaselines>(log_, *local_);
    cloud_.configuration = [] { return configuration(staging_settings()); };
  }

  // `hint` carries an optional configuration version and a pending-exports flag. A version other
  // than the cached one forces a fetch, and the flag makes the claim run before its due time.
  ExchangeOutcome pass(ExchangeWakeHint hint = {}) {
    return run_erp_exchange(state_, kToken, hint,
                            ErpExchangePorts{authorizer_, cloud_, *baselines_, clock_, timeout_seconds_});
  }
  // As after an earlier pass: the configuration cached, both steps due in a minute.
  void settle(cloud::StagingConnection connection) {
    // Caches version 7 for org-1 without fetching it, so a pass at the current clock has nothing
    // due until 60'000 ms later.
    state_.configuration = configuration(std::move(connection));
    state_.results_due_ms = clock_.millis + 60'000;
    state_.exchange_due_ms = clock_.millis + 60'000;
  }
  void settle() { settle(staging_settings()); }

  // Sorted keys of the ErpExportResult baselines for `organization`, read from the real store.
  std::vector<std::string> stored_keys(const std::string& organization = "org-1") {
    auto loaded = local_->load_baselines(organization, "ErpExportResult");
    EXPECT_TRUE(loaded);
    std::vector<std::string> keys;
    if (loaded) {
      for (const auto& entry : *loaded) keys.push_back(entry.source_key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  std::size_t count(const std::string& name) const { return std::count(log_.begin(), log_.end(), name); }

  test_peers::TempFolder folder_{"brenvia-exchange"};
  std::unique_ptr<storage::LocalStore> store_;
  std::unique_ptr<storage::LocalSyncStore> local_;
  CallLog log_;
  std::unique_ptr<RecordingBaselines> baselines_;
  RecordingAuthorizer authorizer_{log_};
  FakeExchangeCloud cloud_{log_};
  ManualClock clock_;
  std::uint32_t timeout_seconds_ = 20;
  // Carried from pass to pass: the cached configuration, the two due times and the request for an
  // immediate claim.
  ExchangeState state_;
};

TEST_F(ExchangePass, FirstPassRunsEveryStepInOrder) {
  // One row the ERP already processed, with a message, and one new export to claim.
  const std::string result_id = export_id("DONE"), new_id = export_id("NEW");
  processed_order(result_id, "'库存不足'");
  // An importer heartbeat row, so the heartbeat carries one importer.
  staging_sql("INSERT INTO bv_erp_heartbeat VALUES ('ERP导入', '2026-11-30 08:00:00.500', '正常')");
  cloud_.claims.push_back(claim_of({order_item(new_id)}));
  clock_.millis = 5'000;

  // One delivered, none failed, one result reported, no error.
  EXPECT_EQ(pass(), (ExchangeOutcome{1, 0, 1, std::nullopt}));
  // Authorization first, then the configuration fetch (nothing was cached), then the results step
  // (reconcile, load, report, then upsert of what was accepted), then the heartbeat, then one
  // claim, which ends the cycle with a single item, and its delivered report.
  EXPECT_EQ(log_, (CallLog{"authorize", "get_staging_configuration", "reconcile_baselines", "load_baselines",
                           "report_erp_export_results", "upsert_baseline", "send_erp_exchange_heartbeat",
                           "claim_erp_exports", "report_erp_exports_delivered"}));
  // The authorizer and every cloud call get the token with its surrounding whitespace removed.
  EXPECT_EQ(authorizer_.tokens, std::vector<std::string>{std::string(kTrimmed)});
  for (const auto& token : cloud_.tokens) EXPECT_EQ(token, kTrimmed);

  ASSERT_EQ(cloud_.result_reports.size(), 1u);
  ASSERT_EQ(cloud_.result_reports[0].results.size(), 1u);
  const cloud::ErpExportResult& result = cloud_.result_reports[0].results[0];
  EXPECT_EQ(result.export_id, result_id);
  EXPECT_EQ(result.erp_error_message, "库存不足");
  ASSERT_EQ(cloud_.heartbeats.size(), 1u);
  const auto& heartbeat = cloud_.heartbeats[0];
  EXPECT_EQ(heartbeat.agent_version, "0.1.20");
  EXPECT_EQ(heartbeat.supported_drivers, (std::vector<std::string>{"sqlserver", "mysql"}));
  ASSERT_TRUE(heartbeat.importers);
  ASSERT_EQ(heartbeat.importers->size(), 1u);
  // The importer name comes from the heartbeat row inserted above.
  EXPECT_EQ((*heartbeat.importers)[0].importer_name, "ERP导入");
  ASSERT_EQ(cloud_.deliveries.size(), 1u);
  EXPECT_EQ(cloud_.deliveries[0].delivered, std::vector<std::string>{new_id});
  EXPECT_TRUE(cloud_.deliveries[0].failed.empty());

  // The export is in the staging tables with the pass's push time (the clock's time at UTC+8).
  EXPECT_EQ(staging_value("SELECT push_time FROM bv_order WHERE order_id = '" + new_id + "'"), "2026-11-30 08:53:20");
  EXPECT_EQ(staging_value("SELECT COUNT(*) FROM bv_order_detail WHERE order_id = '" + new_id + "'"), "1");
  // The acknowledged result is the baseline now, confirmed at the clock's time.
  auto stored = local_->load_baselines("org-1", "ErpExportResult");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].source_key, result_id);
  // The baseline stores the result's export_result_hash, so a later read-back that hashes the same
  // can be skipped.
  EXPECT_EQ((*stored)[0].content_hash, export_result_hash(result).value());
  EXPECT_EQ((*stored)[0].confirmed_at_unix, clock_.unix_seconds);

  ASSERT_TRUE(state_.configuration);
  EXPECT_EQ(state_.configuration->version, 7u);
  // Both due times are the pass's elapsed time plus a minute: 5'000 + 60'000 = 65'000.
  EXPECT_EQ(state_.results_due_ms, 65'000u);
  EXPECT_EQ(state_.exchange_due_ms, 65'000u);
  // The single claim was not full, so no immediate next pass is requested.
  EXPECT_FALSE(state_.exchange_requested);
}

TEST_F(ExchangePass, CallsOnlyWhatIsDue) {
  settle();
  // Nothing is due and there is no hint, so not even authorization is called.
  EXPECT_EQ(pass(), ExchangeOutcome{});
  // The hinted version matches the cached version 7, so the configuration is not fetched.
  EXPECT_EQ(pass({7, false}), ExchangeOutcome{});
  EXPECT_TRUE(log_.empty());

  // Another version is fetched at every pass until the cache holds it; nothing else is due meanwhile.
  for (int i = 0; i < 2; ++i) {
    // The cloud still answers with version 7, so the cache stays at 7 and each pass with hint 8
    // fetches again.
    EXPECT_EQ(pass({8, false}), ExchangeOutcome{});
    EXPECT_EQ(log_, (CallLog{"authorize", "get_staging_configuration"}));
    log_.clear();
  }
  cloud_.configuration = [] { return configuration(staging_settings(), 8); };
  EXPECT_EQ(pass({8, false}), ExchangeOutcome{});
  EXPECT_EQ(state_.configuration->version, 8u);
  log_.clear();
  // Once version 8 is cached, the same hint causes no calls.
  EXPECT_EQ(pass({8, false}), ExchangeOutcome{});
  EXPECT_TRUE(log_.empty());

  // Due times: the claim cycle at its time, or at once when exports are pending.
  EXPECT_EQ(pass({std::nullopt, true}), ExchangeOutcome{});
  EXPECT_EQ(log_, (CallLog{"authorize", "claim_erp_exports"}));
  // The claim sets its next due time from the current 0 ms: 0 + 60'000.
  EXPECT_EQ(state_.exchange_due_ms, 60'000u);
  log_.clear();
  clock_.millis = 60'000;
  EXPECT_EQ(pass(), ExchangeOutcome{});
  // At 60'000 ms both steps run. Nothing is processed, so no results report and no upsert follow
  // the load; the claim is empty, so there is no delivered report.
  EXPECT_EQ(log_, (CallLog{"authorize", "reconcile_baselines", "load_baselines", "send_erp_exchange_heartbeat",
                           "claim_erp_exports"}));
  EXPECT_EQ(state_.results_due_ms, 120'000u);
  EXPECT_EQ(state_.exchange_due_ms, 120'000u);

  // Due times saturate instead of wrapping around.
  clock_.millis = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_EQ(pass(), ExchangeOutcome{});
  // The due times are capped at the maximum rather than wrapping to a small value that would make
  // every pass due.
  EXPECT_EQ(state_.results_due_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(state_.exchange_due_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ExchangePass, ConfigurationOfAnotherOrganisationIsRefused) {
  settle();
  // A reply for org-2 at version 8; the hint 8 below forces it to be fetched.
  cloud_.configuration = [] { return configuration(cloud::StagingNotConfigured{}, 8, "org-2"); };
  // The configuration is refused, and version 7 for org-1 stays cached; no step runs, so the claim
  // due time stays at its settled value.
  EXPECT_EQ(pass({8, false}), (ExchangeOutcome{0, 0, 0, Code::INVALID_SERVER_RESPONSE}));
  ASSERT_TRUE(state_.configuration);
  EXPECT_EQ(state_.configuration->organization_unique_id, "org-1");
  EXPECT_EQ(state_.configuration->version, 7u);
  EXPECT_EQ(state_.exchange_due_ms, 60'000u);

  // The old configuration keeps serving: exports pending are claimed and written with it.
  cloud_.claims.push_back(claim_of({order_item(export_id("OLDCFG"))}));
  log_.clear();
  // The pending hint claims at once with the cached connection; no configuration fetch is needed.
  EXPECT_EQ(pass({std::nullopt, true}), (ExchangeOutcome{1, 0, 0, std::nullopt}));
  EXPECT_EQ(log_, (CallLog{"authorize", "claim_erp_exports", "report_erp_exports_delivered"}));

  // Without anything cached, the refusal leaves the state empty.
  state_ = ExchangeState{};
  // With no cache, a pass with no hint fetches; the refusal leaves no configuration, and the
  // results due time stays 0, so the next pass tries again.
  EXPECT_EQ(pass(), (ExchangeOutcome{0, 0, 0, Code::INVALID_SERVER_RESPONSE}));
  EXPECT_FALSE(state_.configuration);
  EXPECT_EQ(state_.results_due_ms, 0u);
}

TEST_F(ExchangePass, FiveFullClaimsAskForTheNextPassAtOnce) {
  settle();
  // Due at once, so the pass claims without a hint.
  state_.exchange_due_ms = 0;
  for (int claim = 0; claim < 6; ++claim) {
    std::vector<ErpExportClaimEntry> items;
    // Numbering by claim * 100 + i keeps all 120 ids distinct.
    for (int i = 0; i < 20; ++i) items.push_back(order_item(export_id("FULL", claim * 100 + i)));
    cloud_.claims.push_back(claim_of(std::move(items)));
  }
  // Each claim returned a full 20, so the cycles continue until the limit of five claims: 5 * 20 =
  // 100 delivered, and the sixth claim is left for later.
  EXPECT_EQ(pass(), (ExchangeOutcome{100, 0, 0, std::nullopt}));
  EXPECT_EQ(count("claim_erp_exports"), 5u);
  ASSERT_EQ(cloud_.deliveries.size(), 5u);
  for (const auto& delivery : cloud_.deliveries) EXPECT_EQ(delivery.delivered.size(), 20u);
  // The last claim was full, so the state asks for the next claim without waiting for its due
  // time.
  EXPECT_TRUE(state_.exchange_requested);
  EXPECT_EQ(staging_value("SELECT COUNT(*) FROM bv_order"), "100");

  // The next pass claims again without waiting for the claim period.
  log_.clear();
  // The next pass claims the remaining 20, then makes one more claim that returns nothing, which
  // clears the request.
  EXPECT_EQ(pass(), (ExchangeOutcome{20, 0, 0, std::nullopt}));
  EXPECT_EQ(log_.front(), "authorize");
  EXPECT_EQ(count("claim_erp_exports"), 2u);  // the sixth claim, then an empty one
  EXPECT_FALSE(state_.exchange_requested);
}

TEST_F(ExchangePass, RefusedExportsAreReportedAndEndTheCycles) {
  settle();
  state_.exchange_due_ms = 0;
  std::vector<ErpExportClaimEntry> items;
  for (int i = 0; i < 20; ++i) items.push_back(order_item(export_id("MIX", i)));
  // A kind the pass does not support, and an entry the client could not read but that still has
  // its id, become two failures.
  items[3] = order_item(export_id("MIX", 3), "ORDER_UNKNOWN");
  items[5] = UnreadableErpExport{export_id("MIX", 5), "missing field `kind`"};
  cloud_.claims.push_back(claim_of(std::move(items)));
  cloud_.claims.push_back(claim_of({order_item(export_id("LATER"))}));

  // The claim was full, yet only one claim is sent: a claim with refusals ends the cycles, so
  // LATER stays queued.
  EXPECT_EQ(pass(), (ExchangeOutcome{18, 2, 0, std::nullopt}));
  EXPECT_EQ(count("claim_erp_exports"), 1u);
  ASSERT_EQ(cloud_.deliveries.size(), 1u);
  EXPECT_EQ(cloud_.deliveries[0].delivered.size(), 18u);
  ASSERT_EQ(cloud_.deliveries[0].failed.size(), 2u);
  EXPECT_EQ(cloud_.deliveries[0].failed[0].export_id, export_id("MIX", 3));
  // The message composed for an unsupported kind names the kind.
  EXPECT_EQ(cloud_.deliveries[0].failed[0].error_message, "中间件不支持导出类型 ORDER_UNKNOWN，请升级中间件");
  EXPECT_EQ(cloud_.deliveries[0].failed[1].export_id, export_id("MIX", 5));
  // An unreadable export is failed with the reason the client gave.
  EXPECT_EQ(cloud_.deliveries[0].failed[1].error_message, "missing field `kind`");
  EXPECT_EQ(staging_value("SELECT COUNT(*) FROM bv_order"), "18");
}

TEST_F(ExchangePass, ClaimsThatReportNothing) {
  settle();
  state_.exchange_due_ms = 0;
  // An empty claim: no validation, no write, no report.
  EXPECT_EQ(pass(), ExchangeOutcome{});
  EXPECT_EQ(log_, (CallLog{"authorize", "claim_erp_exports"}));

  // A refusal that cannot be reported (no public id) ends the pass before anything of the claim is written.
  state_.exchange_due_ms = 0;
  log_.clear();
  // The unreadable entry's id is not a 26-character export id.
  cloud_.claims.push_back(claim_of({order_item(export_id("KEPT")), UnreadableErpExport{"e-17", "bad"}}));
  // The whole pass fails before any write, so even the readable KEPT export reaches neither the
  // staging tables nor a report.
  EXPECT_EQ(pass(), (ExchangeOutcome{0, 0, 0, Code::INVALID_SERVER_RESPONSE}));
  EXPECT_EQ(log_, (CallLog{"authorize", "claim_erp_exports"}));
  EXPECT_EQ(staging_value("SELECT COUNT(*) FROM bv_order"), "0");
}

TEST_F(ExchangePass, OnlyNewAndChangedResultsAreReported) {
  settle();
  state_.results_due_ms = 0;
  const std::string first = export_id("RES", 1), second = export_id("RES", 2);
  processed_order(first);
  processed_order(second, "'缺少客户编码'");
  // Both processed rows go in one report, and the default acknowledgement makes both baselines.
  EXPECT_EQ(pass(), (ExchangeOutcome{0, 0, 2, std::nullopt}));
  ASSERT_EQ(cloud_.result_reports.size(), 1u);
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{first, second}));

  // Unchanged since acknowledged: nothing reported, the heartbeat still goes.
  clock_.millis += 60'000;
  log_.clear();
  // Both hashes match their baselines, so the read-back reports nothing.
  EXPECT_EQ(pass(), ExchangeOutcome{});
  EXPECT_EQ(count("report_erp_export_results"), 0u);
  EXPECT_EQ(count("send_erp_exchange_heartbeat"), 1u);

  // The ERP changes one message: only that result goes again.
  staging_sql("UPDATE bv_order SET erp_error_message = '客户已停用' WHERE order_id = '" + second + "'");
  clock_.millis += 60'000;
  EXPECT_EQ(pass(), (ExchangeOutcome{0, 0, 1, std::nullopt}));
  ASSERT_EQ(cloud_.result_reports.size(), 2u);
  ASSERT_EQ(ids_of(cloud_.result_reports[1].results), std::vector<std::string>{second});
  EXPECT_EQ(cloud_.result_reports[1].results[0].erp_error_message, "客户已停用");
}

TEST_F(ExchangePass, ManyResultsGoInReportsOfFiveHundred) {
  settle();
  state_.results_due_ms = 0;
  // Each id pads the number to 17 digits after the 9-character prefix, giving 26 characters. The
  // test expects the query to insert 1200 processed rows.
  staging_sql(
      "INSERT INTO bv_order (order_id, change_type, order_version, order_no, customer_name, order_time, total_amount, "
      "push_time, erp_process_time) "
      "SELECT CONCAT('01EXCMANY', LPAD(n, 17, '0')), 'CREATE', 1, 'SO', 'X', '2026-11-28 10:00:00', 1, "
      "'2026-11-29 10:00:00', '2026-11-29 11:00:00' FROM "
      "(SELECT n FROM erp_sample.numbers UNION ALL SELECT n + 1000 FROM erp_sample.numbers WHERE n <= 200) AS ids");
  EXPECT_EQ(pass(), (ExchangeOutcome{0, 0, 1200, std::nullopt}));
  // 1200 results are sent in reports of at most 500: 500, 500, 200.
  ASSERT_EQ(cloud_.result_reports.size(), 3u);
  EXPECT_EQ(cloud_.result_reports[0].results.size(), 500u);
  EXPECT_EQ(cloud_.result_reports[1].results.size(), 500u);
  EXPECT_EQ(cloud_.result_reports[2].results.size(), 200u);
  // Each report's acknowledgement is stored right away, one upsert per report.
  EXPECT_EQ(count("upsert_baseline"), 3u);
  EXPECT_EQ(stored_keys().size(), 1200u);
}

TEST_F(ExchangePass, ResultsTheCloudDoesNotTakeAreReportedAgain) {
  settle();
  state_.results_due_ms = 0;
  const std::string accepted = export_id("ACK", 1), ignored = export_id("ACK", 2), neither = export_id("ACK", 3);
  for (const auto& id : {accepted, ignored, neither}) processed_order(id);
  // One result accepted, one ignored, one left in neither list.
  cloud_.results_ack = [&](const cloud::ErpExportResultsV1&) { return ErpExportAckV1{{accepted}, {ignored}}; };
  EXPECT_EQ(pass(), (ExchangeOutcome{0, 0, 3, std::nullopt}));
  // Both accepted and ignored results become baselines; the unanswered one does not.
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{accepted, ignored}));

  clock_.millis += 60'000;
  // Only the result the cloud did not answer is reported again.
  EXPECT_EQ(pass(), (ExchangeOutcome{0, 0, 1, std::nullopt}));
  ASSERT_EQ(cloud_.result_reports.size(), 2u);
  EXPECT_EQ(ids_of(cloud_.result_reports[1].results), std::vector<std::string>{neither});
}

TEST_F(ExchangePass, EmptyReadBackRemovesTheOrganisationsBaselines) {
  settle();
  state_.results_due_ms = 0;
  // Baselines for results that no longer exist in the staging tables: org-1 has both, org-2 has
  // only the first.
  const std::vector<storage::UploadBaselineEntry> old{
      {"ErpExportResult", export_id("GONE", 1), std::string(64, 'a'), 1},
      {"ErpExportResult", export_id("GONE", 2), std::string(64, 'b'), 1}};
  ASSERT_TRUE(local_->upsert_baseline("org-1", old));
  ASSERT_TRUE(local_->upsert_baseline("org-2", std::span(old).first(1)));
  // The read-back finds nothing, which removes every org-1 baseline and reports nothing.
  EXPECT_EQ(pass(), ExchangeOutcome{});
  EXPECT_TRUE(stored_keys().empty());
  // Baselines are kept per organization, so org-2's entry survives a pass configured for org-1.
  EXPECT_EQ(stored_keys("org-2"), std::vector<std::string>{export_id("GONE", 1)});
  EXPECT_EQ(count("report_erp_export_results"), 0u);
}

// A failed results step keeps the heartbeat and the claims; its code is the pass's and nothing counts as reported.
TEST_F(ExchangePass, ResultsStepFailuresLetThePassGoOn) {
  struct Case {
    const char* name;
    bool store_broken;
    bool report_refused;
    Code code;
  };
  for (const Case& c : {Case{"store", true, false, Code::LOCAL_CONFIGURATION_FAILED},
                        Case{"report", false, true, Code::BACKEND_UNAVAILABLE}}) {
    SCOPED_TRACE(c.name);
    // A fresh state, so each case starts as its own settled pass with both steps due at once.
    state_ = ExchangeState{};
    settle();
    state_.results_due_ms = 0;
    state_.exchange_due_ms = 0;
    log_.clear();
    // Each case inserts a different processed row; the tables are not cleared between cases.
    processed_order(export_id(c.store_broken ? "STORE" : "REFUSE"));
    // A broken store fails at the first baseline call, before any report.
    baselines_->broken = c.store_broken;
    cloud_.refuse.clear();
    // Here the store works, but the results report itself is refused.
    if (c.report_refused) cloud_.refuse.emplace_back("report_erp_export_results", Code::BACKEND_UNAVAILABLE);
    cloud_.claims.push_back(claim_of({order_item(export_id(c.store_broken ? "GOON" : "GOON2"))}));
    // The claimed export is still delivered, and the step's code becomes the pass's code.
    EXPECT_EQ(pass(), (ExchangeOutcome{1, 0, 0, c.code}));
    EXPECT_EQ(count("send_erp_exchange_heartbeat"), 1u);
    EXPECT_EQ(count("report_erp_exports_delivered"), 1u);
  }
}

// A batch that fails as a whole before anything can have been written: every export is reported failed with
// the composed text.
TEST_F(ExchangePass, BatchThatCannotStartFailsEveryExport) {
  struct Case {
    cloud::StagingConnectionSettings connection;
    std::string text;
  };
  std::vector<Case> cases;
  // Port 1 on loopback: the connection is refused.
  cases.push_back({staging_settings(1), "无法连接中间库，请检查地址、端口与网络（ERP_DATABASE_CONNECTION_FAILED）"});
  // A hyphen in the schema name makes it an invalid identifier.
  cases.push_back({staging_settings(0, "erp-staging"), "中间库库名、架构或表名格式无效（INVALID_SERVER_RESPONSE）"});
  // A server that never finishes the login: the deadline passes before any connection was opened.
  SilentServer silent;
  // The silent server never completes the login, so a one-second timeout ends the attempt.
  timeout_seconds_ = 1;
  cases.push_back({staging_settings(silent.port()), "连接中间库超时，请检查地址、端口与网络（ERP_DATABASE_TIMEOUT）"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    settle(std::move(c.connection));
    state_.exchange_due_ms = 0;
    cloud_.deliveries.clear();
    const std::string first = export_id("NOWAY", 1), second = export_id("NOWAY", 2);
    cloud_.claims.push_back(claim_of({order_item(first), order_item(second)}));
    // The pass itself carries no error: the failure is reported per export as two failed
    // deliveries.
    EXPECT_EQ(pass(), (ExchangeOutcome{0, 2, 0, std::nullopt}));
    ASSERT_EQ(cloud_.deliveries.size(), 1u);
    EXPECT_TRUE(cloud_.deliveries[0].delivered.empty());
    ASSERT_EQ(cloud_.deliveries[0].failed.size(), 2u);
    EXPECT_EQ(cloud_.deliveries[0].failed[0].export_id, first);
    // Each text is composed of a message with the error code in parentheses.
    EXPECT_EQ(cloud_.deliveries[0].failed[0].error_message, c.text);
    EXPECT_EQ(cloud_.deliveries[0].failed[1].error_message, c.text);
  }
}

// Another session holds the lock of `id` (an uncommitted insert of it) while the returned thread runs.
std::thread hold_order_key(const std::string& id, int seconds) {
  // The exact SQL text is matched below in the processlist to tell when the holder has reached its
  // sleep.
  const std::string sleep = "SELECT SLEEP(" + std::to_string(seconds) + ")";
  // The uncommitted insert holds the row lock on `id` until the sleep ends and the transaction
  // rolls back, so a pass writing `id` meanwhile waits.
  std::thread holder([id, sleep] {
    staging_sql("START TRANSACTION; INSERT INTO bv_order (order_id, change_type, order_version, order_no, "
                              "customer_name, order_time, total_amount, push_time) VALUES ('" + id +
                              "', 'X', 1, 'X', 'X', NOW(), 0, NOW()); " + sleep + "; ROLLBACK;");
  });
  // Watched over a connection of its own: the server's helper runs one client at a time.
  ErpConnectionSettings admin = clone_staging_connection(staging_settings());
  admin.username = std::string(testing::MariaDbServer::kAdminUser);
  const std::string watch = "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO = '" + sleep + "'";
  // Polls up to 100 times, 50 ms apart, until one session is running the sleep; the thread is
  // returned whether or not it was seen.
  for (int i = 0; i < 100; ++i) {
    auto rows = run_database_call(10, [&](const CallDeadline& deadline) { return query_rows(admin, watch, deadline); });
    // The single row must serialize to exactly {"n":1}.
    if (rows && rows->size() == 1 && json::write_tree(rows->front()).value_or("") == R"({"n":1})") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holder;
}

// A batch write that ends by its deadline: the committed exports are reported delivered, the export in flight
// and those after it stay unreported (the claim lease brings them back, the write finds what did commit), and
// the pass says why.
TEST_F(ExchangePass, BatchTimeOutReportsOnlyWhatIsCertain) {
  // The write gets two seconds, against a lock held for five.
  timeout_seconds_ = 2;
  // The held key sorts before the committed one: a lock probe of a missing key also locks the next key up.
  const std::string done = export_id("TODONE"), held = export_id("TOBUSY"), after = export_id("TOLATER");
  settle();
  state_.exchange_due_ms = 0;
  // DONE commits first, HELD waits on the lock until the deadline, and AFTER is never reached.
  cloud_.claims.push_back(claim_of({order_item(done), order_item(held), order_item(after)}));
  std::thread holder = hold_order_key(held, 5);
  const ExchangeOutcome outcome = pass();
  // Joined only after the pass, so the lock is held for the whole write.
  holder.join();
  // One delivered, and the timeout is the pass's code.
  EXPECT_EQ(outcome, (ExchangeOutcome{1, 0, 0, Code::ERP_DATABASE_TIMEOUT}));
  ASSERT_EQ(cloud_.deliveries.size(), 1u);
  // Neither the waiting export nor the one after it is listed, as delivered or as failed.
  EXPECT_EQ(cloud_.deliveries[0].delivered, std::vector<std::string>{done});
  EXPECT_TRUE(cloud_.deliveries[0].failed.empty());

  // The first export already waits: nothing is certain, so nothing is reported failed.
  state_.exchange_due_ms = 0;
  const std::string blocked = export_id("TOFIRST");
  cloud_.claims.push_back(claim_of({order_item(blocked), order_item(export_id("TONEXT"))}));
  // This time the very first export of the batch waits on the lock.
  holder = hold_order_key(blocked, 5);
  const ExchangeOutcome second = pass();
  holder.join();
  // Nothing committed, so nothing is delivered, failed or counted.
  EXPECT_EQ(second, (ExchangeOutcome{0, 0, 0, Code::ERP_DATABASE_TIMEOUT}));
  ASSERT_EQ(cloud_.deliveries.size(), 2u);
  EXPECT_TRUE(cloud_.deliveries[1].delivered.empty());
  EXPECT_TRUE(cloud_.deliveries[1].failed.empty());

  // Claimed again later, the unreported exports are delivered once.
  state_.exchange_due_ms = 0;
  // A claim that includes DONE again alongside the three that were never written.
  cloud_.claims.push_back(claim_of({order_item(done), order_item(held), order_item(after), order_item(blocked)}));
  // All four are delivered, and the table holds exactly four rows, so DONE, already committed, was
  // not written a second time.
  EXPECT_EQ(pass(), (ExchangeOutcome{4, 0, 0, std::nullopt}));
  EXPECT_EQ(staging_value("SELECT COUNT(*) FROM bv_order"), "4");
}

TEST_F(ExchangePass, UnusableConnectionSkipsTheDatabase) {
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    state_ = ExchangeState{};
    log_.clear();
    cloud_.heartbeats.clear();
    // A queued claim that must remain untouched, proving no claim was made.
    cloud_.claims = {claim_of({order_item(export_id("NEVER"))})};
    cloud_.configuration = [configured] {
      // One case is an unsupported driver, the other no staging database at all.
      if (configured) return configuration(cloud::StagingUnsupportedDriver{true});
      return configuration(cloud::StagingNotConfigured{});
    };
    EXPECT_EQ(pass(), ExchangeOutcome{});
    // No results step and no claim: only the heartbeat goes, and without importers.
    EXPECT_EQ(log_, (CallLog{"authorize", "get_staging_configuration", "send_erp_exchange_heartbeat"}));
    ASSERT_EQ(cloud_.heartbeats.size(), 1u);
    EXPECT_FALSE(cloud_.heartbeats[0].importers);
    // The claim due time is still set a minute ahead even though no claim was made.
    EXPECT_EQ(state_.exchange_due_ms, 60'000u);
    EXPECT_EQ(cloud_.claims.size(), 1u);
  }
}

TEST_F(ExchangePass, UnreadableImporterTableLeavesImportersOut) {
  settle();
  state_.results_due_ms = 0;
  // A row with no last run cannot be read, so the importers list is left out.
  staging_sql("INSERT INTO bv_erp_heartbeat VALUES ('ERP导入', NULL, NULL)");  // no last run: unreadable
  // The pass still ends with no error code.
  EXPECT_EQ(pass(), ExchangeOutcome{});
  ASSERT_EQ(cloud_.heartbeats.size(), 1u);
  EXPECT_FALSE(cloud_.heartbeats[0].importers);
}

// Where the pass ends early, and whether the cached configuration survives it.
TEST_F(ExchangePass, FailuresEndThePass) {
  struct Case {
    const char* step;
    Code code;
    ExchangeOutcome outcome;
    bool configuration_kept;
  };
  const Code rejected = Code::AUTHORIZATION_REJECTED;
  // AUTHORIZATION_REJECTED at any step drops the cached configuration. The other codes keep it,
  // and a refused delivered report still counts the export, which was already written.
  const std::vector<Case> cases{
      {"authorize", rejected, {0, 0, 0, rejected}, false},
      {"get_staging_configuration", rejected, {0, 0, 0, rejected}, false},
      {"get_staging_configuration", Code::BACKEND_UNAVAILABLE, {0, 0, 0, Code::BACKEND_UNAVAILABLE}, true},
      {"send_erp_exchange_heartbeat", rejected, {0, 0, 0, rejected}, false},
      {"send_erp_exchange_heartbeat", Code::BACKEND_REQUEST_REJECTED, {0, 0, 0, Code::BACKEND_REQUEST_REJECTED}, true},
      {"claim_erp_exports", rejected, {0, 0, 0, rejected}, false},
      {"report_erp_exports_delivered", rejected, {1, 0, 0, rejected}, false},
      {"report_erp_exports_delivered", Code::BACKEND_UNAVAILABLE, {1, 0, 0, Code::BACKEND_UNAVAILABLE}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::string(agent_error_code_text(c.code)));
    // Restores the cached version 7 that a previous case may have dropped.
    settle();
    state_.results_due_ms = 0;
    state_.exchange_due_ms = 0;
    // Refuses only this case's step; the authorizer ignores `refuse`, so its case is made by the
    // answer below instead.
    cloud_.refuse = {{c.step, c.code}};
    cloud_.claims = {claim_of({order_item(export_id("FAIL"))})};
    authorizer_.answer = [&] {
      // A record without ERP_EXCHANGE is a refusal of the device, like a 401.
      return CloudResult<DeviceAuthorizationResponse>(DeviceAuthorizationResponse{
          true, 0, "", c.step == std::string("authorize") ? authorization() : exchange_authorization()});
    };
    // Hint 8 differs from the cached 7, so the configuration is fetched and that step can fail.
    EXPECT_EQ(pass({8, false}), c.outcome);
    EXPECT_EQ(state_.configuration.has_value(), c.configuration_kept);
    // The failing step is the last call logged, so nothing runs after it.
    EXPECT_EQ(log_.back(), c.step);
    log_.clear();
  }
}

TEST_F(ExchangePass, TokenThatCannotBeSentEndsThePassFirst) {
  // A token of only whitespace is empty once trimmed. The ports leave out the timeout, and no call
  // is made.
  EXPECT_EQ(run_erp_exchange(state_, " \t", {}, ErpExchangePorts{authorizer_, cloud_, *baselines_, clock_}),
            (ExchangeOutcome{0, 0, 0, Code::CONFIGURATION_MISSING}));
  EXPECT_TRUE(log_.empty());
}

// A clock beyond the years a staging date can hold: no read-back window and no push time can be formed.
TEST_F(ExchangePass, TimesThatCannotBeFormedFailTheirStep) {
  settle();
  state_.results_due_ms = 0;
  state_.exchange_due_ms = 0;
  // Far beyond any year a staging date column can hold.
  clock_.unix_seconds = 400'000'000'000;
  cloud_.claims.push_back(claim_of({order_item(export_id("FUTURE"))}));
  EXPECT_EQ(pass(), (ExchangeOutcome{0, 0, 0, Code::LOCAL_CONFIGURATION_FAILED}));
  // The results step fails before touching the baselines, and the heartbeat and claim still go.
  // Nothing is written, so there is no delivered report and nothing is counted.
  EXPECT_EQ(log_, (CallLog{"authorize", "send_erp_exchange_heartbeat", "claim_erp_exports"}));
  EXPECT_EQ(staging_value("SELECT COUNT(*) FROM bv_order"), "0");
}

TEST(ExchangeAuthorization, TokenIsCheckedBeforeAnyCall) {
  CallLog log;
  RecordingAuthorizer authorizer(log);
  // Rejected tokens: empty, only whitespace, with non-printing bytes inside, or 8193 characters
  // long.
  for (const std::string& token : {std::string(), std::string(" \t\n"), std::string("tok\x01" "en"),
                                   std::string("tok\xc2\x85" "en"), std::string(8193, 'a')}) {
    auto checked = check_erp_exchange_authorization(token, authorizer);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), AgentError::of(Code::CONFIGURATION_MISSING));
  }
  EXPECT_TRUE(log.empty());
  // 8192 characters after trimming is accepted, and only the trimmed token reaches the authorizer.
  EXPECT_TRUE(check_erp_exchange_authorization(" " + std::string(8192, 'a') + " ", authorizer));
  EXPECT_EQ(authorizer.tokens, std::vector<std::string>{std::string(8192, 'a')});

  // The record's own refusals and a missing capability carry only their code.
  authorizer.answer = [] {
    // A record with its flag false fails with AUTHORIZATION_REJECTED only; its status and message
    // are not passed on.
    return CloudResult<DeviceAuthorizationResponse>(DeviceAuthorizationResponse{false, 403, "禁用", std::nullopt});
  };
  EXPECT_EQ(check_erp_exchange_authorization("t", authorizer).error(), AgentError::of(Code::AUTHORIZATION_REJECTED));
  authorizer.answer = [] {
    return CloudResult<DeviceAuthorizationResponse>(
        DeviceAuthorizationResponse{true, 0, "", authorization({cloud::DeviceCapabilityV1::SHIPPING_PRINT})});
  };
  // A record lacking ERP_EXCHANGE fails the same way.
  EXPECT_EQ(check_erp_exchange_authorization("t", authorizer).error(), AgentError::of(Code::AUTHORIZATION_REJECTED));
}

TEST(ExportResultHash, CoversTheThreeErpValuesOnly) {
  const cloud::ErpExportResult result{export_id("HASH"), "2026-11-28 10:00:00", "库存不足", std::nullopt};
  // SHA-256 of {"erpCustomerId":null,"erpErrorMessage":"库存不足","erpProcessedAt":"2026-11-28 10:00:00"}.
  EXPECT_EQ(export_result_hash(result).value(), "94438f6a3395e0be74e6d214d7cfbdfe058a4e928032db82af366c5c7da463b5");
  cloud::ErpExportResult other_id = result;
  other_id.export_id = export_id("HASH", 2);
  // The export id is not hashed, so two exports with the same ERP values share a hash.
  EXPECT_EQ(export_result_hash(other_id).value(), export_result_hash(result).value());
  cloud::ErpExportResult customer = result;
  customer.erp_customer_id = "C-1";
  cloud::ErpExportResult empty_message = result;
  empty_message.erp_error_message = "";
  // Adding a customer id, or changing the message, changes the hash.
  EXPECT_NE(export_result_hash(customer).value(), export_result_hash(result).value());
  EXPECT_NE(export_result_hash(empty_message).value(), export_result_hash(result).value());
}

TEST(SteadySyncClock, CountsFromItsStart) {
  const SteadySyncClock clock;
  const auto before = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Elapsed time counts from the clock's construction, so it covers at least the 30 ms sleep.
  EXPECT_GE(clock.elapsed_millis(), 30u);
  EXPECT_LT(clock.elapsed_millis(), 60'000u);
  // Wall seconds are at least the whole seconds of a time taken after construction.
  EXPECT_GE(clock.now_unix_seconds(),
            std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count());
}

}  // namespace
}  // namespace brenvia::sync
