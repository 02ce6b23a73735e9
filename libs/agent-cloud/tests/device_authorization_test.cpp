// The device authorization record and its client, the client against the fake cloud.

#include "agent-cloud/device_authorization.hpp"

#include <gtest/gtest.h>

#include <string>

#include "peers/cloud_test_support.hpp"
#include "peers/authorization_records.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;
using Capability = DeviceCapabilityV1;

using test_peers::authorization_record;
using test_peers::authorization_record_json;

// Built once by the shared peer helper, this valid record text is read directly in the reading
// tests and is also wrapped in reply envelopes, so it must decode to authorization_record().
const std::string kRecord = authorization_record_json();

// Pastes data in unchanged after a success envelope with code 0 and an empty message, so callers
// can wrap broken or edited records to see how the client treats them.
std::string success_envelope(const std::string& data) {
  return R"({"success":true,"code":0,"message":"","data":)" + data + "}";
}

// The JSON helper and the struct helper must describe the same record, or this equality fails.
TEST(DeviceAuthorizationRecord, ReadsEveryField) {
  auto record = json::from_json<MiddlewareDeviceAuthorizationV1>(kRecord);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(*record, authorization_record());
}

TEST(DeviceAuthorizationRecord, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // These cases pin the reading rules. Capabilities must be a present array of upper-case known
  // names, but empty and repeated lists are accepted. Status is a name or a one-key object whose
  // value is null. The source id may be null or absent. Unknown keys are skipped whatever they
  // hold. A repeated key fails. The positional array form needs eleven elements, so ten fails.
  const Case cases[] = {
      {"empty capability list", authorization_record_json("capabilities", "[]"), true},
      {"repeated capability", authorization_record_json("capabilities", R"(["ERP_SYNC","ERP_SYNC"])"), true},
      {"capability in lower case", authorization_record_json("capabilities", R"(["erp_sync"])"), false},
      {"unknown capability", authorization_record_json("capabilities", R"(["PRINT_ALL"])"), false},
      {"capabilities null", authorization_record_json("capabilities", "null"), false},
      {"capabilities missing", authorization_record_json("capabilities", ""), false},
      {"status DISABLED", authorization_record_json("status", R"("DISABLED")"), true},
      {"status as a one-key object", authorization_record_json("status", R"({"NORMAL": null})"), true},
      {"status as an object with a body", authorization_record_json("status", R"({"NORMAL": {}})"), false},
      {"status null", authorization_record_json("status", "null"), false},
      {"status as a number", authorization_record_json("status", "0"), false},
      {"source id null", authorization_record_json("externalDatabaseSourceUniqueId", "null"), true},
      {"source id missing", authorization_record_json("externalDatabaseSourceUniqueId", ""), true},
      {"empty organisation id", authorization_record_json("organizationUniqueId", R"("")"), true},
      {"device name null", authorization_record_json("deviceName", "null"), false},
      {"device name missing", authorization_record_json("deviceName", ""), false},
      {"bound user role missing", authorization_record_json("boundUserRole", ""), false},
      {"unknown key skipped", authorization_record_json("future", R"({"a": [1, {"b": null}]})"), true},
      {"key twice", authorization_record_json("clientId", R"("a", "clientId": "b")"), false},
      {"array form", R"(["O","N",null,"U","A","R","D","C","N",["ERP_EXCHANGE"],"DISABLED"])", true},
      {"array form short", R"(["O","N",null,"U","A","R","D","C","N",[]])", false},
  };
  // On a wrong outcome, the case name, the reader's error message and the input text are all
  // printed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = json::from_json<MiddlewareDeviceAuthorizationV1>(c.text);
    EXPECT_EQ(record.has_value(), c.readable) << (record ? "" : record.error().message()) << "\n" << c.text;
  }
  // Reading successfully is not enough here: DISABLED must also land on the matching enum member.
  auto disabled =
      json::from_json<MiddlewareDeviceAuthorizationV1>(authorization_record_json("status", R"("DISABLED")"));
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->status, DeviceAuthorizationStatus::DISABLED);
  // Repeated capabilities are kept in order with their duplicates, not collapsed.
  auto repeated = json::from_json<MiddlewareDeviceAuthorizationV1>(
      authorization_record_json("capabilities", R"(["ERP_SYNC","ERP_EXCHANGE","ERP_SYNC"])"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->capabilities,
            (std::vector<Capability>{Capability::ERP_SYNC, Capability::ERP_EXCHANGE, Capability::ERP_SYNC}));
  // A null source id becomes an empty optional.
  auto no_source = json::from_json<MiddlewareDeviceAuthorizationV1>(
      authorization_record_json("externalDatabaseSourceUniqueId", "null"));
  ASSERT_TRUE(no_source);
  EXPECT_FALSE(no_source->external_database_source_unique_id.has_value());
}

// reply() queues one canned JSON reply for a GET on the authorization path, and authorizer()
// builds a new client aimed at the fixture's endpoint each time it is called.
class DeviceAuthorizationClient : public FakeCloudTest {
 protected:
  // A fatal assertion inside a void helper returns only from the helper, so the calling test keeps
  // running after a failed setup.
  void reply(int status, const std::string& body) {
    ASSERT_TRUE(
        cloud().set_replies({FakeReply::json("GET", "/api/v1/middleware-devices/authorization", status, body)}));
  }
  CloudDeviceAuthorizer authorizer() const { return CloudDeviceAuthorizer(endpoint_); }
};

