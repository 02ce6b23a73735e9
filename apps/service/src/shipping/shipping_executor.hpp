// The SHIPPING machine-control operation: one shipping operation becomes exactly one call to the cloud's
// machine-shipping API, and its record becomes the result kind that answers the operation
// (shipping_result_kind_for). Nothing is checked or converted here: the limits on identifiers and bodies, and
// the reply checks, are the cloud client's. A failure is the client's CloudError, unchanged.
//
// Two results are built rather than moved: the parcel label's PDF bytes go out as Base64 (the bytes are wiped
// before this returns), and an executed recovery authorization carries the id the operation named.
#pragma once

#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/machine_shipping_cloud.hpp"
#include "agent-protocol/shipping_rpc.hpp"

#include <string_view>

namespace brenvia::service {

// Runs `operation` with the device token the executor has just read (borrowed; the caller wipes it).
// No retry, no state, no lock.
cloud::CloudResult<ShippingRpcResultV1> execute_shipping_operation(const cloud::MachineShippingCloud& cloud,
                                                                   std::string_view token,
                                                                   ShippingRpcOperationV1 operation);

// Overwrites a PARCEL_LABEL result's Base64 text over its whole allocation; other kinds are left alone.
// For the places that drop a result which may carry a label.
void wipe_shipping_result(ShippingRpcResultV1& result) noexcept;

}  // namespace brenvia::service
