// The state through which the service host and the worker threads steer each other: the flags and counter of
// ServiceFlags, and the three callback slots of the dispatcher. The service's composition root owns one of
// each and hands references down; nothing here is process-wide.
//
// Every flag change wakes the threads that wait for one, so an idle thread sleeps until a flag it watches
// changes or its own next deadline comes, instead of polling.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-windows/configuration_pipe.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia::service {

// A change counter with a condition variable: the wake-up behind every flag.
class FlagSignal {
 public:
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  void notify() noexcept;
  // Waits until the generation differs from `seen` or `deadline` passes; returns the generation then.
  std::uint64_t wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// An atomic flag whose writes wake the waiters of its signal.
class WatchedFlag {
 public:
  explicit WatchedFlag(FlagSignal& signal) noexcept : signal_(signal) {}
  WatchedFlag(const WatchedFlag&) = delete;
  WatchedFlag& operator=(const WatchedFlag&) = delete;

  bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return value_.load(order); }
  void store(bool value, std::memory_order order = std::memory_order_seq_cst) noexcept {
    value_.store(value, order);
    signal_.notify();
  }
  bool exchange(bool value, std::memory_order order = std::memory_order_seq_cst) noexcept {
    const bool previous = value_.exchange(value, order);
    if (previous != value) signal_.notify();
    return previous;
  }
  WatchedFlag& operator=(bool value) noexcept {
    store(value);
    return *this;
  }
  operator bool() const noexcept { return load(); }  // NOLINT: reads like the atomic it replaces
  // The bare atomic, for code below the service (the cloud engine) that only reads it.
  const std::atomic<bool>& atomic() const noexcept { return value_; }

 private:
  std::atomic<bool> value_{false};
  FlagSignal& signal_;
};

// A sleep of up to `step` that any change of `signal` ends early, for a thread whose work is started only by
// flag changes and its own deadlines: it then wakes once per real event instead of looking in short steps. The
// sleeper keeps the generation it saw when its last sleep ended, so a change that came while its thread was busy
// ends the next sleep at once instead of going unnoticed. One sleeper per thread.
std::function<void(std::chrono::milliseconds)> flag_woken_sleep(const FlagSignal& signal);

struct ServiceFlags {
  FlagSignal changed;
  WatchedFlag stop{changed};
  WatchedFlag configuration_applied{changed};
  WatchedFlag recheck{changed};
  WatchedFlag ready{changed};
  WatchedFlag erp_sync{changed};
  WatchedFlag shipping_print{changed};
  WatchedFlag erp_exchange{changed};
  std::atomic<std::uint64_t> configuration_generation{0};

  // Takes a flag: exchanges it with false and tells whether it was set.
  static bool consume(WatchedFlag& flag) noexcept { return flag.exchange(false, std::memory_order_acq_rel); }
  void clear_capabilities() noexcept;
  // Sets the recheck wake flag: the next tick authorizes at once unless authorization is failing.
  void request_authorization_recheck() noexcept { recheck.store(true, std::memory_order_release); }
};

// How every polling worker follows the ready flag: it waits until the service is first ready, and ends at its
// first look after the flag has dropped.
class ReadyFollower {
 public:
  enum class Look : std::uint8_t { End, Wait, Work };
  Look look(const ServiceFlags& flags) noexcept {
    if (!flags.ready.load(std::memory_order_acquire)) return seen_ ? Look::End : Look::Wait;
    just_started_ = !seen_;
    seen_ = true;
    return Look::Work;
  }
  // Whether the last Work was the first one.
  bool just_started() const noexcept { return just_started_; }

 private:
  bool seen_ = false;
  bool just_started_ = false;
};

using ServiceEventCallback = std::function<void(std::string_view event, std::string_view detail)>;
// Success, or the failure: its code decides what the service main does, its message is what it records.
using AuthorizationCallback = std::function<Result<void, AgentError>()>;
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
  // None when the slot is broken or empty. A copy that fails (out of memory) breaks the slot.
  std::optional<Callback> copy() {
    std::lock_guard lock(mutex_);
    if (broken_ || !callback_) return std::nullopt;
    BreakOnUnwind marker(broken_);
    return callback_;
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

  // Hands the event to the event slot's callback; nothing when the slot is broken or empty.
  void record_event(std::string_view event, std::string_view detail) {
    if (auto callback = this->event.copy()) (*callback)(event, detail);
  }
};

}  // namespace brenvia::service
