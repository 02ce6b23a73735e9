// The order-review channel end to end: stations and review facts in Chinese read from the private MariaDB,
// queued in a real store file and delivered through the real cloud client to the fake cloud on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-cloud/order_review_cloud.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/order_review.hpp"
#include "agent-sync/source_query.hpp"
#include "erp_context_fakes.hpp"
#include "mariadb_fixture.hpp"
#include "order_review_fixtures.hpp"
#include "order_review_read.hpp"
#include "review_fact.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::sync {
namespace {

using cloud::testing::FakeCloudTest;
using cloud::testing::FakeReply;
using cloud::testing::ok_envelope;
using test::shared_mariadb;
using test::TimeZoneOverride;
using Code = AgentErrorCode;

constexpr std::string_view kToken = "  review-channel-token \n";
const std::string kMappingsPath = "/api/v1/external-database/order-review-platform-mappings";
const std::string kStationPath = "/api/v1/external-database/order-review-stations/catalog";
const std::string kFactsPath = "/api/v1/external-database/order-review-facts/batch";

constexpr std::size_t kOrderReviewIndex = 7;
constexpr std::size_t kStationIndex = 8;

const std::string kStationSql = "SELECT station AS sourceReviewStationValue FROM review_station ORDER BY id";
const std::string kFactsSql =
    "SELECT platform AS sourcePlatformValue, order_ref AS SOURCEORDERREF, station AS sourceReviewStationValue, "
    "reviewed_at AS reviewedAt, updated_at AS sourceUpdatedAt, event_ref AS sourceEventId FROM review_fact ORDER BY id";

bool run_sql(const std::string& sql) {
  auto* server = shared_mariadb();
  return server != nullptr && server->run_sql("USE erp_sample; " + sql);
}

// The station table with these values (NULL where none).
bool load_stations(const std::vector<std::optional<std::string>>& values, const std::string& extra_sql = "") {
  std::string sql =
      "DROP TABLE IF EXISTS review_station; CREATE TABLE review_station (id INT AUTO_INCREMENT PRIMARY KEY, "
      "station VARCHAR(200) NULL) DEFAULT CHARSET=utf8mb4;";
  for (const auto& value : values) {
    sql += value ? "INSERT INTO review_station (station) VALUES ('" + *value + "');"
                 : "INSERT INTO review_station (station) VALUES (NULL);";
  }
  return run_sql(sql + extra_sql);
}

// The fact table; each row (platform, order, station, reviewed_at text, updated_at DATETIME or NULL,
// event ref or NULL) as SQL value texts.
bool load_facts(const std::vector<std::string>& rows) {
  std::string sql =
      "DROP TABLE IF EXISTS review_fact; CREATE TABLE review_fact (id INT AUTO_INCREMENT PRIMARY KEY, platform "
      "VARCHAR(100) NULL, order_ref VARCHAR(200) NULL, station VARCHAR(200) NULL, reviewed_at VARCHAR(64) NULL, "
      "updated_at DATETIME NULL, event_ref VARCHAR(600) NULL) DEFAULT CHARSET=utf8mb4;";
  for (const auto& row : rows) {
    sql += "INSERT INTO review_fact (platform, order_ref, station, reviewed_at, updated_at, event_ref) VALUES (" + row +
           ");";
  }
  return run_sql(sql);
}

std::string mappings_reply(const cloud::OrderReviewPlatformMappingCatalogV1& catalog = test::mapping_catalog()) {
  return ok_envelope(cloud::write_order_review_mapping_catalog(catalog).value());
}

FakeReply station_accepted() {
  return FakeReply::json("PUT", kStationPath, 200,
                         ok_envelope(R"({"sourceValueCount":1,"syncedAt":"2024-05-01T00:00:00Z"})"));
}

std::vector<test_peers::RecordedRequest> requests_to(const std::vector<test_peers::RecordedRequest>& all,
                                                     const std::string& path) {
  std::vector<test_peers::RecordedRequest> matching;
  for (const auto& request : all) {
    if (request.request_line.find(" " + path + " ") != std::string::npos) matching.push_back(request);
  }
  return matching;
}

class OrderReviewChannel : public FakeCloudTest {
 protected:
  void SetUp() override {
    FakeCloudTest::SetUp();
    ASSERT_NE(shared_mariadb(), nullptr);
    auto opened = storage::LocalStore::open(folder_ / "store.db");
    ASSERT_TRUE(opened) << opened.error().display();
    local_ = std::move(*opened);
    store_.emplace(*local_);
    client_.emplace(endpoint_);
    configure([](ErpSyncConfiguration&) {});
    ASSERT_TRUE(load_stations({}));
    ASSERT_TRUE(load_facts({}));
  }

