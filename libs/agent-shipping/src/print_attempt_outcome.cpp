/*
 * Provides the shared real clock for print attempts: wall time clamped so it never goes below
 * zero, the monotonic clock, and a sleep that returns at once for durations of zero or less.
 */
#include "agent-shipping/print_attempt_outcome.hpp"

#include <thread>

#include "agent-core/time.hpp"

namespace brenvia::shipping {
namespace {

class SystemPrintClock final : public PrintClock {
 public:
  std::int64_t unix_now() const override {
    const std::int64_t now = brenvia::unix_now();
    return now < 0 ? 0 : now;
  }
  std::chrono::steady_clock::time_point monotonic_now() const override { return brenvia::monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
  }
};

}  // namespace

const PrintClock& system_print_clock() noexcept {
  // A function-local static: it is built once, on first use, and every caller gets the same
  // object.
  static const SystemPrintClock clock;
  return clock;
}

}  // namespace brenvia::shipping
