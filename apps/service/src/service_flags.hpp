// The process-wide state through which the service host and the worker threads steer each
// other: the flags and counter of ServiceFlags, and the three callback slots of the dispatcher.
#pragma once

#include "agent-core/result.hpp"
#include "agent-windows/configuration_pipe.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia::service {

struct ServiceFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> configuration_applied{false};
  std::atomic<bool> recheck{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> erp_sync{false};
  std::atomic<bool> shipping_print{false};
  std::atomic<bool> erp_exchange{false};
  std::atomic<std::uint64_t> configuration_generation{0};

  // Takes a flag: exchanges it with false and tells whether it was set.
  static bool consume(std::atomic<bool>& flag) noexcept { return flag.exchange(false, std::memory_order_acq_rel); }
  void clear_capabilities() noexcept;
};

ServiceFlags& service_flags();

using ServiceEventCallback = std::function<void(std::string_view event, std::string_view detail)>;
// Success, or an error text (normally the wire text of an AgentErrorCode).
using AuthorizationCallback = std::function<Result<void, std::string>()>;
using windows::ConfigurationCallback;

// Marks a lock broken when its holder leaves by an exception that started while it held the lock.
class BreakOnUnwind {
 public:
  explicit BreakOnUnwind(bool& broken) noexcept : broken_(broken), unwinding_(std::uncaught_exceptions()) {}
  ~BreakOnUnwind() {
    if (std::uncaught_exceptions() > unwinding_) broken_ = true;
  }
  BreakOnUnwind(const BreakOnUnwind&) = delete;
  BreakOnUnwind& operator=(const BreakOnUnwind&) = delete;

 private:
  bool& broken_;
  int unwinding_;
};

// A lock, a broken-lock marker and an optional callback. The lock is held only to store or
// copy the callback, never while it runs; a failure while it is held marks the slot broken.
template <class Callback>
class CallbackSlot {
 public:
  // False when the slot is broken.
  bool store(Callback callback) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    BreakOnUnwind marker(broken_);
    callback_ = std::move(callback);
    return true;
  }
  // None when the slot is broken or empty.
  std::optional<Callback> copy() {
    std::lock_guard lock(mutex_);
    if (broken_ || !callback_) return std::nullopt;
    return callback_;
  }
  void mark_broken_for_test() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }
  void reset_for_test() {
    std::lock_guard lock(mutex_);
    broken_ = false;
    callback_.reset();
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::optional<Callback> callback_;
};

struct ServiceCallbackSlots {
  CallbackSlot<ServiceEventCallback> event;
  CallbackSlot<AuthorizationCallback> authorization;
  CallbackSlot<ConfigurationCallback> configuration;
};

ServiceCallbackSlots& service_callback_slots();

// Hands the event to the service-event slot's callback; nothing when the slot is broken or empty.
void record_service_event(std::string_view event, std::string_view detail);
// Sets the recheck wake flag: the next tick authorizes at once unless authorization is failing.
void request_authorization_recheck();

}  // namespace brenvia::service
