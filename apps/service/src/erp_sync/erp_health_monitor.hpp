// The ERP health monitor and the ERP heartbeat.
//
// Once a minute, while the service is ready and the device holds ERP_SYNC, the monitor checks the device's
// authorization for ERP sync and the connection to the ERP database, records a CONNECTION observation, writes a
// sync event for each failure and posts the ERP heartbeat. The heartbeat is how the cloud learns the state of the
// site's ERP database between rounds; every post carries up to 100 observations waiting in the outbox, which are
// settled there only once the cloud has accepted them (a failed post leaves them pending for the next one).
//
// The post is shared with the sync scheduler, which goes through a 30-second throttle; the monitor posts after
// every check whose authorization passed.
#pragma once

#include "host/service_flags.hpp"
#include "host/store_access.hpp"
#include "erp_sync/sync_monitoring.hpp"

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/erp_uploads.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace brenvia::service {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Waits about that long; the worker threads' only way to pass time, so tests can drive their loops.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kSyncThreadPoll{500};
inline constexpr std::chrono::seconds kFirstHealthCheckDelay{5};
inline constexpr std::chrono::seconds kHealthCheckPeriod{60};
inline constexpr std::chrono::seconds kHeartbeatThrottle{30};

inline constexpr std::string_view kDatabaseNormal = "DATABASE_NORMAL";
inline constexpr std::string_view kDatabaseNotConnected = "NOT_CONNECTED";
inline constexpr std::string_view kDatabaseError = "DATABASE_ERROR";

class ErpHeartbeat {
 public:
  ErpHeartbeat(const SyncMonitoring& monitoring, StoreAccess store, const cloud::ErpUploadCloud& cloud,
               MonotonicClock clock);
  ErpHeartbeat(const ErpHeartbeat&) = delete;
  ErpHeartbeat& operator=(const ErpHeartbeat&) = delete;

  // Posts now. Of `input` only databaseStatus and databaseMessage are used: the observations come from the
  // outbox and the sync texts are never sent. Failures end in an "ERP_HEARTBEAT" event or silently.
  void post(std::string_view token, const cloud::DeviceAuthorizer& authorizer, const cloud::ErpHeartbeatV1& input);
  // The same, unless the last post (by either caller) began less than 30 s ago.
  void post_throttled(std::string_view token, const cloud::DeviceAuthorizer& authorizer,
                      const cloud::ErpHeartbeatV1& input);

 private:
  const SyncMonitoring& monitoring_;
  StoreAccess store_;
  const cloud::ErpUploadCloud& cloud_;
  MonotonicClock clock_;
  // Held only to read or stamp the instant, never across a cloud call: two posts may overlap, and settling a row
  // twice changes nothing.
  std::mutex mutex_;
  bool broken_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_post_;
};

struct ErpHealthMonitorDependencies {
  ServiceFlags& flags;
  const SyncMonitoring& monitoring;
  ErpHeartbeat& heartbeat;
  // The cached forms, shared with the scheduler, so a check within the reuse window asks the cloud nothing.
  const cloud::DeviceAuthorizer& authorizer;
  const cloud::ErpConfigurationSource& configuration_source;
  std::filesystem::path token_path;
  MonotonicClock clock;
  // Until the service is first ready the monitor looks in 500 ms steps; then it sleeps until its next check
  // falls due, so the service's sleeper must end early on a flag change (the ready flag, ERP_SYNC).
  Sleeper sleep;
};

// One check: token, ERP_SYNC authorization, connection test, CONNECTION observation, heartbeat. An
// AUTHORIZATION_REJECTED authorization clears the ERP_SYNC flag and asks for a recheck.
void run_erp_health_check(const ErpHealthMonitorDependencies& dependencies);

// The thread body: waits for the service to be ready, checks 5 s later and then 60 s after the end of each
// check while ERP_SYNC is held, and returns at its first look after the ready flag has dropped.
void run_erp_health_thread(const ErpHealthMonitorDependencies& dependencies);

// The heartbeat input of a connection test's result.
cloud::ErpHeartbeatV1 database_health_input(std::optional<AgentErrorCode> failure);

}  // namespace brenvia::service
