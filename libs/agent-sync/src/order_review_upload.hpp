// The two drains of the order-review queue: station-catalogue chunks one PUT each (at most 100 per run), review
// facts one POST of at most 500 per run. Every row sent is settled: acknowledged, rescheduled with back-off or
// failed for good, and counted in the stage's counters. A drain returns an error only for the cloud's
// AUTHORIZATION_REJECTED or a store failure; every other upload failure is settled on the rows.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent-cloud/order_review_cloud.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/sync_clock.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

inline constexpr std::uint32_t kStationRowsPerDrain = 100;
inline constexpr std::uint32_t kFactRowsPerDrain = 500;

struct OrderReviewUploadContext {
  std::string_view token;  // trimmed
  std::string_view source_id;
  std::string_view client_id;
  storage::OrderReviewSyncStore& store;
  const cloud::OrderReviewCloud& cloud;
  const SyncClock& clock;
};

// The last_error_code text a rescheduled or failed row keeps for `code`.
std::string_view order_review_error_text(AgentErrorCode code) noexcept;

// Seconds until the next attempt after `attempts` earlier reschedules: 30 s doubled per attempt, at most 3600 s.
std::int64_t review_retry_delay_seconds(std::uint32_t attempts) noexcept;

// Puts the row back for a later attempt (now + its back-off, saturating) with the text of `code`; counts it
// as rescheduled and makes `code` the stage's error code.
Result<void, AgentError> reschedule_review_event(const OrderReviewUploadContext& context,
                                                 const storage::DueOrderReviewEvent& row, AgentErrorCode code,
                                                 OrderReviewStageCounters& counters);

Result<void, AgentError> upload_station_catalog_events(const OrderReviewUploadContext& context,
                                                       OrderReviewStageCounters& counters);
Result<void, AgentError> upload_order_review(const OrderReviewUploadContext& context,
                                             OrderReviewStageCounters& counters);

}  // namespace brenvia::sync
