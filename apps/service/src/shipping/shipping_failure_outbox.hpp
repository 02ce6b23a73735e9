// The shipping-failure outbox worker: the service thread that posts the failure reports machine control left in
// the store's `shipping_failure_outbox` table, one row per half second, for the device authorized now. A report the
// cloud confirms is deleted and remembered in the delivered-report queue (which the machine-control worker
// drains); one the cloud refuses for good (HTTP 400, 403, 404, 409 or 422) is closed and becomes an ERROR
// diagnostic event; any other failure is tried again after 2, 4, 8, 16, 32 and then 60 s.
//
// Everything the loop touches comes in through ShippingFailureOutboxDependencies, the clock and the sleep
// included, so the loop runs in-process in tests against a real store and the fake cloud.
#pragma once

#include "host/device_authorization.hpp"
#include "host/service_flags.hpp"
#include "host/store_access.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/shipping_failure_outbox.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service {

inline constexpr std::chrono::milliseconds kOutboxPollPeriod{500};
inline constexpr std::size_t kDeliveredFailureReportLimit = 64;

// One report the cloud confirmed: whose it was and for which shipment.
struct DeliveredFailureReport {
  std::string device_unique_id;
  std::string shipment_unique_id;
  friend bool operator==(const DeliveredFailureReport&, const DeliveredFailureReport&) = default;
};

// The reports delivered since the machine-control worker last looked, oldest first, at most 64: adding to a full
// queue drops the oldest entry. The entries live in a fixed ring of slots, so nothing under the lock allocates or
// throws (strings are moved in and swapped out); a holder cannot leave the lock half-updated, and the
// "unusable lock" state that a failed holder would cause has no way to arise and is not modelled.
class DeliveredFailureReportQueue {
 public:
  DeliveredFailureReportQueue() = default;
  DeliveredFailureReportQueue(const DeliveredFailureReportQueue&) = delete;
  DeliveredFailureReportQueue& operator=(const DeliveredFailureReportQueue&) = delete;

  void add(DeliveredFailureReport report) noexcept;
  // Every entry, oldest first; the queue is empty afterwards.
  std::vector<DeliveredFailureReport> take_all();

 private:
  using Slots = std::array<DeliveredFailureReport, kDeliveredFailureReportLimit>;
  std::mutex mutex_;
  Slots slots_;
  std::size_t head_ = 0;   // the oldest entry's slot
  std::size_t count_ = 0;
};

// The error code text written to a rescheduled row: the code's own name for the seven codes a row may carry,
// BACKEND_UNAVAILABLE for every other code.
std::string_view shipping_failure_code_text(AgentErrorCode code) noexcept;

struct ShippingFailureOutboxDependencies {
  ServiceFlags& flags;
  AuthorizationState& authorization;
  StoreAccess store;
  const shipping::ShippingOperations& shipping;
  DeliveredFailureReportQueue& delivered;
  // Unix seconds (wall time); a time before 1970 counts as 0.
  std::function<std::int64_t()> unix_clock;
  // One pause of the loop (always kOutboxPollPeriod).
  std::function<void(std::chrono::milliseconds)> sleep;
  // How the loop waits while the outbox is quiet (nothing can fall due before its next look unless a failure is
  // stored), up to that look: ended early by every flag change, and the service announces each stored failure
  // record as one. Without it the loop looks every kOutboxPollPeriod.
  std::function<void(std::chrono::milliseconds)> quiet_wait{};
};

// The thread body: waits until the service is first ready and returns at its first look after the ready flag has
// dropped.
void run_shipping_failure_outbox_thread(const ShippingFailureOutboxDependencies& dependencies);

// Posts one claimed row (for the device it was claimed for) and settles it in the store at `now_unix`: deleted
// and queued when the cloud confirms this very report, closed on a final rejection, else rescheduled. Store
// failures are ignored: the row is seen again when it is due.
void deliver_shipping_failure_row(const ShippingFailureOutboxDependencies& dependencies, storage::LocalStore& store,
                                  const storage::DueShippingFailure& row, std::int64_t now_unix);

}  // namespace brenvia::service
