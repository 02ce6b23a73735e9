// The two order-review drains against the real cloud client on the fake cloud (HTTPS on loopback) and the
// queue of a real store file: settlement by result, whole-request refusals, inconsistent answers, back-off,
// unusable payloads, and the per-run limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-cloud/order_review_cloud.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/order_review.hpp"
#include "order_review_fixtures.hpp"
#include "order_review_upload.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::sync {
namespace {

using cloud::testing::FakeCloudTest;
using cloud::testing::FakeReply;
using cloud::testing::ok_envelope;
using Code = AgentErrorCode;

constexpr std::string_view kToken = "review-device-token";
const std::string kFactsPath = "/api/v1/external-database/order-review-facts/batch";
const std::string kStationPath = "/api/v1/external-database/order-review-stations/catalog";

std::string numbered_id(std::string_view prefix, int n) {
  char digits[65];
  std::snprintf(digits, sizeof digits, "%064d", n);
  return std::string(prefix) + digits;
}

std::string fact_id(int n) { return numbered_id("review:", n); }
std::string station_id(int n) { return numbered_id("station:", n); }

OrderReviewEvent fact_event(int n, std::optional<std::string> payload = std::nullopt) {
  cloud::EnterpriseOrderReviewFactV1 fact{fact_id(n), "淘宝", "TAOBAO", std::string(test::kTaobaoMappingId), 3,
                                          "SO-" + std::to_string(n), "一号复核台", "2024-05-01T00:30:00Z",
                                          std::nullopt};
  return {"", fact_id(n), "SO-" + std::to_string(n), payload ? *payload : cloud::write_order_review_fact(fact).value(),
          storage::OrderReviewEventType::review_fact};
}

OrderReviewEvent station_event(int n, std::vector<std::string> values) {
  return {"", station_id(n), "chunk:" + station_id(n).substr(8),
          cloud::write_order_review_station_catalog({std::move(values)}).value(),
          storage::OrderReviewEventType::station_catalog};
}

// "state attempts next_attempt code" of a row, the form queue_rows gives without the event id.
std::string row(std::string_view id, int state, int attempts, std::int64_t next, std::string_view code = "-") {
  return std::string(id) + " " + std::to_string(state) + " " + std::to_string(attempts) + " " + std::to_string(next) +
         " " + std::string(code);
}

FakeReply once(FakeReply reply) {
  reply.times = 1;
  return reply;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

class OrderReviewUpload : public FakeCloudTest {
 protected:
  void SetUp() override {
    FakeCloudTest::SetUp();
    auto opened = storage::LocalStore::open(folder_ / "store.db");
    ASSERT_TRUE(opened) << opened.error().display();
    local_ = std::move(*opened);
    store_.emplace(*local_);
    client_.emplace(endpoint_);
  }

  OrderReviewUploadContext context() { return {kToken, "src-1", "client-1", *store_, *client_, clock_}; }

  OrderReviewStageCounters queue(std::vector<OrderReviewEvent> events) {
    OrderReviewStageCounters counters;
    auto staged = stage_review_events(*store_, "src-1", "client-1", std::move(events), counters);
    EXPECT_TRUE(staged) << (staged ? "" : agent_error_code_text(staged.error().code));
    return counters;
  }

  void queue_facts(int first, int count) {
    std::vector<OrderReviewEvent> events;
    for (int n = first; n < first + count; ++n) events.push_back(fact_event(n));
    queue(std::move(events));
  }

  std::vector<std::string> facts() { return test::queue_rows(*local_, "review_fact"); }
  std::vector<std::string> stations() { return test::queue_rows(*local_, "station_catalog"); }
  std::int64_t now() const { return clock_.unix_seconds; }

  test_peers::TempFolder folder_{"brenvia-order-review-upload"};
  std::unique_ptr<storage::LocalStore> local_;
  std::optional<storage::LocalSyncStore> store_;
  std::optional<cloud::CloudOrderReview> client_;
  test::FixedClock clock_;
};

TEST(OrderReviewBackOff, DelaysAndErrorTexts) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> delays = {
      {0, 30}, {1, 60}, {2, 120}, {3, 240}, {4, 480}, {5, 960}, {6, 1920}, {7, 3600}, {8, 3600},
      {std::numeric_limits<std::uint32_t>::max(), 3600}};
  for (const auto& [attempts, seconds] : delays) EXPECT_EQ(review_retry_delay_seconds(attempts), seconds) << attempts;

  const std::vector<Code> own_text = {Code::AUTHORIZATION_REJECTED, Code::BACKEND_UNAVAILABLE,
                                      Code::INVALID_SERVER_RESPONSE, Code::ERP_DATABASE_CONNECTION_FAILED,
                                      Code::ERP_DATABASE_TIMEOUT,    Code::ERP_SQL_FAILED,
                                      Code::ERP_ROW_INVALID,         Code::ERP_SYNC_REJECTED};
  for (std::uint8_t byte = 0; byte < kAgentErrorCodeCount; ++byte) {
    const Code code = *agent_error_code_from_byte(byte);
    const bool own = std::find(own_text.begin(), own_text.end(), code) != own_text.end();
    EXPECT_EQ(order_review_error_text(code), own ? agent_error_code_text(code) : "ORDER_REVIEW_SYNC_FAILED")
        << agent_error_code_text(code);
  }
}

TEST_F(OrderReviewUpload, FactsAreSettledByTheirResults) {
  queue_facts(1, 5);
  ASSERT_TRUE(cloud().set_replies({[] {
    FakeReply reply = FakeReply::generated("POST", kFactsPath, "review_facts");
    reply.item_results_json = "{\"" + fact_id(1) + R"(":{"status":"DUPLICATE"},")" + fact_id(2) +
                              R"(":{"status":"UPDATED"},")" + fact_id(3) + R"(":{"status":"FAILED","retryable":true},")" +
                              fact_id(4) + R"(":{"status":"FAILED","retryable":false,"errorMessage":"订单不存在"}})";
    return reply;
  }()}));

  OrderReviewStageCounters counters;
  ASSERT_TRUE(upload_order_review(context(), counters));
  OrderReviewStageCounters expected;
  expected.acknowledged = 3;
  expected.rescheduled = 1;
  expected.rejected = 1;
  expected.error_code = Code::ERP_SYNC_REJECTED;  // the last settlement with a code
  EXPECT_EQ(counters, expected);
  EXPECT_EQ(facts(), (std::vector<std::string>{row(fact_id(1), 1, 0, 0), row(fact_id(2), 1, 0, 0),
                                               row(fact_id(3), 0, 1, now() + 30, "BACKEND_UNAVAILABLE"),
                                               row(fact_id(4), 2, 0, 0, "ERP_SYNC_REJECTED"), row(fact_id(5), 1, 0, 0)}));

  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request_line, "POST " + kFactsPath + " HTTP/1.1");
  EXPECT_TRUE(cloud::testing::has_header(log[0], "Authorization: Bearer " + std::string(kToken)));
  // Facts go in row order, exactly as queued.
  std::string items;
  for (int n = 1; n <= 5; ++n) items += (n > 1 ? "," : "") + fact_event(n).payload_json;
  EXPECT_EQ(log[0].body, R"({"items":[)" + items + "]}");

  // Nothing is due until the back-off has passed.
  ASSERT_TRUE(cloud().clear_log());
  OrderReviewStageCounters idle;
  ASSERT_TRUE(upload_order_review(context(), idle));
  EXPECT_EQ(idle, OrderReviewStageCounters{});
  EXPECT_TRUE(requests().empty());
}

