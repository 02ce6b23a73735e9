/*
 * Builds the service's list of worker threads, putting a placeholder body in each slot the
 * composition root left empty, and starts the workers in order on detached threads. worker_threads
 * only puts the WorkerThread records together. start_workers hands each body to the spawner and
 * uses the essential flag to decide whether a failed spawn ends the process or is recorded and
 * skipped.
 */
#include "host/worker_threads.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace brenvia::service {
namespace {

// Serves nothing (a root without a pipe, or a pipe whose socket has no place); never returns.
[[noreturn]] void run_control_pipe_server_placeholder() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void run_placeholder_worker(ServiceFlags& flags) {
  bool seen_ready = false;
  while (true) {
    // The generation is taken before the flag is read, so a flag change made between the two reads
    // has already moved the generation past `seen` when the wait below compares against it.
    const std::uint64_t seen = flags.changed.generation();
    const bool ready = flags.ready.load(std::memory_order_acquire);
    if (ready) {
      seen_ready = true;
    } else if (seen_ready) {
      return;
    }
    (void)flags.changed.wait_until(seen, std::chrono::steady_clock::now() + std::chrono::hours(24));
  }
}

std::vector<WorkerThread> worker_threads(ServiceFlags& flags, WorkerBodies bodies) {
  // The placeholder captures flags by reference, so the ServiceFlags must outlive every thread
  // started from this list.
  const auto placeholder = [&flags] { run_placeholder_worker(flags); };
  // A provided body is moved out of `bodies`, which leaves that member moved-from; an empty slot
  // gets a copy of the shared placeholder.
  const auto body_or_placeholder = [&](std::function<void()>& body) -> std::function<void()> {
    if (body) return std::move(body);
    return placeholder;
  };
  // The first four entries keep the default essential = true.
  return {
      {"control pipe server", bodies.control_pipe ? std::move(bodies.control_pipe)
                                                  : std::function<void()>([] { run_control_pipe_server_placeholder(); })},
      {"machine-control worker", body_or_placeholder(bodies.machine_control)},
      {"shipping-failure outbox worker", body_or_placeholder(bodies.shipping_failure_outbox)},
      {"ERP sync scheduler", body_or_placeholder(bodies.erp_sync_scheduler)},
      // Without these three the service still prints and synchronises; the ERP health, the staging
      // exchange and the customer documents then wait for the next start.
      {"ERP health monitor", body_or_placeholder(bodies.erp_health_monitor), false},
      {"ERP exchange delivery", body_or_placeholder(bodies.erp_exchange_delivery), false},
      {"customer-document sync", body_or_placeholder(bodies.customer_document_sync), false},
  };
}

// The std::thread constructor throws std::system_error when the thread cannot be created, and
// start_workers relies on that.
void spawn_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

std::vector<std::string> start_workers(std::vector<WorkerThread> workers, const ThreadSpawner& spawn) {
  std::vector<std::string> skipped;
  for (auto& worker : workers) {
    try {
      // The body is moved out before the attempt, so a worker that fails to start has lost its
      // body either way.
      spawn(std::move(worker.body));
    } catch (const std::system_error&) {
      if (worker.essential) {
        std::fprintf(stderr, "vornhost: cannot start the %s thread\n", worker.name);
        // std::_Exit ends the process without running atexit handlers or destructors, so nothing
        // else is torn down first.
        std::_Exit(EXIT_FAILURE);
      }
      std::fprintf(stderr, "vornhost: cannot start the %s thread; its work is left undone\n", worker.name);
      skipped.emplace_back(worker.name);
    }
  }
  return skipped;
}

void start_worker_threads(ServiceFlags& flags, WorkerBodies bodies) {
  (void)start_workers(worker_threads(flags, std::move(bodies)), spawn_detached);
}

}  // namespace brenvia::service
