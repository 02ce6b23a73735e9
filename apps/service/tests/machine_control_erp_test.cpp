// The executor's ERP roads for real: the ERP and staging connection tests and the source preview, with the
// cloud's answers from the fake cloud (passwords sealed by the independent Python envelope maker) and the
// databases of the private MariaDB.
#include "claimed_command_test_support.hpp"
#include "machine_control_test_support.hpp"

#include "machine_control/command_execution.hpp"

#include "agent-json/codec.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "peers/erp_test_support.hpp"
#include "peers/machine_agent_test_support.hpp"
#include "peers/mariadb_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace brenvia::service {
namespace {

using ::brenvia::testing::MariaDbServer;
using cloud::testing::FakeReply;
using cloud::testing::ok_envelope;
using cloud::testing::python_envelope_json;
using testing::MachineControlRig;
using testing::outcome_of;
namespace mc = machine_control;

constexpr const char* kToken = "machine-device-token";
constexpr const char* kSession = "bridge-session-1";
constexpr const char* kErpTestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kStagingTestId = "01HZX3Q4W5E6R7T8Y9U0IOPASD";
constexpr const char* kSourceId = "SRC-1";

// Starts the private MariaDB at most once per process: `tried` is set before the start, so a
// failed start is never retried. Every later call records a fresh failure and returns null, and
// the fixture's `ASSERT_NE` then stops each test.
MariaDbServer* shared_mariadb() {
  static std::unique_ptr<MariaDbServer> server;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    server = MariaDbServer::start(&failure);
  }
  if (!server) ADD_FAILURE() << "private MariaDB did not start: " << failure;
  return server.get();
}

// Made once per scope and password: the Python envelope maker takes a while to start.
const std::string& envelope_for(const std::string& scope, const std::string& password) {
  // The cache is keyed by scope and password and lives for the whole process, so every test reuses
  // it. The returned reference stays valid because `std::map` does not move its entries on later
  // inserts.
  static std::map<std::pair<std::string, std::string>, std::string> envelopes;
  auto found = envelopes.find({scope, password});
  if (found == envelopes.end()) {
    found = envelopes
                .emplace(std::pair{scope, password},
                         python_envelope_json({"--token", kToken, "--scope", scope, "--password", password}))
                .first;
  }
  // `kToken` goes to the envelope maker here and to the rig's token store in `SetUp`, so passwords
  // are sealed with the token the executor holds.
  return found->second;
}

// The device authorization reply. Every reply list below queues it first, before the command's own
// requests.
std::string authorization_body() {
  return ok_envelope(
      R"({"organizationUniqueId":"ORG-1","organizationName":"仁和","externalDatabaseSourceUniqueId":"SRC-1",)"
      R"("boundUserUniqueId":"U-1","boundUserAccount":"ops","boundUserRole":"ADMIN","deviceUniqueId":"DEV-1",)"
      R"("clientId":"client-1","deviceName":"前台","capabilities":["ERP_SYNC","SHIPPING_PRINT","ERP_EXCHANGE"],"status":"NORMAL"})");
}

// The preview test expects these columns as goods_name, price, sourceGoodsCode, not in this
// SELECT's order.
constexpr const char* kGoodsSql = "SELECT goods_code AS sourceGoodsCode, goods_name, price FROM goods ORDER BY 1";