TEST_F(OrderReviewUpload, SixHundredFactsGoOverTwoRuns) {
  queue_facts(1, 600);
  ASSERT_TRUE(cloud().set_replies({FakeReply::generated("POST", kFactsPath, "review_facts")}));
  OrderReviewStageCounters first;
  ASSERT_TRUE(upload_order_review(context(), first));
  EXPECT_EQ(first.acknowledged, 500u);
  OrderReviewStageCounters second;
  ASSERT_TRUE(upload_order_review(context(), second));
  EXPECT_EQ(second.acknowledged, 100u);

  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(count_of(log[0].body, "\"eventId\""), 500u);
  EXPECT_EQ(count_of(log[1].body, "\"eventId\""), 100u);
  EXPECT_NE(log[0].body.find(fact_id(500)), std::string::npos);  // oldest first
  EXPECT_NE(log[1].body.find(fact_id(501)), std::string::npos);
  EXPECT_EQ(test::store_count(*local_, "SELECT count(*) FROM order_review_queue WHERE state = 1"), 600);
}

TEST_F(OrderReviewUpload, AWholeRequestRefusalFailsEverySentFact) {
  // One refusal of the request closes the whole batch for good: up to 500 facts. Rescheduling them would
  // keep the refused batch at the head of the queue, in front of every newer fact.
  queue_facts(1, 501);
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", kFactsPath, 409, "{}")}));
  OrderReviewStageCounters counters;
  ASSERT_TRUE(upload_order_review(context(), counters));
  EXPECT_EQ(counters.rejected, 500u);
  EXPECT_EQ(counters.rescheduled, 0u);
  EXPECT_EQ(counters.error_code, Code::ERP_SYNC_REJECTED);
  EXPECT_EQ(test::store_count(*local_, "SELECT count(*) FROM order_review_queue WHERE state = 2 AND "
                                       "last_error_code = 'ERP_SYNC_REJECTED'"),
            500);
  EXPECT_EQ(facts().back(), row(fact_id(501), 0, 0, 0));

  // The same facts offered again are found failed and counted as rejected, not queued anew.
  std::vector<OrderReviewEvent> again;
  for (int n = 1; n <= 3; ++n) again.push_back(fact_event(n));
  OrderReviewStageCounters offered = queue(std::move(again));
  EXPECT_EQ(offered.rejected, 3u);
  EXPECT_EQ(offered.new_events, 0u);
}

