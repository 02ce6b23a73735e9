// The end of one statement of the staging batch write, shared by both engine back ends.
#pragma once

#include <optional>
#include <string>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"

namespace brenvia::sync::staging {

// Done, failed for this export (message), or the whole call abandoned (the deadline passed, or a commit's
// fate is unknown): the connection's state is then unknown and the call ends.
struct StepFailure {
  std::optional<AgentError> abandon;
  std::string message;
};
using Step = Result<void, StepFailure>;

}  // namespace brenvia::sync::staging
