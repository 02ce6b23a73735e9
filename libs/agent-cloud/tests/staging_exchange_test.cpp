// The staging exchange: configuration records and their conversion, export claims read item by item, the
// request bodies, and the client against the fake cloud.

#include "agent-cloud/staging_exchange.hpp"

#include "agent-cloud/cloud_reply.hpp"

#include <gtest/gtest.h>

#include <string>

#include "peers/cloud_test_support.hpp"
#include "endpoint_paths.hpp"
#include "peers/erp_test_support.hpp"
#include "staging_configuration.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;

// kTestId is a 26-character id. The last test shows that its lowercase form, and the form one
// character shorter, are refused before any request is sent.
constexpr const char* kToken = "staging-token";
constexpr const char* kScope = "SCOPE-01";
constexpr const char* kTestId = "01HZX3Q4W5E6R7T8Y9U0IOPASD";

// These are the five dialect keys that convert to settings. Adding a sixth key, or changing a
// value, makes the engine unsupported in the conversion table.
const std::string kDialect =
    R"({"paging":"OFFSET_FETCH","insertIgnore":"WHERE_NOT_EXISTS","unicodeString":"NVARCHAR","dateTimeType":"DATETIME2","maxIdentifierLength":128})";

// The dialect is inserted as raw JSON, so callers can pass an array, null or an empty object to
// test the reader.
std::string database_type(const std::string& code = "sqlserver", const std::string& dialect = kDialect) {
  return R"({"code":")" + code + R"(","driverKey":"sqlserver","engineVersion":"16","dialectOptions":)" + dialect + "}";
}

// The username, schema and envelope are raw JSON fragments, so tests can pass null or blanks.
// passwordConfigured is true exactly when an envelope other than "null" is given.
std::string database(const std::string& username = R"("sa")", const std::string& schema = R"("dbo")",
                     const std::string& envelope = "null") {
  return R"({"host":"db.local","port":1433,"databaseName":"staging","schemaName":)" + schema + R"(,"username":)" +
         username + R"(,"passwordConfigured":)" + (envelope == "null" ? "false" : "true") +
         R"(,"passwordEnvelope":)" + envelope + "}";
}

// version is the largest 64-bit unsigned value, so the reader is checked over its full range.
// test_id and tables are raw JSON; scope is quoted here.
std::string configuration(bool configured, const std::string& type, const std::string& db,
                          const std::string& test_id = "null", const std::string& scope = kScope,
                          const std::string& tables = R"(["erp_order","erp_return"])") {
  return R"({"configured":)" + std::string(configured ? "true" : "false") +
         R"(,"version":18446744073709551615,"organizationUniqueId":"ORG-1","envelopeScopeId":")" + scope +
         R"(","testId":)" + test_id + R"(,"readinessStatus":"READY","contractVersion":"0.1","expectedTables":)" +
         tables + R"(,"databaseType":)" + type + R"(,"database":)" + db + "}";
}

// A configuration record reads from an object or from a positional array of its ten fields. Each
// failure message must name the field or the expected shape.
TEST(StagingRecords, ConfigurationReading) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // The positional form reads with exactly 10 elements. Two elements name the expected count, and
  // 11 elements report trailing data. Duplicate keys are refused, field names are case-sensitive
  // ("Host"), and port 65536 is out of range.
  const std::vector<Case> cases = {
      {configuration(false, "null", "null"), ""},
      {"{}", "configured"},
      {R"({"configured":"true"})", "invalid type"},
      {R"([false,0,"o","s",null,"r","c",[],null,null])", ""},
      {R"([false,1])", "struct StagingConfigurationV1 with 10 elements"},
      {R"([false,0,"o","s",null,"r","c",[],null,null,null])", "trailing"},
      {R"({"testId":null,"testId":"x"})", "duplicate field `testId`"},
      {configuration(false, "null", "null", "null", kScope, "null"), "invalid type"},
      {configuration(false, "null", "null", "null", kScope, "[1]"), "invalid type"},
      {configuration(false, database_type("x", "[]"), "null"), "invalid type"},
      {configuration(false, database_type("x", "null"), "null"), "invalid type"},
      {configuration(false, "null", R"({"Host":"h","port":1,"databaseName":"d","passwordConfigured":false})"), "host"},
      {configuration(false, "null", R"({"host":"h","port":65536,"databaseName":"d","passwordConfigured":false})"), "invalid value"},
  };
  for (const auto& c : cases) {
    auto read = json::from_json<StagingConfigurationV1>(c.text);
    // An empty error text in a case means the text must read.
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << reading_error(read);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << c.text << ": " << read.error().message();
    }
  }
  // Dialect values keep their number text and nesting.
  auto read = json::from_json<StagingDatabaseTypeV1>(
      R"({"code":"c","driverKey":"d","engineVersion":"e","dialectOptions":{"b":[1.0,{"x":null}],"a":10000000000000000000000}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(json::write_tree(read->dialect_options).value(), R"({"a":10000000000000000000000,"b":[1.0,{"x":null}]})");
}

