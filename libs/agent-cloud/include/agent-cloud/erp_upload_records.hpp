// The records of the ERP sync's uploads: product bundles (queued and sent in one form), the cloud's per-item
// results, sync runs, reporting batches, customer batches and the ERP heartbeat body.
//
// Item payloads are free JSON values (json::CanonicalTree): written with object members in ascending byte order of
// their keys at every depth and numbers as the text they were read or built with, so the same payload always
// gives the same bytes and payloadHash can be the SHA-256 of exactly those bytes.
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
#include "agent-json/tree.hpp"

namespace brenvia::cloud {

// ---- Product bundles (written and read; unknown keys skipped) --------------------------------------------

struct ExternalDatabaseUploadItemV1 {
  std::string event_id;
  std::string object_type;
  std::optional<std::string> payload_hash;  // optional fields are left out when none, never null
  json::CanonicalTree payload_json;                 // any JSON value, null included
  std::optional<std::string> source_table;
  std::optional<std::string> source_primary_key;
  std::optional<std::string> operation;
  std::optional<std::string> checkpoint_value;

  friend bool operator==(const ExternalDatabaseUploadItemV1&, const ExternalDatabaseUploadItemV1&) = default;
};

struct ProductBundleUploadV1 {
  std::string object_type;
  std::string client_id;
  std::vector<ExternalDatabaseUploadItemV1> items;

  friend bool operator==(const ProductBundleUploadV1&, const ProductBundleUploadV1&) = default;
};

// The queued form: the local store finds a product's pending bundle by the top-level sourceGoodsCode.
struct StoredProductBundle {
  std::string source_goods_code;
  ProductBundleUploadV1 request;

  friend bool operator==(const StoredProductBundle&, const StoredProductBundle&) = default;
};

const json::Record<ExternalDatabaseUploadItemV1>& json_codec(json::Tag<ExternalDatabaseUploadItemV1>);
const json::Record<ProductBundleUploadV1>& json_codec(json::Tag<ProductBundleUploadV1>);
const json::Record<StoredProductBundle>& json_codec(json::Tag<StoredProductBundle>);

// The canonical text of a payload and its SHA-256 as 64 lower-case hexadecimal characters. Fails only for a
// hand-built payload holding a text that is not UTF-8.
Result<std::string, json::Error> canonical_payload_text(const json::CanonicalTree& payload);
Result<std::string, json::Error> payload_hash(const json::CanonicalTree& payload);

// The queued text of a bundle, and its reading back (one value, then only whitespace; 127 levels at most).
Result<std::string, json::Error> write_stored_product_bundle(const StoredProductBundle& bundle);
Result<StoredProductBundle, json::Error> read_stored_product_bundle(std::string_view text);

// ---- The cloud's per-item results (read only) ------------------------------------------------------------

enum class UploadItemStatus : std::uint8_t { SUCCESS = 0, DUPLICATE = 1, FAILED = 2 };
inline std::span<const std::string_view> json_enum_texts(json::Tag<UploadItemStatus>) {
  static constexpr std::array<std::string_view, 3> texts = {"SUCCESS", "DUPLICATE", "FAILED"};
  return texts;
}

struct ProductBundleUploadItemResultV1 {
  std::string event_id;
  UploadItemStatus status = UploadItemStatus::SUCCESS;
  bool retryable = false;                    // absent: false; null is refused
  std::optional<std::string> error_message;  // absent or null: none

  friend bool operator==(const ProductBundleUploadItemResultV1&, const ProductBundleUploadItemResultV1&) = default;
};

struct ProductBundleUploadResponseV1 {
  std::vector<ProductBundleUploadItemResultV1> results;
  friend bool operator==(const ProductBundleUploadResponseV1&, const ProductBundleUploadResponseV1&) = default;
};

const json::Record<ProductBundleUploadItemResultV1>& json_codec(json::Tag<ProductBundleUploadItemResultV1>);
const json::Record<ProductBundleUploadResponseV1>& json_codec(json::Tag<ProductBundleUploadResponseV1>);

// ---- Sync runs, reporting and customer batches (replies read only) ----------------------------------------

struct ExternalDatabaseSyncTargetV1 {
  std::string source_goods_code;
  bool stock_snapshot_required = false;
  friend bool operator==(const ExternalDatabaseSyncTargetV1&, const ExternalDatabaseSyncTargetV1&) = default;
};

struct ExternalDatabaseSyncRunV1 {
  std::uint64_t sync_round = 0;
  std::vector<ExternalDatabaseSyncTargetV1> targets;
  friend bool operator==(const ExternalDatabaseSyncRunV1&, const ExternalDatabaseSyncRunV1&) = default;
};

struct ErpReportingBatchUploadResponseV1 {
  std::vector<ProductBundleUploadItemResultV1> results;
  friend bool operator==(const ErpReportingBatchUploadResponseV1&, const ErpReportingBatchUploadResponseV1&) = default;
};

struct ErpCustomerSyncBatchAckV1 {
  std::uint32_t accepted = 0;
  std::uint32_t deactivated = 0;
  friend bool operator==(const ErpCustomerSyncBatchAckV1&, const ErpCustomerSyncBatchAckV1&) = default;
};

const json::Record<ExternalDatabaseSyncTargetV1>& json_codec(json::Tag<ExternalDatabaseSyncTargetV1>);
const json::Record<ExternalDatabaseSyncRunV1>& json_codec(json::Tag<ExternalDatabaseSyncRunV1>);
const json::Record<ErpReportingBatchUploadResponseV1>& json_codec(json::Tag<ErpReportingBatchUploadResponseV1>);
const json::Record<ErpCustomerSyncBatchAckV1>& json_codec(json::Tag<ErpCustomerSyncBatchAckV1>);

// ---- Request bodies (written only) ----------------------------------------------------------------------

struct ErpReportingBatchUploadV1 {
  std::string object_type;
  std::optional<std::string> merchant_code;  // left out when none
  std::optional<std::string> client_id;      // left out when none
  std::vector<ExternalDatabaseUploadItemV1> items;
};

struct ErpCustomerSyncBatchV1 {
  std::string sync_id;
  std::vector<json::CanonicalTree> records;  // one customer record each, written as held (members sorted)
  std::vector<std::string> invalid;
  bool complete = false;
};

// Every member is left out when absent or empty; with nothing at all the body is "{}".
struct ErpHeartbeatV1 {
  // Source observations as the outbox stores them (compact JSON of ErpSourceObservationV1), sent unchanged.
  std::vector<json::RawJson> source_observations;
  std::optional<std::string> database_status;
  std::optional<std::string> database_message;
  std::optional<std::string> sync_status;
  std::optional<std::string> sync_error_code;
  std::optional<std::string> sync_error_message;
  std::optional<std::string> sync_error_detail;
};

const json::Record<ErpReportingBatchUploadV1>& json_codec(json::Tag<ErpReportingBatchUploadV1>);
const json::Record<ErpCustomerSyncBatchV1>& json_codec(json::Tag<ErpCustomerSyncBatchV1>);
const json::Record<ErpHeartbeatV1>& json_codec(json::Tag<ErpHeartbeatV1>);

}  // namespace brenvia::cloud
