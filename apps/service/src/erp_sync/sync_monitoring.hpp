// What the ERP sync leaves behind about its work:
//
// - Sync events: diagnostic events of module "SYNC", written only for failures (an event without an error code
//   is never stored), best effort: without a usable store they are lost.
// - Source observations: after every round one ErpSourceObservationV1 per source stream and phase that the round
//   touched (POLL: could the source be read; UPLOAD: did its data reach the cloud), and the health monitor's
//   CONNECTION observation. They wait in the store's observation outbox, where repeats fold, until an ERP
//   heartbeat that the cloud accepted settles them; they are the cloud's per-source view of the site's sync.
//
// Observations made under a configuration generation that has since changed belong to a replaced configuration
// and are dropped, as are those made while no device was authorized.
#pragma once

#include "host/device_authorization.hpp"
#include "host/store_access.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-storage/erp_source_observation.hpp"
#include "agent-sync/sync_round.hpp"
#include "agent-sync/sync_summaries.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service {

inline constexpr std::string_view kSyncEventModule = "SYNC";
inline constexpr std::string_view kPhasePoll = "POLL";
inline constexpr std::string_view kPhaseUpload = "UPLOAD";
inline constexpr std::string_view kPhaseConnection = "CONNECTION";
inline constexpr std::string_view kConnectionSourceKey = "connection";

using storage::ErpSourceObservationV1;

// What a channel that ran reports about one source stream.
struct StreamSummary {
  bool polled = false;  // the source was queried in this round
  std::optional<AgentErrorCode> code;
  std::optional<std::string> detail;  // the failure text (the ERP's SQL error)
  std::vector<storage::ErpInvalidRowV1> invalid_rows;
  std::uint32_t invalid_row_count = 0;
  std::uint32_t failed_uploads = 0;  // items whose upload failed and that stay queued
  std::uint32_t rejected_items = 0;
  std::uint32_t uploaded_items = 0;
  friend bool operator==(const StreamSummary&, const StreamSummary&) = default;
};

// The streams of each channel, in reporting order. The product streams share the channel's upload counts.
inline constexpr std::array<std::string_view, 3> kProductStreamKeys = {"productInfo", "productPrice", "productStock"};
inline constexpr std::array<std::string_view, 4> kReportingStreamKeys = {"erpProductInfo", "erpPurchase", "erpSales",
                                                                        "erpInventory"};
inline constexpr std::string_view kCustomerStreamKey = "erpCustomer";
inline constexpr std::string_view kStationCatalogStreamKey = "orderReviewStation";
inline constexpr std::string_view kOrderReviewStreamKey = "orderReview";

std::array<StreamSummary, 3> product_stream_summaries(const sync::ProductSyncSummary& summary);
std::array<StreamSummary, 4> reporting_stream_summaries(const sync::ReportingOutcome& outcome);
StreamSummary customer_stream_summary(const sync::CustomerSyncSummary& summary);
// The station catalogue first, then the review facts.
std::array<StreamSummary, 2> order_review_stream_summaries(const sync::OrderReviewChannelResult& result);

// What the monitoring needs to know of the trigger a round ran for.
struct ObservedTrigger {
  // A manual sync of one source: its ERP source kind (0-10); only that source's streams are reported.
  std::optional<std::size_t> manual_source_kind;
  // Which order-review parts a scheduled round had due; manual rounds run (and report) both.
  bool order_review_due = true;
  bool station_catalog_due = true;
};

// The name of a code inside an observation's event id: the wire name in UpperCamelCase ("ErpSqlFailed"),
// except AGENT_INTERNAL_ERROR, which is "InternalError".
std::string observation_code_name(AgentErrorCode code);
// The lower-case hexadecimal SHA-256 of "sourceKey|phase|observedAt|None" or "...|Some(ErpSqlFailed)".
std::string observation_event_id(std::string_view source_key, std::string_view phase, std::string_view observed_at,
                                 std::optional<AgentErrorCode> code);
// A fresh observation made at `observed_at`: count 1, first seen then, no rows, no detail.
ErpSourceObservationV1 make_observation(std::string_view source_key, std::string_view phase,
                                        std::optional<AgentErrorCode> code, std::string observed_at);

// The configuration generation and the authorized device as they stood when a round or a check began.
struct MonitoringSnapshot {
  std::uint64_t configuration_generation = 0;
  std::optional<std::string> device_unique_id;
  friend bool operator==(const MonitoringSnapshot&, const MonitoringSnapshot&) = default;
};

class SyncMonitoring {
 public:
  using SystemClock = std::function<std::chrono::system_clock::time_point()>;

  SyncMonitoring(StoreAccess store, const std::atomic<std::uint64_t>& configuration_generation,
                 AuthorizationState& authorization_state, SystemClock clock);

  // Stores a sync event (ERROR, module "SYNC") now; nothing at all without a code or without a store, and an
  // insert failure is ignored.
  void record_sync_event(std::string_view stage, std::string_view result, std::optional<AgentErrorCode> code,
                         std::optional<std::string> detail = std::nullopt) const;

  // make_observation at the current time.
  ErpSourceObservationV1 describe_sync_error(std::string_view source_key, std::string_view phase,
                                             std::optional<AgentErrorCode> code) const;

  // The observations of one round: the authorization failure first, then products, reporting, customers and
  // order review, each for the channels that ran or failed.
  std::vector<ErpSourceObservationV1> update_sync_monitoring(const sync::SyncRoundStatus& status,
                                                             const ObservedTrigger& trigger) const;

  MonitoringSnapshot take_monitoring_snapshot() const;

  // Stores the observations in the outbox, in order, unless the configuration changed since the snapshot or no
  // device was authorized then; each one that cannot be stored is a "MONITORING" event.
  void persist_sync_monitoring(const MonitoringSnapshot& snapshot,
                               std::vector<ErpSourceObservationV1> observations) const;

  // The observation time text of now: RFC 3339 UTC, the fraction only when not zero.
  std::string observed_at_now() const;

 private:
  void append_stream(std::vector<ErpSourceObservationV1>& out, std::string_view source_key,
                     const StreamSummary& summary) const;

  StoreAccess store_;
  const std::atomic<std::uint64_t>& configuration_generation_;
  AuthorizationState& authorization_state_;
  SystemClock clock_;
};

}  // namespace brenvia::service
