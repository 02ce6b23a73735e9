#include "worker_threads.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;

struct MachineControlWorkerState {
  std::mutex mutex;
  std::optional<std::string> device_name;
};

MachineControlWorkerState& machine_control_worker_state() {
  static MachineControlWorkerState* state = new MachineControlWorkerState();
  return *state;
}

// Serves nothing until the control pipe server lands; never returns.
[[noreturn]] void run_control_pipe_server_placeholder() {
  while (true) std::this_thread::sleep_for(24h);
}

}  // namespace

void run_placeholder_worker(ServiceFlags& flags, std::chrono::milliseconds step, const std::atomic<bool>* capability) {
  bool seen_ready = false;
  while (true) {
    const bool ready = flags.ready.load(std::memory_order_acquire);
    if (ready) {
      seen_ready = true;
      if (capability != nullptr) (void)capability->load(std::memory_order_acquire);
    } else if (seen_ready) {
      return;
    }
    std::this_thread::sleep_for(step);
  }
}

std::vector<WorkerThread> worker_threads(ServiceFlags& flags) {
  return {
      {"control pipe server", [] { run_control_pipe_server_placeholder(); }},
      {"machine-control worker", [&flags] { run_placeholder_worker(flags, 200ms, nullptr); }},
      {"shipping-failure outbox worker", [&flags] { run_placeholder_worker(flags, 500ms, &flags.shipping_print); }},
      {"ERP sync scheduler", [&flags] { run_placeholder_worker(flags, 500ms, &flags.erp_sync); }},
      {"ERP health monitor", [&flags] { run_placeholder_worker(flags, 500ms, &flags.erp_sync); }},
      {"ERP exchange delivery", [&flags] { run_placeholder_worker(flags, 500ms, &flags.erp_exchange); }},
      {"customer-document sync", [&flags] { run_placeholder_worker(flags, 500ms, &flags.erp_sync); }},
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

void publish_device_name(std::optional<std::string> device_name) {
  auto& state = machine_control_worker_state();
  std::lock_guard lock(state.mutex);
  state.device_name = std::move(device_name);
}

std::optional<std::string> published_device_name() {
  auto& state = machine_control_worker_state();
  std::lock_guard lock(state.mutex);
  return state.device_name;
}

}  // namespace brenvia::service
