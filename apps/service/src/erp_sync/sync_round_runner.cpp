/*
 * Runs one scheduled ERP sync round and loads the scheduler's settings. run_scheduled_sync_round
 * takes the monitoring snapshot, then checks the token and opens the store, giving up with a
 * single event if either fails. It builds the round's ports, runs the round and persists its
 * observations. Only when the round produced an outcome does it record the per-channel events,
 * react to AUTHORIZATION_REJECTED and post the throttled heartbeat.
 */
#include "erp_sync/sync_round_runner.hpp"

#include <string>

#include "agent-core/unicode.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/sync_clock.hpp"

namespace brenvia::service {
namespace {

using Code = AgentErrorCode;

// Scheduled triggers copy their two order-review due bits. A manual trigger with a source kind
// sets only manual_source_kind, and a full manual sync keeps both flags true, so both order-review
// parts are reported.
ObservedTrigger observed(const SyncTrigger& trigger) {
  ObservedTrigger seen;
  if (const auto* scheduled = std::get_if<ScheduledTrigger>(&trigger)) {
    seen.order_review_due = (scheduled->due & sync::kOrderReviewFactsDue) != 0;
    seen.station_catalog_due = (scheduled->due & sync::kStationCatalogDue) != 0;
  } else if (const auto& manual = std::get<ManualSyncRequest>(trigger); manual.source_kind) {
    seen.manual_source_kind = *manual.source_kind;
  }
  return seen;
}

// Records nothing for a channel that did not run. An AgentError is FAILED, a result with a code is
// PARTIAL, and anything else is SUCCESS. record_sync_event stores nothing without a code, so
// SUCCESS calls leave no event.
template <class Summary>
void channel_event(const SyncMonitoring& monitoring, std::string_view stage, const sync::ChannelResult<Summary>& result,
                   std::optional<Code> code, const std::string& detail) {
  if (std::holds_alternative<sync::ChannelNotRun>(result)) return;
  const bool failed = std::holds_alternative<AgentError>(result);
  monitoring.record_sync_event(stage, failed ? "FAILED" : (code ? "PARTIAL" : "SUCCESS"), code, detail);
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace

void run_scheduled_sync_round(const SyncRoundRunnerDeps& deps, const SyncTrigger& trigger) {
  // Taken before the token read and the round, so that persist_sync_monitoring can drop this
  // round's observations if the configuration generation or the authorized device changes
  // meanwhile.
  const MonitoringSnapshot snapshot = deps.monitoring.take_monitoring_snapshot();
  // The buffer wipes the token on every way out.
  auto token = deps.read_token();
  // These early exits persist no observations and post no heartbeat.
  if (!token) {
    deps.monitoring.record_sync_event("AUTHORIZATION", "FAILED", Code::CONFIGURATION_MISSING);
    return;
  }
  if (!is_valid_utf8(token->view())) {
    deps.monitoring.record_sync_event("AUTHORIZATION", "FAILED", Code::INVALID_SERVER_RESPONSE);
    return;
  }
  auto store = deps.store();
  if (!store) {
    deps.monitoring.record_sync_event("QUEUE", "FAILED", Code::LOCAL_CONFIGURATION_FAILED, store.error().message);
    return;
  }
  // The one local store serves as three of the round's ports.
  storage::LocalSyncStore sync_store(**store);
  const sync::SteadySyncClock clock;
  const auto started = deps.clock();
  const sync::SyncRoundPorts ports{deps.authorizer,   deps.configuration_source, deps.uploads,
                                   deps.order_review, sync_store,                sync_store,
                                   sync_store,        clock};

  const sync::SyncRoundStatus status =
      sync::run_sync_round(deps.round_lock, token->view(), due_channels_of(trigger), ports, deps.bodies);
  // Persisted for every status, including a round that did not run, before any channel event is
  // recorded.
  deps.monitoring.persist_sync_monitoring(snapshot, deps.monitoring.update_sync_monitoring(status, observed(trigger)));
  // Measured after persisting the observations, so the duration includes that work; the same
  // detail goes on all three channel events.
  const std::string detail = "durationMs=" + std::to_string(elapsed_ms(started, deps.clock()));

  const auto* outcome = std::get_if<sync::SyncRoundOutcome>(&status);
  if (outcome == nullptr) return;  // no due channel, or another round holds the lock
  if (outcome->authorization_code) {
    deps.monitoring.record_sync_event("AUTHORIZATION", "FAILED", outcome->authorization_code);
  }
  channel_event(deps.monitoring, "PRODUCTS", outcome->products, outcome->products_error_code(), detail);
  channel_event(deps.monitoring, "ERP_REPORTING", outcome->reporting, outcome->reporting_error_code(), detail);
  channel_event(deps.monitoring, "ORDER_REVIEW", outcome->order_review, outcome->order_review_error_code(), detail);

  // A rejected authorization stops ERP sync, and the scheduler then drops its schedule on each
  // pass. If the overall code is also AUTHORIZATION_REJECTED, the cloud caches are cleared too. If
  // only the overall code is rejected, the caches are cleared but sync stays enabled. A recheck is
  // requested in all three cases.
  const bool rejected = outcome->authorization_code == Code::AUTHORIZATION_REJECTED;
  if (rejected) deps.flags.erp_sync.store(false, std::memory_order_release);
  if (outcome->overall_error_code() == Code::AUTHORIZATION_REJECTED) {
    deps.caches.clear();
    deps.flags.request_authorization_recheck();
  } else if (rejected) {
    deps.flags.request_authorization_recheck();
  }
  deps.heartbeat.post_throttled(token->view(), deps.authorizer, cloud::ErpHeartbeatV1{});
}

std::optional<SyncScheduleSettings> load_sync_schedule(const SyncRoundRunnerDeps& deps) {
  auto token = deps.read_token();
  // A missing or invalid token yields no settings and no event.
  if (!token || !is_valid_utf8(token->view())) return std::nullopt;
  auto context = sync::load_erp_sync_context(token->view(), deps.authorizer, deps.configuration_source);
  if (!context) {
    // The scheduler then builds with the default settings, or keeps its current schedule when
    // reloading.
    deps.monitoring.record_sync_event("SCHEDULE", "FALLBACK", context.error().code);
    return std::nullopt;
  }
  return schedule_settings_from(context->configuration);
}

}  // namespace brenvia::service
