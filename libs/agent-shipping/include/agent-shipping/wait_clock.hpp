// The monotonic clock of the blocking waits on the machine-control worker (a printer getting ready, a spooler
// job finishing). An interface so tests drive time instead of sleeping through it.
#pragma once

#include <chrono>

namespace brenvia::shipping {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Blocks the calling thread for about `duration`; a duration of zero or less returns at once.
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};

// The steady clock and a real sleep.
class SteadyWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;
};

}  // namespace brenvia::shipping
