/*
 * Implements the change counter behind every flag, and the capability reset. A writer bumps the
 * generation under the mutex and wakes all waiters. Each sleeper waits until the generation moves
 * past the value it last saw, or until its deadline passes.
 */
#include "host/service_flags.hpp"

#include <memory>

namespace brenvia::service {

void FlagSignal::notify() noexcept {
  {
    // Taking the lock orders the bump against a waiter that has just checked the generation.
    std::lock_guard lock(mutex_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  changed_.notify_all();
}

std::uint64_t FlagSignal::wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups; on a timeout, the unchanged generation is returned.
  changed_.wait_until(lock, deadline, [&] { return generation_.load(std::memory_order_acquire) != seen; });
  return generation_.load(std::memory_order_acquire);
}

std::function<void(std::chrono::milliseconds)> flag_woken_sleep(const FlagSignal& signal) {
  // The seen value is shared, so every copy of the returned function updates the same counter
  // across sleeps.
  return [&signal, seen = std::make_shared<std::uint64_t>(signal.generation())](std::chrono::milliseconds step) {
    (void)signal.wait_until(*seen, std::chrono::steady_clock::now() + step);
    *seen = signal.generation();
  };
}

void ServiceFlags::clear_capabilities() noexcept {
  erp_sync.store(false, std::memory_order_release);
  shipping_print.store(false, std::memory_order_release);
  erp_exchange.store(false, std::memory_order_release);
}

}  // namespace brenvia::service
