// Keeps a failure that repeats from filling the event record: each text is let through at most once per
// gap. A listener that keeps failing, or a client that connects and closes in a loop, then costs a row a
// gap instead of one per attempt.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace brenvia::windows {

class FailureRecordLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailureRecordLimiter(Clock::duration gap) : gap_(gap) {}

  // True when `text` was not let through within the gap before `now` (and counts it as let through).
  bool admit(std::string_view text, Clock::time_point now = Clock::now()) {
    auto found = last_.find(text);
    if (found != last_.end()) {
      if (now - found->second < gap_) return false;
      found->second = now;
      return true;
    }
    // The texts come from a short list (a few carry a Win32 number), but the memory stays bounded
    // whatever arrives: texts whose gap has passed are forgotten first.
    if (last_.size() >= kRemembered) std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= gap_; });
    if (last_.size() >= kRemembered) last_.clear();
    last_.emplace(std::string(text), now);
    return true;
  }

 private:
  static constexpr std::size_t kRemembered = 64;
  Clock::duration gap_;
  std::map<std::string, Clock::time_point, std::less<>> last_;
};

}  // namespace brenvia::windows
