// What one ERP sync round reports: whether it ran, and per channel (products, ERP reporting, customers,
// order review) whether the channel did not run, failed as a whole, or completed with its summary.
// The round runner, the monitoring and the scheduler's events read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

struct ChannelNotRun {
  friend bool operator==(const ChannelNotRun&, const ChannelNotRun&) = default;
};
// Not run, failed as a whole, or ran with its summary.
template <class Summary>
using ChannelResult = std::variant<ChannelNotRun, AgentError, Summary>;

struct SyncRoundOutcome {
  std::optional<AgentErrorCode> authorization_code;
  ChannelResult<ProductSyncSummary> products;
  ChannelResult<ReportingOutcome> reporting;
  ChannelResult<CustomerSyncSummary> customers;
  ChannelResult<OrderReviewChannelResult> order_review;

  friend bool operator==(const SyncRoundOutcome&, const SyncRoundOutcome&) = default;
};

struct NoDueChannel {
  friend bool operator==(const NoDueChannel&, const NoDueChannel&) = default;
};
struct AlreadyRunning {
  friend bool operator==(const AlreadyRunning&, const AlreadyRunning&) = default;
};
using SyncRoundStatus = std::variant<NoDueChannel, AlreadyRunning, SyncRoundOutcome>;

// A ran status in which only the channel of source kind `kind` (0-2 products, 3-6 reporting, 7-8 order
// review, 9-10 customers) holds `error`; every other channel did not run. For a manual one-source sync cut
// short by an internal fault, so the error shows under the channel the source belongs to.
SyncRoundStatus failed_source_round_outcome(std::size_t kind, AgentError error);

}  // namespace brenvia::sync