// The organisation's ERP configuration with its database on the private MariaDB; `goods_sql` is the first
// source's query.
std::string erp_configuration(std::uint16_t port, const std::string& password, const std::string& goods_sql = kGoodsSql) {
  // Builds one enabled SQL source for each of the `kRegularSourceCount` kinds, filling key, label,
  // object type and target field from `kErpSourceKinds`.
  std::string sources = "[";
  for (std::size_t i = 0; i < sync::kRegularSourceCount; ++i) {
    const auto& kind = sync::kErpSourceKinds[i];
    // Only the first source gets `goods_sql`. It is pasted raw into a JSON string, so it must
    // contain no double quote or backslash; the wide-preview SQL keeps to that.
    const std::string sql = i == 0 ? goods_sql : "SELECT 1";
    sources += (i ? "," : "") + std::string(R"({"key":")") + std::string(kind.key) +
               R"(","enabled":true,"intervalSeconds":null,"sourceName":")" + std::string(kind.label) +
               R"(","objectType":")" + std::string(kind.object_type) + R"(","commandType":"sql","commandText":")" + sql +
               R"(","targetField":")" + std::string(kind.key_field) + R"("})";
  }
  sources += "]";
  // The password is sealed under `kSourceId`, the same id the configuration gives as
  // `sourceUniqueId`.
  const std::string database =
      R"({"databaseType":"MySql","host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"databaseName":")" +
      std::string(MariaDbServer::kDatabase) + R"(","username":")" + std::string(MariaDbServer::kUser) +
      R"(","passwordConfigured":true,"passwordEnvelope":)" + envelope_for(kSourceId, password) + "}";
  return ok_envelope(R"({"configured":true,"version":7,"organizationUniqueId":"ORG-1","organizationName":"仁和",)"
                     R"("sourceUniqueId":"SRC-1","database":)" +
                     database + R"(,"commandTimeoutSeconds":30,"sources":)" + sources +
                     R"(,"customerDocumentSource":null,"updatedAt":"2026-12-14T07:00:00Z"})");
}

// The staging settings prepared for kStagingTestId.
std::string staging_test(std::uint16_t port, const std::string& password) {
  const std::string type =
      R"({"code":"mysql","driverKey":"mysql","engineVersion":"10.11","dialectOptions":{"paging":"LIMIT_OFFSET",)"
      R"("insertIgnore":"INSERT_IGNORE","unicodeString":"VARCHAR","dateTimeType":"DATETIME","maxIdentifierLength":64}})";
  // The staging password is sealed under `kStagingTestId`, which the reply below also names as
  // `envelopeScopeId` and `testId`.
  const std::string database = R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
                               R"(,"databaseName":"erp_staging","schemaName":null,"username":"erp_reader",)"
                               R"("passwordConfigured":true,"passwordEnvelope":)" +
                               envelope_for(kStagingTestId, password) + "}";
  return ok_envelope(R"({"configured":true,"version":3,"organizationUniqueId":"ORG-1","envelopeScopeId":")" +
                     std::string(kStagingTestId) + R"(","testId":")" + std::string(kStagingTestId) +
                     R"(","readinessStatus":"READY","contractVersion":"0.1","expectedTables":["bv_order"],)"
                     R"("databaseType":)" +
                     type + R"(,"database":)" + database + "}");
}

class MachineControlErpTest : public cloud::testing::MachineAgentTest {
 protected:
  // The rig is built on the base fixture's `endpoint_` after the base `SetUp` has run. It has
  // `kToken` stored before any command executes.
  void SetUp() override {
    MachineAgentTest::SetUp();
    server_ = shared_mariadb();
    ASSERT_NE(server_, nullptr);
    rig_ = std::make_unique<MachineControlRig>(endpoint_);
    rig_->store_token(kToken);
  }

  // Joins the request line of every request the fake cloud recorded, one per line, so tests can
  // search them as a single string.
  std::string request_lines() {
    std::string lines;
    for (const auto& request : requests()) lines += request.request_line + "\n";
    return lines;
  }

  MariaDbServer* server_ = nullptr;
  std::unique_ptr<MachineControlRig> rig_;
};

