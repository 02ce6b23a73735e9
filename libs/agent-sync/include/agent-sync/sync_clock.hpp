// The clock of one sync round or delivery loop: wall time in whole seconds for dates and baseline times,
// and milliseconds since its own start (monotonic) for due times. An interface so tests can drive time.
#pragma once

#include <chrono>
#include <cstdint>

namespace brenvia::sync {

class SyncClock {
 public:
  virtual ~SyncClock() = default;
  // Whole seconds since 1970-01-01 UTC; 0 when the system clock reads earlier.
  virtual std::int64_t now_unix_seconds() const = 0;
  // Whole milliseconds since the clock's start; all bits set when it does not fit.
  virtual std::uint64_t elapsed_millis() const = 0;
};

// The real clock: started when constructed.
class SteadySyncClock final : public SyncClock {
 public:
  SteadySyncClock() : start_(std::chrono::steady_clock::now()) {}
  std::int64_t now_unix_seconds() const override;
  std::uint64_t elapsed_millis() const override;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace brenvia::sync
