/*
 * Supplies the service's seven detached worker threads: a table of named bodies, six of which
 * share one placeholder loop on the service flags, and a starter that launches them in table order
 * or ends the process.
 */
#include "worker_threads.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace brenvia::service {
namespace {

// Serves nothing until the control pipe server lands; never returns.
[[noreturn]] void run_control_pipe_server_placeholder() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void run_placeholder_worker(ServiceFlags& flags) {
  // Set once ready has been observed, so a flag that is still clear at startup keeps the worker
  // waiting rather than ending it.
  bool seen_ready = false;
  while (true) {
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

std::vector<WorkerThread> worker_threads(ServiceFlags& flags) {
  // The six placeholder entries copy this lambda, which holds flags by reference, so flags must
  // outlive the detached threads.
  const auto placeholder = [&flags] { run_placeholder_worker(flags); };
  return {
      {"control pipe server", [] { run_control_pipe_server_placeholder(); }},
      {"machine-control worker", placeholder},
      {"shipping-failure outbox worker", placeholder},
      {"ERP sync scheduler", placeholder},
      {"ERP health monitor", placeholder},
      {"ERP exchange delivery", placeholder},
      {"customer-document sync", placeholder},
  };
}

void start_worker_threads(ServiceFlags& flags) {
  for (auto& worker : worker_threads(flags)) {
    try {
      std::thread(std::move(worker.body)).detach();
    } catch (const std::system_error&) {
      std::fprintf(stderr, "vornhost: cannot start the %s thread\n", worker.name);
      std::_Exit(EXIT_FAILURE);
    }
  }
}

}  // namespace brenvia::service
