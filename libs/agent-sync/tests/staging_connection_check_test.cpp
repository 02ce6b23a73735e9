// The staging connection test end to end: the real cloud client against the fake cloud (HTTPS on loopback),
// the password opened from an envelope made by the independent Python implementation, and the probe against
// the private MariaDB's erp_staging database. What the test found is read back from the fake cloud's log.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "peers/cloud_test_support.hpp"
#include "peers/erp_test_support.hpp"
#include "agent-json/tree.hpp"
#include "mariadb_fixture.hpp"
#include "silent_server.hpp"
#include "staging_connection_check.hpp"

namespace brenvia::sync {
namespace {

using cloud::testing::FakeCloudTest;
using cloud::testing::FakeReply;
using cloud::testing::ok_envelope;
using cloud::testing::python_envelope_json;

// The device token as the cloud expects it. run() passes it padded with white space.
constexpr std::string_view kToken = "staging-device-token";
// Serves both as the test id in the paths and as the scope the password envelope is made for.
constexpr std::string_view kTestId = "01HZX3Q4W5E6R7T8Y9U0IOPASD";
constexpr std::string_view kTestPath = "/api/v1/machine-erp/staging-connection-tests/01HZX3Q4W5E6R7T8Y9U0IOPASD";
const std::string kResultPath = std::string(kTestPath) + "/result";
const std::string kAuthorizationPath = "/api/v1/middleware-devices/authorization";

// A MySQL-family type whose dialect options the middleware accepts. Only this type reaches an
// actual probe.
const std::string kMySqlType =
    R"({"code":"mysql","driverKey":"mysql","engineVersion":"10.11","dialectOptions":{"paging":"LIMIT_OFFSET",)"
    R"("insertIgnore":"INSERT_IGNORE","unicodeString":"VARCHAR","dateTimeType":"DATETIME","maxIdentifierLength":64}})";

// The default capabilities include ERP_EXCHANGE. Without it the command stops after the
// authorization request.
std::string authorization_body(const std::string& capabilities = R"(["ERP_SYNC","ERP_EXCHANGE"])") {
  return ok_envelope(
      R"({"organizationUniqueId":"ORG-1","organizationName":"仁和","externalDatabaseSourceUniqueId":"SRC-1",)"
      R"("boundUserUniqueId":"U-1","boundUserAccount":"ops","boundUserRole":"ADMIN","deviceUniqueId":"DEV-1",)"
      R"("clientId":"client-1","deviceName":"前台","capabilities":)" +
      capabilities + R"(,"status":"NORMAL"})");
}

// The staging configuration the cloud prepared for kTestId.
std::string test_body(const std::string& database_type, const std::string& database, bool configured = true,
                      const std::string& organization = "ORG-1",
                      const std::string& tables = R"(["bv_order","bv_missing"])") {
  // The database type and the database are pasted in as raw JSON, so "null" gives JSON null. The
  // organization must equal the authorization's ORG-1. Of the expected tables, bv_order exists in
  // the staging database and bv_missing does not.
  return ok_envelope(R"({"configured":)" + std::string(configured ? "true" : "false") +
                     R"(,"version":3,"organizationUniqueId":")" + organization + R"(","envelopeScopeId":")" +
                     std::string(kTestId) + R"(","testId":")" + std::string(kTestId) +
                     R"(","readinessStatus":"READY","contractVersion":"0.1","expectedTables":)" + tables +
                     R"(,"databaseType":)" + database_type + R"(,"database":)" + database + "}");
}

// Made once per password: the Python envelope maker takes seconds to start.
const std::string& envelope_for(const std::string& password) {
  // The cache lives for the whole process. Returned references stay valid because std::map
  // insertions move no existing elements.
  static std::map<std::string, std::string> envelopes;
  auto found = envelopes.find(password);
  if (found == envelopes.end()) {
    found = envelopes
                .emplace(password, python_envelope_json({"--token", std::string(kToken), "--scope",
                                                         std::string(kTestId), "--password", password}))
                .first;
  }
  return found->second;
}

