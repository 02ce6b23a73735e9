// The durable record an automatic-run parcel leaves when one of its steps before printing fails: one row of the
// shipping-failure outbox, which the outbox worker later reports to the cloud. Prints outside the automatic run
// leave none (their callers have no AutomationFailureRef).
#pragma once

#include "host/store_access.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-protocol/shipping_client_failure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

inline constexpr std::size_t kMostRecordedFailures = 4096;

// The failures one automatic run has recorded, by shipment, parcel, stage and code. A step that fails the same way
// on every 2 s retry (a label that keeps answering 403) is reported once per run: the outbox delivers or closes a
// record within about half a second, before the next retry, so an unsent record alone does not hold the next one
// back. Lives in the run's state and is forgotten with it; beyond 4096 entries the oldest goes.
class RecordedFailures {
 public:
  bool holds(std::string_view shipment_unique_id, std::string_view parcel_unique_id,
             ShippingClientFailureStageV1 stage, std::string_view error_code) const;
  void remember(std::string_view shipment_unique_id, std::string_view parcel_unique_id,
                ShippingClientFailureStageV1 stage, std::string_view error_code);

 private:
  struct Failure {
    std::string shipment_unique_id;
    std::string parcel_unique_id;
    ShippingClientFailureStageV1 stage;
    std::string error_code;
  };
  std::deque<Failure> failures_;  // oldest first, no repeats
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

// Stores the record and returns `step_error` unchanged. Nothing is stored while an unsent record of the same run,
// shipment, parcel, stage and code waits in the outbox, nor for a failure that `recorded` (the automatic run's
// memory) holds; a failure stored or found waiting is remembered there. A record whose ids the outbox refuses (it
// carries ULID runs, parcels and shipments only) is not stored and `step_error` is still returned, since no retry
// could store it. LOCAL_CONFIGURATION_FAILED (code only) when the store cannot be opened or fails to write.
AgentError record_shipping_failure(const StoreAccess& store, const AutomationFailureRef& ref,
                                   std::string_view shipment_unique_id, std::string_view parcel_unique_id,
                                   ShippingClientFailureStageV1 stage, AgentError step_error,
                                   RecordedFailures* recorded = nullptr);

}  // namespace brenvia::service
