// The platform order pool (one page of platform orders the device's accounts can turn into shipments) and
// the cloud's verdict on one order submitted for processing. The device attaches no meaning to either: they
// are read, held and written back unchanged. Both skip undeclared members and take the full array form.
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/shipment_records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

// Texts are held as received; none differs from the empty text.
struct ShippingPlatformOrderPoolItemV1 {
  std::string account_unique_id;
  std::string account_label;
  std::string platform_code;
  std::string platform_name;
  std::string source_order_ref;
  std::string platform_readiness;
  std::string platform_readiness_text;
  std::string category;
  std::string category_text;
  std::optional<std::string> review_station_value;
  std::string preparation_recovery_status;
  std::string preparation_recovery_status_text;
  std::optional<std::string> shipment_unique_id;
  std::optional<std::string> shipment_status;
  std::optional<std::string> shipment_status_text;
  bool can_select = false;
  bool can_print_without_backfill = false;
  bool can_backfill_shipment = false;
  std::optional<std::string> disabled_reason;
  std::optional<std::string> last_error_code;  // free text, not an AgentErrorCode
  std::optional<std::string> last_message;
  std::optional<std::string> updated_at;  // as the cloud wrote it, never parsed
  friend bool operator==(const ShippingPlatformOrderPoolItemV1&, const ShippingPlatformOrderPoolItemV1&) = default;
};

// The two lists and queriedAt come before the three numbers; categoryOptions has no default.
struct ShippingPlatformOrderPoolV1 {
  std::vector<ShippingPlatformOrderPoolItemV1> items;
  std::vector<ShippingOptionV1> category_options;
  std::string queried_at;
  std::uint64_t total = 0;
  std::uint32_t page = 0;
  std::uint16_t page_size = 0;
  friend bool operator==(const ShippingPlatformOrderPoolV1&, const ShippingPlatformOrderPoolV1&) = default;
};

const json::Record<ShippingPlatformOrderPoolItemV1>& json_codec(json::Tag<ShippingPlatformOrderPoolItemV1>);
const json::Record<ShippingPlatformOrderPoolV1>& json_codec(json::Tag<ShippingPlatformOrderPoolV1>);

enum class ShippingCandidateStatusV1 : std::uint8_t { READY = 0, SKIPPED = 1 };
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingCandidateStatusV1>) noexcept;

// No relation between status and the other members is required: READY without a shipment reads.
struct ShippingCandidateResultV1 {
  ShippingCandidateStatusV1 status = ShippingCandidateStatusV1::READY;
  std::string account_unique_id;
  std::string source_order_ref;
  std::optional<ShipmentV1> shipment;
  std::optional<std::string> error_code;  // free text
  std::optional<std::string> message;
  friend bool operator==(const ShippingCandidateResultV1&, const ShippingCandidateResultV1&) = default;
};

const json::Record<ShippingCandidateResultV1>& json_codec(json::Tag<ShippingCandidateResultV1>);

}  // namespace brenvia
