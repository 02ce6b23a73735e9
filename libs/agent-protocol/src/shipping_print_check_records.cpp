/*
 * Gives the JSON codec for one print check: a static record, built once, that refuses unknown keys
 * and lists the attempt, shipment, parcel, waybill and source order fields in positional order.
 * pharmacyName is optional_defaulted and is the last field. The array_form call is passed 7, which
 * equals the number of fields placed before pharmacyName.
 */
#include "agent-protocol/shipping_print_check_records.hpp"

namespace brenvia {

const json::Record<ShippingPrintCheckV1>& json_codec(json::Tag<ShippingPrintCheckV1>) {
  using T = ShippingPrintCheckV1;
  static const json::Record<T> codec = json::Record<T>("ShippingPrintCheckV1", json::UnknownKeys::refuse)
                                           .array_form(7)
                                           .field("attemptId", &T::attempt_id)
                                           .field("shipmentUniqueId", &T::shipment_unique_id)
                                           .field("parcelUniqueId", &T::parcel_unique_id)
                                           .field("parcelSequence", &T::parcel_sequence)
                                           .field("plannedPackageCount", &T::planned_package_count)
                                           .field("waybillNo", &T::waybill_no)
                                           .field("sourceOrderNo", &T::source_order_no)
                                           .field("pharmacyName", &T::pharmacy_name, json::Presence::optional_defaulted);
  return codec;
}

}  // namespace brenvia
