// The order-review channel of an ERP sync round: the ERP's review-station catalogue and its review facts,
// read from the two configured sources, put into the local order-review queue and delivered to the cloud.
//
// Facts are only read once the station catalogue has been delivered completely at least once for the
// (source id, client id) pair: the station-catalogue checkpoint. Queue identity is the configuration's
// sourceUniqueId with the authorization's clientId; change detection is the queue's event id with the
// payload hash, so an unchanged chunk or fact makes no new row.
#pragma once

#include <string_view>
#include <vector>

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/order_review_cloud.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/order_review_store.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/sync_clock.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

// One queue event: client id (filled in when staged), event id ("station:" or "review:" and 64 lower-case
// hexadecimal characters), source primary key, compact payload JSON and event type.
using OrderReviewEvent = storage::OrderReviewEventInput;
using OrderReviewEventType = storage::OrderReviewEventType;

// At most this many rows are taken from one source in one run; more fail the stage with ERP_SQL_FAILED.
inline constexpr std::size_t kOrderReviewMaxSourceRows = 1'000'000;
// Distinct station values per catalogue chunk (one upload each).
inline constexpr std::size_t kStationChunkSize = 500;
// Events per store call when queueing.
inline constexpr std::size_t kReviewEnqueueBatchSize = 1000;

// Runs the channel once. At least one of the two flags is set: a round passes what is due, a one-source
// manual sync only the flag of its source. The result is failed (the error) when the context cannot be
// loaded, a source is missing or breaks its contract, the mapping catalogue is refused, the store fails, or
// an upload answers AUTHORIZATION_REJECTED; every other problem is a stage's error code in a completed result.
// Blocking: cloud calls, ERP queries and store writes on the calling thread.
Result<OrderReviewChannelResult, AgentError> sync_order_review(
    std::string_view token, bool facts_due, bool station_due, const cloud::DeviceAuthorizer& authorizer,
    const cloud::ErpConfigurationSource& configuration_source, const cloud::OrderReviewCloud& cloud,
    storage::OrderReviewSyncStore& store, const SyncClock& clock);

// Queues the events in order, at most 1000 per store call, each with `client_id` filled in, and counts the
// store's answers as new, unchanged and rejected (already failed with the same payload). A store error, or
// an answer with another number of outcomes than events sent (INVALID_SERVER_RESPONSE), ends the call;
// batches stored before stay stored. No events: nothing is called.
Result<void, AgentError> stage_review_events(storage::OrderReviewSyncStore& store, std::string_view source_id,
                                             std::string_view client_id, std::vector<OrderReviewEvent> events,
                                             OrderReviewStageCounters& counters);

}  // namespace brenvia::sync
