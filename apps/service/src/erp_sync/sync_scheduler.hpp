// The ERP sync scheduler thread: keeps the four channels' schedule, pulls channels forward on the cloud's
// hints, takes manual-sync requests and runs one round at a time. The round itself (token, ports, the
// round runner, events, monitoring and heartbeat) is handed in as `run_round`, so the loop is testable on its
// own with a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "agent-sync/erp_sync_context.hpp"
#include "host/service_flags.hpp"
#include "erp_sync/sync_signals.hpp"

namespace brenvia::service {

struct SyncScheduleSettings {
  std::uint32_t products_interval = 60;
  std::uint32_t reporting_interval = 600;
  std::uint32_t order_review_interval = 60;
  std::uint32_t station_catalog_interval = 86400;
  std::uint64_t station_catalog_fingerprint = 0;
  friend bool operator==(const SyncScheduleSettings&, const SyncScheduleSettings&) = default;
};

// The intervals of productInfo, erpProductInfo, orderReview and orderReviewStation (the first source of each
// key; 1..86400 s, else the default; enabled or not) and the station source's fingerprint.
SyncScheduleSettings schedule_settings_from(const sync::ErpSyncConfiguration& configuration);

// What a round runs for: the due channels of a scheduled round (the round runner's bit mask), or a manual
// request for all sources or for one source kind.
struct ScheduledTrigger {
  std::uint32_t due = 0;
  friend bool operator==(const ScheduledTrigger&, const ScheduledTrigger&) = default;
};
using SyncTrigger = std::variant<ScheduledTrigger, ManualSyncRequest>;

// The round runner's DueChannels value of a trigger.
std::uint32_t due_channels_of(const SyncTrigger& trigger) noexcept;

struct SyncSchedulerDeps {
  ServiceFlags& flags;
  MachineHeartbeatHints& hints;
  ManualSyncSlot& manual_sync;
  // The settings of the configuration (token read and wiped inside); none when unavailable.
  std::function<std::optional<SyncScheduleSettings>()> load_settings;
  // One round for the trigger, with its events, monitoring and heartbeat.
  std::function<void(const SyncTrigger&)> run_round;
  // Unix seconds (0 before 1970) and a monotonic instant; a sleep that may end early when a flag changes.
  std::function<std::int64_t()> now_unix;
  std::function<std::chrono::steady_clock::time_point()> now_monotonic;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The thread body: returns when the service stops being ready after it had been ready.
void run_sync_scheduler_thread(const SyncSchedulerDeps& deps);

}  // namespace brenvia::service