// The envelope is made for kToken and kTestId, the same token and scope run() uses. The schema is
// raw JSON and defaults to null.
std::string database_json(std::uint16_t port, const std::string& password, const std::string& schema = "null") {
  const std::string& envelope = envelope_for(password);
  return R"({"host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"databaseName":"erp_staging","schemaName":)" +
         schema + R"(,"username":"erp_reader","passwordConfigured":true,"passwordEnvelope":)" + envelope + "}";
}

// A posted result that carries an error: no probe, no tables.
std::string failed_result(bool driver_supported, std::string_view code, std::string_view message) {
  // Compared byte for byte with the posted body, so the key order and the supported-driver list
  // must match exactly what the command writes.
  return R"({"connected":false,"driverSupported":)" + std::string(driver_supported ? "true" : "false") +
         R"(,"errorCode":")" + std::string(code) + R"(","errorMessage":")" + std::string(message) +
         R"(","supportedDrivers":["sqlserver","mysql"],"probe":null,"tables":[]})";
}

class StagingConnectionTest : public FakeCloudTest {
 protected:
  void script(const std::string& test_reply, int post_status = 200) {
    // Three replies: the authorization, the test's configuration, and the reply to the posted
    // result with the given status.
    ASSERT_TRUE(cloud().set_replies({
        FakeReply::json("GET", kAuthorizationPath, 200, authorization_body()),
        FakeReply::json("GET", std::string(kTestPath), 200, test_reply),
        FakeReply::json("POST", kResultPath, post_status, ok_envelope("{}")),
    }));
  }

  // The probe timeout defaults to the command's own. One case lowers it to keep a silent server
  // from slowing the test.
  Result<void, AgentError> run(std::uint32_t probe_timeout_seconds = kStagingProbeTimeoutSeconds) {
    const cloud::CloudDeviceAuthorizer authorizer(endpoint_);
    const cloud::CloudStagingExchange exchange(endpoint_);
    // Surrounding white space is the caller's; every cloud call gets the trimmed token.
    return test_staging_connection(" " + std::string(kToken) + "\n", kTestId, authorizer, exchange,
                                   probe_timeout_seconds);
  }

  // The request lines in order, and the bodies of the posted results.
  static std::vector<std::string> request_lines() {
    std::vector<std::string> lines;
    for (const auto& request : requests()) lines.push_back(request.request_line);
    return lines;
  }
  static std::vector<std::string> posted_results() {
    // Only the result posts count. GET requests are left out.
    std::vector<std::string> bodies;
    for (const auto& request : requests()) {
      if (request.request_line == "POST " + kResultPath + " HTTP/1.1") bodies.push_back(request.body);
    }
    return bodies;
  }

  static std::string code_of(const Result<void, AgentError>& result) {
    // "(success)" cannot be confused with a code text, so success and failure compare in a single
    // string check.
    return result ? "(success)" : std::string(agent_error_code_text(result.error().code));
  }
};

TEST_F(StagingConnectionTest, TargetsWithoutAProbeArePostedAndTheCommandSucceeds) {
  const std::string database = database_json(3306, std::string(testing::MariaDbServer::kPassword));
  struct Case {
    const char* what;
    std::string test_reply;
    std::string posted;
  } cases[] = {
      {"not configured", test_body("null", "null", false),
       failed_result(false, "STAGING_NOT_CONFIGURED", "中间库连接信息未填写。")},
      {"unknown database type",
       test_body(R"({"code":"oracle","driverKey":"oracle","engineVersion":"19","dialectOptions":{}})", database),
       failed_result(false, "DRIVER_UNSUPPORTED", "本机中间件不支持该数据库类型，请升级中间件。")},
      {"known type, unknown dialect",
       test_body(R"({"code":"mysql","driverKey":"mysql","engineVersion":"9","dialectOptions":{"paging":"NEW"}})",
                 database),
       failed_result(false, "DIALECT_UNSUPPORTED", "该数据库版本需要更新版本的中间件，请升级中间件。")},
  };
  // In all three cases no database is contacted. The command still succeeds after exactly three
  // requests, and the result posts driverSupported false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cloud().reset());
    script(c.test_reply);
    EXPECT_EQ(code_of(run()), "(success)");
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET " + kAuthorizationPath + " HTTP/1.1",
                                                         "GET " + std::string(kTestPath) + " HTTP/1.1",
                                                         "POST " + kResultPath + " HTTP/1.1"}));
    EXPECT_EQ(posted_results(), std::vector<std::string>{c.posted});
  }
}

