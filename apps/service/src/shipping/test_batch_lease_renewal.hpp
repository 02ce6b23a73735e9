// A test-batch item's cloud lease kept alive while its test shipment prints: a second thread repeats the item's
// PREPARE step at the interval the cloud asked for until the print on the calling thread is done. The print is
// never interrupted; a renewal failure is seen once both are over.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-shipping/shipping_ports.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace brenvia::service {

struct TestBatchLease {
  const shipping::ShippingOperations& shipping;
  std::string batch_id;
  std::uint8_t item_index = 0;
  std::string bridge_session_id;
  std::string shipment_unique_id;  // what every renewal must still name
  std::chrono::milliseconds interval{1000};
};

// Starts a thread running `body`; none when no thread could be started.
using LeaseThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;
LeaseThreadStarter system_lease_thread_starter();

// The print's error, else the renewal's, else success. A renewal thread that cannot start fails at once with
// LOCAL_CONFIGURATION_FAILED and nothing is printed; one that ends abnormally gives LOCAL_CONFIGURATION_FAILED.
Result<void, AgentError> print_with_lease_renewal(const TestBatchLease& lease,
                                                  const std::function<Result<void, AgentError>()>& print,
                                                  const LeaseThreadStarter& start = system_lease_thread_starter());

}  // namespace brenvia::service
