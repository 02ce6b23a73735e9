// The error value of every cloud call. It has exactly the fields of AgentError and is handed on as one;
// the cloud client never sets a message and never fills printer_issues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"

namespace brenvia::cloud {

using CloudError = AgentError;

template <class T>
using CloudResult = Result<T, CloudError>;

inline CloudError cloud_error(AgentErrorCode code) { return AgentError::of(code); }

inline CloudError cloud_error(AgentErrorCode code, std::optional<std::int32_t> backend_code,
                              std::optional<std::string> trace_id = std::nullopt) {
  CloudError error = AgentError::of(code);
  error.backend_code = backend_code;
  error.trace_id = std::move(trace_id);
  return error;
}

}  // namespace brenvia::cloud
