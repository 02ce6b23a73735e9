#include "agent-storage/shipping_failure_check.hpp"

namespace brenvia {

bool validate_shipping_client_failure(const ShippingClientFailureRequestV1& report) noexcept {
  // The rules live beside the record's codec in the outbox; this is the name every caller shares.
  return validate_shipping_failure_request(report);
}

}  // namespace brenvia