// The call goes through the DeviceAuthorizer base reference, which shows the cloud client works
// through that interface; the test then checks both the decoded envelope and the request the fake
// cloud logged.
TEST_F(DeviceAuthorizationClient, ReturnsOrganisationDeviceAndCapabilities) {
  reply(200, std::string(R"({"success":true,"code":0,"message":"ok","data":)") + kRecord + "}");
  const CloudDeviceAuthorizer cloud_authorizer = authorizer();
  const DeviceAuthorizer& through_interface = cloud_authorizer;

  // The token has two leading spaces and three trailing bytes; the header check below expects all
  // of them removed.
  auto answer = through_interface.fetch_device_authorization("  device-token\xE3\x80\x80");
  ASSERT_TRUE(answer) << code_of(answer);
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->code, 0);
  EXPECT_EQ(answer->message, "ok");
  ASSERT_TRUE(answer->data.has_value());
  EXPECT_EQ(*answer->data, authorization_record());

  auto log = cloud().log();
  ASSERT_TRUE(log);
  // Exactly one request must reach the cloud for one fetch.
  ASSERT_EQ(log->requests.size(), 1u);
  EXPECT_EQ(log->requests[0].request_line, "GET /api/v1/middleware-devices/authorization HTTP/1.1");
  // The token is sent trimmed.
  EXPECT_NE(std::find(log->requests[0].header_lines.begin(), log->requests[0].header_lines.end(),
                      "Authorization: Bearer device-token"),
            log->requests[0].header_lines.end());
}

// A 200 reply is handed back as it was read: success false, code 401 and the message all reach the
// caller and are not turned into an error. A success whose data is null also comes back as a
// success with no record.
TEST_F(DeviceAuthorizationClient, EnvelopeIsHandedOverUnjudged) {
  reply(200, R"({"success":false,"code":401,"message":"设备已解绑"})");
  auto refused = authorizer().fetch_device_authorization("tok");
  ASSERT_TRUE(refused) << code_of(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->code, 401);
  EXPECT_EQ(refused->message, "设备已解绑");
  EXPECT_FALSE(refused->data.has_value());

  reply(200, R"({"success":true,"code":0,"message":"","data":null})");
  auto empty = authorizer().fetch_device_authorization("tok");
  ASSERT_TRUE(empty) << code_of(empty);
  EXPECT_TRUE(empty->success);
  EXPECT_FALSE(empty->data.has_value());
}

// Each failure must equal cloud_error(code) exactly, so no status, body or parser detail can ride
// along. 401 and 403 give AUTHORIZATION_REJECTED whatever the body. Other non-200 statuses,
// including 302, and 404 with a valid body, give BACKEND_UNAVAILABLE. A 200 whose body is not one
// complete envelope holding a valid record gives INVALID_SERVER_RESPONSE.
TEST_F(DeviceAuthorizationClient, FailuresAreCodesWithoutDetail) {
  const std::string good = success_envelope(kRecord);
  struct Case {
    const char* name;
    int status;
    std::string body;
    AgentErrorCode code;
  };
  const Case cases[] = {
      {"403 whatever its body", 403, good, AgentErrorCode::AUTHORIZATION_REJECTED},
      {"401", 401, "", AgentErrorCode::AUTHORIZATION_REJECTED},
      {"404", 404, good, AgentErrorCode::BACKEND_UNAVAILABLE},
      {"500", 500, "oops", AgentErrorCode::BACKEND_UNAVAILABLE},
      {"302", 302, good, AgentErrorCode::BACKEND_UNAVAILABLE},
      {"not JSON", 200, "<html>gateway</html>", AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"truncated JSON", 200, good.substr(0, good.size() / 2), AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"wrong envelope", 200, R"({"ok":true,"data":{}})", AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"unknown capability", 200, success_envelope(authorization_record_json("capabilities", R"(["TELEPORT"])")),
       AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"record without deviceName", 200, success_envelope(authorization_record_json("deviceName", "")),
       AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"text after the envelope", 200, good + "\n{}", AgentErrorCode::INVALID_SERVER_RESPONSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(c.status, c.body);
    auto answer = authorizer().fetch_device_authorization("tok");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), cloud_error(c.code));
  }

  // An oversize reply is refused by the engine.
  FakeReply big = FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, "");
  // The reply body is made of spaces, one byte more than kMaxJsonReplyBytes.
  big.body_fill = std::pair{' ', kMaxJsonReplyBytes + 1};
  ASSERT_TRUE(cloud().set_replies({big}));
  auto oversize = authorizer().fetch_device_authorization("tok");
  ASSERT_FALSE(oversize);
  EXPECT_EQ(oversize.error(), cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
}

// Four tokens are refused: one of 8193 characters, one of only spaces, one with a trailing
// newline, and an empty one. Each gives CONFIGURATION_MISSING, and the empty request log shows
// none reached the cloud even though a reply was queued.
TEST_F(DeviceAuthorizationClient, BadTokenIsRefusedBeforeAnyRequest) {
  reply(200, "{}");
  for (const std::string& token : {std::string(8193, 't'), std::string("  "), std::string("tok\n"), std::string()}) {
    auto answer = authorizer().fetch_device_authorization(token);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), cloud_error(AgentErrorCode::CONFIGURATION_MISSING));
  }
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace brenvia::cloud
