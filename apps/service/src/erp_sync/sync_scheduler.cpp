/*
 * Derives schedule settings from the ERP configuration and runs the scheduler thread's loop.
 * Scheduler::run sleeps while the service is not ready and ends when ReadyFollower reports End. On
 * each ready pass it drops the schedule while sync is disabled and rebuilds it after a generation
 * change. It reloads settings every 60 s or when the published configuration version changes. A
 * pending manual request runs in place of a schedule tick. Each round runs synchronously, and the
 * pass then sleeps for the schedule's tick, clamped to 1–5 s.
 */
#include "erp_sync/sync_scheduler.hpp"

#include <algorithm>
#include <utility>
#include <string_view>
#include <vector>

#include "agent-core/crypto.hpp"
#include "agent-sync/sync_round.hpp"
#include "agent-sync/sync_schedule.hpp"

namespace brenvia::service {
namespace {

using std::chrono::milliseconds;

constexpr auto kSettingsReloadEvery = std::chrono::seconds(60);
constexpr milliseconds kNotReadyPoll{500};
constexpr milliseconds kNoScheduleSleep{1000};
constexpr std::uint32_t kLongestSleepSeconds = 5;
constexpr std::uint32_t kLongestInterval = 86400;

// Only the first source with the key counts; later duplicates are ignored.
const cloud::ErpSourceConfigurationV1* first_source(const sync::ErpSyncConfiguration& configuration,
                                                    std::string_view key) {
  for (const auto& source : configuration.sources) {
    if (source.key == key) return &source;
  }
  return nullptr;
}

// Example: a missing source, or 0, or 90000 gives the fallback; 300 gives 300.
std::uint32_t interval_of(const sync::ErpSyncConfiguration& configuration, std::string_view key,
                          std::uint32_t fallback) {
  const auto* source = first_source(configuration, key);
  if (source == nullptr || !source->interval_seconds) return fallback;
  const std::uint32_t seconds = *source->interval_seconds;
  return seconds >= 1 && seconds <= kLongestInterval ? seconds : fallback;
}

sync::SyncIntervals intervals_of(const SyncScheduleSettings& settings) {
  return {settings.products_interval, settings.reporting_interval, settings.order_review_interval,
          settings.station_catalog_interval};
}

// Example: a tick of 0 s sleeps 1000 ms and a tick of 30 s sleeps 5000 ms; without a schedule the
// sleep is 1000 ms.
milliseconds pass_sleep(const std::optional<sync::SyncSchedule>& schedule) {
  if (!schedule) return kNoScheduleSleep;
  const std::uint32_t seconds = std::clamp<std::uint32_t>(sync::schedule_tick_seconds(*schedule), 1,
                                                          kLongestSleepSeconds);
  return milliseconds(std::int64_t{seconds} * 1000);
}

class Scheduler {
 public:
  // The generation and version are seeded with the current values, so the first pass does not
  // treat them as changes.
  explicit Scheduler(const SyncSchedulerDeps& deps)
      : deps_(deps),
        seen_generation_(deps.flags.configuration_generation.load(std::memory_order_acquire)),
        seen_version_(deps.hints.erp_configuration_version.load(std::memory_order_acquire)),
        reload_deadline_(deps.now_monotonic()) {}

  void run() {
    ReadyFollower ready;
    while (true) {
      const ReadyFollower::Look look = ready.look(deps_.flags);
      if (look == ReadyFollower::Look::End) return;
      if (look == ReadyFollower::Look::Wait) {
        deps_.sleep(kNotReadyPoll);
        continue;
      }
      deps_.sleep(pass());
    }
  }

 private:
  // One pass of the loop; returns how long to sleep before the next.
  milliseconds pass() {
    // With sync disabled, the schedule is rebuilt from fresh settings once sync is enabled again,
    // and any manual request made meanwhile is discarded.
    if (!deps_.flags.erp_sync.load(std::memory_order_acquire)) {
      schedule_.reset();
      (void)deps_.manual_sync.take();
      return kNotReadyPoll;
    }
    const std::uint64_t generation = deps_.flags.configuration_generation.load(std::memory_order_acquire);
    // A new configuration generation discards the old schedule and any manual request made under
    // the old configuration.
    if (generation != seen_generation_) {
      schedule_.reset();
      (void)deps_.manual_sync.take();
      seen_generation_ = generation;
    }
    if (!schedule_) build();
    const std::uint64_t version = deps_.hints.erp_configuration_version.load(std::memory_order_acquire);
    // A build on this pass has already moved the deadline 60 s ahead, so a just-built schedule
    // reloads only on a version change.
    if (deps_.now_monotonic() >= reload_deadline_ || version != seen_version_) {
      reload();
      seen_version_ = version;
    }
    // The hint is consumed before schedule_ is checked, so a goods signal that arrives while there
    // is no schedule is lost.
    if (ServiceFlags::consume(deps_.hints.goods_sync) && schedule_) {
      (void)schedule_->products_due_now(deps_.now_unix());
    }

    std::optional<SyncTrigger> trigger;
    // A manual request skips this pass's tick; scheduled channels that are due wait for the next
    // pass. It runs even without a schedule.
    if (auto request = deps_.manual_sync.take()) {
      trigger = *request;
    } else if (!schedule_) {
      return kNoScheduleSleep;
    } else if (const std::uint32_t due = schedule_->tick(deps_.now_unix()); due != 0) {
      trigger = ScheduledTrigger{due};
    }
    if (trigger) deps_.run_round(*trigger);
    return pass_sleep(schedule_);
  }