// The claim reads even when some items do not: each such item becomes an UnreadableErpExport with
// its export id and a reason. Unknown fields such as "x" are ignored.
TEST(StagingRecords, ExportClaimIsReadItemByItem) {
  const std::string good1 =
      R"({"exportId":"E1","kind":"ORDER_CREATE","businessType":"order","businessRef":"SO-1","businessVersion":18446744073709551615,)"
      R"("payloadSchemaVersion":"0.1","payload":{"order":{"amount":12.50},"details":[{"qty":1}]},"createdAt":"t","x":{"y":[]}})";
  const std::string bad_with_id = R"({"exportId":"E2","kind":"ORDER_CANCEL","payload":{}})";
  // businessVersion -1 makes this array item unreadable, yet its export id is still recovered from
  // the first element.
  const std::string bad_array = R"(["E3","ORDER_RETURN","r","R-1",-1,"0.1",{},"t"])";
  const std::string good2 = R"(["E4","CUSTOMER_UPSERT","customer","C-1",0,"0.1",{"customer":{}},"t"])";
  auto claim = json::from_json<ErpExportClaimResponseV1>(R"({"items":[)" + good1 + "," + bad_with_id + "," + bad_array +
                                                         "," + good2 + R"(],"serverTime":"now"})");
  ASSERT_TRUE(claim) << reading_error(claim);
  ASSERT_EQ(claim->items.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<ErpExportItemV1>(claim->items[0]));
  const auto& first = std::get<ErpExportItemV1>(claim->items[0]);
  EXPECT_EQ(first.business_version, 18446744073709551615ULL);
  EXPECT_EQ(json::write_tree(first.payload).value(), R"({"details":[{"qty":1}],"order":{"amount":12.50}})");
  ASSERT_TRUE(std::holds_alternative<UnreadableErpExport>(claim->items[1]));
  EXPECT_EQ(std::get<UnreadableErpExport>(claim->items[1]).export_id, "E2");
  EXPECT_NE(std::get<UnreadableErpExport>(claim->items[1]).reason.find("businessType"), std::string::npos);
  ASSERT_TRUE(std::holds_alternative<UnreadableErpExport>(claim->items[2]));
  EXPECT_EQ(std::get<UnreadableErpExport>(claim->items[2]).export_id, "E3");
  ASSERT_TRUE(std::holds_alternative<ErpExportItemV1>(claim->items[3]));
  EXPECT_EQ(std::get<ErpExportItemV1>(claim->items[3]).export_id, "E4");
  // leaseExpiresAt is absent from this reply, so it stays empty.
  EXPECT_FALSE(claim->lease_expires_at);

  // Without a readable export id nothing could be reported for the item: the reply fails as a whole.
  for (const std::string& item : {std::string(R"({"kind":"ORDER_CREATE"})"), std::string(R"({"exportId":7})"),
                                  std::string(R"({"exportId":"A","exportId":"B"})"), std::string("null"),
                                  std::string("[]")}) {
    EXPECT_FALSE(json::from_json<ErpExportClaimResponseV1>(R"({"items":[)" + item + R"(],"serverTime":"t"})")) << item;
  }
  // An item's levels count on top of the claim's: 127 open levels read, the 128th fails the whole reply
  // (envelope, claim, items list, item and payload are levels 1 to 5).
  auto nested = [](int levels) {
    // The payload's first '[' sits at level 5, so nested(123) reaches level 5 + 122 = 127 and
    // nested(124) reaches level 128.
    return ok_envelope(R"({"items":[{"exportId":"E9","payload":)" + std::string(levels, '[') + std::string(levels, ']') +
                       R"(}],"serverTime":"t"})");
  };
  auto deepest = read_api_response<ErpExportClaimResponseV1>(nested(123));
  ASSERT_TRUE(deepest) << reading_error(deepest);
  // At the deepest readable level the reply reads, but the item itself is unreadable.
  EXPECT_TRUE(std::holds_alternative<UnreadableErpExport>(deepest->data->items.at(0)));
  EXPECT_FALSE(read_api_response<ErpExportClaimResponseV1>(nested(124)));
  // A malformed item is still malformed JSON.
  EXPECT_FALSE(json::from_json<ErpExportClaimResponseV1>(R"({"items":[{"exportId":"E1",}],"serverTime":"t"})"));
  // The array form of a claim is items, leaseExpiresAt, serverTime.
  EXPECT_TRUE(json::from_json<ErpExportClaimResponseV1>(R"([[],null,"t"])"));
  // items is required and must be an array.
  EXPECT_FALSE(json::from_json<ErpExportClaimResponseV1>(R"({"items":null,"serverTime":"t"})"));
  EXPECT_FALSE(json::from_json<ErpExportClaimResponseV1>(R"({"serverTime":"t"})"));
}

