/*
 * Gives the shipping waits a steady clock, and a sleep that returns at once for zero or negative
 * durations.
 */
#include "agent-shipping/wait_clock.hpp"

#include <thread>

namespace brenvia::shipping {

std::chrono::steady_clock::time_point SteadyWaitClock::now() const { return std::chrono::steady_clock::now(); }

void SteadyWaitClock::sleep_for(std::chrono::nanoseconds duration) const {
  if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

}  // namespace brenvia::shipping