  // The configuration on the private MariaDB with both order-review sources enabled, then `change`.
  void configure(std::function<void(ErpSyncConfiguration&)> change) {
    configuration_.change = [change](ErpSyncConfiguration& configuration) {
      if (testing::MariaDbServer* server = shared_mariadb()) configuration.connection = test::mariadb_settings(*server);
      configuration.sources[kOrderReviewIndex].command_text = kFactsSql;
      configuration.sources[kStationIndex].command_text = kStationSql;
      change(configuration);
    };
  }

  Result<OrderReviewChannelResult, AgentError> run(bool facts_due, bool station_due) {
    return sync_order_review(kToken, facts_due, station_due, authorizer_, configuration_, *client_, *store_, clock_);
  }

  OrderReviewChannelResult completed(bool facts_due, bool station_due) {
    auto result = run(facts_due, station_due);
    EXPECT_TRUE(result) << (result ? "" : agent_error_code_text(result.error().code));
    return result ? std::move(*result) : OrderReviewChannelResult{};
  }

  bool has_checkpoint() {
    return test::store_count(*local_, "SELECT count(*) FROM order_review_station_catalog_checkpoint WHERE source_id = "
                                      "'src-1' AND client_id = 'client-1'") == 1;
  }
  void write_checkpoint() { ASSERT_TRUE(store_->touch_station_catalog_checkpoint("src-1", "client-1")); }
  std::int64_t queued(std::string_view type) {
    return test::store_count(*local_, "SELECT count(*) FROM order_review_queue WHERE client_id = 'client-1' AND "
                                      "event_type = '" + std::string(type) + "'");
  }

