/*
 * Tests SyncSchedule, which keeps one due time per channel (products, reporting, order review,
 * station catalogue), starts each at the creation time plus the initial delay, and reports from
 * tick a bitmask of the channels that are due. After a channel fires, its next due time moves on
 * by whole intervals from its old due time, so a long pause gives one run and keeps the phase.
 * Further cases cover zero intervals being refused, the tick granularity, the pull-forward calls,
 * interval changes, and clamping at the largest int64 time.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "agent-sync/sync_schedule.hpp"

namespace brenvia::sync {
namespace {

using Channel = ScheduledChannel;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t kAllDue = kProductsDue | kReportingDue | kOrderReviewFactsDue | kStationCatalogDue;

// The expectations below read the defaults as a 10 s delay, 60 s for products and order review,
// 600 s for reporting and 86400 s for the station catalogue.
SyncSchedule defaults_at(std::int64_t now) {
  auto schedule = SyncSchedule::create(now, kInitialSyncDelaySeconds, SyncIntervals{});
  EXPECT_TRUE(schedule);
  return *schedule;
}

TEST(SyncSchedule, FirstTickAfterTheDelayThenEachOnItsInterval) {
  SyncSchedule schedule = defaults_at(1000);
  for (auto channel : {Channel::products, Channel::reporting, Channel::order_review, Channel::station_catalog}) {
    EXPECT_EQ(schedule.due_at(channel), 1010);
  }
  // One second before the first due time, nothing is due and the mask is 0.
  EXPECT_EQ(schedule.tick(1009), 0u);
  EXPECT_EQ(schedule.tick(1010), kAllDue);
  EXPECT_EQ(schedule.due_at(Channel::products), 1070);
  EXPECT_EQ(schedule.due_at(Channel::reporting), 1610);
  EXPECT_EQ(schedule.due_at(Channel::order_review), 1070);
  EXPECT_EQ(schedule.due_at(Channel::station_catalog), 1010 + 86400);
  EXPECT_EQ(schedule.last_products_tick(), 1010);
  // Exactly at the next due time: due again, and the next one is one interval on.
  EXPECT_EQ(schedule.tick(1069), 0u);
  // At 1070 only the two 60 s channels fire; reporting waits for 1010 + 600.
  EXPECT_EQ(schedule.tick(1070), kProductsDue | kOrderReviewFactsDue);
  EXPECT_EQ(schedule.due_at(Channel::products), 1130);
}

TEST(SyncSchedule, ALongPauseGivesOneRunAndKeepsThePhase) {
  SyncSchedule schedule = defaults_at(1000);
  ASSERT_EQ(schedule.tick(1010), kAllDue);
  ASSERT_EQ(schedule.due_at(Channel::products), 1070);
  // From due 1070, the call at 1500 passes seven slots in one step. 1070 + 8 × 60 = 1550 is the
  // first slot after now, so the next due time stays on the 1010 + k·60 grid.
  EXPECT_EQ(schedule.tick(1500), kProductsDue | kOrderReviewFactsDue);
  EXPECT_EQ(schedule.due_at(Channel::products), 1550);  // not 1130
  EXPECT_EQ(schedule.due_at(Channel::reporting), 1610);
  // The last products tick records the actual call time, not the slot that was missed.
  EXPECT_EQ(schedule.last_products_tick(), 1500);
  EXPECT_EQ(schedule.tick(1549), 0u);
}

TEST(SyncSchedule, AnyIntervalZeroGivesNoSchedule) {
  EXPECT_FALSE(SyncSchedule::create(1000, 10, {0, 600, 60, 86400}));
  EXPECT_FALSE(SyncSchedule::create(1000, 10, {60, 0, 60, 86400}));
  EXPECT_FALSE(SyncSchedule::create(1000, 10, {60, 600, 0, 86400}));
  EXPECT_FALSE(SyncSchedule::create(1000, 10, {60, 600, 60, 0}));
  // A zero initial delay is allowed; only a zero interval is refused.
  EXPECT_TRUE(SyncSchedule::create(1000, 0, {1, 1, 1, 1}));
}

// Granularity is the GCD of the four intervals. For example, gcd(45, 600, 60, 86400) = 15, and the
// all-maximum case shows no overflow.
TEST(SyncSchedule, TickSecondsIsTheGreatestCommonDivisor) {
  struct Case {
    SyncIntervals intervals;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{60, 600, 60, 86400}, 60},
      {{45, 600, 60, 86400}, 15},
      {{7, 11, 13, 17}, 1},
      {{600, 600, 600, 600}, 600},
      {{4294967295u, 4294967295u, 4294967295u, 4294967295u}, 4294967295u},
  };
  for (const auto& c : cases) {
    auto schedule = SyncSchedule::create(0, 0, c.intervals);
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule_tick_seconds(*schedule), c.expected) << c.intervals.products << "/" << c.intervals.reporting;
  }
}

// products_due_now returns the last products tick + 30 s, or now if products never ticked. It
// moves the products due time to the later of now and that value unless the current due time is
// already sooner. Order review is never moved.
TEST(SyncSchedule, PromptProductSyncKeepsThirtySecondsAfterTheLastProductsTick) {
  struct Case {
    const char* what;
    bool ticked_at_1010;
    std::int64_t now;
    std::int64_t returned;
    std::int64_t products_due;
  };
  const Case cases[] = {
      {"soon after a tick: 30 s after it", true, 1015, 1040, 1040},
      {"later than 30 s: now", true, 1045, 1040, 1045},
      {"past the due time: stays", true, 1100, 1040, 1070},
      {"never ticked: now", false, 1005, 1005, 1005},
      {"never ticked, already due sooner: stays", false, 1020, 1020, 1010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncSchedule schedule = defaults_at(1000);
    if (c.ticked_at_1010) {
      ASSERT_EQ(schedule.tick(1010), kAllDue);
    }
    // At 1100 the target, 1100, is after the 1070 due time, so 1070 stays while 1040 is still
    // returned.
    EXPECT_EQ(schedule.products_due_now(c.now), c.returned);
    EXPECT_EQ(schedule.due_at(Channel::products), c.products_due);
    EXPECT_EQ(schedule.due_at(Channel::order_review), c.ticked_at_1010 ? 1070 : 1010);
  }
}

TEST(SyncSchedule, StationCatalogueAndNewIntervalsPullForward) {
  SyncSchedule schedule = defaults_at(1000);
  ASSERT_EQ(schedule.tick(1010), kAllDue);
  schedule.station_catalog_due_now(5000);
  EXPECT_EQ(schedule.due_at(Channel::station_catalog), 5000);
  // The station catalogue is only pulled forward: the later 6000 leaves 5000 in place.
  schedule.station_catalog_due_now(6000);
  EXPECT_EQ(schedule.due_at(Channel::station_catalog), 5000);
  EXPECT_EQ(schedule.tick(5000), kStationCatalogDue | kProductsDue | kOrderReviewFactsDue | kReportingDue);
  // The next slot counts from the pulled-forward time, not from the old one-day grid.
  EXPECT_EQ(schedule.due_at(Channel::station_catalog), 5000 + 86400);

  EXPECT_FALSE(schedule.change_interval(Channel::reporting, 0, 5001));
  EXPECT_EQ(schedule.interval(Channel::reporting), 600u);
  EXPECT_TRUE(schedule.change_interval(Channel::reporting, 120, 5001));
  EXPECT_EQ(schedule.interval(Channel::reporting), 120u);
  // Reporting's old slot was 1610 + 6 × 600 = 5210. Changing the interval at 5001 makes it due by
  // 5001, and the next due time is 5001 + 120.
  EXPECT_EQ(schedule.tick(5001), kReportingDue);
  EXPECT_EQ(schedule.due_at(Channel::reporting), 5121);
}

TEST(SyncSchedule, SaturatesNearTheLargestTime) {
  // The first due time itself saturates.
  SyncSchedule late = *SyncSchedule::create(kMax - 5, 10, SyncIntervals{});
  // (kMax − 5) + 10 would overflow, so the first due time clamps to kMax.
  EXPECT_EQ(late.due_at(Channel::products), kMax);
  EXPECT_EQ(late.tick(kMax - 1), 0u);
  EXPECT_EQ(late.tick(kMax), kAllDue);
  for (auto channel : {Channel::products, Channel::reporting, Channel::order_review, Channel::station_catalog}) {
    EXPECT_EQ(late.due_at(channel), kMax);
  }
  EXPECT_EQ(late.products_due_now(kMax), kMax);

  // Advancing from a due time just below the top: the largest interval steps past it and stops there.
  SyncIntervals largest{4294967295u, 4294967295u, 4294967295u, 4294967295u};
  SyncSchedule high = *SyncSchedule::create(kMax - 100, 0, largest);
  // Each next due time (kMax − 100) + 4294967295 exceeds the range and clamps to kMax.
  EXPECT_EQ(high.tick(kMax - 10), kAllDue);
  EXPECT_EQ(high.due_at(Channel::reporting), kMax);
  EXPECT_EQ(high.products_due_now(kMax - 5), kMax);  // last tick + 30 s saturates
  EXPECT_EQ(high.due_at(Channel::products), kMax);

  // Due at 0 and a now at the top: the whole gap in one step of the most intervals there can be.
  SyncSchedule early = *SyncSchedule::create(0, 0, {1, 1, 1, 1});
  // No slot 0 + k·1 can lie after kMax, so the step clamps to kMax.
  EXPECT_EQ(early.tick(kMax), kAllDue);
  EXPECT_EQ(early.due_at(Channel::products), kMax);
  EXPECT_EQ(early.tick(kMax), kAllDue);  // pinned at the top, it stays due
  EXPECT_EQ(early.due_at(Channel::station_catalog), kMax);
}

}  // namespace
}  // namespace brenvia::sync
