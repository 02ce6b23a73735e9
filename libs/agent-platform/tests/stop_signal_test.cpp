#include "agent-platform/stop_signal.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brenvia::platform {
namespace {

// A SIGTERM reaches the callback on the watcher thread, once per signal; a second watch replaces the callback.
TEST(StopSignal, EachSigtermRunsTheCurrentCallback) {
  std::mutex mutex;
  std::condition_variable changed;
  int first = 0;
  int second = 0;
  ASSERT_TRUE(watch_stop_signal([&] {
    std::lock_guard lock(mutex);
    ++first;
    changed.notify_all();
  }));
  ASSERT_EQ(::raise(SIGTERM), 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return first == 1; }));
  }
  ASSERT_TRUE(watch_stop_signal([&] {
    std::lock_guard lock(mutex);
    ++second;
    changed.notify_all();
  }));
  ASSERT_EQ(::raise(SIGTERM), 0);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return second == 1; }));
  EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace brenvia::platform