TEST_F(OrderReviewUpload, AnUnavailableCloudPutsEachRowBackByItsOwnAttempts) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", kFactsPath, 503, "busy")}));
  queue_facts(1, 1);
  OrderReviewStageCounters first;
  ASSERT_TRUE(upload_order_review(context(), first));
  queue_facts(2, 1);
  clock_.unix_seconds += 30;
  OrderReviewStageCounters second;
  ASSERT_TRUE(upload_order_review(context(), second));
  EXPECT_EQ(second.rescheduled, 2u);
  EXPECT_EQ(second.error_code, Code::BACKEND_UNAVAILABLE);
  EXPECT_EQ(facts(), (std::vector<std::string>{row(fact_id(1), 0, 2, now() + 60, "BACKEND_UNAVAILABLE"),
                                               row(fact_id(2), 0, 1, now() + 30, "BACKEND_UNAVAILABLE")}));

  // The next attempt time saturates instead of wrapping.
  clock_.unix_seconds = std::numeric_limits<std::int64_t>::max() - 5;
  OrderReviewStageCounters last;
  ASSERT_TRUE(upload_order_review(context(), last));
  EXPECT_EQ(facts()[1], row(fact_id(2), 0, 2, std::numeric_limits<std::int64_t>::max(), "BACKEND_UNAVAILABLE"));
}

TEST_F(OrderReviewUpload, ARejectedAuthorizationSettlesNothing) {
  queue_facts(1, 2);
  queue({station_event(1, {"A"})});
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", kFactsPath, 401, "{}"),
                                   FakeReply::json("PUT", kStationPath, 403, "{}")}));
  const auto before_facts = facts();
  const auto before_stations = stations();
  OrderReviewStageCounters counters;
  auto facts_result = upload_order_review(context(), counters);
  ASSERT_FALSE(facts_result);
  EXPECT_EQ(facts_result.error().code, Code::AUTHORIZATION_REJECTED);
  auto station_result = upload_station_catalog_events(context(), counters);
  ASSERT_FALSE(station_result);
  EXPECT_EQ(station_result.error().code, Code::AUTHORIZATION_REJECTED);
  EXPECT_EQ(counters, OrderReviewStageCounters{});
  EXPECT_EQ(facts(), before_facts);
  EXPECT_EQ(stations(), before_stations);
}

