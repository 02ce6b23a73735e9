// The ERP configuration records and client, the client against the fake cloud.

#include "agent-cloud/erp_configuration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "peers/cloud_test_support.hpp"
#include "endpoint_paths.hpp"
#include "erp_configuration_records.hpp"
#include "peers/erp_test_support.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;

// The test helper seals the password envelope with this token, so the fetch must present the same
// token, once trimmed, for the password to open.
constexpr const char* kToken = "erp-device-token";
// This matches the sourceUniqueId written by configuration_json and is also the scope the password
// envelope is sealed to.
constexpr const char* kSourceId = "SRC-7";
// A lower-case hyphenated id that becomes the last segment of the connection-test path.
constexpr const char* kTestId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds one valid source entry in which only the key and commandType vary.
std::string source_json(const std::string& key, const std::string& command_type = "sql") {
  return R"({"key":")" + key + R"(","enabled":true,"intervalSeconds":null,"sourceName":"电商-商品信息","objectType":"ProductInfo","commandType":")" +
         command_type + R"(","commandText":"SELECT 1","targetField":"sourceGoodsCode"})";
}

// Joins the entries with commas in the order given; order matters, because swapping the first two
// keys is refused.
std::string sources_json(std::vector<std::string> keys) {
  std::string text = "[";
  for (const auto& key : keys) text += (text.size() > 1 ? "," : "") + source_json(key);
  return text + "]";
}

// Returns the ten expected source keys in kErpSourceKeys order; the check further down shows the
// tenth is erpCustomer.
std::vector<std::string> ten_keys() { return {kErpSourceKeys.begin(), kErpSourceKeys.end()}; }

// version is the largest unsigned 64-bit value and updatedAt is not a date, to show both are kept
// as they are. database, sources and customerDocumentSource are pasted in raw.
std::string configuration_json(const std::string& database, const std::string& sources,
                               const std::string& customer_document = "null") {
  return R"({"configured":true,"version":18446744073709551615,"organizationUniqueId":"ORG-1","organizationName":"布伦维亚",)"
         R"("sourceUniqueId":")" + std::string(kSourceId) + R"(","database":)" + database +
         R"(,"commandTimeoutSeconds":30,"sources":)" + sources + R"(,"customerDocumentSource":)" + customer_document +
         R"(,"updatedAt":"not a date"})";
}

// passwordConfigured and passwordEnvelope are set separately, so a test can make the flag and the
// envelope disagree.
std::string database_json(bool configured, const std::string& envelope) {
  return R"({"databaseType":"MySql","host":"erp.local","port":3306,"databaseName":"erp","username":"reader","passwordConfigured":)" +
         std::string(configured ? "true" : "false") + R"(,"passwordEnvelope":)" + envelope + "}";
}

// A failure must name the field or shape that failed, through either the error's name or its
// expected text. An array of ten positional values reads, but nine fails with a message giving the
// element count. A second database key fails.
TEST(ErpConfigurationRecords, ReadingRules) {
  const std::string good = configuration_json("null", "[]");
  struct Case {
    std::string text;
    std::string error_name;  // "" when it reads
  };
  const std::vector<Case> cases = {
      {good, ""},
      {"{}", "configured"},
      {R"({"configured":true,"version":1,"organizationUniqueId":"o","organizationName":"n","sourceUniqueId":"s","commandTimeoutSeconds":1})", "sources"},
      {R"([true,1,"o","n","s",null,30,[],null,null])", ""},
      {R"([true,1,"o","n","s",null,30,[],null])", "struct ErpCloudConfigurationV1 with 10 elements"},
      {R"({"configured":true,"database":null,"database":null})", "database"},
  };
  for (const auto& c : cases) {
    auto read = json::from_json<ErpCloudConfigurationV1>(c.text);
    if (c.error_name.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << reading_error(read);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().name == c.error_name || read.error().expected == c.error_name) << read.error().message();
    }
  }
  // The full 64-bit version survives, and updatedAt is kept as the raw string.
  auto version = json::from_json<ErpCloudConfigurationV1>(good);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, 18446744073709551615ULL);
  EXPECT_EQ(version->updated_at, "not a date");
}