  test_peers::TempFolder folder_{"brenvia-order-review-channel"};
  std::unique_ptr<storage::LocalStore> local_;
  std::optional<storage::LocalSyncStore> store_;
  std::optional<cloud::CloudOrderReview> client_;
  test::FakeAuthorizer authorizer_;
  test::FakeConfigurationSource configuration_;
  test::FixedClock clock_;
};

TEST_F(OrderReviewChannel, StationCatalogueGoesInChunksOf500InByteOrder) {
  // 1,000 numbered stations, one more written two ways that normalise alike, a NULL (skipped) and a blank
  // (dropped): 1,001 distinct values.
  ASSERT_TRUE(load_stations({"一号\u3000复核台", std::nullopt, " 一号  复核台 ", " \u3000 "},
                            "INSERT INTO review_station (station) SELECT CONCAT('复核台', LPAD(1001 - n, 4, '0')) "
                            "FROM numbers;"));
  ASSERT_TRUE(cloud().set_replies({station_accepted()}));

  OrderReviewChannelResult result = completed(false, true);
  EXPECT_TRUE(result.station_ready);
  EXPECT_TRUE(result.station_due);
  EXPECT_FALSE(result.facts_due);
  OrderReviewStageCounters expected;
  expected.rows_read = 1004;
  expected.new_events = 3;
  expected.acknowledged = 3;
  expected.source_read = true;
  EXPECT_EQ(result.station, expected);
  EXPECT_EQ(result.facts, OrderReviewStageCounters{});
  EXPECT_TRUE(has_checkpoint());

  auto puts = requests_to(requests(), kStationPath);
  ASSERT_EQ(puts.size(), 3u);
  std::vector<std::vector<std::string>> chunks;
  for (const auto& put : puts) {
    auto chunk = cloud::read_order_review_station_catalog(put.body);
    ASSERT_TRUE(chunk);
    chunks.push_back(chunk->source_values);
  }
  ASSERT_EQ(chunks[0].size(), 500u);
  ASSERT_EQ(chunks[1].size(), 500u);
  ASSERT_EQ(chunks[2].size(), 1u);
  EXPECT_EQ(chunks[0][0], "一号 复核台");  // U+4E00 sorts before U+590D in UTF-8 bytes
  EXPECT_EQ(chunks[0][1], "复核台0001");
  EXPECT_EQ(chunks[0][499], "复核台0499");
  EXPECT_EQ(chunks[1][0], "复核台0500");
  EXPECT_EQ(chunks[2][0], "复核台1000");
  EXPECT_TRUE(cloud::testing::has_header(puts[0], "Authorization: Bearer review-channel-token"));

  // The same catalogue again: the same three events, found acknowledged, nothing sent.
  ASSERT_TRUE(cloud().clear_log());
  OrderReviewChannelResult again = completed(false, true);
  EXPECT_EQ(again.station.unchanged, 3u);
  EXPECT_EQ(again.station.new_events, 0u);
  EXPECT_TRUE(again.station_ready);
  EXPECT_TRUE(requests_to(requests(), kStationPath).empty());
  EXPECT_EQ(queued("station_catalog"), 3);
}

TEST_F(OrderReviewChannel, StationRowsThatCannotBeUsed) {
  struct Case {
    std::string name;
    std::string column_sql;
    Code code;
  };
  const std::vector<Case> cases = {
      {"column missing", "SELECT station AS stationName FROM review_station", Code::ERP_CONFIGURATION_MISSING},
      {"value too long", "SELECT REPEAT('台', 43) AS sourceReviewStationValue", Code::ERP_SQL_FAILED},
      {"control character", "SELECT CONCAT('台', CHAR(1 USING utf8mb4)) AS sourceReviewStationValue", Code::ERP_SQL_FAILED},
  };
  ASSERT_TRUE(load_stations({"一号台"}));
  for (const auto& c : cases) {
    configure([&](ErpSyncConfiguration& configuration) { configuration.sources[kStationIndex].command_text = c.column_sql; });
    OrderReviewChannelResult result = completed(true, true);
    EXPECT_EQ(result.station.error_code, c.code) << c.name;
    EXPECT_EQ(result.station.invalid_rows, 1u) << c.name;
    EXPECT_FALSE(result.station_ready) << c.name;
    EXPECT_EQ(result.facts.error_code, c.code) << c.name;  // the facts wait for the catalogue
    EXPECT_FALSE(result.facts.source_read) << c.name;
  }
  EXPECT_EQ(queued("station_catalog"), 0);
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(has_checkpoint());
}

TEST_F(OrderReviewChannel, TheCheckpointOpensTheFacts) {
  ASSERT_TRUE(load_facts({"'淘宝', 'SO-1', '一号复核台', '2024-05-01T08:30:00+08:00', NULL, NULL"}));
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", kMappingsPath, 200, mappings_reply()), station_accepted(),
                                   FakeReply::generated("POST", kFactsPath, "review_facts")}));

  // Facts due alone and no checkpoint: nothing is read, and the facts stage says why.
  OrderReviewChannelResult waiting = completed(true, false);
  EXPECT_FALSE(waiting.station_ready);
  EXPECT_EQ(waiting.facts.error_code, Code::ERP_CONFIGURATION_MISSING);
  EXPECT_FALSE(waiting.facts.source_read);
  EXPECT_FALSE(waiting.station.source_read);

  // The same with the station source switched off: still a code, so the round cannot pass as a success
  // while no fact can ever be delivered.
  configure([](ErpSyncConfiguration& configuration) { configuration.sources[kStationIndex].enabled = false; });
  OrderReviewChannelResult switched_off = completed(true, true);
  EXPECT_EQ(switched_off.facts.error_code, Code::ERP_CONFIGURATION_MISSING);
  EXPECT_EQ(switched_off.station, OrderReviewStageCounters{});
  EXPECT_TRUE(requests().empty());

  // An empty station catalogue with nothing pending completes, writes the checkpoint and opens the facts in
  // the same run.
  configure([](ErpSyncConfiguration&) {});
  OrderReviewChannelResult both = completed(true, true);
  EXPECT_TRUE(both.station_ready);
  EXPECT_TRUE(has_checkpoint());
  EXPECT_EQ(both.station.rows_read, 0u);
  EXPECT_TRUE(both.station.source_read);
  EXPECT_EQ(both.station.new_events, 0u);
  EXPECT_EQ(both.facts.rows_read, 1u);
  EXPECT_EQ(both.facts.new_events, 1u);
  EXPECT_EQ(both.facts.acknowledged, 1u);
  EXPECT_EQ(both.facts.error_code, std::nullopt);
  EXPECT_TRUE(requests_to(requests(), kStationPath).empty());

  // Facts due alone with the checkpoint: no station query, the facts are read again (and found unchanged).
  ASSERT_TRUE(load_stations({"一号台"}));
  ASSERT_TRUE(cloud().clear_log());
  OrderReviewChannelResult facts_only = completed(true, false);
  EXPECT_TRUE(facts_only.station_ready);
  EXPECT_FALSE(facts_only.station.source_read);
  EXPECT_EQ(facts_only.facts.unchanged, 1u);
  EXPECT_EQ(queued("station_catalog"), 0);
  auto log = requests();
  EXPECT_EQ(requests_to(log, kMappingsPath).size(), 1u);
  EXPECT_TRUE(requests_to(log, kStationPath).empty());
  EXPECT_TRUE(requests_to(log, kFactsPath).empty());  // the one fact is acknowledged already
}

