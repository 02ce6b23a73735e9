#include "agent-sync/sync_clock.hpp"

#include <algorithm>

#include "agent-core/time.hpp"

namespace brenvia::sync {

std::int64_t SteadySyncClock::now_unix_seconds() const { return std::max<std::int64_t>(unix_now(), 0); }

std::uint64_t SteadySyncClock::elapsed_millis() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The steady clock never runs back; a negative count could only come from a broken clock.
  if (millis < 0) return 0;
  return static_cast<std::uint64_t>(millis);
}

}  // namespace brenvia::sync