// An acknowledgement needs both lists, and both must hold strings. In a heartbeat, driverSupported
// may be absent but must be a boolean, and the array form needs exactly three elements.
TEST(StagingRecords, AcknowledgementAndHeartbeatReplies) {
  EXPECT_TRUE(json::from_json<ErpExportAckV1>(R"({"accepted":[],"ignored":[]})"));
  EXPECT_FALSE(json::from_json<ErpExportAckV1>(R"({"accepted":[]})"));
  EXPECT_FALSE(json::from_json<ErpExportAckV1>(R"({"accepted":[1],"ignored":[]})"));
  auto heartbeat = json::from_json<ErpExchangeHeartbeatResponseV1>(R"({"serverTime":"t","readinessStatus":"READY"})");
  ASSERT_TRUE(heartbeat);
  EXPECT_FALSE(heartbeat->driver_supported);
  EXPECT_FALSE(json::from_json<ErpExchangeHeartbeatResponseV1>(R"({"serverTime":"t","readinessStatus":"R","driverSupported":"true"})"));
  EXPECT_TRUE(json::from_json<ErpExchangeHeartbeatResponseV1>(R"(["t","R",null])"));
  auto two = json::from_json<ErpExchangeHeartbeatResponseV1>(R"(["t","R"])");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().expected, "struct ErpExchangeHeartbeatResponseV1 with 3 elements");
}

// Reduces a conversion result to one label: the error text, or which connection kind was produced.
// engine_known separates a known engine from an unknown one.
std::string connection_kind(const CloudResult<StagingExchangeConfiguration>& result) {
  if (!result) return std::string(agent_error_code_text(result.error().code));
  if (std::holds_alternative<StagingNotConfigured>(result->connection)) return "NotConfigured";
  if (const auto* unsupported = std::get_if<StagingUnsupportedDriver>(&result->connection)) {
    return unsupported->engine_known ? "Unsupported(known)" : "Unsupported(unknown)";
  }
  return "Settings";
}

// A read failure is flagged by EXPECT and returned as INVALID_SERVER_RESPONSE, so the table still
// records an outcome for that case.
CloudResult<StagingExchangeConfiguration> convert(const std::string& text,
                                                  std::optional<std::string_view> test_id = std::nullopt) {
  auto read = json::from_json<StagingConfigurationV1>(text);
  EXPECT_TRUE(read) << text << ": " << reading_error(read);
  if (!read) return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return convert_staging_configuration(*read, kToken, test_id);
}

std::string dialect_with(const std::string& key, const std::string& value) {
  std::string text = kDialect;
  const auto at = text.find("\"" + key + "\":");
  // The value starts after the quote, the key, the quote and the colon, which is key.size() + 3
  // characters from at. It ends at the next ',' or '}'. The key must be present in kDialect.
  const auto start = at + key.size() + 3;
  const auto end = text.find_first_of(",}", start);
  return text.replace(start, end - start, value);
}