TEST_F(OrderReviewChannel, StationRoundThatDoesNotFinishKeepsTheFactsClosed) {
  ASSERT_TRUE(load_stations({"一号台"}));
  ASSERT_TRUE(load_facts({"'淘宝', 'SO-1', '一号台', '2024-05-01T08:30:00Z', NULL, NULL"}));
  write_checkpoint();  // an earlier delivery does not count when the catalogue is due now
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("PUT", kStationPath, 503, "{}"),
                                   FakeReply::json("GET", kMappingsPath, 200, mappings_reply())}));
  OrderReviewChannelResult result = completed(true, true);
  EXPECT_FALSE(result.station_ready);
  EXPECT_EQ(result.station.rescheduled, 1u);
  EXPECT_EQ(result.station.error_code, Code::BACKEND_UNAVAILABLE);
  EXPECT_EQ(result.facts.error_code, Code::BACKEND_UNAVAILABLE);
  EXPECT_FALSE(result.facts.source_read);
  EXPECT_TRUE(requests_to(requests(), kMappingsPath).empty());
}

TEST_F(OrderReviewChannel, FactsWithNormalisedMappingAndUnmappedValues) {
  write_checkpoint();
  ASSERT_TRUE(load_facts({
      "'淘宝', ' SO-1 ', '一号复核台', '2024-05-01 08:30:00', '2024-05-02 09:00:00', NULL",
      "'ＪＤ　商城', 'SO-2', '二号　复核台', '2024-05-01T09:00:00.5+08:00', '2024-05-03 00:00:00', 'EV-2'",
      "'拼多多', NULL, NULL, 'not a time', NULL, NULL",
      "' 拼多多', NULL, NULL, NULL, NULL, NULL",
  }));
  ASSERT_TRUE(cloud().set_replies(
      {FakeReply::json("GET", kMappingsPath, 200, mappings_reply()), FakeReply::generated("POST", kFactsPath, "review_facts")}));
  TimeZoneOverride zone("Asia/Shanghai");
  OrderReviewChannelResult result = completed(true, false);
  OrderReviewStageCounters expected;
  expected.rows_read = 4;
  expected.new_events = 2;
  expected.acknowledged = 2;
  expected.source_read = true;
  EXPECT_EQ(result.facts, expected);
  EXPECT_EQ(result.unmapped_values, (std::map<std::string, std::uint32_t>{{"拼多多", 2}}));
  EXPECT_EQ(result.unmapped_rows, 2u);
  EXPECT_FALSE(result.truncated);

  auto posts = requests_to(requests(), kFactsPath);
  ASSERT_EQ(posts.size(), 1u);
  auto body = json::parse_tree_l(posts[0].body);
  ASSERT_TRUE(body);
  const auto* items = body->find("items")->as_array();
  ASSERT_EQ(items->size(), 2u);
  auto first = cloud::read_order_review_fact(json::write_tree((*items)[0]).value());
  auto second = cloud::read_order_review_fact(json::write_tree((*items)[1]).value());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->source_order_ref, "SO-1");
  EXPECT_EQ(first->reviewed_at, "2024-05-01T00:30:00Z");
  EXPECT_EQ(first->source_updated_at, "2024-05-02T01:00:00Z");  // a DATETIME column, local time
  EXPECT_EQ(second->source_platform_value, "ＪＤ　商城");
  EXPECT_EQ(second->source_platform_code, "JD");
  EXPECT_EQ(second->source_review_station_value, "二号　复核台");  // trimmed only, not normalised
  EXPECT_EQ(second->reviewed_at, "2024-05-01T01:00:00.5Z");
  // A DATETIME at midnight reaches the sync as a bare date: read as that local midnight.
  EXPECT_EQ(second->source_updated_at, "2024-05-02T16:00:00Z");

  // The catalogue of the run is cached for the queue identity.
  EXPECT_EQ(test::store_count(*local_, "SELECT version FROM order_review_platform_mapping_cache WHERE source_id = "
                                       "'src-1' AND client_id = 'client-1'"),
            12);
}