TEST_F(MachineControlErpTest, ErpConnectionTestAgainstTheDatabase) {
  const std::string test_path = std::string("/api/v1/external-database/connection-tests/") + kErpTestId;
  const std::string password(MariaDbServer::kPassword);
  struct Case {
    const char* what;
    std::string configuration;
    const char* outcome;
  };
  // The same stored test id is used with a good and a bad password. Only the sealed password in
  // the test's configuration differs between the two cases.
  const std::vector<Case> cases = {
      {"reachable", erp_configuration(server_->port(), password), "ERP_CONNECTION_VERIFIED"},
      {"wrong password", erp_configuration(server_->port(), "not-the-password"),
       "ERROR:ERP_DATABASE_AUTHENTICATION_REJECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset between cases so each case's request checks see only that case's requests and replies.
    ASSERT_TRUE(cloud().reset());
    ASSERT_TRUE(cloud().set_replies({
        FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, authorization_body()),
        FakeReply::json("GET", test_path, 200, c.configuration),
    }));
    // The outcome string comes from the command result. A rejected login becomes `ERROR:` plus its
    // code rather than a transport failure.
    EXPECT_EQ(outcome_of(rig_->execute(mc::TestErpConnection{kSession, kErpTestId})), c.outcome);
    // The test's own configuration, never the organisation's current one.
    EXPECT_NE(request_lines().find("GET " + test_path + " HTTP/1.1"), std::string::npos) << request_lines();
    EXPECT_EQ(request_lines().find("/external-database/configuration"), std::string::npos);
  }

  // The cloud answers 404 for the connection test's configuration. The executor then reports
  // `ERP_SYNC_REJECTED` without reaching any database.
  ASSERT_TRUE(cloud().reset());
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, authorization_body()),
      FakeReply::json("GET", test_path, 404, "{}"),
  }));
  // Uses the same session and test id as the cases above, so only the 404 reply decides the
  // outcome.
  EXPECT_EQ(outcome_of(rig_->execute(mc::TestErpConnection{kSession, kErpTestId})), "ERROR:ERP_SYNC_REJECTED");
}

TEST_F(MachineControlErpTest, StagingConnectionTestPostsWhatItFound) {
  const std::string test_path = std::string("/api/v1/machine-erp/staging-connection-tests/") + kStagingTestId;
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, authorization_body()),
      FakeReply::json("GET", test_path, 200, staging_test(server_->port(), std::string(MariaDbServer::kPassword))),
      FakeReply::json("POST", test_path + "/result", 200, ok_envelope("{}")),
  }));
  EXPECT_EQ(outcome_of(rig_->execute(mc::TestErpStagingConnection{kSession, kStagingTestId})),
            "ERP_STAGING_CONNECTION_TESTED");
  // Keeps the body of the last POST to the result path; the command is expected to post only once.
  std::string posted;
  for (const auto& request : requests()) {
    if (request.request_line == "POST " + test_path + "/result HTTP/1.1") posted = request.body;
  }
  // A substring check, so the test holds whatever other fields the posted result carries.
  EXPECT_NE(posted.find(R"("connected":true)"), std::string::npos) << posted;

  // Only the command's own steps can fail it: here the result cannot be posted.
  ASSERT_TRUE(cloud().reset());
  // The connection itself still succeeds here. Only the 503 from the result POST turns the outcome
  // into `BACKEND_UNAVAILABLE`.
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, authorization_body()),
      FakeReply::json("GET", test_path, 200, staging_test(server_->port(), std::string(MariaDbServer::kPassword))),
      FakeReply::json("POST", test_path + "/result", 503, "{}"),
  }));
  EXPECT_EQ(outcome_of(rig_->execute(mc::TestErpStagingConnection{kSession, kStagingTestId})),
            "ERROR:BACKEND_UNAVAILABLE");
}

