// The ERP reporting queue: changed ERP records waiting for upload, at most one pending version per source record
// and at most one pending inventory snapshot per source and client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-storage/local_store.hpp"
#include "agent-storage/storage_error.hpp"

namespace brenvia::storage {

enum class ErpReportingEventType : std::uint8_t {
  ErpProductCatalogItem = 0,
  ErpPurchaseRecord = 1,
  ErpSalesRecord = 2,
  ErpInventorySnapshot = 3,
};
std::string_view erp_reporting_event_type_text(ErpReportingEventType type) noexcept;

struct ErpReportingEventInput {
  std::string client_id;
  std::string event_id;
  std::string source_primary_key;
  std::string source_table;
  std::string payload;  // JSON text; stored in canonical form
  std::int64_t sync_round = 0;
  ErpReportingEventType event_type = ErpReportingEventType::ErpProductCatalogItem;
};

enum class ErpReportingEnqueueOutcome : std::uint8_t { Inserted = 0, AlreadyQueued = 1, SnapshotPending = 2 };

struct DueErpReportingEvent {
  std::string client_id;
  ErpReportingEventType event_type = ErpReportingEventType::ErpProductCatalogItem;
  std::int64_t sync_round = 0;
  std::string event_id;
  std::string source_primary_key;
  std::string source_table;
  std::string payload_hash;
  std::string payload_json;
  std::uint32_t attempts = 0;  // stored values above the 32-bit range read as its maximum
  std::int64_t next_attempt_unix = 0;
  friend bool operator==(const DueErpReportingEvent&, const DueErpReportingEvent&) = default;
};

// 1 to 1000 events, all or nothing; one outcome per event, in order.
StorageResult<std::vector<ErpReportingEnqueueOutcome>> enqueue_erp_reporting_events(
    LocalStore& store, std::string_view source_id, std::span<const ErpReportingEventInput> events);
// Up to `limit` (1..200) pending events due at `now_unix`, oldest first; changes nothing.
StorageResult<std::vector<DueErpReportingEvent>> fetch_due_erp_reporting_events(LocalStore& store,
                                                                                std::string_view source_id,
                                                                                std::string_view client_id,
                                                                                ErpReportingEventType type,
                                                                                std::int64_t now_unix,
                                                                                std::uint32_t limit);
StorageResult<bool> has_pending_erp_reporting_events(LocalStore& store, std::string_view source_id,
                                                     std::string_view client_id, ErpReportingEventType type);
// `operation` is "acknowledge", "retry" or "fail" (exact); touches only a pending row; true when one row changed.
StorageResult<bool> settle_erp_reporting_event(LocalStore& store, std::string_view source_id,
                                               std::string_view client_id, std::string_view event_id,
                                               std::string_view operation,
                                               std::optional<std::int64_t> next_attempt_unix,
                                               std::optional<std::string_view> last_error_code);

}  // namespace brenvia::storage
