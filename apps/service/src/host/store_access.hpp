// How the service's modules reach the local store: opened once, on first use, by the composition root; a
// failed opening stays failed and every caller gets the same error.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/local_store.hpp"

#include <functional>

namespace brenvia::service {

using StoreAccess = std::function<Result<storage::LocalStore*, AgentError>()>;

}  // namespace brenvia::service