TEST(StagingConversion, Table) {
  // Builds a list of 21 table names, "t0" to "t20". The table below expects this to convert to
  // INVALID_SERVER_RESPONSE.
  std::string tables21 = "[";
  for (int i = 0; i < 21; ++i) tables21 += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  tables21 += "]";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string_view> test_id;
    std::string outcome;
  };
  // Rules shown by the cases: a test id in the record is invalid when none was requested, and when
  // one is requested it must also be the envelope scope. A changed mysql dialect is a known but
  // unsupported engine, and the code is case-sensitive ("MySQL" is unknown). An unknown code is
  // not rejected for an empty dialect. A blank or missing username is invalid, and so is a
  // password flag with no envelope.
  const std::vector<Case> cases = {
      {"not configured", configuration(false, "null", "null"), std::nullopt, "NotConfigured"},
      {"21 tables", configuration(false, "null", "null", "null", kScope, tables21), std::nullopt, "INVALID_SERVER_RESPONSE"},
      {"test id on the exchange's own", configuration(false, "null", "null", "\"X\"", "X"), std::nullopt, "INVALID_SERVER_RESPONSE"},
      {"test answer", configuration(false, "null", "null", std::string("\"") + kTestId + "\"", kTestId), kTestId, "NotConfigured"},
      {"test scope differs", configuration(false, "null", "null", std::string("\"") + kTestId + "\"", kScope), kTestId, "INVALID_SERVER_RESPONSE"},
      {"test answer missing", configuration(false, "null", "null"), kTestId, "INVALID_SERVER_RESPONSE"},
      {"configured without database", configuration(true, database_type(), "null"), std::nullopt, "INVALID_SERVER_RESPONSE"},
      {"supported", configuration(true, database_type(), database()), std::nullopt, "Settings"},
      {"sixth dialect key", configuration(true, database_type("mysql", dialect_with("paging", R"("LIMIT_OFFSET","extra":1)")), database()), std::nullopt, "Unsupported(known)"},
      {"identifier 29", configuration(true, database_type("mysql", dialect_with("maxIdentifierLength", "29")), database()), std::nullopt, "Unsupported(known)"},
      {"identifier 256", configuration(true, database_type("mysql", dialect_with("maxIdentifierLength", "256")), database()), std::nullopt, "Unsupported(known)"},
      {"identifier 64.0", configuration(true, database_type("mysql", dialect_with("maxIdentifierLength", "64.0")), database()), std::nullopt, "Unsupported(known)"},
      {"paging lower case", configuration(true, database_type("mysql", dialect_with("paging", R"("limit_offset")")), database()), std::nullopt, "Unsupported(known)"},
      {"code MySQL", configuration(true, database_type("MySQL"), database()), std::nullopt, "Unsupported(unknown)"},
      {"unknown code, bad dialect", configuration(true, database_type("oracle", "{}"), database()), std::nullopt, "Unsupported(unknown)"},
      {"blank username", configuration(true, database_type(), database(R"("  ")")), std::nullopt, "INVALID_SERVER_RESPONSE"},
      {"no username", configuration(true, database_type(), database("null")), std::nullopt, "INVALID_SERVER_RESPONSE"},
      {"flag without envelope", configuration(true, database_type(), database().replace(database().find("false"), 5, "true")), std::nullopt, "INVALID_SERVER_RESPONSE"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_kind(convert(c.text, c.test_id)), c.outcome) << c.what;

  // An empty schema name becomes no schema, and no envelope gives no password. The identifier
  // length comes from the dialect, and the version keeps its full 64-bit value.
  auto settings = convert(configuration(true, database_type(), database(R"("sa")", R"("")")));
  ASSERT_EQ(connection_kind(settings), "Settings");
  const auto& connection = std::get<StagingConnectionSettings>(settings->connection);
  EXPECT_FALSE(connection.schema_name);
  EXPECT_FALSE(connection.password);
  EXPECT_EQ(connection.max_identifier_length, 128u);
  EXPECT_EQ(connection.engine, ErpDatabaseType::SqlServer);
  EXPECT_EQ(settings->version, 18446744073709551615ULL);
}

