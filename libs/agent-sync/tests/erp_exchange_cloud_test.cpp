// The exchange pass end to end: the real cloud client against the fake cloud (HTTPS on loopback), the staging
// password opened from an envelope made by the independent Python implementation, two claimed exports
// delivered into the private MariaDB, and the ERP's result read back and reported a minute later.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/cloud_test_support.hpp"
#include "peers/erp_test_support.hpp"
#include "agent-core/time.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-sync/erp_exchange.hpp"
#include "erp_exchange_fakes.hpp"
#include "mariadb_fixture.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::sync {
namespace {

using cloud::testing::FakeCloudTest;
using cloud::testing::FakeReply;
using cloud::testing::ok_envelope;
using cloud::testing::python_envelope_json;
using test::shared_mariadb;
using test::staging_value;

// The same token is used as the device token of both passes and as the `--token` input to the
// Python envelope maker in configuration_body.
constexpr std::string_view kToken = "exchange-device-token";
// Given to the envelope maker and repeated as the configuration's envelopeScopeId, so the scope
// the envelope was made for is the scope the configuration names.
constexpr std::string_view kScope = "SCOPE-EXCHANGE";
// Two 26-character export ids; each appears in the claim, in the staging rows read back, and in
// the delivered and results bodies checked below.
const std::string kFirst = "01EXCHANGEENDTOEND00000001";
const std::string kSecond = "01EXCHANGEENDTOEND00000002";

// The authorization reply for the device: its capabilities list holds ERP_EXCHANGE, which the pass
// needs before it makes any other call.
std::string authorization_body() {
  return ok_envelope(
      R"({"organizationUniqueId":"ORG-1","organizationName":"仁和","externalDatabaseSourceUniqueId":null,)"
      R"("boundUserUniqueId":"U-1","boundUserAccount":"ops","boundUserRole":"ADMIN","deviceUniqueId":"DEV-1",)"
      R"("clientId":"client-1","deviceName":"前台","capabilities":["ERP_EXCHANGE"],"status":"NORMAL"})");
}

// The staging configuration at version 4, pointing at the shared MariaDB on loopback at `port`,
// with the database password sealed in a password envelope.
std::string configuration_body(std::uint16_t port) {
  // The envelope JSON comes from python_envelope_json with the token, the scope and the MariaDB
  // password, and is pasted in raw as passwordEnvelope.
  const std::string envelope = python_envelope_json({"--token", std::string(kToken), "--scope", std::string(kScope),
                                                     "--password", std::string(testing::MariaDbServer::kPassword)});
  return ok_envelope(
      R"({"configured":true,"version":4,"organizationUniqueId":"ORG-1","envelopeScopeId":")" + std::string(kScope) +
      R"(","testId":null,"readinessStatus":"READY","contractVersion":"0.1","expectedTables":["bv_order"],)"
      R"("databaseType":{"code":"mysql","driverKey":"mysql","engineVersion":"10.11","dialectOptions":)"
      R"({"paging":"LIMIT_OFFSET","insertIgnore":"INSERT_IGNORE","unicodeString":"VARCHAR","dateTimeType":"DATETIME",)"
      R"("maxIdentifierLength":64}},"database":{"host":"127.0.0.1","port":)" + std::to_string(port) +
      R"(,"databaseName":"erp_staging","schemaName":null,"username":"erp_reader","passwordConfigured":true,)"
      R"("passwordEnvelope":)" + envelope + "}}");
}

// One claimed export item as JSON; `payload` is inserted as raw JSON, so it must be a complete
// object.
std::string claimed(const std::string& id, const std::string& kind, const std::string& payload) {
  return R"({"exportId":")" + id + R"(","kind":")" + kind +
         R"(","businessType":"order","businessRef":"R","businessVersion":2,"payloadSchemaVersion":"0.1","payload":)" +
         payload + R"(,"createdAt":"2026-12-01T00:00:00Z"})";
}

