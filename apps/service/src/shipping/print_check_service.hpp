// The worker's side of print checks: the answers a person gave in the desktop program are resolved with the
// cloud, oldest first, and the list of pending checks is read again when it is due (never read, 10 s old, or
// just changed by a resolution). Runs on the machine-control worker's thread once per successful cycle while
// SHIPPING_PRINT is granted; every cloud call is made with no worker-status lock held.
#pragma once

#include "machine_control/worker_status.hpp"

#include "agent-shipping/shipping_ports.hpp"

#include <functional>
#include <string_view>

namespace brenvia::service {

// Called after the cloud applied an answer, with the attempt and its shipment, so the rest of that shipment can
// be printed. Its outcome is not looked at.
using PrintCheckContinuation = std::function<void(std::string_view attempt_id, std::string_view shipment_unique_id)>;

void service_print_checks(WorkerStatus& status, const shipping::ShippingOperations& shipping,
                          std::string_view bridge_session_id, const PrintCheckContinuation& continue_shipment = {});

}  // namespace brenvia::service