// Checks the exact serialized text. Fields come out in declaration order and empty optionals are
// written as null, except the heartbeat's importers, which is left out when absent but written as
// [] when empty.
TEST(StagingBodies, GoldenBytes) {
  ErpExchangeHeartbeatV1 with_importers{"0.1.20", {"sqlserver", "mysql"}, std::vector<StagingImporterHeartbeatV1>{{"imp", "t", std::nullopt}}};
  StagingConnectionTestResultV1 result{false, true, "DRIVER_UNSUPPORTED", std::nullopt, {"sqlserver", "mysql"},
                                       StagingServerProbeV1{"SQL Server", std::nullopt, "16", std::nullopt, std::nullopt},
                                       {StagingTableProbeV1{"erp_order", true, {StagingColumnProbeV1{"id", "bigint", std::nullopt, false}}}}};
  const std::vector<std::pair<Result<std::string, json::Error>, std::string>> cases = {
      {json::to_json(ErpExportClaimRequestV1{10}), R"({"maxCount":10})"},
      {json::to_json(ErpExportDeliveryV1{}), R"({"delivered":[],"failed":[]})"},
      {json::to_json(ErpExportDeliveryV1{{"E1"}, {{"E2", "payload \"order\" missing"}}}),
       R"({"delivered":["E1"],"failed":[{"exportId":"E2","errorMessage":"payload \"order\" missing"}]})"},
      {json::to_json(ErpExportResultsV1{{{"E1", std::nullopt, std::nullopt, std::nullopt}}}),
       R"({"results":[{"exportId":"E1","erpProcessedAt":null,"erpErrorMessage":null,"erpCustomerId":null}]})"},
      {json::to_json(ErpExchangeHeartbeatV1{std::nullopt, {"sqlserver", "mysql"}, std::nullopt}),
       R"({"agentVersion":null,"supportedDrivers":["sqlserver","mysql"]})"},
      {json::to_json(ErpExchangeHeartbeatV1{"0.1.20", {}, std::vector<StagingImporterHeartbeatV1>{}}),
       R"({"agentVersion":"0.1.20","supportedDrivers":[],"importers":[]})"},
      {json::to_json(with_importers),
       R"({"agentVersion":"0.1.20","supportedDrivers":["sqlserver","mysql"],"importers":[{"importerName":"imp","lastRunAt":"t","lastMessage":null}]})"},
      {json::to_json(result),
       R"({"connected":false,"driverSupported":true,"errorCode":"DRIVER_UNSUPPORTED","errorMessage":null,"supportedDrivers":["sqlserver","mysql"],)"
       R"("probe":{"productName":"SQL Server","productVersion":null,"majorVersion":"16","collation":null,"charset":null},)"
       R"("tables":[{"name":"erp_order","exists":true,"columns":[{"name":"id","dataType":"bigint","maxLength":null,"nullable":false}]}]})"},
  };
  for (const auto& [text, golden] : cases) {
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, golden);
  }
}

// reply installs one JSON reply on the fake, at the path prefixed with "/api/v1".
class StagingClient : public FakeCloudTest {
 protected:
  void reply(const std::string& method, const std::string& path, int status, const std::string& body) {
    ASSERT_TRUE(cloud().set_replies({FakeReply::json(method, "/api/v1" + path, status, body)}));
  }
};

TEST_F(StagingClient, ConfigurationWithPassword) {
  // The envelope is sealed with kToken and kScope, and the password contains non-ASCII text, so
  // the opened bytes are compared exactly.
  const std::string envelope = python_envelope_json({"--token", kToken, "--scope", kScope, "--password", "中间库"});
  reply("GET", std::string(kStagingConfigurationPath), 200,
        ok_envelope(configuration(true, database_type(), database(R"("sa")", R"("dbo")", envelope))));
  // The token is passed with surrounding blanks, yet the envelope still opens, so the blanks are
  // dropped before use.
  auto result = CloudStagingExchange(endpoint_).get_staging_configuration(std::string(" ") + kToken + " ");
  ASSERT_EQ(connection_kind(result), "Settings");
  const auto& settings = std::get<StagingConnectionSettings>(result->connection);
  ASSERT_TRUE(settings.password);
  EXPECT_EQ(settings.password->view(), "中间库");
  EXPECT_EQ(settings.schema_name, "dbo");

  // The same envelope under the test's scope does not open.
  reply("GET", std::string(kStagingConnectionTestPathPrefix) + kTestId, 200,
        ok_envelope(configuration(true, database_type(), database(R"("sa")", R"("dbo")", envelope),
                                  std::string("\"") + kTestId + "\"", kTestId)));
  EXPECT_EQ(connection_kind(CloudStagingExchange(endpoint_).get_staging_connection_test(kToken, kTestId)),
            "INVALID_SERVER_RESPONSE");
}

