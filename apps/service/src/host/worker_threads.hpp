// The seven long-running worker threads, started in a fixed order before the service registers
// with its service manager, each detached. Until their subsystems land, the workers without a
// body are placeholders that only honour the ready flag the way the real workers will: wait for
// it, then end when they find it clear after having seen it set. They sleep on the flags' signal,
// so an idle service wakes only when a flag changes. The control pipe server's placeholder serves
// nothing and lives as long as the process.
#pragma once

#include "host/service_flags.hpp"

#include <functional>
#include <string>
#include <vector>

namespace brenvia::service {

struct WorkerThread {
  const char* name;
  std::function<void()> body;
  // An essential worker that cannot be created ends the process; any other is reported and its
  // work left undone while the service keeps running.
  bool essential = true;
};

// The bodies of the workers the composition root has built; an empty one stays a placeholder.
struct WorkerBodies {
  // Never returns once it serves.
  std::function<void()> control_pipe;
  std::function<void()> machine_control;
  std::function<void()> shipping_failure_outbox;
  std::function<void()> erp_sync_scheduler;
  std::function<void()> erp_health_monitor;
  std::function<void()> erp_exchange_delivery;
  std::function<void()> customer_document_sync;
};

// The seven workers in start order: control pipe server, machine-control worker, shipping-failure
// outbox worker, ERP sync scheduler, ERP health monitor, ERP exchange delivery, customer-document
// sync. The ERP health monitor, the exchange delivery and the customer-document sync are not essential.
std::vector<WorkerThread> worker_threads(ServiceFlags& flags, WorkerBodies bodies = {});

// Creates one detached thread running the body; throws std::system_error when it cannot.
using ThreadSpawner = std::function<void(std::function<void()>)>;
void spawn_detached(std::function<void()> body);

// Starts each worker with `spawn`, in order. An essential worker that cannot be created ends the
// process at once, before the dispatcher and without any event; a non-essential one is reported
// on standard error and skipped. Gives the names of the workers that were skipped.
std::vector<std::string> start_workers(std::vector<WorkerThread> workers, const ThreadSpawner& spawn);

// start_workers over worker_threads with real threads.
void start_worker_threads(ServiceFlags& flags, WorkerBodies bodies = {});

// The placeholder body: returns once the ready flag has been seen set and then found clear.
void run_placeholder_worker(ServiceFlags& flags);

}  // namespace brenvia::service
