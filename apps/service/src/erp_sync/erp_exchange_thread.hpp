// The exchange delivery thread: keeps the staging exchange (中间库) going. While the service is ready and the
// device holds ERP_EXCHANGE it looks every 2 s whether an exchange pass is due (no staging configuration yet, an
// outdated one, the minute's result read-back or claim cycle, the cloud's exports-pending hint, or more left by the
// previous pass) and runs one. Each failed or partly failed pass becomes one diagnostic event; a pass that the
// cloud refused with AUTHORIZATION_REJECTED withdraws the capability, empties the cloud caches and asks the service
// for a new authorization.
//
// The thread keeps the exchange's state between passes and nothing else; a configuration applied through the
// configuration pipe, or a lost capability, drops it.
#pragma once

#include "erp_sync/erp_health_monitor.hpp"
#include "host/service_flags.hpp"
#include "host/store_access.hpp"
#include "erp_sync/sync_cloud_caches.hpp"
#include "erp_sync/sync_signals.hpp"

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/staging_exchange.hpp"
#include "agent-sync/erp_exchange.hpp"
#include "agent-sync/sync_clock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brenvia::service {

inline constexpr std::chrono::seconds kExchangeFirstPassDelay{10};
inline constexpr std::chrono::seconds kExchangeCheckPeriod{2};

// One pass of the exchange; the thread's tests put a scripted one in its place.
using ExchangePass = std::function<sync::ExchangeOutcome(sync::ExchangeState&, std::string_view,
                                                         const sync::ExchangeWakeHint&, const sync::ErpExchangePorts&)>;

struct ErpExchangeThreadDependencies {
  ServiceFlags& flags;
  MachineHeartbeatHints& hints;
  SyncCloudCaches& caches;
  const cloud::DeviceAuthorizer& authorizer;  // the cached form
  const cloud::StagingExchangeCloud& cloud;
  StoreAccess store;
  std::filesystem::path token_path;
  // The thread's clock: all due times of the exchange are milliseconds since its start.
  const sync::SyncClock& clock;
  Sleeper sleep;
  ExchangePass pass = sync::run_erp_exchange;
  std::uint32_t staging_timeout_seconds = sync::kStagingCallTimeoutSeconds;
};

// The event detail: "delivered=3,failed=2,resultsReported=0".
std::string exchange_event_detail(const sync::ExchangeOutcome& outcome);

// The thread body; returns at its first look after the ready flag has dropped (once it had been seen set).
void run_erp_exchange_delivery_thread(const ErpExchangeThreadDependencies& dependencies);

}  // namespace brenvia::service
