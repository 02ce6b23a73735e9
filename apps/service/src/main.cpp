// Vornhost: the service program. It builds the service's composition root, which starts the worker threads,
// hands the three service callbacks to the dispatcher and returns when the service has stopped. It reads no
// arguments and no configuration file.
#include "host/service_root.hpp"

#include "agent-platform/process_heap.hpp"

#include <cstdio>
#include <cstdlib>

int main() {
  using namespace brenvia;
  platform::use_compact_heap();  // before the first thread
  // Never destroyed: detached workers may still use it while the process exits.
  auto* root = new service::ServiceRoot(service::ServiceRootSettings::defaults());
  auto dispatched = root->run();
  if (!dispatched) {
    root->slots().record_event("service_start_error", dispatched.error().message.value_or(""));
  }
  // Workers may still be inside a cloud or database call: leave without running destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(dispatched ? EXIT_SUCCESS : EXIT_FAILURE);
}
