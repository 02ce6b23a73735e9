// The cloud's open print checks: attempts whose printed output is in doubt until a person answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvia {

struct ShippingPrintCheckV1 {
  std::string attempt_id;
  std::string shipment_unique_id;
  std::string parcel_unique_id;
  std::uint32_t parcel_sequence = 0;
  std::uint32_t planned_package_count = 0;
  std::string waybill_no;
  std::string source_order_no;
  std::optional<std::string> pharmacy_name;
  friend bool operator==(const ShippingPrintCheckV1&, const ShippingPrintCheckV1&) = default;
};

}  // namespace brenvia
