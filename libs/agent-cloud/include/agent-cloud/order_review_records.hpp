// The order-review records: review facts and the station catalogue (queued as compact JSON and sent in the
// same form), the platform-mapping catalogue (read, and written for the local cache), and the upload replies.
// Readers skip unknown keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/record.hpp"

namespace brenvia::cloud {

// One order review as it is queued and uploaded. The defaulted equality compares every member, so
// two facts that differ only in source_updated_at being absent or present are unequal.
struct EnterpriseOrderReviewFactV1 {
  std::string event_id;
  std::string source_platform_value;
  std::string source_platform_code;
  std::string source_platform_mapping_id;
  std::uint64_t source_platform_mapping_version = 0;
  std::string source_order_ref;
  std::string source_review_station_value;
  std::string reviewed_at;
  std::optional<std::string> source_updated_at;  // left out when none, never written as null

  friend bool operator==(const EnterpriseOrderReviewFactV1&, const EnterpriseOrderReviewFactV1&) = default;
};

// The station-catalogue upload body, sent as {"sourceValues":[...]}; the values keep the vector's
// order.
struct OrderReviewStationCatalogUploadV1 {
  std::vector<std::string> source_values;
  friend bool operator==(const OrderReviewStationCatalogUploadV1&, const OrderReviewStationCatalogUploadV1&) = default;
};

// The body of the facts upload: {"items":[fact, ...]}.
struct OrderReviewFactsBatchUploadV1 {
  // Unlike the other records, this batch has no defaulted equality, so batches can only be
  // compared through their items.
  std::vector<EnterpriseOrderReviewFactV1> items;
};

// The cloud's reply to a station-catalogue upload.
struct OrderReviewStationCatalogUploadResponseV1 {
  std::uint32_t source_value_count = 0;
  std::string synced_at;
  friend bool operator==(const OrderReviewStationCatalogUploadResponseV1&,
                         const OrderReviewStationCatalogUploadResponseV1&) = default;
};

// The fixed underlying values 0 to 3 are the positions of the matching texts in json_enum_texts
// below.
enum class OrderReviewFactUploadStatus : std::uint8_t { SUCCESS = 0, UPDATED = 1, DUPLICATE = 2, FAILED = 3 };
// The texts are listed in enumerator order, so DUPLICATE (2) is at index 2. Adding a status means
// adding its text at the same position and growing the array size. The static array outlives every
// call, so the returned span stays valid.
inline std::span<const std::string_view> json_enum_texts(json::Tag<OrderReviewFactUploadStatus>) {
  static constexpr std::array<std::string_view, 4> texts = {"SUCCESS", "UPDATED", "DUPLICATE", "FAILED"};
  return texts;
}

struct OrderReviewFactUploadItemResultV1 {
  std::string event_id;
  std::string source_order_ref;
  // SUCCESS is only the default of a fresh record; a reply supplies its own status.
  OrderReviewFactUploadStatus status = OrderReviewFactUploadStatus::SUCCESS;
  bool retryable = false;                    // absent: false
  std::optional<std::string> error_message;  // absent or null: none

  friend bool operator==(const OrderReviewFactUploadItemResultV1&, const OrderReviewFactUploadItemResultV1&) = default;
};

// The reply to a facts batch. It holds the cloud's counts and one result per item, matched to a
// fact by event_id and source_order_ref.
struct OrderReviewFactsBatchUploadResponseV1 {
  std::uint32_t item_count = 0;
  std::uint32_t success_count = 0;
  std::uint32_t failed_count = 0;
  std::uint32_t duplicate_count = 0;
  std::vector<OrderReviewFactUploadItemResultV1> results;

  friend bool operator==(const OrderReviewFactsBatchUploadResponseV1&,
                         const OrderReviewFactsBatchUploadResponseV1&) = default;
};

// One platform mapping; version and used default to 0 and false.
struct OrderReviewPlatformMappingV1 {
  std::string unique_id;
  std::string source_platform_value;
  std::string normalized_source_platform_value;
  std::string source_platform_code;
  std::uint64_t version = 0;
  bool used = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const OrderReviewPlatformMappingV1&, const OrderReviewPlatformMappingV1&) = default;
};

struct OrderReviewPlatformOptionV1 {
  std::string value;
  std::string label;
  bool automatic_shipping_supported = false;
  std::optional<std::string> unavailable_reason;  // written as null when none

  friend bool operator==(const OrderReviewPlatformOptionV1&, const OrderReviewPlatformOptionV1&) = default;
};

// The platform-mapping catalogue fetched from the cloud. It is also written to and read from the
// local cache through the functions below.
struct OrderReviewPlatformMappingCatalogV1 {
  std::string external_database_client_unique_id;
  std::uint64_t version = 0;
  std::vector<OrderReviewPlatformMappingV1> mappings;
  std::vector<OrderReviewPlatformOptionV1> platform_options;  // absent: empty; null is refused

  friend bool operator==(const OrderReviewPlatformMappingCatalogV1&, const OrderReviewPlatformMappingCatalogV1&) = default;
};

// Each overload returns the record description for its type. Because Tag<T> names a type in this
// namespace, argument-dependent lookup lets the json library find the overload by tag alone.
const json::Record<EnterpriseOrderReviewFactV1>& json_codec(json::Tag<EnterpriseOrderReviewFactV1>);
const json::Record<OrderReviewStationCatalogUploadV1>& json_codec(json::Tag<OrderReviewStationCatalogUploadV1>);
const json::Record<OrderReviewFactsBatchUploadV1>& json_codec(json::Tag<OrderReviewFactsBatchUploadV1>);
const json::Record<OrderReviewStationCatalogUploadResponseV1>& json_codec(
    json::Tag<OrderReviewStationCatalogUploadResponseV1>);
const json::Record<OrderReviewFactUploadItemResultV1>& json_codec(json::Tag<OrderReviewFactUploadItemResultV1>);
const json::Record<OrderReviewFactsBatchUploadResponseV1>& json_codec(json::Tag<OrderReviewFactsBatchUploadResponseV1>);
const json::Record<OrderReviewPlatformMappingV1>& json_codec(json::Tag<OrderReviewPlatformMappingV1>);
const json::Record<OrderReviewPlatformOptionV1>& json_codec(json::Tag<OrderReviewPlatformOptionV1>);
const json::Record<OrderReviewPlatformMappingCatalogV1>& json_codec(json::Tag<OrderReviewPlatformMappingCatalogV1>);

// Queue payloads and the mapping cache: compact JSON, read back as one whole text (then only whitespace).
Result<std::string, json::Error> write_order_review_fact(const EnterpriseOrderReviewFactV1& fact);
// A failure comes back as a json::Error rather than a partial fact.
Result<EnterpriseOrderReviewFactV1, json::Error> read_order_review_fact(std::string_view text);
Result<std::string, json::Error> write_order_review_station_catalog(const OrderReviewStationCatalogUploadV1& catalog);
Result<OrderReviewStationCatalogUploadV1, json::Error> read_order_review_station_catalog(std::string_view text);
// Writes the whole catalogue, platform options included, so a cache read gives back the fetched
// content.
Result<std::string, json::Error> write_order_review_mapping_catalog(const OrderReviewPlatformMappingCatalogV1& catalog);
// Reads a cached catalogue. An absent platformOptions key gives an empty list, while a null one is
// refused.
Result<OrderReviewPlatformMappingCatalogV1, json::Error> read_order_review_mapping_catalog(std::string_view text);

}  // namespace brenvia::cloud
