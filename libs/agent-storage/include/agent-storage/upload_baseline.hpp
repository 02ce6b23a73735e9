// The upload baseline: per source, object type and key, the content hash the cloud last confirmed.
#pragma once

#include <cstdint>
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
// Stores every entry (replacing hash and time of an existing key) in one transaction: all or none.
StorageResult<void> upsert_upload_baseline(LocalStore& store, std::string_view source_id,
                                           std::span<const UploadBaselineEntry> entries);
// Deletes the rows of the keys; a key without a row is no error.
StorageResult<void> delete_upload_baseline(LocalStore& store, std::string_view source_id,
                                           std::string_view object_type, std::span<const std::string> keys);
// Deletes every row of the source and object type whose key is not in `keep_keys` (empty: all of them).
StorageResult<void> reconcile_upload_baseline(LocalStore& store, std::string_view source_id,
                                              std::string_view object_type, std::span<const std::string> keep_keys);

}  // namespace brenvia::storage
