// A failed stage of preparing a parcel's label, as the device reports it to the cloud. The shipping-failure
// outbox keeps the record's JSON text until the cloud has taken it, and the cloud client posts that same text;
// both check it with the one validator below.
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvia {

enum class ShippingClientFailureStageV1 : std::uint8_t {
  LABEL_DOWNLOAD = 0,
  PRINT_CONFIGURATION = 1,
  PDF_RENDER = 2,
  RASTERIZE = 3,
  PAGE_VALIDATION = 4,
};
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingClientFailureStageV1>) noexcept;

struct ShippingClientFailureRequestV1 {
  std::string event_id;                         // 64 characters 0-9 a-f
  std::string run_id;                           // a ULID (26 upper-case Crockford digits, first 0-7)
  std::string bridge_session_id;                // 1 to 64 characters 0-9 A-Z a-z '-' '_'
  std::optional<std::string> parcel_unique_id;  // absent, or a ULID
  ShippingClientFailureStageV1 stage = ShippingClientFailureStageV1::LABEL_DOWNLOAD;
  std::string error_code;  // a code that belongs to the stage

  friend bool operator==(const ShippingClientFailureRequestV1&, const ShippingClientFailureRequestV1&) = default;
};

// Object (keys in any order, each at most once, unknown keys refused, parcelUniqueId missing or null = absent)
// or an array of the six values; written as an object in declaration order with parcelUniqueId null when absent.
const json::Record<ShippingClientFailureRequestV1>& json_codec(json::Tag<ShippingClientFailureRequestV1>);

// True when every field rule holds: eventId 64 lower-case hex digits; runId a ULID; bridgeSessionId 1 to 64
// of [0-9A-Za-z_-]; parcelUniqueId absent or a ULID; errorCode the one the stage allows (PDF_RENDER allows
// LABEL_RENDER_FAILED and LABEL_TEXT_OVERFLOW). One pass, no allocation, no reason.
bool validate_shipping_client_failure(const ShippingClientFailureRequestV1& report) noexcept;

}  // namespace brenvia
