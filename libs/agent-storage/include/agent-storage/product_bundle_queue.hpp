// The product-bundle sync queue: rows of kind "product_bundle" in `sync_queue`. At most one pending bundle per
// source and goods code; an event id keeps its payload for good; retry times are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-storage/local_store.hpp"
#include "agent-storage/storage_error.hpp"
#include "agent-storage/upload_baseline.hpp"

namespace brenvia::storage {

// Queue kinds by index as acknowledge and retry take them; any other index means product_bundle.
enum class SyncQueueKind : std::uint8_t {
  product_bundle = 0,
  erp_purchase = 1,
  erp_sales = 2,
  erp_inventory_snapshot = 3,
  order_review = 4,
  order_review_station = 5,
};
std::string_view sync_queue_kind_text(std::uint8_t index) noexcept;

// One due row as fetch due returns it.
struct DueProductBundle {
  std::string source_id;
  std::string source_goods_code;  // the payload's top-level "sourceGoodsCode"; empty when absent or unreadable
  std::string event_id;
  std::string payload_sha256;
  std::string payload_json;
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_unix = 0;
  std::optional<std::string> last_error_code;
  std::int64_t row_id = 0;  // the row's id, which a settlement may name
  friend bool operator==(const DueProductBundle&, const DueProductBundle&) = default;
};

// Checks a `StoredProductBundle` text against the goods code; InvalidField naming the first failing part
// ("payload_json", "source_goods_code", "product_bundle", "product_bundle_items", "product_bundle_event",
// "product_bundle_type", "product_bundle_payload").
StorageResult<void> validate_product_bundle_payload(std::string_view payload_json, std::string_view goods_code);

// True when a row was inserted; false when the event id is already stored (any state) with the same payload.
// EventPayloadConflict for the same event id with another payload; ProductBundlePending while a bundle of the
// goods code is pending.
enum class ProductBundleEnqueueOutcome : std::uint8_t { Inserted = 0, AlreadyQueued = 1, SourceCodePending = 2 };

// One bundle of a batch enqueue.
struct ProductBundleInput {
  std::string goods_code;
  std::string event_id;
  std::string payload_json;
};
inline constexpr std::size_t kProductBundleBatchLimit = 1000;

// Up to 1000 bundles in one transaction, each as enqueue_product_bundle does it, in order and seeing the ones
// before it; one outcome per bundle, a pending bundle of the goods code giving SourceCodePending instead of
// failing. Every check runs before anything is written; a payload conflict rolls the whole batch back. One
// commit for the batch instead of one per bundle.
StorageResult<std::vector<ProductBundleEnqueueOutcome>> enqueue_product_bundles(
    LocalStore& store, std::string_view source_id, std::span<const ProductBundleInput> bundles);

StorageResult<bool> enqueue_product_bundle(LocalStore& store, std::string_view source_id, std::string_view goods_code,
                                           std::string_view event_id, std::string_view payload_json);

// Closes ("TARGET_NOT_ACTIVE") every pending bundle of the source whose goods code is not in `active_codes`;
// returns how many were closed. An empty list closes them all.
StorageResult<std::uint64_t> deactivate_product_bundles(LocalStore& store, std::string_view source_id,
                                                        std::span<const std::string> active_codes);

// Up to `limit` (1..500) pending bundles with next_attempt_unix <= now, oldest first; changes nothing.
StorageResult<std::vector<DueProductBundle>> fetch_due_product_bundles(LocalStore& store, std::string_view source_id,
                                                                       std::int64_t now_unix, std::uint32_t limit);

// Settle operations: touch only a pending row; true when exactly one row changed.
StorageResult<bool> fail_product_bundle(LocalStore& store, std::string_view source_id, std::string_view event_id,
                                        std::string_view error_code);
StorageResult<bool> ack_sync_event(LocalStore& store, std::string_view source_id, std::uint8_t queue_kind,
                                   std::string_view event_id);
StorageResult<bool> retry_sync_event(LocalStore& store, std::string_view source_id, std::uint8_t queue_kind,
                                     std::string_view event_id, std::int64_t next_attempt_unix,
                                     std::string_view error_code);

// How one answered bundle settles: its row moved as acknowledge, retry or fail do, then for an acknowledged
// bundle its items written into the upload baseline, for a closed one the baselines of `reset_code` of the
// three product kinds deleted (an empty code: none).
enum class ProductBundleSettleAction : std::uint8_t { Acknowledge = 0, Retry = 1, Fail = 2 };
struct ProductBundleSettlement {
  std::string event_id;
  ProductBundleSettleAction action = ProductBundleSettleAction::Acknowledge;
  std::int64_t next_attempt_unix = 0;          // Retry
  std::string error_code;                      // Retry and Fail
  std::vector<UploadBaselineEntry> confirmed;  // Acknowledge
  std::string reset_code;                      // Fail
  // The fetched row's id: the row is found by it, and only while its source and event id still match; 0 finds
  // the row by its event id alone.
  std::int64_t row_id = 0;
  friend bool operator==(const ProductBundleSettlement&, const ProductBundleSettlement&) = default;
};

// Settles the answered bundles of one drain in one transaction, all or nothing, in order; every check runs
// before anything is written. One commit for the drain instead of two per bundle.
StorageResult<void> settle_product_bundles(LocalStore& store, std::string_view source_id,
                                           std::span<const ProductBundleSettlement> settlements);

}  // namespace brenvia::storage
