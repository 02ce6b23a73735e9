// Status classification and the response envelope, for every endpoint family.

#include "agent-cloud/cloud_reply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "peers/cloud_test_support.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;
using Code = AgentErrorCode;
using F = CloudFamily;

struct Expected {
  Expected() = default;
  Expected(Code c, std::optional<std::int32_t> backend = std::nullopt, std::optional<std::string> trace = std::nullopt)
      : code(c), backend_code(backend), trace_id(std::move(trace)) {}
  std::optional<Code> code;  // none: no error
  std::optional<std::int32_t> backend_code;
  std::optional<std::string> trace_id;
};

std::string describe(const std::optional<CloudError>& error) {
  if (!error) return "(no error)";
  std::string text(agent_error_code_text(error->code));
  if (error->backend_code) text += " backend " + std::to_string(*error->backend_code);
  if (error->trace_id) text += " trace " + *error->trace_id;
  if (error->message) text += " message";
  return text;
}

std::string describe(const Expected& expected) {
  if (!expected.code) return "(no error)";
  CloudError error = cloud_error(*expected.code, expected.backend_code, expected.trace_id);
  return describe(std::optional<CloudError>(error));
}

struct StatusCase {
  F family;
  std::uint32_t status;
  Expected expected;
};

TEST(StatusClassification, EveryFamilyTable) {
  const Code AUTH = Code::AUTHORIZATION_REJECTED, DOWN = Code::BACKEND_UNAVAILABLE,
             REJECTED = Code::BACKEND_REQUEST_REJECTED, ERP = Code::ERP_SYNC_REJECTED,
             CONFIG = Code::ERP_CONFIGURATION_MISSING, CONFLICT = Code::COMMAND_CONFLICT;
  const StatusCase cases[] = {
      {F::DeviceAuthorization, 200, {}},
      {F::DeviceAuthorization, 299, {}},
      {F::DeviceAuthorization, 401, {AUTH}},
      {F::DeviceAuthorization, 403, {AUTH}},
      {F::DeviceAuthorization, 404, {DOWN}},
      {F::DeviceAuthorization, 500, {DOWN}},
      {F::DeviceAuthorization, 302, {DOWN}},
      {F::DeviceAuthorization, 199, {DOWN}},
      {F::DeviceAuthorization, 300, {DOWN}},

      {F::MachineAgent, 204, {}},
      {F::MachineAgent, 401, {AUTH}},
      {F::MachineAgent, 403, {AUTH}},
      {F::MachineAgent, 409, {CONFLICT}},
      {F::MachineAgent, 302, {DOWN}},
      {F::MachineAgent, 400, {DOWN}},
      {F::MachineAgent, 429, {DOWN}},
      {F::MachineAgent, 500, {DOWN}},
      {F::MachineAgent, 101, {DOWN}},

      {F::ErpSync, 201, {}},
      {F::ErpSync, 401, {AUTH}},
      {F::ErpSync, 403, {AUTH}},
      {F::ErpSync, 408, {DOWN}},
      {F::ErpSync, 425, {DOWN}},
      {F::ErpSync, 429, {DOWN}},
      {F::ErpSync, 500, {DOWN}},
      {F::ErpSync, 599, {DOWN}},
      {F::ErpSync, 600, {DOWN}},
      {F::ErpSync, 400, {ERP}},
      {F::ErpSync, 404, {ERP}},
      {F::ErpSync, 409, {ERP}},
      {F::ErpSync, 302, {ERP}},
      {F::ErpSync, 100, {ERP}},

      {F::ErpConfiguration, 200, {}},
      {F::ErpConfiguration, 401, {AUTH}},
      {F::ErpConfiguration, 403, {AUTH}},
      {F::ErpConfiguration, 404, {CONFIG}},
      {F::ErpConfiguration, 409, {CONFIG}},
      {F::ErpConfiguration, 400, {DOWN}},
      {F::ErpConfiguration, 408, {DOWN}},
      {F::ErpConfiguration, 500, {DOWN}},
      {F::ErpConfiguration, 302, {DOWN}},

      {F::StagingExchange, 200, {}},
      {F::StagingExchange, 401, {AUTH}},
      {F::StagingExchange, 403, {AUTH}},
      {F::StagingExchange, 408, {DOWN}},
      {F::StagingExchange, 425, {DOWN}},
      {F::StagingExchange, 429, {DOWN}},
      {F::StagingExchange, 500, {DOWN}},
      {F::StagingExchange, 599, {DOWN}},
      {F::StagingExchange, 600, {REJECTED}},
      {F::StagingExchange, 400, {REJECTED}},
      {F::StagingExchange, 409, {REJECTED}},
      {F::StagingExchange, 302, {REJECTED}},

      {F::MachineShipping, 200, {}},
      {F::MachineShipping, 401, {AUTH, 401}},
      {F::MachineShipping, 403, {AUTH, 403}},
      {F::MachineShipping, 408, {DOWN, 408}},
      {F::MachineShipping, 425, {DOWN, 425}},
      {F::MachineShipping, 429, {DOWN, 429}},
      {F::MachineShipping, 500, {DOWN, 500}},
      {F::MachineShipping, 600, {DOWN, 600}},
      {F::MachineShipping, 404, {REJECTED, 404}},
      {F::MachineShipping, 409, {REJECTED, 409}},
      {F::MachineShipping, 302, {REJECTED, 302}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("family " + std::to_string(static_cast<int>(c.family)) + " status " + std::to_string(c.status));
    EXPECT_EQ(describe(judge_status(c.family, c.status)), describe(c.expected));
  }
}

struct EnvelopeCase {
  F family;
  std::int32_t code;
  const char* data;  // JSON text of the payload, or null for none
  Expected expected;
};

TEST(FailedEnvelope, EveryFamilyTable) {
  const Code AUTH = Code::AUTHORIZATION_REJECTED, DOWN = Code::BACKEND_UNAVAILABLE,
             REJECTED = Code::BACKEND_REQUEST_REJECTED, ERP = Code::ERP_SYNC_REJECTED,
             CONFIG = Code::ERP_CONFIGURATION_MISSING, CONFLICT = Code::COMMAND_CONFLICT,
             INVALID = Code::INVALID_SERVER_RESPONSE;
  const std::string trace128(128, 't');
  const std::string trace129(129, 't');
  const std::string data128 = R"({"traceId":")" + trace128 + R"("})";
  const std::string data129 = R"({"traceId":")" + trace129 + R"("})";
  const EnvelopeCase cases[] = {
      {F::MachineAgent, 401, nullptr, {AUTH}},
      {F::MachineAgent, 403, nullptr, {AUTH}},
      {F::MachineAgent, 409, nullptr, {CONFLICT}},
      {F::MachineAgent, 400, nullptr, {DOWN}},
      {F::MachineAgent, 500, nullptr, {DOWN}},
      {F::MachineAgent, 0, nullptr, {DOWN}},

      {F::ErpSync, 401, nullptr, {AUTH}},
      {F::ErpSync, 403, nullptr, {AUTH}},
      {F::ErpSync, 429, nullptr, {DOWN}},
      {F::ErpSync, 503, nullptr, {DOWN}},
      {F::ErpSync, 600, nullptr, {ERP}},
      {F::ErpSync, 0, nullptr, {ERP}},
      {F::ErpSync, -1, nullptr, {ERP}},
      {F::ErpSync, 404, nullptr, {ERP}},

      {F::ErpConfiguration, 403, nullptr, {AUTH}},
      {F::ErpConfiguration, 404, nullptr, {CONFIG}},
      {F::ErpConfiguration, 409, nullptr, {CONFIG}},
      {F::ErpConfiguration, 402, nullptr, {DOWN}},
      {F::ErpConfiguration, 405, nullptr, {DOWN}},
      {F::ErpConfiguration, 408, nullptr, {DOWN}},
      {F::ErpConfiguration, 500, nullptr, {DOWN}},

      {F::StagingExchange, 401, nullptr, {AUTH}},
      {F::StagingExchange, 425, nullptr, {DOWN}},
      {F::StagingExchange, 599, nullptr, {DOWN}},
      {F::StagingExchange, 600, nullptr, {REJECTED}},
      {F::StagingExchange, 0, nullptr, {REJECTED}},
      {F::StagingExchange, -401, nullptr, {REJECTED}},
      {F::StagingExchange, 400, nullptr, {REJECTED}},

      {F::MachineShipping, 401, nullptr, {AUTH, 401}},
      {F::MachineShipping, 429, R"({"traceId":"abc"})", {DOWN, 429}},
      {F::MachineShipping, 404, nullptr, {REJECTED, 404}},
      {F::MachineShipping, 1, nullptr, {REJECTED, 1}},
      {F::MachineShipping, 499, nullptr, {REJECTED, 499}},
      {F::MachineShipping, 503, R"({"traceId":"abc"})", {DOWN, 503, "abc"}},
      {F::MachineShipping, 500, data128.c_str(), {DOWN, 500, trace128}},
      {F::MachineShipping, 500, data129.c_str(), {DOWN, 500}},
      {F::MachineShipping, 500, R"({"traceId":""})", {DOWN, 500}},
      {F::MachineShipping, 500, R"({"traceId":"a\u0001b"})", {DOWN, 500}},
      {F::MachineShipping, 500, R"({"traceId":7})", {DOWN, 500}},
      {F::MachineShipping, 500, R"(["abc"])", {DOWN, 500}},
      {F::MachineShipping, 599, nullptr, {DOWN, 599}},
      {F::MachineShipping, 0, nullptr, {INVALID}},
      {F::MachineShipping, -5, nullptr, {INVALID}},
      {F::MachineShipping, 600, R"({"traceId":"abc"})", {INVALID}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("family " + std::to_string(static_cast<int>(c.family)) + " code " + std::to_string(c.code));
    std::optional<json::CanonicalTree> data;
    if (c.data != nullptr) {
      auto parsed = json::parse_tree_l(c.data);
      ASSERT_TRUE(parsed) << c.data;
      data = std::move(*parsed);
    }
    const CloudError error = judge_failed_envelope(c.family, c.code, data ? &*data : nullptr);
    EXPECT_EQ(describe(std::optional<CloudError>(error)), describe(c.expected));
  }
}

// ---- Envelope reading ----------------------------------------------------------------------------------

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(EnvelopeReader, AcceptedAndRefusedBodies) {
  struct Case {
    std::string body;
    bool readable;
  };
  const Case cases[] = {
      {R"({"success":true,"code":0,"message":"m"})", true},
      {R"({"success":true,"code":0,"message":"m","data":null})", true},
      {R"({"success":true,"code":0,"message":null})", false},
      {R"({"success":true,"code":0,"data":{"a":1}})", false},
      {R"({"message":"m"})", false},
      {R"({"success":true,"code":200.0,"message":"m"})", false},
      {R"({"success":true,"code":200.5,"message":"m"})", false},
      {R"({"success":true,"code":2e2,"message":"m"})", false},
      {R"({"success":true,"code":2147483648,"message":"m"})", false},
      {R"({"success":true,"code":"200","message":"m"})", false},
      {R"({"success":true,"code":-2147483648,"message":"m"})", true},
      {R"({"success":1,"code":0,"message":"m"})", false},
      {R"({"Success":true,"code":0,"message":""})", false},
      {R"({"success":true,"code":0,"message":"m","data":null,"data":{}})", false},
      {R"({"success":true,"success":true,"code":0,"message":"m"})", false},
      {R"([true,0,"m"])", true},
      {R"([true,0,"m",null])", true},
      {R"([true,0])", false},
      {R"([true,0,"m",null,1])", false},
      {"{\"success\":true,\"code\":0,\"message\":\"m\"}\r\n  \n\t", true},
      {R"({"success":true,"code":0,"message":"m"}x)", false},
      {R"({"success":true,"code":0,"message":"m"}{})", false},
      {"\xEF\xBB\xBF{\"success\":true,\"code\":0,\"message\":\"m\"}", false},
      {"", false},
      {"null", false},
      {R"("s")", false},
      {R"({"success":true,"code":0,"message":"m",)", false},
      {R"({"success":true,"code":0,"message":"m","data":{"a":[1,2)", false},
      {R"({"success":true,"code":0,"message":"m","traceId":"abc","extra":{"x":[1,{"y":null}]}})", true},
      {R"({"success":true,"code":0,"message":"m","data":)" + nested_arrays(126) + "}", true},
      {R"({"success":true,"code":0,"message":"m","data":)" + nested_arrays(127) + "}", false},
      {R"({"success":true,"code":0,"message":"m","skipped":)" + nested_arrays(127) + "}", true},
      {R"({"success":true,"code":0,"message":"m","skipped":)" + nested_arrays(100000) + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto envelope = read_api_response<json::CanonicalTree>(c.body);
    EXPECT_EQ(envelope.has_value(), c.readable) << (envelope ? "" : envelope.error().message());
  }
}

TEST(EnvelopeReader, KeepsTheFieldsAsRead) {
  auto envelope = read_api_response<json::CanonicalTree>(
      R"({"data":{"b":2,"a":1},"message":"信息","code":-7,"success":false,"unknown":null})");
  ASSERT_TRUE(envelope) << envelope.error().message();
  EXPECT_FALSE(envelope->success);
  EXPECT_EQ(envelope->code, -7);
  EXPECT_EQ(envelope->message, "信息");
  ASSERT_TRUE(envelope->data.has_value());
  EXPECT_EQ(*json::write_tree(*envelope->data), R"({"a":1,"b":2})");
}

struct Payload {
  std::string name;
  friend bool operator==(const Payload&, const Payload&) = default;
};
const json::Record<Payload>& json_codec(json::Tag<Payload>) {
  static const json::Record<Payload> codec =
      json::Record<Payload>("Payload", json::UnknownKeys::refuse).field("name", &Payload::name);
  return codec;
}

TEST(MachineAgentReply, JudgedByEnvelope) {
  struct Case {
    const char* body;
    std::optional<Code> code;  // none: the payload
  };
  const Case cases[] = {
      {R"({"success":true,"code":0,"message":"","data":{"name":"n"}})", std::nullopt},
      {R"({"success":true,"code":0,"message":"","data":null})", Code::INVALID_SERVER_RESPONSE},
      {R"({"success":true,"code":0,"message":""})", Code::INVALID_SERVER_RESPONSE},
      {R"({"success":true,"code":0,"data":{"name":"n"}})", Code::INVALID_SERVER_RESPONSE},
      {R"({"success":true,"code":0,"message":"","data":{"name":"n","extra":1}})", Code::INVALID_SERVER_RESPONSE},
      {R"({"success":false,"code":409,"message":"busy"})", Code::COMMAND_CONFLICT},
      {R"({"success":false,"code":403,"message":""})", Code::AUTHORIZATION_REJECTED},
      {R"({"success":false,"code":500,"message":""})", Code::BACKEND_UNAVAILABLE},
      {R"({"success":false,"code":400,"message":""})", Code::BACKEND_UNAVAILABLE},
      {"not json", Code::INVALID_SERVER_RESPONSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto judged = judge_machine_agent_reply<Payload>(c.body);
    if (!c.code) {
      ASSERT_TRUE(judged) << code_of(judged);
      EXPECT_EQ(judged->name, "n");
    } else {
      ASSERT_FALSE(judged);
      // The cloud's message and code never travel in the error.
      EXPECT_EQ(judged.error(), cloud_error(*c.code));
    }
  }
}

TEST(JudgeReply, StatusFirstThenEnvelope) {
  const std::string ok = R"({"success":true,"code":0,"message":"","data":{"name":"n"}})";
  struct Case {
    F family;
    std::uint32_t status;
    std::string body;
    std::optional<Code> code;
  };
  const Case cases[] = {
      {F::ErpSync, 200, ok, std::nullopt},
      {F::ErpSync, 409, ok, Code::ERP_SYNC_REJECTED},  // the body is not read
      {F::ErpSync, 200, R"({"success":false,"code":429,"message":""})", Code::BACKEND_UNAVAILABLE},
      {F::StagingExchange, 200, "<html>", Code::INVALID_SERVER_RESPONSE},
      {F::ErpConfiguration, 200, R"({"success":false,"code":409,"message":""})", Code::ERP_CONFIGURATION_MISSING},
      {F::MachineAgent, 409, "", Code::COMMAND_CONFLICT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto judged = judge_reply<Payload>(c.family, CloudResponse{c.status, c.body, std::nullopt});
    if (!c.code) {
      EXPECT_TRUE(judged) << code_of(judged);
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error(), cloud_error(*c.code));
    }
  }
  // A machine-shipping reply is read untyped, so a failure can carry the trace id.
  auto shipping = judge_reply<json::CanonicalTree>(
      F::MachineShipping,
      CloudResponse{200, R"({"success":false,"code":503,"message":"","data":{"traceId":"t-1"}})", std::nullopt});
  ASSERT_FALSE(shipping);
  EXPECT_EQ(shipping.error(), cloud_error(Code::BACKEND_UNAVAILABLE, 503, "t-1"));
}

}  // namespace
}  // namespace brenvia::cloud