TEST_F(StagingConnectionTest, SuccessfulProbeWithAMissingTableIsConnected) {
  auto* server = test::shared_mariadb();
  ASSERT_NE(server, nullptr);
  // Uses the shared MariaDB with its real password, so the probe connects and reads table columns.
  script(test_body(kMySqlType, database_json(server->port(), std::string(testing::MariaDbServer::kPassword))));
  EXPECT_EQ(code_of(run()), "(success)");

  const auto posted = posted_results();
  ASSERT_EQ(posted.size(), 1u);
  auto body = json::parse_tree_l(posted[0]);
  ASSERT_TRUE(body) << posted[0];
  EXPECT_EQ(*body->find("connected"), json::CanonicalTree(true)) << posted[0];
  EXPECT_EQ(*body->find("driverSupported"), json::CanonicalTree(true));
  EXPECT_TRUE(body->find("errorCode")->is_null());
  EXPECT_TRUE(body->find("errorMessage")->is_null());
  EXPECT_EQ(json::write_tree(*body->find("supportedDrivers")).value(), R"(["sqlserver","mysql"])");
  const json::CanonicalTree* probe = body->find("probe");
  ASSERT_TRUE(probe && probe->as_object()) << posted[0];
  EXPECT_EQ(*probe->find("productName"), json::CanonicalTree(std::string("MariaDB")));

  const auto* tables = body->find("tables")->as_array();
  ASSERT_TRUE(tables) << posted[0];
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ(*(*tables)[0].find("name"), json::CanonicalTree(std::string("bv_order")));
  EXPECT_EQ(*(*tables)[0].find("exists"), json::CanonicalTree(true));
  const auto* columns = (*tables)[0].find("columns")->as_array();
  ASSERT_TRUE(columns && !columns->empty());
  bool has_key_column = false;
  for (const auto& column : *columns) has_key_column |= *column.find("name") == json::CanonicalTree(std::string("order_id"));
  EXPECT_TRUE(has_key_column) << posted[0];
  // A missing table is reported in place with exists false and no columns. It does not turn the
  // result into a failure.
  EXPECT_EQ(json::write_tree((*tables)[1]).value(), R"({"columns":[],"exists":false,"name":"bv_missing"})");
}

