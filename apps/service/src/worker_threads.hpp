// The seven long-running worker threads, started in a fixed order before the service registers
// with its service manager, each detached. Until their subsystems land, the six workers are
// placeholders that only honour the ready flag (and their capability flag) the way the real
// workers will: wait for it, then end when they find it clear after having seen it set. The
// control pipe server's placeholder serves nothing and lives as long as the process.
#pragma once

#include "service_flags.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenvia::service {

struct WorkerThread {
  const char* name;
  std::function<void()> body;
};

// The seven workers in start order: control pipe server, machine-control worker, shipping-failure
// outbox worker, ERP sync scheduler, ERP health monitor, ERP exchange delivery, customer-document
// sync.
std::vector<WorkerThread> worker_threads(ServiceFlags& flags);

// Starts each worker detached, in order. A worker that cannot be created ends the process at
// once, before the dispatcher and without any event.
void start_worker_threads(ServiceFlags& flags);

// The placeholder body: polls the ready flag every `step` until it has been seen set and then
// found clear. `capability` (may be null) is read each step while ready, as the real worker would.
void run_placeholder_worker(ServiceFlags& flags, std::chrono::milliseconds step, const std::atomic<bool>* capability);

// The machine-control worker's published device name (what its background status reports).
void publish_device_name(std::optional<std::string> device_name);
std::optional<std::string> published_device_name();

}  // namespace brenvia::service
