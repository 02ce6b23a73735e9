// What machine control tells the ERP sync: the hints published from each accepted machine heartbeat reply,
// and the one pending manual sync. The composition root owns one of each beside ServiceFlags; the machine-
// control worker and executor write them, the sync threads read and take them.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "host/service_flags.hpp"

namespace brenvia::service {

inline constexpr std::uint64_t kNoPublishedVersion = std::numeric_limits<std::uint64_t>::max();

struct MachineHeartbeatHints {
  explicit MachineHeartbeatHints(FlagSignal& signal) noexcept
      : exports_pending(signal), goods_sync(signal), customer_document_sync(signal) {}

  // All bits set: the last accepted reply carried no version.
  std::atomic<std::uint64_t> erp_configuration_version{kNoPublishedVersion};
  std::atomic<std::uint64_t> order_review_mapping_version{kNoPublishedVersion};
  std::atomic<std::uint64_t> erp_staging_configuration_version{kNoPublishedVersion};
  // Set by the worker only; the exchange thread clears it when it starts a pass.
  WatchedFlag exports_pending;
  // Set per signal in the reply; taken (exchanged with false) by the scheduler and the document thread.
  WatchedFlag goods_sync;
  WatchedFlag customer_document_sync;
};

// A manual sync waiting for the scheduler: all sources, or one ERP source kind (0-10).
struct ManualSyncRequest {
  std::optional<std::uint8_t> source_kind;
  friend bool operator==(const ManualSyncRequest&, const ManualSyncRequest&) = default;
};

enum class ManualSyncOffer : std::uint8_t { Accepted, Conflict, Broken };

// One lock-guarded slot; a second request while one waits is a conflict. A holder that fails while it holds
// the lock breaks the slot for good (offers then answer Broken, takes nothing).
class ManualSyncSlot {
 public:
  ManualSyncOffer offer(ManualSyncRequest request) {
    std::lock_guard lock(mutex_);
    if (broken_) return ManualSyncOffer::Broken;
    if (pending_) return ManualSyncOffer::Conflict;
    BreakOnUnwind marker(broken_);
    pending_ = request;
    return ManualSyncOffer::Accepted;
  }
  std::optional<ManualSyncRequest> take() {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    return std::exchange(pending_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::optional<ManualSyncRequest> pending_;
};

}  // namespace brenvia::service