TEST_F(OrderReviewChannel, TheSameFactUnderTwoTimeZones) {
  write_checkpoint();
  ASSERT_TRUE(load_facts({"'淘宝', 'SO-1', '一号台', '2024-05-01T08:30:00+08:00', NULL, NULL",
                          "'淘宝', 'SO-2', '一号台', '2024-05-01 08:30:00', NULL, NULL"}));
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", kMappingsPath, 200, mappings_reply()),
                                   FakeReply::generated("POST", kFactsPath, "review_facts")}));
  {
    TimeZoneOverride zone("Asia/Shanghai");
    OrderReviewChannelResult shanghai = completed(true, false);
    EXPECT_EQ(shanghai.facts.new_events, 2u);
  }
  {
    TimeZoneOverride zone("UTC");
    OrderReviewChannelResult utc = completed(true, false);
    // With its offset the fact is the same event anywhere; without one it names another instant.
    EXPECT_EQ(utc.facts.unchanged, 1u);
    EXPECT_EQ(utc.facts.new_events, 1u);
    EXPECT_EQ(utc.facts.acknowledged, 1u);
  }
  EXPECT_EQ(test::store_count(*local_, "SELECT count(*) FROM order_review_queue WHERE source_primary_key = 'SO-2'"), 2);
}

TEST_F(OrderReviewChannel, ABadFactRowStopsTheFacts) {
  write_checkpoint();
  // A fact queued earlier and still pending is not uploaded in a run that stops on a bad row.
  std::vector<OrderReviewEvent> earlier = {{"", "review:" + std::string(64, 'a'), "SO-0",
                                            R"({"eventId":"review:)" + std::string(64, 'a') + R"(","x":1})",
                                            storage::OrderReviewEventType::review_fact}};
  OrderReviewStageCounters ignored;
  ASSERT_TRUE(stage_review_events(*store_, "src-1", "client-1", earlier, ignored));
  ASSERT_TRUE(load_facts({"'淘宝', 'SO-1', '一号台', '2024-05-01T08:30:00Z', NULL, NULL",
                          "'淘宝', REPEAT('o', 129), '一号台', '2024-05-01T08:30:00Z', NULL, NULL"}));
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", kMappingsPath, 200, mappings_reply()),
                                   FakeReply::generated("POST", kFactsPath, "review_facts")}));
  for (int run = 0; run < 2; ++run) {  // while the row stays in the ERP, every run stops the same way
    OrderReviewChannelResult result = completed(true, false);
    EXPECT_EQ(result.facts.error_code, Code::ERP_SQL_FAILED);
    EXPECT_EQ(result.facts.invalid_rows, 1u);
    EXPECT_EQ(result.facts.rows_read, 2u);
    EXPECT_EQ(result.facts.new_events, 0u);
  }
  EXPECT_EQ(queued("review_fact"), 1);
  EXPECT_TRUE(requests_to(requests(), kFactsPath).empty());
}

TEST_F(OrderReviewChannel, MappingCatalogueProblems) {
  write_checkpoint();
  ASSERT_TRUE(load_facts({"'淘宝', 'SO-1', '一号台', '2024-05-01T08:30:00Z', NULL, NULL"}));

  // A catalogue of another client is refused whole and never cached.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", kMappingsPath, 200, mappings_reply(test::mapping_catalog("src-2")))}));
  auto refused = run(true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AgentError::of(Code::INVALID_SERVER_RESPONSE));
  EXPECT_EQ(test::store_count(*local_, "SELECT count(*) FROM order_review_platform_mapping_cache"), 0);
  EXPECT_EQ(queued("review_fact"), 0);

  // A cloud that is away: the facts stage reports it, the station stage's results stay.
  ASSERT_TRUE(load_stations({"一号台"}));
  ASSERT_TRUE(cloud().set_replies({station_accepted(), FakeReply::json("GET", kMappingsPath, 503, "{}")}));
  OrderReviewChannelResult away = completed(true, true);
  EXPECT_TRUE(away.station_ready);
  EXPECT_EQ(away.station.acknowledged, 1u);
  EXPECT_EQ(away.facts.error_code, Code::BACKEND_UNAVAILABLE);
  EXPECT_FALSE(away.facts.source_read);

  // A rejected authorization fails the channel.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", kMappingsPath, 401, "{}")}));
  auto rejected = run(true, false);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, Code::AUTHORIZATION_REJECTED);
}

