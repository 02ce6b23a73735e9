// The upload baseline: per source, object type and key, the content hash the cloud last confirmed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-storage/local_store.hpp"
#include "agent-storage/storage_error.hpp"

namespace brenvia::storage {

struct UploadBaselineEntry {
  std::string object_type;   // one of kUploadObjectTypes
  std::string source_key;    // goods-code rule (reported as "source_goods_code")
  std::string content_hash;  // 64 hexadecimal digits, either case, stored as given
  std::int64_t confirmed_at_unix = 0;
  friend bool operator==(const UploadBaselineEntry&, const UploadBaselineEntry&) = default;
};

inline constexpr std::string_view kUploadObjectTypes[] = {
    "ProductInfo",    "ProductPrice",         "ProductStockSnapshot", "ErpProductCatalogItem", "ErpPurchaseRecord",
    "ErpSalesRecord", "ErpInventorySnapshot", "ErpCustomerSnapshot",  "ErpExportResult"};

// Rows of the source and object type, in the order SQLite returns them.
StorageResult<std::vector<UploadBaselineEntry>> load_upload_baseline(LocalStore& store, std::string_view source_id,
                                                                     std::string_view object_type);
// The same rows handed one at a time to `visit` (key, content hash, confirmed at) while they are read, so that a
// large baseline never exists twice in memory. `visit` runs under the store lock: it must only take the values.
StorageResult<void> visit_upload_baseline(
    LocalStore& store, std::string_view source_id, std::string_view object_type,
    const std::function<void(std::string_view key, std::string_view content_hash, std::int64_t confirmed_at)>& visit);
// The refusals of the source and object type: per key the content hash the cloud refused for good and when
// (confirmed_at_unix holds the refusal time). A key has a baseline or a refusal, never both.
StorageResult<std::vector<UploadBaselineEntry>> load_upload_refusals(LocalStore& store, std::string_view source_id,
                                                                     std::string_view object_type);
// Stores every entry (replacing hash and time of an existing key) in one transaction: all or none. A confirmed
// key forgets its refusal.
StorageResult<void> upsert_upload_baseline(LocalStore& store, std::string_view source_id,
                                           std::span<const UploadBaselineEntry> entries);
// Deletes the rows of the keys, with their refusals; a key without a row is no error.
StorageResult<void> delete_upload_baseline(LocalStore& store, std::string_view source_id,
                                           std::string_view object_type, std::span<const std::string> keys);
// Deletes every row of the source and object type whose key is not in `keep_keys` (empty: all of them); the
// refusals of those keys go with them.
StorageResult<void> reconcile_upload_baseline(LocalStore& store, std::string_view source_id,
                                              std::string_view object_type, std::span<const std::string> keep_keys);

}  // namespace brenvia::storage