TEST_F(OrderReviewUpload, AnAnswerThatDoesNotMatchReschedulesTheBatch) {
  queue_facts(1, 2);
  auto result = [](int n, std::string order_ref) {
    return R"({"eventId":")" + fact_id(n) + R"(","sourceOrderRef":")" + order_ref + R"(","status":"SUCCESS"})";
  };
  auto reply = [](int item_count, std::vector<std::string> results) {
    std::string joined;
    for (const auto& one : results) joined += (joined.empty() ? "" : ",") + one;
    return ok_envelope(R"({"itemCount":)" + std::to_string(item_count) +
                       R"(,"successCount":2,"failedCount":0,"duplicateCount":0,"results":[)" + joined + "]}");
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"item count short", reply(1, {result(1, "SO-1"), result(2, "SO-2")})},
      {"a result missing", reply(2, {result(1, "SO-1")})},
      {"another order", reply(2, {result(1, "SO-1"), result(2, "SO-9")})},
      {"one event twice", reply(2, {result(1, "SO-1"), result(1, "SO-1")})},
      {"an event not sent", reply(2, {result(1, "SO-1"), result(3, "SO-3")})},
  };
  int attempts = 0;
  for (const auto& [name, body] : cases) {
    clock_.unix_seconds += 4000;  // past every earlier back-off
    ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", kFactsPath, 200, body)}));
    OrderReviewStageCounters counters;
    ASSERT_TRUE(upload_order_review(context(), counters)) << name;
    ++attempts;
    EXPECT_EQ(counters.acknowledged, 0u) << name;
    EXPECT_EQ(counters.rescheduled, 2u) << name;
    EXPECT_EQ(counters.error_code, Code::INVALID_SERVER_RESPONSE) << name;
    const std::int64_t next = now() + review_retry_delay_seconds(static_cast<std::uint32_t>(attempts - 1));
    EXPECT_EQ(facts(), (std::vector<std::string>{row(fact_id(1), 0, attempts, next, "INVALID_SERVER_RESPONSE"),
                                                 row(fact_id(2), 0, attempts, next, "INVALID_SERVER_RESPONSE")}))
        << name;
  }
}

TEST_F(OrderReviewUpload, UnusablePayloadsAreClosedAndNeverSent) {
  queue({fact_event(1), fact_event(2, R"({"eventId":"x"})"), fact_event(3, cloud::write_order_review_fact(
                                                                             {fact_id(9), "淘宝", "TAOBAO", "M", 1, "SO-9",
                                                                              "台", "2024-05-01T00:00:00Z", std::nullopt})
                                                                             .value())});
  queue({station_event(1, {}), station_event(2, std::vector<std::string>(501, "台")),
         {"", station_id(3), "chunk:3", R"({"items":[]})", storage::OrderReviewEventType::station_catalog}});
  ASSERT_TRUE(cloud().set_replies({FakeReply::generated("POST", kFactsPath, "review_facts")}));

  OrderReviewStageCounters fact_counters;
  ASSERT_TRUE(upload_order_review(context(), fact_counters));
  EXPECT_EQ(fact_counters.acknowledged, 1u);
  EXPECT_EQ(fact_counters.rejected, 2u);
  EXPECT_EQ(fact_counters.error_code, Code::LOCAL_CONFIGURATION_FAILED);
  EXPECT_EQ(facts(), (std::vector<std::string>{row(fact_id(1), 1, 0, 0),
                                               row(fact_id(2), 2, 0, 0, "LOCAL_CONFIGURATION_FAILED"),
                                               row(fact_id(3), 2, 0, 0, "LOCAL_CONFIGURATION_FAILED")}));

  OrderReviewStageCounters station_counters;
  ASSERT_TRUE(upload_station_catalog_events(context(), station_counters));
  EXPECT_EQ(station_counters.rejected, 3u);
  EXPECT_EQ(test::store_count(*local_, "SELECT count(*) FROM order_review_queue WHERE event_type = 'station_catalog' "
                                       "AND state = 2 AND last_error_code = 'LOCAL_CONFIGURATION_FAILED'"),
            3);

  auto log = requests();
  ASSERT_EQ(log.size(), 1u);  // only the one good fact went out
  EXPECT_EQ(log[0].body, R"({"items":[)" + fact_event(1).payload_json + "]}");

  // Only unusable rows due: no request at all.
  queue({fact_event(4, R"({"other":1})")});
  ASSERT_TRUE(cloud().clear_log());
  OrderReviewStageCounters none_sent;
  ASSERT_TRUE(upload_order_review(context(), none_sent));
  EXPECT_EQ(none_sent.rejected, 1u);
  EXPECT_TRUE(requests().empty());
}

