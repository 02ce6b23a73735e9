/*
 * Tests the fixed table of seven service workers and how start_workers handles a thread that
 * cannot be created. RefusingSpawner throws a system_error instead of starting one chosen position
 * and records every position it accepts. Workers 4 and 5 may be refused and are only reported as
 * skipped, while refusing the scheduler at position 3 ends the process with status 1.
 */
#include "host/worker_threads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace brenvia::service {
namespace {

// Refuses to create the thread of the worker whose body it is handed at position `refused`.
struct RefusingSpawner {
  std::size_t refused;
  std::vector<std::size_t>* started;
  std::size_t* position;
  void operator()(std::function<void()>) const {
    // The counter moves on every call, refused or not, so with one call per worker in order a
    // position is that worker's index in the table.
    const std::size_t at = (*position)++;
    if (at == refused) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    started->push_back(at);
  }
};

TEST(WorkerThreads, TheErpHealthAndExchangeWorkersMayFailToStartWithoutEndingTheService) {
  ServiceFlags flags;
  const auto workers = worker_threads(flags);
  ASSERT_EQ(workers.size(), 7u);
  for (std::size_t refused : {4u, 5u}) {
    std::vector<std::size_t> started;
    std::size_t position = 0;
    const auto skipped = start_workers(worker_threads(flags), RefusingSpawner{refused, &started, &position});
    // Only the refused worker is named as skipped, and the other six still start.
    EXPECT_EQ(skipped, std::vector<std::string>{workers[refused].name});
    EXPECT_EQ(started.size(), 6u);
  }
}

TEST(WorkerThreads, EachBodyRunsInItsOwnSlotOfTheFixedOrder) {
  ServiceFlags flags;
  std::vector<std::string> ran;
  WorkerBodies bodies;
  bodies.machine_control = [&] { ran.emplace_back("machine control"); };
  bodies.shipping_failure_outbox = [&] { ran.emplace_back("outbox"); };
  bodies.erp_sync_scheduler = [&] { ran.emplace_back("scheduler"); };
  auto workers = worker_threads(flags, std::move(bodies));
  ASSERT_EQ(workers.size(), 7u);
  // Slots 1 to 3 run the machine control, shipping-failure outbox and ERP sync scheduler bodies,
  // in that order.
  for (std::size_t i : {1u, 2u, 3u}) workers[i].body();
  EXPECT_EQ(std::string(workers[2].name), "shipping-failure outbox worker");
  EXPECT_TRUE(workers[2].essential);
  EXPECT_EQ(ran, (std::vector<std::string>{"machine control", "outbox", "scheduler"}));
}

// EXPECT_EXIT runs the block in a child process; refusing position 3 must exit with code 1 and
// print the shown text on standard error.
TEST(WorkerThreads, AnEssentialWorkerThatCannotStartEndsTheProcess) {
  ServiceFlags flags;
  EXPECT_EXIT(
      {
        std::vector<std::size_t> started;
        std::size_t position = 0;
        (void)start_workers(worker_threads(flags), RefusingSpawner{3, &started, &position});
      },
      ::testing::ExitedWithCode(1), "cannot start the ERP sync scheduler thread");
}

}  // namespace
}  // namespace brenvia::service
