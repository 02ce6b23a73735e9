#include "agent-sync/sync_round.hpp"

#include <utility>

namespace brenvia::sync {

SyncRoundStatus failed_source_round_outcome(std::size_t kind, AgentError error) {
  SyncRoundOutcome outcome;
  if (kind <= 2) outcome.products = std::move(error);
  else if (kind <= 6) outcome.reporting = std::move(error);
  else if (kind <= 8) outcome.order_review = std::move(error);
  else outcome.customers = std::move(error);
  return outcome;
}

}  // namespace brenvia::sync
