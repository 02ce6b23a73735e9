/*
 * Supplies the JSON codecs for the platform order pool: each pool item, the pool page that holds
 * the items, and the result of processing one candidate, plus the texts of the candidate status
 * enumeration. Each json_codec builds its record once in a function-local static and returns a
 * reference to it, so all callers share one codec. All three records skip unknown keys and have an
 * array form. The array positions follow the order of the field calls, so reordering those calls
 * changes the positional layout.
 */
#include "agent-protocol/shipping_order_records.hpp"

#include <array>

namespace brenvia {
namespace {

// Read by position as the texts of ShippingCandidateStatusV1, so a new status needs its text at
// the matching index.
constexpr std::array<std::string_view, 2> kCandidateStatusTexts = {"READY", "SKIPPED"};
constexpr auto kOptional = json::Presence::optional;

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<ShippingCandidateStatusV1>) noexcept {
  return kCandidateStatusTexts;
}

// Optional fields are reviewStationValue, the shipment id, status and status text, disabledReason,
// the last error fields and updatedAt. The readiness, category and recovery status pairs and the
// three can-flags carry no marker, so they are required.
const json::Record<ShippingPlatformOrderPoolItemV1>& json_codec(json::Tag<ShippingPlatformOrderPoolItemV1>) {
  using T = ShippingPlatformOrderPoolItemV1;
  static const json::Record<T> codec =
      json::Record<T>("ShippingPlatformOrderPoolItemV1", json::UnknownKeys::skip)
          .array_form()
          .field("accountUniqueId", &T::account_unique_id)
          .field("accountLabel", &T::account_label)
          .field("platformCode", &T::platform_code)
          .field("platformName", &T::platform_name)
          .field("sourceOrderRef", &T::source_order_ref)
          .field("platformReadiness", &T::platform_readiness)
          .field("platformReadinessText", &T::platform_readiness_text)
          .field("category", &T::category)
          .field("categoryText", &T::category_text)
          .field("reviewStationValue", &T::review_station_value, kOptional)
          .field("preparationRecoveryStatus", &T::preparation_recovery_status)
          .field("preparationRecoveryStatusText", &T::preparation_recovery_status_text)
          .field("shipmentUniqueId", &T::shipment_unique_id, kOptional)
          .field("shipmentStatus", &T::shipment_status, kOptional)
          .field("shipmentStatusText", &T::shipment_status_text, kOptional)
          .field("canSelect", &T::can_select)
          .field("canPrintWithoutBackfill", &T::can_print_without_backfill)
          .field("canBackfillShipment", &T::can_backfill_shipment)
          .field("disabledReason", &T::disabled_reason, kOptional)
          .field("lastErrorCode", &T::last_error_code, kOptional)
          .field("lastMessage", &T::last_message, kOptional)
          .field("updatedAt", &T::updated_at, kOptional);
  return codec;
}

// Besides the items, a page needs its category options, query time and all three paging figures,
// since none of them is marked optional.
const json::Record<ShippingPlatformOrderPoolV1>& json_codec(json::Tag<ShippingPlatformOrderPoolV1>) {
  using T = ShippingPlatformOrderPoolV1;
  static const json::Record<T> codec = json::Record<T>("ShippingPlatformOrderPoolV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("items", &T::items)
                                           .field("categoryOptions", &T::category_options)
                                           .field("queriedAt", &T::queried_at)
                                           .field("total", &T::total)
                                           .field("page", &T::page)
                                           .field("pageSize", &T::page_size);
  return codec;
}

// Status, account and source order reference are required. The shipment, errorCode and message may
// be absent.
const json::Record<ShippingCandidateResultV1>& json_codec(json::Tag<ShippingCandidateResultV1>) {
  using T = ShippingCandidateResultV1;
  static const json::Record<T> codec = json::Record<T>("ShippingCandidateResultV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("status", &T::status)
                                           .field("accountUniqueId", &T::account_unique_id)
                                           .field("sourceOrderRef", &T::source_order_ref)
                                           .field("shipment", &T::shipment, kOptional)
                                           .field("errorCode", &T::error_code, kOptional)
                                           .field("message", &T::message, kOptional);
  return codec;
}

}  // namespace brenvia
