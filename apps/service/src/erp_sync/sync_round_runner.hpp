// One ERP sync round as the scheduler runs it: the device token, the local store, the round's ports, the round
// itself, its observations and events, the reaction to a rejected token and the throttled ERP heartbeat. Also
// the scheduler's settings load. Everything comes from the composition root; nothing here is process-wide.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/erp_uploads.hpp"
#include "agent-cloud/order_review_cloud.hpp"
#include "agent-sync/sync_round.hpp"
#include "erp_sync/customer_document_thread.hpp"
#include "erp_sync/erp_health_monitor.hpp"
#include "host/service_flags.hpp"
#include "host/store_access.hpp"
#include "erp_sync/sync_cloud_caches.hpp"
#include "erp_sync/sync_monitoring.hpp"
#include "erp_sync/sync_scheduler.hpp"

namespace brenvia::service {

struct SyncRoundRunnerDeps {
  ServiceFlags& flags;
  DeviceTokenReader read_token;
  StoreAccess store;
  std::mutex& round_lock;
  // The cached forms of the authorizer, configuration source and order-review cloud (shared with the other
  // sync threads), the plain upload client and the caches themselves.
  const cloud::DeviceAuthorizer& authorizer;
  const cloud::ErpConfigurationSource& configuration_source;
  const cloud::ErpUploadCloud& uploads;
  const cloud::OrderReviewCloud& order_review;
  SyncCloudCaches& caches;
  const SyncMonitoring& monitoring;
  ErpHeartbeat& heartbeat;
  const sync::SyncChannelBodies& bodies;
  MonotonicClock clock;
};

// One round for the trigger: its events ("AUTHORIZATION", "QUEUE", "PRODUCTS", "ERP_REPORTING", "ORDER_REVIEW"),
// its observations, and after a round that ran the AUTHORIZATION_REJECTED effects and the heartbeat.
void run_scheduled_sync_round(const SyncRoundRunnerDeps& deps, const SyncTrigger& trigger);

// The scheduler's settings from the configuration (cached loads); none, with a "SCHEDULE" / "FALLBACK" event
// when the configuration cannot be loaded, and silently when the token cannot be read.
std::optional<SyncScheduleSettings> load_sync_schedule(const SyncRoundRunnerDeps& deps);

}  // namespace brenvia::service
