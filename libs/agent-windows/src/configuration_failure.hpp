// The one failure value of this library's file and service operations: LOCAL_CONFIGURATION_FAILED carrying the
// system's text (Chinese for the configuration side, English developer texts for the writer and walks).
#pragma once

#include "agent-core/agent_error.hpp"

#include <string>

namespace brenvia::windows {

inline AgentError configuration_failure(std::string text) {
  return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, std::move(text));
}

// The text of a failure, for the callers that build a longer text around it.
inline std::string failure_text(const AgentError& error) { return error.message.value_or(std::string()); }

}  // namespace brenvia::windows
