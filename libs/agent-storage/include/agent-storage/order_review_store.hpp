// The order-review queue, the station-catalogue checkpoint and the platform-mapping cache.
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

enum class OrderReviewEventType : std::uint8_t { station_catalog = 0, review_fact = 1 };
std::string_view order_review_event_type_text(OrderReviewEventType type) noexcept;

struct OrderReviewEventInput {
  std::string client_id;
  std::string event_id;
  std::string source_primary_key;
  std::string payload_json;
  OrderReviewEventType event_type = OrderReviewEventType::review_fact;
};

enum class OrderReviewEnqueueOutcome : std::uint8_t { Inserted = 0, AlreadyQueued = 1, AlreadyFailed = 2 };

struct DueOrderReviewEvent {
  std::string client_id;
  OrderReviewEventType event_type = OrderReviewEventType::review_fact;
  std::string event_id;
  std::string source_primary_key;
  std::string payload_hash;
  std::string payload_json;
  std::uint32_t attempts = 0;  // stored values above the 32-bit range read as its maximum
  std::int64_t next_attempt_unix = 0;
  friend bool operator==(const DueOrderReviewEvent&, const DueOrderReviewEvent&) = default;
};

struct OrderReviewSettlement {
  enum class Kind : std::uint8_t { Acknowledge, Retry, Fail };
  Kind kind = Kind::Acknowledge;
  std::int64_t next_attempt_unix = 0;  // Retry only
  std::string error_code;              // Retry and Fail

  static OrderReviewSettlement acknowledge() { return {}; }
  static OrderReviewSettlement retry(std::int64_t next_attempt_unix, std::string error_code) {
    return {Kind::Retry, next_attempt_unix, std::move(error_code)};
  }
  static OrderReviewSettlement failure(std::string error_code) { return {Kind::Fail, 0, std::move(error_code)}; }
};

// 1 to 1000 events in one transaction; one outcome per event, in order. A stored event id with another payload
// rolls the whole batch back (EventPayloadConflict).
StorageResult<std::vector<OrderReviewEnqueueOutcome>> enqueue_order_review_events(
    LocalStore& store, std::string_view source_id, std::span<const OrderReviewEventInput> events);
// Up to `limit` (1..500) pending events due at `now_unix`, oldest first; changes nothing.
StorageResult<std::vector<DueOrderReviewEvent>> fetch_due_order_review_events(LocalStore& store,
                                                                              std::string_view source_id,
                                                                              std::string_view client_id,
                                                                              OrderReviewEventType type,
                                                                              std::int64_t now_unix,
                                                                              std::uint32_t limit);
StorageResult<bool> has_pending_order_review_events(LocalStore& store, std::string_view source_id,
                                                    std::string_view client_id, OrderReviewEventType type);
StorageResult<bool> has_station_catalog_checkpoint(LocalStore& store, std::string_view source_id,
                                                   std::string_view client_id);
StorageResult<void> touch_station_catalog_checkpoint(LocalStore& store, std::string_view source_id,
                                                     std::string_view client_id);
// Stores the catalogue text as given (it must be one JSON value), replacing the earlier one.
StorageResult<void> put_platform_mapping_cache(LocalStore& store, std::string_view source_id,
                                               std::string_view client_id, std::int64_t version,
                                               std::string_view catalog_json);
StorageResult<std::optional<std::string>> get_platform_mapping_cache(LocalStore& store, std::string_view source_id,
                                                                     std::string_view client_id);
// Touches only a pending row; true when exactly one row changed. The error code is not checked here.
StorageResult<bool> settle_order_review_event(LocalStore& store, std::string_view source_id,
                                              std::string_view client_id, OrderReviewEventType type,
                                              std::string_view event_id, const OrderReviewSettlement& settlement);

}  // namespace brenvia::storage
