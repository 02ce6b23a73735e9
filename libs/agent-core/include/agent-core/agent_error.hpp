// The system's one error-code list and the error value that carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

// One byte on the wire; the order is fixed (values 0-18).
enum class AgentErrorCode : std::uint8_t {
  CONFIGURATION_MISSING = 0,
  AUTHORIZATION_REJECTED = 1,
  BACKEND_UNAVAILABLE = 2,
  BACKEND_REQUEST_REJECTED = 3,
  INVALID_SERVER_RESPONSE = 4,
  LOCAL_CONFIGURATION_FAILED = 5,
  PRINTER_UNAVAILABLE = 6,
  LABEL_TEXT_OVERFLOW = 7,
  PRINT_RESULT_UNKNOWN = 8,
  COMMAND_CONFLICT = 9,
  ERP_CONFIGURATION_MISSING = 10,
  ERP_DATABASE_CONNECTION_FAILED = 11,
  ERP_DATABASE_AUTHENTICATION_REJECTED = 12,
  ERP_DATABASE_TLS_FAILED = 13,
  ERP_DATABASE_TIMEOUT = 14,
  ERP_SQL_FAILED = 15,
  ERP_ROW_INVALID = 16,
  ERP_SYNC_REJECTED = 17,
  AGENT_INTERNAL_ERROR = 18,
};

inline constexpr std::uint8_t kAgentErrorCodeCount = 19;
// The byte that stands for "no code" where a code is stored as one byte.
inline constexpr std::uint8_t kNoAgentErrorCode = 19;

// The wire text of a code ("CONFIGURATION_MISSING", ...).
std::string_view agent_error_code_text(AgentErrorCode code) noexcept;
// The code whose wire text equals `text` exactly; none for any other text.
std::optional<AgentErrorCode> agent_error_code_from_text(std::string_view text) noexcept;
// The code of a stored byte; none for 19 and above.
std::optional<AgentErrorCode> agent_error_code_from_byte(std::uint8_t value) noexcept;

// A printer problem carried in errors and acknowledgements.
enum class PrinterQueueIssueKindV1 : std::uint8_t { UNAVAILABLE = 0, BUSY = 1, PROFILE_MISMATCH = 2 };
std::string_view printer_queue_issue_kind_text(PrinterQueueIssueKindV1 kind) noexcept;

struct PrinterQueueIssueV1 {
  std::string queue_name;
  PrinterQueueIssueKindV1 issue = PrinterQueueIssueKindV1::UNAVAILABLE;
  friend bool operator==(const PrinterQueueIssueV1&, const PrinterQueueIssueV1&) = default;
};

struct [[nodiscard]] AgentError {
  AgentErrorCode code = AgentErrorCode::AGENT_INTERNAL_ERROR;
  std::optional<std::string> message;
  std::optional<std::int32_t> backend_code;
  std::optional<std::string> trace_id;
  std::vector<PrinterQueueIssueV1> printer_issues;

  // An error raised by a local check carries only its code.
  static AgentError of(AgentErrorCode code) { return AgentError{code, std::nullopt, std::nullopt, std::nullopt, {}}; }
  static AgentError with_message(AgentErrorCode code, std::string text) {
    return AgentError{code, std::move(text), std::nullopt, std::nullopt, {}};
  }
  friend bool operator==(const AgentError&, const AgentError&) = default;
};

}  // namespace brenvia