// port takes integers from 0 to 65535, with no float or string form. Unknown keys such as
// schemaName are skipped. A second databaseType key fails.
TEST(ErpConfigurationRecords, DatabaseValues) {
  struct Case {
    std::string member;  // replaces "port":3306
    bool reads;
  };
  const std::vector<Case> cases = {
      {R"("port":65535)", true},     {R"("port":0)", true},          {R"("port":65536)", false},
      {R"("port":-1)", false},       {R"("port":3306.0)", false},    {R"("port":"3306")", false},
      {R"("port":1,"schemaName":{"x":[1]})", true},
      {R"("port":1,"databaseType":{"MySql":null})", false},  // duplicate key
  };
  for (const auto& c : cases) {
    std::string text = database_json(false, "null");
    // 11 is the length of "port":3306 with its quotes, so exactly that member is replaced.
    text.replace(text.find(R"("port":3306)"), 11, c.member);
    EXPECT_EQ(json::from_json<ErpDatabaseConfigurationV1>(text).has_value(), c.reads) << text;
  }
  // databaseType takes the name or a one-key object with a null value. Lower case, a non-null
  // value, two keys or a number all fail.
  for (const auto& [type, reads] : std::vector<std::pair<std::string, bool>>{
           {R"("MySql")", true}, {R"({"MySql":null})", true}, {R"("mysql")", false}, {R"({"MySql":1})", false},
           {R"({"MySql":null,"SqlServer":null})", false}, {"1", false}}) {
    std::string text = database_json(false, "null");
    // 7 is the length of "MySql" including its quotes.
    text.replace(text.find(R"("MySql")"), 7, type);
    EXPECT_EQ(json::from_json<ErpDatabaseConfigurationV1>(text).has_value(), reads) << text;
  }
}

// Queues one JSON reply for a GET on the given path, which defaults to the configuration path.
class ErpConfigurationClient : public FakeCloudTest {
 protected:
  void reply(int status, const std::string& body, const std::string& path = "/api/v1/external-database/configuration") {
    ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", path, status, body)}));
  }
};

// python_envelope_json seals the password with kToken and kSourceId. The envelope opens only if
// the client trims the spaces around the token and uses sourceUniqueId as the scope.
TEST_F(ErpConfigurationClient, OpensThePasswordWithTheTrimmedTokenAndSourceScope) {
  const std::string envelope =
      python_envelope_json({"--token", kToken, "--scope", kSourceId, "--password", "ERP密码"});
  reply(200, ok_envelope(configuration_json(database_json(true, envelope), sources_json(ten_keys()),
                                            source_json("erpCustomerDocument"))));
  auto configuration =
      CloudErpConfigurationSource(endpoint_).fetch_erp_cloud_configuration(std::string("  ") + kToken + " ");
  ASSERT_TRUE(configuration) << code_of(configuration);
  ASSERT_TRUE(configuration->connection);
  ASSERT_TRUE(configuration->connection->password);
  EXPECT_EQ(configuration->connection->password->view(), "ERP密码");
  EXPECT_EQ(configuration->connection->database_type, ErpDatabaseType::MySql);
  EXPECT_EQ(configuration->sources.size(), 10u);
  EXPECT_EQ(configuration->sources[9].key, "erpCustomer");
  ASSERT_TRUE(configuration->customer_document_source);
  EXPECT_EQ(configuration->version, 18446744073709551615ULL);

  // One GET is sent, and it has no body.
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request_line, "GET /api/v1/external-database/configuration HTTP/1.1");
  EXPECT_TRUE(log[0].body.empty());
}

