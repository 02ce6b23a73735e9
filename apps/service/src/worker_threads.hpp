// The seven long-running worker threads, started in a fixed order before the service registers
// with its service manager, each detached. Until their subsystems land, the six workers are
// placeholders that only honour the ready flag the way the real workers will: wait for it, then
// end when they find it clear after having seen it set. They sleep on the flags' signal, so an
// idle service wakes only when a flag changes. The control pipe server's placeholder serves
// nothing and lives as long as the process.
#pragma once

#include "service_flags.hpp"

#include <functional>
#include <mutex>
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

// The placeholder body: returns once the ready flag has been seen set and then found clear.
void run_placeholder_worker(ServiceFlags& flags);

// The machine-control worker's published device name (what its background status reports).
class PublishedDeviceName {
 public:
  void publish(std::optional<std::string> device_name) {
    std::lock_guard lock(mutex_);
    device_name_ = std::move(device_name);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return device_name_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> device_name_;
};

}  // namespace brenvia::service
