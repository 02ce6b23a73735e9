// The shipping-failure outbox: a failed stage of preparing a parcel's label, kept durably in
// `shipping_failure_outbox` until the outbox worker has delivered it to the cloud (delete), rescheduled it
// (retry) or given up on it (abandon). Rows are confined to one device; the due fetch hands rows out without
// leasing them, and closes due rows whose payload no longer reads back.
#pragma once

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/shipping_client_failure.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/storage_error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

// The compact JSON text (fails only for a text that is not valid UTF-8, which a valid payload never holds).
Result<std::string, json::Error> write_shipping_failure_request(const ShippingClientFailureRequestV1& payload);
// Form only: one payload value, then only white space. The field rules are validate_shipping_client_failure's.
Result<ShippingClientFailureRequestV1, json::Error> read_shipping_failure_request(std::string_view text);

}  // namespace brenvia

namespace brenvia::storage {

// One due event, as the fetch hands it out.
struct DueShippingFailure {
  std::string device_unique_id;  // the id the caller passed in
  std::string shipment_unique_id;
  ShippingClientFailureRequestV1 payload;  // its event_id equals the row's
  std::optional<std::string> last_error_code;
  std::int64_t next_attempt_unix = 0;
  std::uint32_t attempts = 0;

  friend bool operator==(const DueShippingFailure&, const DueShippingFailure&) = default;
};

// What a due fetch writes for a row whose payload no longer reads back.
inline constexpr std::string_view kOutboxPayloadInvalid = "OUTBOX_PAYLOAD_INVALID";
inline constexpr std::uint32_t kMaxShippingFailureFetch = 100;

// Stores the event; true when a new row was stored, false when the same event with the same shipment and
// payload bytes is stored already (pending or closed). Another shipment or payload under the same event id is
// StorageError::EventPayloadConflict. InvalidField: device_unique_id, shipment_unique_id, shipping_failure.
StorageResult<bool> insert_shipping_failure(LocalStore& store, std::string_view device_unique_id,
                                            std::string_view shipment_unique_id,
                                            const ShippingClientFailureRequestV1& payload);

// As insert_shipping_failure, but nothing is written (false) while the device has an unsent (pending) row for
// the same shipment whose payload names the same run, parcel, stage and error code: a failure that repeats
// before its report reached the cloud adds no second row. Closed and delivered rows do not count.
StorageResult<bool> insert_shipping_failure_unless_pending(LocalStore& store, std::string_view device_unique_id,
                                                           std::string_view shipment_unique_id,
                                                           const ShippingClientFailureRequestV1& payload);

// Up to `limit` (1..100) pending rows of the device due at `now_unix`, by next attempt, creation time, event id.
// Rows whose payload does not read back, is invalid, names another event or fails its hash are closed with
// OUTBOX_PAYLOAD_INVALID (and one ERROR diagnostic event each) in the same transaction and not returned; they
// still count against `limit`. Rows stay pending until deleted, retried or abandoned.
StorageResult<std::vector<DueShippingFailure>> claim_due_shipping_failures(LocalStore& store,
                                                                           std::string_view device_unique_id,
                                                                           std::int64_t now_unix, std::uint32_t limit);

// The earliest next attempt time among the device's pending rows, or none when it has no pending row: before
// then, and while nothing is written through the store (store_write_count), a claim finds nothing.
StorageResult<std::optional<std::int64_t>> next_shipping_failure_due(LocalStore& store,
                                                                     std::string_view device_unique_id);

// Removes the pending row after the cloud accepted it; a missing or closed row is left alone without error.
StorageResult<void> delete_shipping_failure(LocalStore& store, std::string_view device_unique_id,
                                            std::string_view event_id);

// Counts a failed delivery (saturating at 4294967295) and reschedules the pending row.
StorageResult<void> retry_shipping_failure(LocalStore& store, std::string_view device_unique_id,
                                           std::string_view event_id, std::int64_t next_attempt_unix,
                                           std::string_view error_code);

// Counts a failed delivery and closes the pending row for good.
StorageResult<void> abandon_shipping_failure(LocalStore& store, std::string_view device_unique_id,
                                             std::string_view event_id, std::string_view error_code);

// The error codes a retry or abandon may record: the wire texts of CONFIGURATION_MISSING,
// AUTHORIZATION_REJECTED, BACKEND_UNAVAILABLE, BACKEND_REQUEST_REJECTED, INVALID_SERVER_RESPONSE,
// LOCAL_CONFIGURATION_FAILED and COMMAND_CONFLICT. Anything else is InvalidField "error_code".
StorageResult<void> check_outbox_error_code(std::string_view error_code);

}  // namespace brenvia::storage
