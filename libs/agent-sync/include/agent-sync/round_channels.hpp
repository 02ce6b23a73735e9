// The two ways a sync round does its work once it holds the round lock: the products, reporting and
// order-review channels side by side on threads of their own (scheduled and full manual rounds), or the work
// of one source kind on the caller's thread (one-source manual rounds).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "agent-cloud/erp_upload_records.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/sync_round.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

struct NothingAnnounced {
  friend bool operator==(const NothingAnnounced&, const NothingAnnounced&) = default;
};
// The one sync run the products and reporting channels upload under: announced, its announcement's failure
// code, or nothing announced.
using AnnouncedSyncRun = std::variant<NothingAnnounced, cloud::ExternalDatabaseSyncRunV1, AgentErrorCode>;

// What the products and reporting channels share, prepared once before any channel starts and never written
// while they run.
struct PreparedSyncRound {
  ErpSyncContext context;
  AnnouncedSyncRun sync_run;
  bool products_ready = false;   // the products plan found work
  bool reporting_ready = false;  // the reporting plan found work
  std::optional<AgentErrorCode> products_plan_code;
  std::optional<AgentErrorCode> reporting_plan_code;
};
// The code of a failed context load (its message is not kept), or the prepared round.
using SharedSyncRound = std::variant<AgentErrorCode, PreparedSyncRound>;

// Which channel threads a round starts.
struct RoundChannelPlan {
  bool products = false;
  bool reporting = false;
  bool order_review_facts = false;
  bool station_catalog = false;
};

struct RoundChannelResults {
  ChannelResult<ProductSyncSummary> products;
  ChannelResult<ReportingOutcome> reporting;
  ChannelResult<OrderReviewChannelResult> order_review;
};

// Starts a thread for products, then reporting, then order review (when either part is due), as the plan
// says, joins them in that order and collects their results. A channel not started did not run; a fault that
// ends a channel's work, or a thread that cannot be started, fails that channel alone with
// internal_error_from_fault. `shared` must be given when products or reporting is planned.
RoundChannelResults run_round_channels(std::string_view token, const SharedSyncRound* shared, RoundChannelPlan plan,
                                       const SyncRoundPorts& ports, const SyncChannelBodies& bodies,
                                       const ChannelThreadStarter& start_thread);

// The products (reporting) channel over the shared round: a failed context load, then a set plan code, then a
// failed announcement (ERP_CONFIGURATION_MISSING when nothing was announced) fails it with that code alone;
// otherwise its body runs under the announced run.
Result<ProductSyncSummary, AgentError> run_products_channel(std::string_view token, const SharedSyncRound& shared,
                                                           const SyncRoundPorts& ports,
                                                           const SyncChannelBodies& bodies);
Result<ReportingOutcome, AgentError> run_reporting_channel(std::string_view token, const SharedSyncRound& shared,
                                                           const SyncRoundPorts& ports,
                                                           const SyncChannelBodies& bodies);

// A manual sync of one source kind (0-10) on the caller's thread: the context is loaded (a failure becomes the
// round code and nothing runs), the configured source checked, and only that kind's work runs; only its
// channel holds a result. May end in a fault, which the round catches.
SyncRoundOutcome run_manual_source_sync(std::string_view token, std::size_t source_kind,
                                        const SyncRoundPorts& ports, const SyncChannelBodies& bodies);

}  // namespace brenvia::sync
