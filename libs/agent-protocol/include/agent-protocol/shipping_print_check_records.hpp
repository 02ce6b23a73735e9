// The cloud's open print checks: attempts whose printed output is in doubt until a person answers.
#pragma once

#include "agent-json/record.hpp"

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

// Object, or array of 7 or 8 values (the pharmacy may be left off); unknown members refused.
const json::Record<ShippingPrintCheckV1>& json_codec(json::Tag<ShippingPrintCheckV1>);

}  // namespace brenvia
