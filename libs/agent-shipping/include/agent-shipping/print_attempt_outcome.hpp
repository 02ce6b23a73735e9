// What every print-attempt step shares: the successful ends of an attempt, and the clocks the steps read
// (wall time for the journal's updatedAtUnix, a monotonic clock for waits) behind one interface, so that tests
// drive time instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace brenvia::shipping {

// Every other end of an attempt is an AgentError.
enum class PrintAttemptOutcome : std::uint8_t {
  Completed,           // journal COMPLETED
  CompletionDeferred,  // the job printed; the cloud has not confirmed yet (journal COMPLETION_PENDING_SERVER)
  Aborted,             // journal ABORTED
  ResultUnknown,       // journal RESULT_UNKNOWN; the cloud lists the attempt as a print check
};

class PrintClock {
 public:
  virtual ~PrintClock() = default;
  // Whole Unix seconds of the wall clock; 0 when it reads before 1970.
  virtual std::int64_t unix_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};

// The system's clocks and a real sleep.
const PrintClock& system_print_clock() noexcept;

// The time a phase change writes: now, but never below the time the row already holds, because the journal
// refuses a decreasing updatedAtUnix and a clock stepped back must not turn a printed label into an error.
inline std::int64_t phase_change_time(const PrintClock& clock, std::int64_t stored_updated_at_unix) noexcept {
  const std::int64_t now = clock.unix_now();
  return now > stored_updated_at_unix ? now : stored_updated_at_unix;
}

}  // namespace brenvia::shipping