// The order carries a push_time of its own; the read-back of push_time below expects the clock's
// time instead, so the pass writes its own value.
const std::string kOrderPayload =
    R"({"order":{"change_type":"CREATE","order_version":2,"order_no":"SO-E2E","platform_customer_id":"P-9",)"
    R"("customer_name":"北京仁和大药房","price_customer_type":"RETAIL","order_time":"2026-12-01 09:00:00",)"
    R"("accept_time":"2026-12-01 09:01:00","total_quantity":"3","total_amount":"36.00","push_time":"1999-01-01 00:00:00"},)"
    R"("details":[{"line_no":1,"detail_id":"D1","erp_goods_code":"G001","goods_name":"阿莫西林胶囊","quantity":"3",)"
    R"("unit_price":"12.00","amount":"36.00"}]})";

// The return's total_amount "12.00" is read back later as "12.0000", the way the bv_return column
// prints it.
const std::string kReturnPayload =
    R"({"return":{"return_no":"RT-E2E","return_type":"REFUND","order_no":"SO-E2E","platform_customer_id":"P-9",)"
    R"("customer_name":"北京仁和大药房","return_time":"2026-12-02 10:00:00","total_quantity":"1","total_amount":"12.00"},)"
    R"("details":[{"line_no":1,"detail_id":"R1","erp_goods_code":"G001","quantity":"1","unit_price":"12.00",)"
    R"("amount":"12.00"}]})";

// Limits a reply to one use, so the first claim gets both exports and every later claim gets the
// empty reply listed after it.
FakeReply once(FakeReply reply) {
  reply.times = 1;
  return reply;
}

// Uses the FakeCloudTest fixture, which provides cloud() and endpoint_.
class ExchangeEndToEnd : public FakeCloudTest {};

