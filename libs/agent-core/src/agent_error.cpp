/*
 * Maps AgentErrorCode values to fixed upper-case wire names and back, turns a raw byte into a
 * code, and names the printer queue issue kinds. Each conversion treats the enum value as a
 * position 0 to kAgentErrorCodeCount - 1 in one name table.
 */
#include "agent-core/agent_error.hpp"

#include <array>

namespace brenvia {
namespace {
// Indexed by the numeric enum value, so the order must follow AgentErrorCode exactly;
// AGENT_INTERNAL_ERROR sits at index 18.
constexpr std::array<std::string_view, kAgentErrorCodeCount> kCodeTexts = {
    "CONFIGURATION_MISSING",
    "AUTHORIZATION_REJECTED",
    "BACKEND_UNAVAILABLE",
    "BACKEND_REQUEST_REJECTED",
    "INVALID_SERVER_RESPONSE",
    "LOCAL_CONFIGURATION_FAILED",
    "PRINTER_UNAVAILABLE",
    "LABEL_TEXT_OVERFLOW",
    "PRINT_RESULT_UNKNOWN",
    "COMMAND_CONFLICT",
    "ERP_CONFIGURATION_MISSING",
    "ERP_DATABASE_CONNECTION_FAILED",
    "ERP_DATABASE_AUTHENTICATION_REJECTED",
    "ERP_DATABASE_TLS_FAILED",
    "ERP_DATABASE_TIMEOUT",
    "ERP_SQL_FAILED",
    "ERP_ROW_INVALID",
    "ERP_SYNC_REJECTED",
    "AGENT_INTERNAL_ERROR",
};
}  // namespace

std::string_view agent_error_code_text(AgentErrorCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  // A value outside the table, such as one cast from a bad byte, yields an empty view instead of
  // reading past the array.
  return index < kCodeTexts.size() ? kCodeTexts[index] : std::string_view{};
}

std::optional<AgentErrorCode> agent_error_code_from_text(std::string_view text) noexcept {
  // Linear, exact and case-sensitive, so "command_conflict" finds nothing.
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    if (kCodeTexts[i] == text) return static_cast<AgentErrorCode>(i);
  }
  return std::nullopt;
}

std::optional<AgentErrorCode> agent_error_code_from_byte(std::uint8_t value) noexcept {
  // Bytes below the count become codes directly, with no table look-up.
  if (value >= kAgentErrorCodeCount) return std::nullopt;
  return static_cast<AgentErrorCode>(value);
}

std::string_view printer_queue_issue_kind_text(PrinterQueueIssueKindV1 kind) noexcept {
  switch (kind) {
    case PrinterQueueIssueKindV1::UNAVAILABLE: return "UNAVAILABLE";
    case PrinterQueueIssueKindV1::BUSY: return "BUSY";
    case PrinterQueueIssueKindV1::PROFILE_MISMATCH: return "PROFILE_MISMATCH";
  }
  // Only a value outside the three named kinds gets here; it gives an empty view.
  return {};
}

}  // namespace brenvia
