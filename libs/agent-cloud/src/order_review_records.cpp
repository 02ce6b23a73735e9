/*
 * Declares the JSON field layout of the order review records with json::Record builders, one per
 * type. Each builder sits in a function-local static, so it is built on the first call and the
 * same object is returned afterwards. Every codec skips unknown keys, so extra fields in a reply
 * do not fail decoding. The write_ and read_ pairs at the end convert facts, station catalogs and
 * mapping catalogs to and from JSON text through json::to_json and json::from_json, and report
 * failure as json::Error.
 */
#include "agent-cloud/order_review_records.hpp"

namespace brenvia::cloud {

using json::Presence;

// Only sourceUpdatedAt is marked optional here; every other key is declared without a Presence
// argument, and omit_if_none is applied to the record.
const json::Record<EnterpriseOrderReviewFactV1>& json_codec(json::Tag<EnterpriseOrderReviewFactV1>) {
  using R = EnterpriseOrderReviewFactV1;
  // A function-local static is initialized once even under concurrent first calls, and the
  // returned reference stays valid for the program's life.
  static const json::Record<R> codec =
      json::Record<R>("EnterpriseOrderReviewFactV1", json::UnknownKeys::skip)
          .array_form()
          .field("eventId", &R::event_id)
          .field("sourcePlatformValue", &R::source_platform_value)
          .field("sourcePlatformCode", &R::source_platform_code)
          .field("sourcePlatformMappingId", &R::source_platform_mapping_id)
          .field("sourcePlatformMappingVersion", &R::source_platform_mapping_version)
          .field("sourceOrderRef", &R::source_order_ref)
          .field("sourceReviewStationValue", &R::source_review_station_value)
          .field("reviewedAt", &R::reviewed_at)
          .field("sourceUpdatedAt", &R::source_updated_at, Presence::optional)
          .omit_if_none();
  return codec;
}

const json::Record<OrderReviewStationCatalogUploadV1>& json_codec(json::Tag<OrderReviewStationCatalogUploadV1>) {
  using R = OrderReviewStationCatalogUploadV1;
  static const json::Record<R> codec = json::Record<R>("OrderReviewStationCatalogUploadV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("sourceValues", &R::source_values);
  return codec;
}

const json::Record<OrderReviewFactsBatchUploadV1>& json_codec(json::Tag<OrderReviewFactsBatchUploadV1>) {
  using R = OrderReviewFactsBatchUploadV1;
  // The batch record has a single "items" key and, unlike the other records here, no array_form
  // call.
  static const json::Record<R> codec =
      json::Record<R>("OrderReviewFactsBatchUploadV1", json::UnknownKeys::skip).field("items", &R::items);
  return codec;
}

const json::Record<OrderReviewStationCatalogUploadResponseV1>& json_codec(
    json::Tag<OrderReviewStationCatalogUploadResponseV1>) {
  using R = OrderReviewStationCatalogUploadResponseV1;
  static const json::Record<R> codec =
      json::Record<R>("OrderReviewStationCatalogUploadResponseV1", json::UnknownKeys::skip)
          .array_form()
          .field("sourceValueCount", &R::source_value_count)
          .field("syncedAt", &R::synced_at);
  return codec;
}

const json::Record<OrderReviewFactUploadItemResultV1>& json_codec(json::Tag<OrderReviewFactUploadItemResultV1>) {
  using R = OrderReviewFactUploadItemResultV1;
  // An absent "retryable" decodes as false, and "errorMessage" uses Presence::optional_defaulted,
  // so a result without either key still decodes.
  static const json::Record<R> codec =
      json::Record<R>("OrderReviewFactUploadItemResultV1", json::UnknownKeys::skip)
          .array_form()
          .field("eventId", &R::event_id)
          .field("sourceOrderRef", &R::source_order_ref)
          .field("status", &R::status)
          .field("retryable", &R::retryable, json::defaulted(false))
          .field("errorMessage", &R::error_message, Presence::optional_defaulted);
  return codec;
}

const json::Record<OrderReviewFactsBatchUploadResponseV1>& json_codec(json::Tag<OrderReviewFactsBatchUploadResponseV1>) {
  using R = OrderReviewFactsBatchUploadResponseV1;
  // The reply carries four counts next to the per-item results; the codec itself does not check
  // that the counts agree with the results.
  static const json::Record<R> codec =
      json::Record<R>("OrderReviewFactsBatchUploadResponseV1", json::UnknownKeys::skip)
          .array_form()
          .field("itemCount", &R::item_count)
          .field("successCount", &R::success_count)
          .field("failedCount", &R::failed_count)
          .field("duplicateCount", &R::duplicate_count)
          .field("results", &R::results);
  return codec;
}

const json::Record<OrderReviewPlatformMappingV1>& json_codec(json::Tag<OrderReviewPlatformMappingV1>) {
  using R = OrderReviewPlatformMappingV1;
  static const json::Record<R> codec =
      json::Record<R>("OrderReviewPlatformMappingV1", json::UnknownKeys::skip)
          .array_form()
          .field("uniqueId", &R::unique_id)
          .field("sourcePlatformValue", &R::source_platform_value)
          .field("normalizedSourcePlatformValue", &R::normalized_source_platform_value)
          .field("sourcePlatformCode", &R::source_platform_code)
          .field("version", &R::version)
          .field("used", &R::used)
          .field("createdAt", &R::created_at)
          .field("updatedAt", &R::updated_at);
  return codec;
}

const json::Record<OrderReviewPlatformOptionV1>& json_codec(json::Tag<OrderReviewPlatformOptionV1>) {
  using R = OrderReviewPlatformOptionV1;
  static const json::Record<R> codec =
      json::Record<R>("OrderReviewPlatformOptionV1", json::UnknownKeys::skip)
          .array_form()
          .field("value", &R::value)
          .field("label", &R::label)
          .field("automaticShippingSupported", &R::automatic_shipping_supported)
          .field("unavailableReason", &R::unavailable_reason, Presence::optional);
  return codec;
}

const json::Record<OrderReviewPlatformMappingCatalogV1>& json_codec(json::Tag<OrderReviewPlatformMappingCatalogV1>) {
  using R = OrderReviewPlatformMappingCatalogV1;
  // platformOptions is marked Presence::defaulted, so a catalog without that key can still decode.
  static const json::Record<R> codec =
      json::Record<R>("OrderReviewPlatformMappingCatalogV1", json::UnknownKeys::skip)
          .array_form()
          .field("externalDatabaseClientUniqueId", &R::external_database_client_unique_id)
          .field("version", &R::version)
          .field("mappings", &R::mappings)
          .field("platformOptions", &R::platform_options, Presence::defaulted);
  return codec;
}

// Each write_ or read_ pair is a thin wrapper; any encoding or parse failure comes back as
// json::Error, not as an exception.
Result<std::string, json::Error> write_order_review_fact(const EnterpriseOrderReviewFactV1& fact) {
  return json::to_json(fact);
}
Result<EnterpriseOrderReviewFactV1, json::Error> read_order_review_fact(std::string_view text) {
  return json::from_json<EnterpriseOrderReviewFactV1>(text);
}
Result<std::string, json::Error> write_order_review_station_catalog(const OrderReviewStationCatalogUploadV1& catalog) {
  return json::to_json(catalog);
}
Result<OrderReviewStationCatalogUploadV1, json::Error> read_order_review_station_catalog(std::string_view text) {
  return json::from_json<OrderReviewStationCatalogUploadV1>(text);
}
Result<std::string, json::Error> write_order_review_mapping_catalog(const OrderReviewPlatformMappingCatalogV1& catalog) {
  return json::to_json(catalog);
}
Result<OrderReviewPlatformMappingCatalogV1, json::Error> read_order_review_mapping_catalog(std::string_view text) {
  return json::from_json<OrderReviewPlatformMappingCatalogV1>(text);
}

}  // namespace brenvia::cloud