TEST_F(MachineControlErpTest, PreviewOfASourceFromTheDatabase) {
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, authorization_body()),
      FakeReply::json("GET", "/api/v1/external-database/configuration", 200,
                      erp_configuration(server_->port(), std::string(MariaDbServer::kPassword))),
  }));
  // Calls the executor's operations directly, without a claimed command or an acknowledgement, to
  // check the raw preview.
  const ExecutorMachineAgentOps ops(rig_->dependencies());
  auto preview = ops.preview_erp_source(kSession, {ErpSourceKeyV1::productInfo, std::nullopt});
  ASSERT_TRUE(preview) << cloud::testing::code_of(preview);
  EXPECT_EQ(preview->columns, (std::vector<std::string>{"goods_name", "price", "sourceGoodsCode"}));
  // The private MariaDB's goods table holds three rows, which the wide-preview test relies on as
  // well.
  EXPECT_EQ(preview->rows.size(), 3u);
  EXPECT_FALSE(preview->truncated);

  // A customer id selects rows of the customer-document source only.
  auto refused = ops.preview_erp_source(kSession, {ErpSourceKeyV1::productInfo, std::string("C01")});
  // The product source with a customer id is refused as `INVALID_SERVER_RESPONSE`, even though the
  // configuration itself is valid.
  EXPECT_EQ(cloud::testing::code_of(refused), "INVALID_SERVER_RESPONSE");
  // A blank session fails before any preview result is returned, with `BACKEND_UNAVAILABLE`.
  EXPECT_EQ(cloud::testing::code_of(ops.preview_erp_source(" ", {ErpSourceKeyV1::productInfo, std::nullopt})),
            "BACKEND_UNAVAILABLE");
}

// A real source whose preview is wider than an acknowledgement can carry: sixteen columns, fifteen of them 96
// control characters that are written escaped (576 bytes a cell), over the three goods rows.
TEST_F(MachineControlErpTest, WidePreviewFromTheDatabaseIsAcknowledgedWithinTheLimit) {
  std::string sql = "SELECT goods_code AS sourceGoodsCode";
  // The loop runs for i = 10 through 24, giving fifteen columns c10 to c24. Together with
  // sourceGoodsCode that makes the sixteen columns asserted below. At 576 escaped bytes a cell,
  // one row's filler alone is 15 × 576 = 8640 bytes, or 25920 over three rows.
  for (int i = 10; i < 25; ++i) sql += ", REPEAT(CHAR(1 USING utf8mb4), 96) AS c" + std::to_string(i);
  sql += " FROM goods ORDER BY 1";
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, authorization_body()),
      FakeReply::json("GET", "/api/v1/external-database/configuration", 200,
                      erp_configuration(server_->port(), std::string(MariaDbServer::kPassword), sql)),
  }));
  const ExecutorMachineAgentOps ops(rig_->dependencies());
  auto full = ops.preview_erp_source(kSession, {ErpSourceKeyV1::productInfo, std::nullopt});
  ASSERT_TRUE(full) << cloud::testing::code_of(full);
  ASSERT_EQ(full->rows.size(), 3u);
  ASSERT_EQ(full->columns.size(), 16u);
  // A precondition for the rest of the test: without an oversized full preview, the truncation
  // checks below would prove nothing.
  ASSERT_GT(json::to_json(*full)->size(), kMaxAcknowledgementBytes);

  // Runs the same preview as a claimed `PREVIEW_ERP_SOURCE` command with a fresh state and a fake
  // host. The acknowledgement path is where the size limit is enforced.
  MachineAgentState state{std::string(kSession)};
  testing::FakeMachineControlHost host;
  const CommandHandlers handlers{LabelRendererRuntimeV1{}, &host};
  const auto ack = execute_claimed_command(
      state, ops, handlers,
      testing::claimed("C-1", MiddlewareDeviceCommandKind::PREVIEW_ERP_SOURCE, R"({"sourceKey":"productInfo"})"));
  // The oversized preview must still be `APPLIED`, not turned into an error. The error code is
  // printed if it is not.
  ASSERT_EQ(ack.result, CommandAckStatusV1::APPLIED) << ack.error_code.value_or("");
  ASSERT_TRUE(ack.erp_source_preview);
  EXPECT_LE(json::to_json(ack)->size(), kMaxAcknowledgementBytes);
  const auto& kept = *ack.erp_source_preview;
  // Shrinking keeps every column and drops trailing rows. Here only the first row fits, and it is
  // unchanged from the full preview.
  EXPECT_TRUE(kept.truncated);
  EXPECT_EQ(kept.columns, full->columns);  // rows go before columns
  ASSERT_EQ(kept.rows.size(), 1u);
  EXPECT_EQ(kept.rows.front(), full->rows.front());
}

}  // namespace
}  // namespace brenvia::service
