/*
 * Tests that each agent error code maps from its byte to its wire text and back in declaration
 * order, that out-of-range bytes and inexact text are refused, and that Result holds either a
 * value or an error, including the void form.
 */
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvia {
namespace {

TEST(AgentErrorCode, WireTextsRoundTripInOrder) {
  const char* expected[] = {"CONFIGURATION_MISSING", "AUTHORIZATION_REJECTED", "BACKEND_UNAVAILABLE",
                            "BACKEND_REQUEST_REJECTED", "INVALID_SERVER_RESPONSE", "LOCAL_CONFIGURATION_FAILED",
                            "PRINTER_UNAVAILABLE", "LABEL_TEXT_OVERFLOW", "PRINT_RESULT_UNKNOWN", "COMMAND_CONFLICT",
                            "ERP_CONFIGURATION_MISSING", "ERP_DATABASE_CONNECTION_FAILED",
                            "ERP_DATABASE_AUTHENTICATION_REJECTED", "ERP_DATABASE_TLS_FAILED", "ERP_DATABASE_TIMEOUT",
                            "ERP_SQL_FAILED", "ERP_ROW_INVALID", "ERP_SYNC_REJECTED", "AGENT_INTERNAL_ERROR"};
  // The index serves as both the byte and the position in expected, so the array must list names
  // in byte order.
  for (std::uint8_t i = 0; i < kAgentErrorCodeCount; ++i) {
    auto code = agent_error_code_from_byte(i);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(agent_error_code_text(*code), expected[i]);
    EXPECT_EQ(agent_error_code_from_text(expected[i]), code);
  }
  // The sentinel byte kNoAgentErrorCode must not decode to any code.
  EXPECT_FALSE(agent_error_code_from_byte(kNoAgentErrorCode).has_value());
  // Text matching is exact: lower case or a trailing space is refused.
  EXPECT_FALSE(agent_error_code_from_text("command_conflict").has_value());
  EXPECT_FALSE(agent_error_code_from_text("COMMAND_CONFLICT ").has_value());
}

// Halves an even number or fails with "odd"; for example, 8 gives 4 and 3 fails.
Result<int, std::string> half(int v) {
  if (v % 2 != 0) return fail(std::string("odd"));
  return v / 2;
}

TEST(Result, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);

  // A default-constructed void Result counts as success.
  Result<void, AgentError> done;
  EXPECT_TRUE(done);
  Result<void, AgentError> refused = fail(AgentError::of(AgentErrorCode::COMMAND_CONFLICT));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AgentErrorCode::COMMAND_CONFLICT);
  // AgentError::of sets only the code and leaves the message empty.
  EXPECT_FALSE(refused.error().message.has_value());
}

}  // namespace
}  // namespace brenvia
