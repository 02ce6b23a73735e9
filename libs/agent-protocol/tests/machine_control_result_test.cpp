/*
 * Tests the result-side helpers of the machine-control pipe. They build error results from an
 * AgentError and from a bare code, and check the JSON of AgentErrorBody both ways. They also check
 * the table of result-kind texts, which kinds carry no body, and what sanitize_code_text keeps.
 * Each test stands alone and shares no state.
 */
#include "agent-protocol/machine_control_result.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenvia {
namespace {

TEST(MachineControlResult, ErrorFromAnAgentErrorCarriesCodeBackendCodeAndTraceOnly) {
  // The message is not carried into the error body.
  AgentError error = AgentError::with_message(AgentErrorCode::BACKEND_REQUEST_REJECTED, "not for the wire");
  error.backend_code = -42;
  error.trace_id = "trace-1";
  // Printer issues stay on the AgentError; the expected body has no place for them.
  error.printer_issues.push_back({"Zebra", PrinterQueueIssueKindV1::BUSY});
  const auto result = make_agent_error_result(error);
  ASSERT_TRUE(result.is_error());
  // The body holds the code's text, the backend code and the trace id.
  EXPECT_EQ(*result.error_body(), (AgentErrorBody{"BACKEND_REQUEST_REJECTED", -42, "trace-1"}));

  // A bare code gives an ERROR result with no backend code or trace.
  const auto bare = make_error_result("AUTHORIZATION_REJECTED");
  EXPECT_EQ(bare.kind(), MachineControlRpcResultKind::ERROR);
  EXPECT_EQ(*bare.error_body(), (AgentErrorBody{"AUTHORIZATION_REJECTED", std::nullopt, std::nullopt}));
  // A result of another kind has no error body and returns null.
  EXPECT_EQ(MachineControlRpcResultV1::diagnostics_uploaded().error_body(), nullptr);
}

TEST(MachineControlResult, ErrorBodyJson) {
  EXPECT_EQ(*json::to_json(AgentErrorBody{"CONFIGURATION_MISSING", std::nullopt, std::nullopt}),
            R"({"error_code":"CONFIGURATION_MISSING"})");
  EXPECT_EQ(*json::to_json(AgentErrorBody{"COMMAND_CONFLICT", 409, "t\"1"}),
            R"({"error_code":"COMMAND_CONFLICT","backend_code":409,"trace_id":"t\"1"})");
  // A null trace_id reads as absent, the unknown member is skipped, and member order does not
  // matter.
  auto read = json::from_json<AgentErrorBody>(R"({"trace_id":null,"later":[1],"error_code":"X"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (AgentErrorBody{"X", std::nullopt, std::nullopt}));
  // A body with no error_code is refused.
  EXPECT_FALSE(json::from_json<AgentErrorBody>(R"({"backend_code":1})"));
  // A string, an array and a number each fail as invalid_type, with the error variant named as the
  // expected type.
  for (const char* wrong : {R"("AUTHORIZATION_REJECTED")", "[]", "4"}) {
    auto refused = json::from_json<AgentErrorBody>(wrong);
    ASSERT_FALSE(refused) << wrong;
    EXPECT_EQ(refused.error().kind, json::ErrorKind::invalid_type) << wrong;
    EXPECT_EQ(refused.error().expected, "struct variant MachineControlRpcResultV1::Error") << wrong;
  }
}

TEST(MachineControlResult, KindTextsAndBodilessKinds) {
  const auto texts = json_enum_texts(json::Tag<MachineControlRpcResultKind>{});
  // 26 kind texts, indices 0 to 25, with ERROR last.
  ASSERT_EQ(texts.size(), 26u);
  EXPECT_EQ(texts[7], "DIAGNOSTICS_UPLOADED");
  EXPECT_EQ(texts[8], "DIAGNOSTIC_PACKAGE_UPLOADED");
  EXPECT_EQ(texts[9], "DIAGNOSTIC_PACKAGE_REJECTED");
  EXPECT_EQ(texts[25], "ERROR");
  EXPECT_EQ(machine_control_result_kind_text(MachineControlRpcResultV1::diagnostic_package_rejected().kind()),
            "DIAGNOSTIC_PACKAGE_REJECTED");
  // Indices of kinds that carry no body, found by walking every kind value.
  std::vector<std::size_t> bodiless;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (is_bodiless_result_kind(static_cast<MachineControlRpcResultKind>(i))) bodiless.push_back(i);
  }
  // Seven kinds are bodiless, including all three diagnostics kinds at 7, 8 and 9.
  EXPECT_EQ(bodiless, (std::vector<std::size_t>{3, 4, 5, 7, 8, 9, 23}));
}

TEST(MachineControlResult, SanitizeCodeText) {
  struct Case {
    const char* text;
    const char* kept;
  };
  // Only upper-case ASCII letters, digits and underscore are kept: "sync_run" keeps just "_",
  // "A-B.C 9" gives "ABC9", and non-ASCII and control bytes drop.
  const Case cases[] = {{"SYNC_RUN", "SYNC_RUN"}, {"sync_run", "_"}, {"A-B.C 9", "ABC9"}, {"", ""}, {"中A\x01Z", "AZ"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_code_text(c.text), c.kept) << c.text;
}

}  // namespace
}  // namespace brenvia