TEST_F(OrderReviewUpload, StationChunksAreSettledOneByOne) {
  std::vector<OrderReviewEvent> events;
  for (int n = 1; n <= 6; ++n) events.push_back(station_event(n, {"一号台", "二号台"}));
  queue(std::move(events));
  auto answer = [](const std::string& data) { return once(FakeReply::json("PUT", kStationPath, 200, ok_envelope(data))); };
  ASSERT_TRUE(cloud().set_replies({
      answer(R"({"sourceValueCount":0,"syncedAt":"2024-05-01T00:00:00Z"})"),
      answer(R"({"sourceValueCount":3,"syncedAt":"2024-05-01T00:00:00Z"})"),
      answer(R"({"sourceValueCount":2,"syncedAt":" \u3000"})"),
      answer(R"({"sourceValueCount":1,"syncedAt":"2024-05-01T00:00:00Z"})"),  // fewer than sent is enough
      once(FakeReply::json("PUT", kStationPath, 409, "{}")),
      once(FakeReply::json("PUT", kStationPath, 400, "{}")),
  }));
  OrderReviewStageCounters counters;
  ASSERT_TRUE(upload_station_catalog_events(context(), counters));
  OrderReviewStageCounters expected;
  expected.acknowledged = 1;
  expected.rescheduled = 3;
  expected.rejected = 2;
  expected.error_code = Code::ERP_SYNC_REJECTED;
  EXPECT_EQ(counters, expected);
  const std::int64_t next = now() + 30;
  EXPECT_EQ(stations(), (std::vector<std::string>{
                            row(station_id(1), 0, 1, next, "INVALID_SERVER_RESPONSE"),
                            row(station_id(2), 0, 1, next, "INVALID_SERVER_RESPONSE"),
                            row(station_id(3), 0, 1, next, "INVALID_SERVER_RESPONSE"), row(station_id(4), 1, 0, 0),
                            row(station_id(5), 2, 0, 0, "ERP_SYNC_REJECTED"),
                            row(station_id(6), 2, 0, 0, "ERP_SYNC_REJECTED")}));
  auto log = requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].body, R"({"sourceValues":["一号台","二号台"]})");
}

TEST_F(OrderReviewUpload, ACodeWithoutItsOwnTextIsStoredAsTheChannelFailure) {
  queue_facts(1, 1);
  auto due = store_->fetch_due_review_events("src-1", "client-1", storage::OrderReviewEventType::review_fact, now(), 10);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  (*due)[0].attempts = 9;
  OrderReviewStageCounters counters;
  ASSERT_TRUE(reschedule_review_event(context(), (*due)[0], Code::BACKEND_REQUEST_REJECTED, counters));
  EXPECT_EQ(counters.error_code, Code::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(facts(), std::vector<std::string>{row(fact_id(1), 0, 1, now() + 3600, "ORDER_REVIEW_SYNC_FAILED")});
}

}  // namespace
}  // namespace brenvia::sync