TEST_F(OrderReviewChannel, SourcesOutsideTheirContract) {
  configure([](ErpSyncConfiguration& configuration) { configuration.sources[kOrderReviewIndex].interval_seconds = 0; });
  auto zero_interval = run(true, true);
  ASSERT_FALSE(zero_interval);
  EXPECT_EQ(zero_interval.error(), AgentError::of(Code::INVALID_SERVER_RESPONSE));

  configure([](ErpSyncConfiguration& configuration) { configuration.sources[kOrderReviewIndex].interval_seconds = 60; });
  ASSERT_TRUE(cloud().set_replies({station_accepted()}));
  EXPECT_TRUE(run(false, true));

  // A query the checks refuse is the stage's code; the channel still completes.
  configure([](ErpSyncConfiguration& configuration) {
    configuration.sources[kStationIndex].command_text = "DELETE FROM review_station";
  });
  OrderReviewChannelResult refused_sql = completed(false, true);
  EXPECT_EQ(refused_sql.station.error_code, Code::ERP_CONFIGURATION_MISSING);
  EXPECT_FALSE(refused_sql.station.source_read);

  authorizer_.answer = [] {
    return cloud::CloudResult<cloud::DeviceAuthorizationResponse>(fail(cloud::cloud_error(Code::AUTHORIZATION_REJECTED)));
  };
  auto unauthorized = run(true, true);
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().code, Code::AUTHORIZATION_REJECTED);
}


// The facts are converted row by row as the database hands them over; the outcome is the one the whole result
// read at once gives: the same events in the same order with the same bytes, the same counts.
TEST_F(OrderReviewChannel, StreamedFactsMatchTheWholeResult) {
  write_checkpoint();
  ASSERT_TRUE(load_facts({}));
  // 300 facts over mapped, normalised-mapped and unmapped platforms, then the first 20 rows repeated.
  ASSERT_TRUE(run_sql(
      "INSERT INTO review_fact (platform, order_ref, station, reviewed_at, updated_at, event_ref) "
      "SELECT CASE WHEN n % 5 = 0 THEN '拼多多' WHEN n % 5 = 1 THEN 'ＪＤ　商城' ELSE '淘宝' END, CONCAT('SO-', n), "
      "CONCAT('复核台', n % 3), CONCAT('2024-05-01 08:', LPAD(n % 60, 2, '0'), ':00'), "
      "IF(n % 4 = 0, '2024-05-02 09:00:00', NULL), IF(n % 6 = 0, CONCAT('EV-', n), NULL) FROM numbers WHERE n <= 300 "
      "ORDER BY n;"
      "INSERT INTO review_fact (platform, order_ref, station, reviewed_at, updated_at, event_ref) "
      "SELECT platform, order_ref, station, reviewed_at, updated_at, event_ref FROM review_fact WHERE id <= 20 "
      "ORDER BY id;"));
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", kMappingsPath, 200, mappings_reply()),
                                   FakeReply::generated("POST", kFactsPath, "review_facts")}));
  TimeZoneOverride zone("Asia/Shanghai");

  ErpSyncContext context{test::valid_configuration(), test::authorization()};
  configuration_.change(context.configuration);
  auto rows = run_source_query(*context.configuration.connection, context.configuration.command_timeout_seconds,
                               context.configuration.sources[kOrderReviewIndex]);
  ASSERT_TRUE(rows) << agent_error_code_text(rows.error().code);
  ASSERT_EQ(rows->size(), 320u);
  const auto index = build_platform_mapping_index(test::mapping_catalog(), "src-1");
  ASSERT_TRUE(index);
  const std::vector<ErpRow> read(rows->begin(), rows->end());
  auto whole = read_review_facts(read, *index);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->events.size(), 240u);

  OrderReviewChannelResult result = completed(true, false);
  EXPECT_EQ(result.facts.rows_read, 320u);
  EXPECT_TRUE(result.facts.source_read);
  EXPECT_EQ(result.facts.new_events, 240u);
  EXPECT_EQ(result.facts.acknowledged, 240u);
  EXPECT_EQ(result.unmapped_values, whole->unmapped_values);
  EXPECT_EQ(result.unmapped_rows, whole->unmapped_rows);
  EXPECT_EQ(result.truncated, whole->truncated);

  // Queued in row order, each sent with the content the whole-result conversion wrote.
  const std::vector<std::string> queue = test::queue_rows(*local_, "review_fact");
  ASSERT_EQ(queue.size(), whole->events.size());
  std::map<std::string, std::string> sent;
  for (const auto& post : requests_to(requests(), kFactsPath)) {
    auto body = json::parse_tree_l(post.body);
    ASSERT_TRUE(body);
    for (const auto& item : *body->find("items")->as_array()) {
      sent.emplace(*item.find("eventId")->as_string(), json::write_tree(item).value());
    }
  }
  ASSERT_EQ(sent.size(), whole->events.size());
  for (std::size_t i = 0; i < whole->events.size(); ++i) {
    const OrderReviewEvent& event = whole->events[i];
    EXPECT_EQ(queue[i].substr(0, queue[i].find(' ')), event.event_id) << i;
    auto payload = json::parse_tree_l(event.payload_json);
    ASSERT_TRUE(payload);
    EXPECT_EQ(sent[event.event_id], json::write_tree(*payload).value()) << i;
  }
}

