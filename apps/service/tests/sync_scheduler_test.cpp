// The scheduler loop on a fake clock: when rounds run and with which channels, manual requests, the cloud's
// product hint, capability loss and configuration changes, and the settings taken from the configuration.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "agent-sync/sync_schedule.hpp"
#include "erp_sync/sync_scheduler.hpp"

namespace brenvia::service {
namespace {

constexpr std::uint32_t kAllScheduled = sync::kScheduledDueBits;
constexpr std::int64_t kStart = 1'000'000;

struct Round {
  std::int64_t at;
  SyncTrigger trigger;
};

// The loop with a clock that only moves when the loop sleeps; `on_sleep` lets a test act at given times.
// The loop ends when the time passes `until` (the ready flag is then cleared).
struct Harness {
  ServiceFlags flags;
  MachineHeartbeatHints hints{flags.changed};
  ManualSyncSlot manual;
  std::int64_t now_ms = kStart * 1000;
  std::int64_t until = kStart + 600;
  std::vector<Round> rounds;
  std::vector<std::int64_t> sleeps_ms;
  int settings_loads = 0;
  std::optional<SyncScheduleSettings> settings;
  std::function<void(std::int64_t)> on_sleep;

  std::int64_t now() const { return now_ms / 1000; }

  void run() {
    flags.ready = true;
    flags.erp_sync = true;
    const SyncSchedulerDeps deps{
        flags,
        hints,
        manual,
        [this] {
          ++settings_loads;
          return settings;
        },
        [this](const SyncTrigger& trigger) { rounds.push_back({now(), trigger}); },
        [this] { return now(); },
        [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms)); },
        [this](std::chrono::milliseconds pause) {
          sleeps_ms.push_back(pause.count());
          now_ms += pause.count();
          if (on_sleep) on_sleep(now());
          if (now() > until) flags.ready = false;
        },
    };
    run_sync_scheduler_thread(deps);
  }

  std::vector<std::int64_t> round_times(std::uint32_t bit) const {
    std::vector<std::int64_t> times;
    for (const auto& round : rounds) {
      if (const auto* scheduled = std::get_if<ScheduledTrigger>(&round.trigger); scheduled && (scheduled->due & bit)) {
        times.push_back(round.at - kStart);
      }
    }
    return times;
  }
};

TEST(SyncScheduler, FirstRoundTenSecondsAfterReadyWithEveryChannel) {
  Harness h;
  h.until = kStart + 130;
  h.run();
  ASSERT_FALSE(h.rounds.empty());
  EXPECT_EQ(h.rounds[0].at - kStart, 10);
  EXPECT_EQ(std::get<ScheduledTrigger>(h.rounds[0].trigger).due, kAllScheduled);
  // Default intervals: products every 60 s, reporting not again within ten minutes; passes 5 s apart.
  EXPECT_EQ(h.round_times(sync::kProductsDue), (std::vector<std::int64_t>{10, 70, 130}));
  EXPECT_EQ(h.round_times(sync::kReportingDue), (std::vector<std::int64_t>{10}));
  EXPECT_EQ(h.sleeps_ms.front(), 5000);
  EXPECT_EQ(h.settings_loads, 3);  // the build, then a reload every 60 s
}

TEST(SyncScheduler, ShortIntervalsSleepOneSecond) {
  Harness h;
  h.settings = SyncScheduleSettings{7, 600, 60, 86400, 0};
  h.until = kStart + 30;
  h.run();
  EXPECT_EQ(h.sleeps_ms.back(), 1000);
  EXPECT_EQ(h.round_times(sync::kProductsDue), (std::vector<std::int64_t>{10, 17, 24}));
}

TEST(SyncScheduler, ManualRequestRunsAtTheNextPassWithoutTicking) {
  Harness h;
  h.until = kStart + 12;
  h.on_sleep = [&h](std::int64_t now) {
    if (now == kStart + 10) {
      EXPECT_EQ(h.manual.offer({std::uint8_t{9}}), ManualSyncOffer::Accepted);
    }
  };
  h.run();
  // At 10 s the manual round for one source runs instead of the due scheduled round, which follows at 15 s.
  ASSERT_GE(h.rounds.size(), 1u);
  EXPECT_EQ(h.rounds[0].at - kStart, 10);
  EXPECT_EQ(std::get<ManualSyncRequest>(h.rounds[0].trigger), (ManualSyncRequest{std::uint8_t{9}}));
  EXPECT_EQ(due_channels_of(h.rounds[0].trigger), (3u << 24) | 9u);
  EXPECT_EQ(due_channels_of(SyncTrigger{ManualSyncRequest{}}), 2u << 24);
}

TEST(SyncScheduler, LostCapabilityDropsScheduleAndPendingRequest) {
  Harness h;
  h.until = kStart + 700;
  h.on_sleep = [&h](std::int64_t now) {
    if (now == kStart + 20) {
      h.flags.erp_sync = false;
      (void)h.manual.offer({});
    }
    if (now == kStart + 620) h.flags.erp_sync = true;
  };
  h.run();
  // Rounds at 10 s, then nothing until the capability returns at 620 s: all channels 10 s later.
  ASSERT_GE(h.rounds.size(), 2u);
  EXPECT_EQ(h.rounds[0].at - kStart, 10);
  EXPECT_EQ(h.rounds[1].at - kStart, 630);
  EXPECT_EQ(std::get<ScheduledTrigger>(h.rounds[1].trigger).due, kAllScheduled);
  EXPECT_FALSE(h.manual.take());
}

