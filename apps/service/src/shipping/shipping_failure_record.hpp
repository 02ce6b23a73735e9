// The durable record an automatic-run parcel leaves when one of its steps before printing fails: one row of the
// shipping-failure outbox, which the outbox worker later reports to the cloud. Prints outside the automatic run
// leave none (their callers have no AutomationFailureRef).
#pragma once

#include "host/store_access.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-protocol/shipping_client_failure.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvia::service {

// Marks a parcel print as part of the automatic run.
struct AutomationFailureRef {
  std::string device_id;
  std::string run_id;
  std::string bridge_session_id;
  friend bool operator==(const AutomationFailureRef&, const AutomationFailureRef&) = default;
};

// The stage's own error code ("LABEL_DOWNLOAD_FAILED", ...).
std::string_view shipping_failure_stage_code(ShippingClientFailureStageV1 stage) noexcept;

// The record's event id: SHA-256 over the five texts and the stage's own code, each followed by a zero byte, the
// process id (4 bytes), the wall time in nanoseconds since 1970 (16 bytes, zero before 1970) and `counter`
// (8 bytes), all big-endian, as lower-case hex.
std::string shipping_failure_event_id(const AutomationFailureRef& ref, std::string_view shipment_unique_id,
                                      std::string_view parcel_unique_id, ShippingClientFailureStageV1 stage,
                                      std::uint32_t process_id, std::chrono::system_clock::time_point now,
                                      std::uint64_t counter);

// Stores the record and returns `step_error` unchanged. While an unsent record of the same run, shipment,
// parcel, stage and code waits in the outbox, nothing more is stored: a step that keeps failing (a label that
// keeps answering 403, retried every 2 s) leaves one record, not one per try. A record whose ids the outbox
// refuses (it carries ULID runs, parcels and shipments only) is not stored and `step_error` is still returned,
// since no retry could store it. LOCAL_CONFIGURATION_FAILED (code only) when the store cannot be opened or fails
// to write.
AgentError record_shipping_failure(const StoreAccess& store, const AutomationFailureRef& ref,
                                   std::string_view shipment_unique_id, std::string_view parcel_unique_id,
                                   ShippingClientFailureStageV1 stage, AgentError step_error);

}  // namespace brenvia::service