TEST_F(ExchangeEndToEnd, DeliversTwoExportsAndReportsTheirResult) {
  // The shared MariaDB server must be up; staging_value and the pass both go through it.
  ASSERT_TRUE(shared_mariadb());
  // Starts from empty staging tables, so the first pass finds no processed rows and reports no
  // results.
  ASSERT_TRUE(test::clear_staging_tables());
  // The results reply accepts only kFirst, the one export the ERP is marked as having processed.
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, authorization_body()),
      FakeReply::json("GET", "/api/v1/machine-erp/staging-configuration", 200,
                      configuration_body(shared_mariadb()->port())),
      FakeReply::json("POST", "/api/v1/machine-erp/heartbeat", 200,
                      ok_envelope(R"({"serverTime":"t","readinessStatus":"READY","driverSupported":true})")),
      once(FakeReply::json("POST", "/api/v1/machine-erp/exports/claim", 200,
                           ok_envelope(R"({"items":[)" + claimed(kFirst, "ORDER_CREATE", kOrderPayload) + "," +
                                       claimed(kSecond, "ORDER_RETURN", kReturnPayload) + R"(],"serverTime":"t"})"))),
      FakeReply::json("POST", "/api/v1/machine-erp/exports/claim", 200, ok_envelope(R"({"items":[],"serverTime":"t"})")),
      FakeReply::json("POST", "/api/v1/machine-erp/exports/delivered", 200,
                      ok_envelope(R"({"accepted":[")" + kFirst + R"(",")" + kSecond + R"("],"ignored":[]})")),
      FakeReply::json("POST", "/api/v1/machine-erp/exports/results", 200,
                      ok_envelope(R"({"accepted":[")" + kFirst + R"("],"ignored":[]})")),
  }));

  // The local store lives in a temporary folder and holds the upload baselines that the results
  // step compares against.
  test_peers::TempFolder folder("brenvia-exchange-e2e");
  auto store = storage::LocalStore::open(folder / "store.db");
  ASSERT_TRUE(store);
  storage::LocalSyncStore baselines(**store);
  const cloud::CloudDeviceAuthorizer authorizer(endpoint_);
  const cloud::CloudStagingExchange exchange(endpoint_);
  // Set to the real time, so the push_time check can format the same seconds the pass used.
  test::ManualClock clock;
  clock.unix_seconds = unix_now();
  ExchangeState state;
  // The last value is the timeout in seconds, the slot the unit tests fill with timeout_seconds_.
  const ErpExchangePorts ports{authorizer, exchange, baselines, clock, 20};

  // Two exports delivered, none failed, no results reported and no error code, because nothing was
  // processed yet.
  EXPECT_EQ(run_erp_exchange(state, kToken, {}, ports), (ExchangeOutcome{2, 0, 0, std::nullopt}));
  // staging_value returns the columns separated by tabs.
  EXPECT_EQ(staging_value("SELECT order_no, customer_name, total_amount FROM bv_order WHERE order_id = '" + kFirst + "'"),
            "SO-E2E\t北京仁和大药房\t36.00");
  // The stored push time is the pass's clock time formatted by format_erp_date_time, not the
  // payload's own push_time.
  EXPECT_EQ(staging_value("SELECT push_time FROM bv_order WHERE order_id = '" + kFirst + "'"),
            format_erp_date_time(clock.unix_seconds).value());
  EXPECT_EQ(staging_value("SELECT return_no, total_amount FROM bv_return WHERE return_id = '" + kSecond + "'"),
            "RT-E2E\t12.0000");
  // The return's one detail line lands in bv_return_detail under the export id.
  EXPECT_EQ(staging_value("SELECT COUNT(*) FROM bv_return_detail WHERE return_id = '" + kSecond + "'"), "1");

  auto log = cloud().log();
  ASSERT_TRUE(log) << log.error();
  std::vector<std::string> lines;
  for (const auto& request : log->requests) lines.push_back(request.request_line);
  // Only one claim is sent: the first claim returned 2 items, fewer than the 20 asked for, so the
  // claim cycle ends there. No results request is sent because nothing was processed.
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /api/v1/middleware-devices/authorization HTTP/1.1",
                                             "GET /api/v1/machine-erp/staging-configuration HTTP/1.1",
                                             "POST /api/v1/machine-erp/heartbeat HTTP/1.1",
                                             "POST /api/v1/machine-erp/exports/claim HTTP/1.1",
                                             "POST /api/v1/machine-erp/exports/delivered HTTP/1.1"}));
  // The importers list is empty because clear_staging_tables emptied bv_erp_heartbeat.
  EXPECT_EQ(log->requests[2].body,
            R"({"agentVersion":"0.1.20","supportedDrivers":["sqlserver","mysql"],"importers":[]})");
  // The claim asks for at most 20 exports.
  EXPECT_EQ(log->requests[3].body, R"({"maxCount":20})");
  // Both exports are reported delivered in claim order, and none failed.
  EXPECT_EQ(log->requests[4].body, R"({"delivered":[")" + kFirst + R"(",")" + kSecond + R"("],"failed":[]})");

  // The ERP processes the order; a minute later the result goes to the cloud, and only once.
  staging_value("UPDATE bv_order SET erp_process_time = '2026-12-01 10:00:00.750' WHERE order_id = '" + kFirst + "'");
  // Clearing the log means the reports collected below come only from the two later passes.
  ASSERT_TRUE(cloud().clear_log());
  // The first pass ran at 0 ms and set both steps due a minute later, so at 60'000 ms the results
  // read-back runs.
  clock.millis = 60'000;
  // Here the ERP result of kFirst is reported. The claim that also falls due gets the empty reply,
  // because the one-use reply was spent.
  EXPECT_EQ(run_erp_exchange(state, kToken, {}, ports), (ExchangeOutcome{0, 0, 1, std::nullopt}));
  // The results step is due again, but the result is unchanged since the cloud accepted it and it
  // became a baseline, so nothing is reported.
  clock.millis = 120'000;
  EXPECT_EQ(run_erp_exchange(state, kToken, {}, ports), ExchangeOutcome{});
  log = cloud().log();
  ASSERT_TRUE(log) << log.error();
  std::vector<std::string> reports;
  // Only results requests from both passes are kept; there must be exactly one.
  for (const auto& request : log->requests) {
    if (request.request_line.starts_with("POST /api/v1/machine-erp/exports/results")) reports.push_back(request.body);
  }
  // The stored process time is sent in ISO form with a T, and its .750 fraction is dropped. The
  // message and the customer id are null because those columns were never set.
  EXPECT_EQ(reports, std::vector<std::string>{R"({"results":[{"exportId":")" + kFirst +
                                              R"(","erpProcessedAt":"2026-12-01T10:00:00","erpErrorMessage":null,)"
                                              R"("erpCustomerId":null}]})"});
}

}  // namespace
}  // namespace brenvia::sync