  void build() {
    const auto settings = deps_.load_settings();
    // Settings that fail to load give the defaults, with fingerprint 0.
    const SyncScheduleSettings in_force = settings.value_or(SyncScheduleSettings{});
    fingerprint_ = in_force.station_catalog_fingerprint;
    schedule_ = sync::SyncSchedule::create(deps_.now_unix(), sync::kInitialSyncDelaySeconds, intervals_of(in_force));
    reload_deadline_ = deps_.now_monotonic() + kSettingsReloadEvery;
  }

  void reload() {
    const auto settings = deps_.load_settings();
    // A failed load keeps the schedule unchanged but still pushes the deadline back 60 s.
    if (settings && schedule_) {
      const std::int64_t now = deps_.now_unix();
      const sync::SyncIntervals intervals = intervals_of(*settings);
      const std::pair<sync::ScheduledChannel, std::uint32_t> changes[] = {
          {sync::ScheduledChannel::products, intervals.products},
          {sync::ScheduledChannel::reporting, intervals.reporting},
          {sync::ScheduledChannel::order_review, intervals.order_review},
          {sync::ScheduledChannel::station_catalog, intervals.station_catalog},
      };
      // Only a channel whose interval changed falls due now.
      for (const auto& [channel, interval] : changes) {
        // Example: products 60 → 120 with the other intervals unchanged makes only products due
        // now.
        if (schedule_->interval(channel) != interval) (void)schedule_->change_interval(channel, interval, now);
      }
      // A changed station query or enabled flag pulls the station catalogue forward without
      // touching its interval.
      if (settings->station_catalog_fingerprint != fingerprint_) {
        schedule_->station_catalog_due_now(now);
        fingerprint_ = settings->station_catalog_fingerprint;
      }
    }
    reload_deadline_ = deps_.now_monotonic() + kSettingsReloadEvery;
  }

  // Held by reference, so the deps must outlive the scheduler.
  const SyncSchedulerDeps& deps_;
  std::optional<sync::SyncSchedule> schedule_;
  std::uint64_t seen_generation_;
  std::uint64_t seen_version_;
  std::chrono::steady_clock::time_point reload_deadline_;
  std::uint64_t fingerprint_ = 0;
};

}  // namespace

SyncScheduleSettings schedule_settings_from(const sync::ErpSyncConfiguration& configuration) {
  const SyncScheduleSettings defaults;
  SyncScheduleSettings settings;
  settings.products_interval = interval_of(configuration, "productInfo", defaults.products_interval);
  settings.reporting_interval = interval_of(configuration, "erpProductInfo", defaults.reporting_interval);
  settings.order_review_interval = interval_of(configuration, "orderReview", defaults.order_review_interval);
  settings.station_catalog_interval =
      interval_of(configuration, "orderReviewStation", defaults.station_catalog_interval);
  // The station catalogue is sent again when its query or enabled flag changes: fingerprint both (flag byte,
  // text bytes, 0xFF terminator); no source hashes nothing.
  std::vector<std::uint8_t> fed;
  // Example: an enabled source with text "abc" feeds {1, 'a', 'b', 'c', 0xFF}.
  if (const auto* station = first_source(configuration, "orderReviewStation")) {
    fed.push_back(station->enabled ? 1 : 0);
    fed.insert(fed.end(), station->command_text.begin(), station->command_text.end());
    fed.push_back(0xFF);
  }
  // A hash that returns nothing yields fingerprint 0.
  settings.station_catalog_fingerprint = siphash13_zero_key(fed).value_or(0);
  return settings;
}

std::uint32_t due_channels_of(const SyncTrigger& trigger) noexcept {
  // Due bits outside kScheduledDueBits are masked off.
  if (const auto* scheduled = std::get_if<ScheduledTrigger>(&trigger)) return scheduled->due & sync::kScheduledDueBits;
  const auto& manual = std::get<ManualSyncRequest>(trigger);
  return manual.source_kind ? sync::one_source_manual_sync(*manual.source_kind) : sync::kFullManualSync;
}

void run_sync_scheduler_thread(const SyncSchedulerDeps& deps) { Scheduler(deps).run(); }

}  // namespace brenvia::service