TEST(SyncScheduler, AppliedConfigurationDiscardsRequestAndRebuilds) {
  Harness h;
  h.until = kStart + 40;
  h.on_sleep = [&h](std::int64_t now) {
    if (now == kStart + 20) {
      (void)h.manual.offer({});
      h.flags.configuration_generation.fetch_add(1);
    }
  };
  h.run();
  ASSERT_EQ(h.rounds.size(), 2u);
  EXPECT_EQ(h.rounds[1].at - kStart, 30);  // rebuilt at 20 s: all due 10 s later; the request is gone
  EXPECT_TRUE(std::holds_alternative<ScheduledTrigger>(h.rounds[1].trigger));
}

TEST(SyncScheduler, GoodsSignalPullsProductsForwardButNotWithinThirtySeconds) {
  for (const auto& [signal_at, expected_run] : {std::pair{15, 40}, std::pair{50, 50}}) {
    Harness h;
    h.until = kStart + 60;
    h.on_sleep = [&h, signal_at = signal_at](std::int64_t now) {
      if (now == kStart + signal_at) h.hints.goods_sync = true;
    };
    h.run();
    const auto times = h.round_times(sync::kProductsDue);
    ASSERT_GE(times.size(), 2u) << signal_at;
    EXPECT_EQ(times[1], expected_run) << signal_at;
  }
}

TEST(SyncScheduler, ChangedSettingsApplyAtReloadOrNewPublishedVersion) {
  Harness h;
  h.settings = SyncScheduleSettings{60, 600, 60, 86400, 1};
  h.until = kStart + 200;
  h.on_sleep = [&h](std::int64_t now) {
    if (now == kStart + 30) h.settings = SyncScheduleSettings{120, 600, 60, 86400, 2};
  };
  h.run();
  // The reload at 60 s: products due at once (new interval), then every 120 s; the station catalogue's
  // changed fingerprint makes it due at once too.
  EXPECT_EQ(h.round_times(sync::kProductsDue), (std::vector<std::int64_t>{10, 60, 180}));
  EXPECT_EQ(h.round_times(sync::kStationCatalogDue), (std::vector<std::int64_t>{10, 60}));

  Harness v;
  v.until = kStart + 40;
  v.on_sleep = [&v](std::int64_t now) {
    if (now == kStart + 20) v.hints.erp_configuration_version = 7;
  };
  v.run();
  EXPECT_EQ(v.settings_loads, 2);  // the build, then the reload the new version asked for
}

TEST(SyncScheduler, EndsWhenReadyDropsAfterItWasSet) {
  Harness h;
  h.until = kStart;  // ready is cleared at the first sleep
  h.run();
  EXPECT_TRUE(h.rounds.empty());
}

sync::ErpSyncConfiguration configuration_with(std::vector<cloud::ErpSourceConfigurationV1> sources) {
  sync::ErpSyncConfiguration configuration;
  configuration.sources = std::move(sources);
  return configuration;
}

cloud::ErpSourceConfigurationV1 source(std::string key, std::optional<std::uint32_t> interval, bool enabled = true,
                                       std::string text = "SELECT 1") {
  cloud::ErpSourceConfigurationV1 s;
  s.key = std::move(key);
  s.interval_seconds = interval;
  s.enabled = enabled;
  s.command_text = std::move(text);
  return s;
}

TEST(SyncScheduleSettings, IntervalsInRangeElseDefaults) {
  const auto settings = schedule_settings_from(configuration_with({
      source("productInfo", 0),
      source("erpProductInfo", 86401),
      source("orderReview", std::nullopt),
      source("orderReviewStation", 3600, false),
      source("productInfo", 30),  // only the first source of a key counts
  }));
  EXPECT_EQ(settings.products_interval, 60u);
  EXPECT_EQ(settings.reporting_interval, 600u);
  EXPECT_EQ(settings.order_review_interval, 60u);
  EXPECT_EQ(settings.station_catalog_interval, 3600u);  // disabled, still used

  const auto other = schedule_settings_from(configuration_with({source("productInfo", 1), source("orderReview", 86400)}));
  EXPECT_EQ(other.products_interval, 1u);
  EXPECT_EQ(other.order_review_interval, 86400u);
}

TEST(SyncScheduleSettings, StationFingerprintFollowsFlagAndText) {
  const auto base = schedule_settings_from(configuration_with({source("orderReviewStation", 60, true, "SELECT a")}));
  EXPECT_NE(base.station_catalog_fingerprint,
            schedule_settings_from(configuration_with({source("orderReviewStation", 60, false, "SELECT a")}))
                .station_catalog_fingerprint);
  EXPECT_NE(base.station_catalog_fingerprint,
            schedule_settings_from(configuration_with({source("orderReviewStation", 60, true, "SELECT b")}))
                .station_catalog_fingerprint);
  EXPECT_EQ(base.station_catalog_fingerprint,
            schedule_settings_from(configuration_with({source("orderReviewStation", 900, true, "SELECT a")}))
                .station_catalog_fingerprint);
}

}  // namespace
}  // namespace brenvia::service