// A missing database or password is a success with no password. Sources must be the ten keys in
// order, with commandType in lower case. The document source must be keyed erpCustomerDocument.
// The flag and the envelope must agree, and the envelope must open. A success-false envelope maps
// code 409, 403 and 500 to three different errors.
TEST_F(ErpConfigurationClient, ShapeRefusals) {
  auto keys_swapped = ten_keys();
  std::swap(keys_swapped[0], keys_swapped[1]);
  auto eleven = ten_keys();
  eleven.push_back("erpCustomerDocument");
  std::string upper_sql = sources_json(ten_keys());
  // 19 is the length of "commandType":"sql", and find stops at the first source, so only that
  // entry becomes upper case.
  upper_sql.replace(upper_sql.find(R"("commandType":"sql")"), 19, R"("commandType":"SQL")");
  const std::string ten = sources_json(ten_keys());
  // A well-formed envelope with empty fields, which reads but does not open.
  const std::string any_envelope = R"({"version":"v1","algorithm":"A256CBC-HS256","salt":"","iv":"","ciphertext":"","mac":""})";
  struct Case {
    const char* what;
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no database", ok_envelope(configuration_json("null", ten)), "(success)"},
      {"no password", ok_envelope(configuration_json(database_json(false, "null"), ten)), "(success)"},
      {"sources in another order", ok_envelope(configuration_json("null", sources_json(keys_swapped))), "INVALID_SERVER_RESPONSE"},
      {"eleven sources", ok_envelope(configuration_json("null", sources_json(eleven))), "INVALID_SERVER_RESPONSE"},
      {"command type SQL", ok_envelope(configuration_json("null", upper_sql)), "INVALID_SERVER_RESPONSE"},
      {"wrong document source", ok_envelope(configuration_json("null", ten, source_json("erpCustomer"))), "INVALID_SERVER_RESPONSE"},
      {"envelope without flag", ok_envelope(configuration_json(database_json(false, any_envelope), ten)), "INVALID_SERVER_RESPONSE"},
      {"flag without envelope", ok_envelope(configuration_json(database_json(true, "null"), ten)), "INVALID_SERVER_RESPONSE"},
      {"envelope that does not open", ok_envelope(configuration_json(database_json(true, any_envelope), ten)), "INVALID_SERVER_RESPONSE"},
      {"data null", ok_envelope("null"), "INVALID_SERVER_RESPONSE"},
      {"unreadable", "{", "INVALID_SERVER_RESPONSE"},
      {"refused 409", R"({"success":false,"code":409,"message":"x"})", "ERP_CONFIGURATION_MISSING"},
      {"refused 403", R"({"success":false,"code":403,"message":"x"})", "AUTHORIZATION_REJECTED"},
      {"refused 500", R"({"success":false,"code":500,"message":"x"})", "BACKEND_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    reply(200, c.body);
    auto configuration = CloudErpConfigurationSource(endpoint_).fetch_erp_cloud_configuration(kToken);
    EXPECT_EQ(code_of(configuration), c.code) << c.what;
    // None of these bodies carries a password that opens, so any success must come back without
    // one.
    if (configuration) {
      EXPECT_TRUE(!configuration->connection || !configuration->connection->password) << c.what;
    }
  }
}

// The same HTTP statuses map differently on the two endpoints: the configuration fetch splits them
// into three codes, while the connection-test fetch turns every one into ERP_SYNC_REJECTED.
TEST_F(ErpConfigurationClient, StatusTablesOfBothEndpoints) {
  const std::string test_path = std::string("/api/v1/external-database/connection-tests/") + kTestId;
  for (const auto& [status, configuration_code, test_code] : std::vector<std::tuple<int, std::string, std::string>>{
           {401, "AUTHORIZATION_REJECTED", "ERP_SYNC_REJECTED"},
           {404, "ERP_CONFIGURATION_MISSING", "ERP_SYNC_REJECTED"},
           {409, "ERP_CONFIGURATION_MISSING", "ERP_SYNC_REJECTED"},
           {400, "BACKEND_UNAVAILABLE", "ERP_SYNC_REJECTED"},
           {503, "BACKEND_UNAVAILABLE", "ERP_SYNC_REJECTED"}}) {
    reply(status, "{}");
    EXPECT_EQ(code_of(CloudErpConfigurationSource(endpoint_).fetch_erp_cloud_configuration(kToken)), configuration_code)
        << status;
    reply(status, "{}", test_path);
    EXPECT_EQ(code_of(ErpConnectionTestSource(endpoint_, kTestId).fetch_erp_cloud_configuration(kToken)), test_code)
        << status;
  }
}

// The upper-case id is used as given in the path and succeeds. The same id without hyphens fails
// with INVALID_SERVER_RESPONSE, and a token of spaces and a tab fails with CONFIGURATION_MISSING.
// Neither sends a request.
TEST_F(ErpConfigurationClient, ConnectionTestSource) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  reply(200, ok_envelope(configuration_json("null", sources_json(ten_keys()))),
        "/api/v1/external-database/connection-tests/" + upper);
  ErpConnectionTestSource source(endpoint_, upper);
  EXPECT_EQ(code_of(source.fetch_erp_cloud_configuration(kToken)), "(success)");

  // After the log is cleared, the empty check at the end covers only the two refused calls.
  ASSERT_TRUE(cloud().clear_log());
  EXPECT_EQ(
      code_of(
          ErpConnectionTestSource(endpoint_, "0f8fad5bd9cb469fa16570867728950e").fetch_erp_cloud_configuration(kToken)),
      "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudErpConfigurationSource(endpoint_).fetch_erp_cloud_configuration(" \t ")),
            "CONFIGURATION_MISSING");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace brenvia::cloud