// An item lacking required fields becomes unreadable but keeps its id, and leaseExpiresAt is kept.
// Both requests are logged with the bodies built from the arguments.
TEST_F(StagingClient, ExportCallsSendTheirBodies) {
  reply("POST", std::string(kErpExportsClaimPath), 200,
        ok_envelope(R"({"items":[{"exportId":"E2","kind":"ORDER_CANCEL"}],"leaseExpiresAt":"later","serverTime":"now"})"));
  auto claim = CloudStagingExchange(endpoint_).claim_erp_exports(kToken, 20);
  ASSERT_TRUE(claim) << code_of(claim);
  ASSERT_EQ(claim->items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UnreadableErpExport>(claim->items[0]));
  EXPECT_EQ(claim->lease_expires_at, "later");

  reply("POST", std::string(kErpExportsDeliveredPath), 200, ok_envelope(R"({"accepted":[],"ignored":["E2"]})"));
  auto ack = CloudStagingExchange(endpoint_).report_erp_exports_delivered(
      kToken, ErpExportDeliveryV1{{}, {{"E2", "unreadable"}}});
  ASSERT_TRUE(ack) << code_of(ack);
  EXPECT_EQ(ack->ignored, std::vector<std::string>{"E2"});

  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request_line, "POST /api/v1/machine-erp/exports/claim HTTP/1.1");
  EXPECT_EQ(log[0].body, R"({"maxCount":20})");
  EXPECT_EQ(log[1].body, R"({"delivered":[],"failed":[{"exportId":"E2","errorMessage":"unreadable"}]})");
}

// Envelope judging for the result post: null data is invalid while {} succeeds. Envelope codes -5
// and 600 are rejected and 429 means unavailable. HTTP 600 and 404 are rejected, 403 means
// authorization rejected, and 503 means unavailable.
TEST_F(StagingClient, JudgingTable) {
  const std::string result_path = std::string(kStagingConnectionTestPathPrefix) + kTestId + "/result";
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {200, R"({"success":true,"code":0,"message":"ok","data":null})", "INVALID_SERVER_RESPONSE"},
      {200, R"({"success":true,"code":0,"message":"ok","data":{}})", "(success)"},
      {200, R"({"success":false,"code":-5,"message":""})", "BACKEND_REQUEST_REJECTED"},
      {200, R"({"success":false,"code":429,"message":""})", "BACKEND_UNAVAILABLE"},
      {200, R"({"success":false,"code":600,"message":""})", "BACKEND_REQUEST_REJECTED"},
      {403, "{}", "AUTHORIZATION_REJECTED"},
      {503, "{}", "BACKEND_UNAVAILABLE"},
      {600, "{}", "BACKEND_REQUEST_REJECTED"},
      {404, "{}", "BACKEND_REQUEST_REJECTED"},
  };
  for (const auto& c : cases) {
    reply("POST", result_path, c.status, c.body);
    EXPECT_EQ(code_of(CloudStagingExchange(endpoint_).post_staging_connection_test_result(
                  kToken, kTestId, StagingConnectionTestResultV1{})),
              c.code)
        << c.status << " " << c.body;
  }
  // The log is cleared so the checks below can show that none of these calls reached the fake.
  ASSERT_TRUE(cloud().clear_log());
  // A lowercase test id and a 25-character id are both refused locally as invalid.
  EXPECT_EQ(code_of(CloudStagingExchange(endpoint_).post_staging_connection_test_result(
                kToken, "01hzx3q4w5e6r7t8y9u0iopasd", {})),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudStagingExchange(endpoint_).get_staging_connection_test(kToken, "01HZX3Q4W5E6R7T8Y9U0IOPAS")),
            "INVALID_SERVER_RESPONSE");
  // A token made only of blanks counts as missing configuration.
  EXPECT_EQ(code_of(CloudStagingExchange(endpoint_).claim_erp_exports("   ", 20)), "CONFIGURATION_MISSING");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace brenvia::cloud