TEST_F(StagingConnectionTest, DatabaseFailuresArePostedNotReturned) {
  auto* server = test::shared_mariadb();
  ASSERT_NE(server, nullptr);
  const std::string password(testing::MariaDbServer::kPassword);
  // Three local listeners: one that never answers, one built with false for the refused case, and
  // one that the last case must never reach.
  const test::SilentServer silent;
  const test::SilentServer refusing(false);
  const test::SilentServer untouched;
  struct Case {
    const char* what;
    std::string database;
    std::uint32_t timeout_seconds;
    std::string posted;
  } cases[] = {
      {"wrong password", database_json(server->port(), "not-the-password"), kStagingProbeTimeoutSeconds,
       failed_result(true, "ERP_DATABASE_AUTHENTICATION_REJECTED", "中间库用户名或密码错误。")},
      {"refused connection", database_json(refusing.port(), password), kStagingProbeTimeoutSeconds,
       failed_result(true, "ERP_DATABASE_CONNECTION_FAILED", "无法连接中间库，请检查地址、端口与网络。")},
      {"server never answers", database_json(silent.port(), password), 1,
       failed_result(true, "ERP_DATABASE_TIMEOUT", "连接中间库超时，请检查地址、端口与网络。")},
      {"schema name with a hyphen", database_json(untouched.port(), password, R"("erp-staging")"),
       kStagingProbeTimeoutSeconds,
       failed_result(true, "INVALID_SERVER_RESPONSE", "中间库库名、架构或表名格式无效。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cloud().reset());
    script(test_body(kMySqlType, c.database));
    // Each database failure is posted as the result, with a fixed message for its code, and the
    // command itself succeeds.
    EXPECT_EQ(code_of(run(c.timeout_seconds)), "(success)");
    EXPECT_EQ(posted_results(), std::vector<std::string>{c.posted});
  }
  // A name that cannot be quoted safely is refused before any connection is made.
  EXPECT_FALSE(untouched.was_dialled());
}

TEST_F(StagingConnectionTest, RefusedBeforeTheProbeNothingIsPosted) {
  const std::string not_configured = test_body("null", "null", false);
  struct Case {
    const char* what;
    std::string authorization;
    std::string test_reply;
    std::string code;
    // How many requests reach the cloud before the command stops. One means the capability check
    // ends it before the test is fetched.
    std::size_t requests;  // authorization, test fetch
  } cases[] = {
      {"no ERP_EXCHANGE capability", authorization_body(R"(["ERP_SYNC","SHIPPING_PRINT"])"), not_configured,
       "AUTHORIZATION_REJECTED", 1},
      {"test for another organisation", authorization_body(), test_body("null", "null", false, "ORG-2"),
       "INVALID_SERVER_RESPONSE", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cloud().set_replies({
        FakeReply::json("GET", kAuthorizationPath, 200, c.authorization),
        FakeReply::json("GET", std::string(kTestPath), 200, c.test_reply),
        FakeReply::json("POST", kResultPath, 200, ok_envelope("{}")),
    }));
    // Only the log is cleared here. The replies were just replaced by set_replies.
    ASSERT_TRUE(cloud().clear_log());
    EXPECT_EQ(code_of(run()), c.code);
    EXPECT_EQ(requests().size(), c.requests);
    EXPECT_TRUE(posted_results().empty());
  }
}

TEST_F(StagingConnectionTest, FailedPostIsTheCommandsErrorAndIsNotRepeated) {
  // A 503 on the single result post becomes the command's BACKEND_UNAVAILABLE. The post count of
  // one shows it was sent once.
  script(test_body("null", "null", false), 503);
  EXPECT_EQ(code_of(run()), "BACKEND_UNAVAILABLE");
  EXPECT_EQ(posted_results().size(), 1u);

  // A test the cloud does not know fails the command before anything could be posted.
  ASSERT_TRUE(cloud().reset());
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", kAuthorizationPath, 200, authorization_body()),
                                   FakeReply::json("GET", std::string(kTestPath), 404, "{}")}));
  EXPECT_EQ(code_of(run()), "BACKEND_REQUEST_REJECTED");
  EXPECT_TRUE(posted_results().empty());
}

// Failures that the loopback servers cannot produce on demand (the column query refused, a TLS policy).
TEST(StagingConnectionResult, ProbeErrorsCarryTheirCodeAndText) {
  struct Case {
    AgentErrorCode code;
    std::string message;
  } cases[] = {
      {AgentErrorCode::ERP_SQL_FAILED, "已连接中间库，但读取表结构失败，请检查账号权限。"},
      {AgentErrorCode::ERP_DATABASE_TLS_FAILED, "中间库连接失败，请检查服务端连接策略。"},
      {AgentErrorCode::ERP_ROW_INVALID, "无法连接中间库，请检查地址、端口与网络。"},
  };
  for (const auto& c : cases) {
    // The probe's own "server text" never reaches the result. The message is chosen from the code,
    // and ERP_ROW_INVALID gets the same text as a failed connection.
    const auto result = staging_test_result_from_probe(
        Result<StagingProbeResult, AgentError>(fail(AgentError::with_message(c.code, "server text"))));
    EXPECT_FALSE(result.connected);
    EXPECT_TRUE(result.driver_supported);
    EXPECT_EQ(result.error_code, std::string(agent_error_code_text(c.code)));
    EXPECT_EQ(result.error_message, c.message);
    EXPECT_FALSE(result.probe);
    EXPECT_TRUE(result.tables.empty());
    EXPECT_EQ(result.supported_drivers, (std::vector<std::string>{"sqlserver", "mysql"}));
  }
}

}  // namespace
}  // namespace brenvia::sync