// The row cap holds while the rows stream in: the first row beyond it ends the read unseen, and the stage
// stops as it does for any source it cannot use.
TEST_F(OrderReviewChannel, TheRowCapEndsTheReadAtTheFirstRowBeyondIt) {
  ASSERT_TRUE(load_stations({"一号台", "二号台", "三号台", "四号台", "五号台"}));
  ErpSyncContext context{test::valid_configuration(), test::authorization()};
  configuration_.change(context.configuration);
  const ErpSourceConfiguration& source = context.configuration.sources[kStationIndex];
  struct Case {
    std::uint64_t cap;
    bool read;
    std::size_t seen;
  };
  for (const Case& c : {Case{5, true, 5}, Case{4, false, 4}, Case{1, false, 1}, Case{0, false, 0}}) {
    OrderReviewStageCounters counters;
    std::vector<std::string> seen;
    const bool read = read_review_source(
        context, source, counters,
        [&](const ErpRow& row) { seen.push_back(*find_review_column(row, "sourceReviewStationValue")->as_string()); },
        c.cap);
    EXPECT_EQ(read, c.read) << c.cap;
    ASSERT_EQ(seen.size(), c.seen) << c.cap;
    if (!seen.empty()) {
      EXPECT_EQ(seen.front(), "一号台");
    }
    OrderReviewStageCounters expected;
    if (c.read) {
      expected.rows_read = 5;
      expected.source_read = true;
    } else {
      expected.error_code = Code::ERP_SQL_FAILED;
      expected.invalid_rows = 1;
    }
    EXPECT_EQ(counters, expected) << c.cap;
  }
}

// The real cap: a million rows are read, one more stops the stage with nothing sent.
TEST_F(OrderReviewChannel, AStationSourceBeyondAMillionRowsIsRefused) {
  const std::string million = "SELECT 'S' AS sourceReviewStationValue FROM numbers a CROSS JOIN numbers b";
  ASSERT_TRUE(cloud().set_replies({station_accepted()}));
  configure([&](ErpSyncConfiguration& configuration) {
    configuration.sources[kStationIndex].command_text = million + " UNION ALL SELECT 'T'";
  });
  OrderReviewChannelResult over = completed(false, true);
  OrderReviewStageCounters refused;
  refused.error_code = Code::ERP_SQL_FAILED;
  refused.invalid_rows = 1;
  EXPECT_EQ(over.station, refused);
  EXPECT_FALSE(over.station_ready);
  EXPECT_TRUE(requests().empty());

  configure([&](ErpSyncConfiguration& configuration) { configuration.sources[kStationIndex].command_text = million; });
  OrderReviewChannelResult at_cap = completed(false, true);
  EXPECT_EQ(at_cap.station.rows_read, 1'000'000u);
  EXPECT_EQ(at_cap.station.new_events, 1u);
  EXPECT_TRUE(at_cap.station_ready);
}

}  // namespace
}  // namespace brenvia::sync
