/*
 * Checks the JSON records sent over the device configuration pipe, in both directions. The
 * response writer must emit every member in a fixed order, with null for absent values. The
 * request and response readers take either an object or a positional array, and refuse unknown,
 * missing or repeated keys, unknown enum names and trailing text. Writing then reading a request
 * must give back the same token. A moved-from request must leave no token bytes behind.
 */
#include "agent-windows/configuration_pipe_records.hpp"

#include <gtest/gtest.h>

namespace brenvia::windows {
namespace {

using cloud::DeviceCapabilityV1;

TEST(ConfigurationPipeRecords, RepliesWriteEveryMemberInOrderWithNullsForAbsentValues) {
  DeviceConfigurationResponseV1 success;
  success.success = true;
  success.organizationName = "示例医药";
  success.deviceName = "前台 \"1\"";
  // ERP_SYNC is listed twice on purpose: the expected text keeps both copies in their given order,
  // so the writer neither removes duplicates nor sorts.
  success.capabilities = {DeviceCapabilityV1::ERP_SYNC, DeviceCapabilityV1::SHIPPING_PRINT,
                          DeviceCapabilityV1::ERP_SYNC};
  success.servicePolicy = ServicePolicyV1::AUTOMATIC_AND_RUNNING;
  EXPECT_EQ(*write_device_configuration_response(success),
            "{\"protocolVersion\":1,\"success\":true,\"organizationName\":\"示例医药\",\"deviceName\":\"前台 \\\"1\\\"\","
            "\"capabilities\":[\"ERP_SYNC\",\"SHIPPING_PRINT\",\"ERP_SYNC\"],"
            "\"servicePolicy\":\"AUTOMATIC_AND_RUNNING\",\"errorCode\":null}");
  // A failed reply still writes every member: the absent strings and policy as null, but
  // capabilities as an empty array rather than null.
  EXPECT_EQ(*write_device_configuration_response(invalid_request_response()),
            "{\"protocolVersion\":1,\"success\":false,\"organizationName\":null,\"deviceName\":null,"
            "\"capabilities\":[],\"servicePolicy\":null,\"errorCode\":\"INVALID_SERVER_RESPONSE\"}");
}

TEST(ConfigurationPipeRecords, RequestReaderTakesOnlyTheTwoKeysOnce) {
  struct Case {
    std::string body;
    bool accepted;
  };
  // The array form is positional, [version, token]. Surrounding whitespace is allowed. Version 2
  // is accepted while 65536 and the string "1" are refused, so the reader checks the type and a
  // numeric range, not the value 1. A second document, trailing text, a duplicate key, an extra
  // key, a null token and arrays of the wrong length are all refused.
  const Case cases[] = {
      {R"({"protocolVersion":1,"accessToken":"abc"})", true},
      {R"({"accessToken":"abc","protocolVersion":2})", true},  // the version is judged by the server
      {"[1,\"abc\"]", true},
      {" {\"protocolVersion\":1,\"accessToken\":\"abc\"}\r\n\t ", true},
      {R"({"protocolVersion":1,"accessToken":"abc","extra":1})", false},
      {R"({"protocolVersion":1})", false},
      {R"({"protocolVersion":1,"accessToken":"a","accessToken":"b"})", false},
      {R"({"protocolVersion":1,"accessToken":"abc"}x)", false},
      {R"({"protocolVersion":1,"accessToken":"abc"}{})", false},
      {R"({"protocolVersion":65536,"accessToken":"abc"})", false},
      {R"({"protocolVersion":"1","accessToken":"abc"})", false},
      {R"({"protocolVersion":1,"accessToken":null})", false},
      {"[1]", false},
      {"[1,\"abc\",2]", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto request = read_device_configuration_request(c.body);
    EXPECT_EQ(request.has_value(), c.accepted) << c.body;
    // Every accepted body carries the token "abc", so one expected value covers all the accepted
    // cases.
    if (request) {
      EXPECT_EQ(request->accessToken, "abc");
    }
  }
}

TEST(ConfigurationPipeRecords, RequestWriterIsCompactAndRoundTrips) {
  // The quote and the newline in the token check that the writer escapes them and adds no spaces
  // between members.
  DeviceConfigurationRequestV1 request(1, "tok\"en\n");
  auto text = write_device_configuration_request(request);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"protocolVersion\":1,\"accessToken\":\"tok\\\"en\\n\"}");
  auto back = read_device_configuration_request(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->accessToken, "tok\"en\n");
}

TEST(ConfigurationPipeRecords, ResponseReaderRefusesWhatTheClientMayNotAccept) {
  struct Case {
    std::string body;
    bool accepted;
  };
  // The response reader allows absent optional members but requires capabilities. A capability may
  // be a bare name or an object keyed by the name. The array form must have all seven positions,
  // so the last case, with six, is refused.
  const Case cases[] = {
      {R"({"protocolVersion":1,"success":false,"capabilities":[]})", true},  // absent optionals are null
      {R"({"protocolVersion":1,"success":true,"capabilities":[{"ERP_EXCHANGE":null}],"servicePolicy":"MANUAL_AND_STOPPED"})",
       true},
      {R"([1,true,"o","d",["ERP_SYNC"],"AUTOMATIC_AND_RUNNING",null])", true},
      {R"({"protocolVersion":1,"success":false})", false},
      {R"({"protocolVersion":1,"success":false,"capabilities":["PRINTING"]})", false},
      {R"({"protocolVersion":1,"success":false,"capabilities":[],"extra":null})", false},
      {R"({"protocolVersion":1,"success":false,"capabilities":[],"success":false})", false},
      {R"({"protocolVersion":1,"success":false,"capabilities":[],"servicePolicy":"ALWAYS"})", false},
      {R"([1,true,"o","d",["ERP_SYNC"],"AUTOMATIC_AND_RUNNING"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_device_configuration_response(c.body).has_value(), c.accepted) << c.body;
  }
  // A minimal failure reply compares equal to a default-constructed response, so the defaults are
  // success false, null strings and policy, and no capabilities.
  auto reply = read_device_configuration_response(R"({"protocolVersion":1,"success":false,"capabilities":[]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, DeviceConfigurationResponseV1{});
}

TEST(ConfigurationPipeRecords, MovedFromRequestsKeepNoTokenBytes) {
  // The eleven characters of "short-token" fit in the string's inline buffer. The pointer taken
  // next therefore points into first's own storage, which stays valid after the move.
  DeviceConfigurationRequestV1 first(1, "short-token");  // held inline by the string
  const char* inline_bytes = first.accessToken.data();
  DeviceConfigurationRequestV1 second(std::move(first));
  EXPECT_EQ(second.accessToken, "short-token");
  EXPECT_TRUE(first.accessToken.empty());
  // The move must zero all eleven former token bytes in the moved-from buffer, not just mark the
  // string empty.
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(inline_bytes[i], '\0');
}

}  // namespace
}  // namespace brenvia::windows
