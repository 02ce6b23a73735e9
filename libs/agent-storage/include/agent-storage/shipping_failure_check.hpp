// The one form check of a shipping client failure report, shared by the outbox (before it stores a report
// and again before it hands one out as due) and the cloud client (before it sends one).
#pragma once

#include "agent-storage/shipping_failure_outbox.hpp"

namespace brenvia {

// True when every field rule holds: eventId 64 lower-case hex digits; runId a ULID (26 upper-case Crockford
// digits, the first 0-7); bridgeSessionId 1 to 64 of [0-9A-Za-z_-]; parcelUniqueId absent or a ULID;
// errorCode one that the stage allows. Bytes outside these sets fail. One pass, no allocation, no reason.
bool validate_shipping_client_failure(const ShippingClientFailureRequestV1& report) noexcept;

}  // namespace brenvia
