// The flags wake the threads that wait for them: an idle thread sleeps until a flag changes or its deadline.
#include "host/service_flags.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FlagSignal, AFlagChangeEndsTheWaitAndTheDeadlineEndsItOtherwise) {
  ServiceFlags flags;
  const std::uint64_t seen = flags.changed.generation();
  auto waiter = std::async(std::launch::async, [&] { return flags.changed.wait_until(seen, Clock::now() + 60s); });
  std::this_thread::sleep_for(50ms);
  flags.recheck = true;
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);  // long before its 60 s deadline
  EXPECT_NE(waiter.get(), seen);

  // A change made before the wait began is not missed: the generation already differs.
  const std::uint64_t before = flags.changed.generation();
  flags.ready = true;
  EXPECT_NE(flags.changed.wait_until(before, Clock::now() + 60s), before);

  // Nothing changes: the wait ends at its deadline.
  const std::uint64_t quiet = flags.changed.generation();
  EXPECT_EQ(flags.changed.wait_until(quiet, Clock::now() + 20ms), quiet);
}

TEST(FlagSignal, ExchangeWakesOnlyWhenTheValueChanges) {
  ServiceFlags flags;
  const std::uint64_t start = flags.changed.generation();
  EXPECT_FALSE(ServiceFlags::consume(flags.recheck));  // false stays false: no wake-up
  EXPECT_EQ(flags.changed.generation(), start);
  flags.request_authorization_recheck();
  EXPECT_TRUE(ServiceFlags::consume(flags.recheck));
  EXPECT_EQ(flags.changed.generation(), start + 2);
}

TEST(FlagWokenSleep, AFlagChangeEndsTheSleepAndOneMadeBetweenTwoSleepsEndsTheNextAtOnce) {
  ServiceFlags flags;
  auto sleep = flag_woken_sleep(flags.changed);
  auto sleeper = std::async(std::launch::async, [&] {
    const auto began = Clock::now();
    sleep(60s);
    return Clock::now() - began;
  });
  std::this_thread::sleep_for(50ms);
  flags.ready = true;
  ASSERT_EQ(sleeper.wait_for(30s), std::future_status::ready);
  EXPECT_LT(sleeper.get(), 30s);

  // A change while the sleeper's thread was busy (after its last sleep ended) ends the next sleep at once.
  flags.erp_sync = true;
  const auto began = Clock::now();
  sleep(60s);
  EXPECT_LT(Clock::now() - began, 30s);

  // Nothing changed since: the sleep lasts its step.
  const auto quiet = Clock::now();
  sleep(30ms);
  EXPECT_GE(Clock::now() - quiet, 30ms);
}

}  // namespace
}  // namespace brenvia::service
