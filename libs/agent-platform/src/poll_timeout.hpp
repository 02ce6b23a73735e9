// Milliseconds for poll() until a point on the monotonic clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace brenvia::platform::detail {

// Rounded up, so that a wait never ends before its deadline; -1 (no end) for the
// clock's largest time point; 0 once the deadline has passed.
inline int poll_timeout_ms(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace brenvia::platform::detail
