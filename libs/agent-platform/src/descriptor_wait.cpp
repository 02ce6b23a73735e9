/*
 * Waits on one descriptor until it is ready or a steady-clock deadline passes. wait_descriptor
 * turns the requested interest into poll events and loops on poll, riding out interrupts and early
 * wake-ups. wait_pending_input instead checks the kernel's count of unread bytes about every
 * millisecond, until enough are queued, the descriptor reports an error or hang-up, or time runs
 * out.
 */
#include "agent-platform/descriptor_wait.hpp"

#include "poll_timeout.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace brenvia::platform {

Result<DescriptorReadiness, PlatformError> wait_descriptor(int fd, DescriptorInterest interest,
                                                           std::chrono::steady_clock::time_point deadline) {
  short events = 0;
  if (interest.readable) events |= POLLIN;
  if (interest.writable) events |= POLLOUT;
  if (interest.urgent) events |= POLLPRI;
  for (;;) {
    pollfd entry{fd, events, 0};
    // The timeout is worked out from the deadline on every pass, so retrying after EINTR or an
    // early wake-up does not stretch the total wait.
    const int timeout = detail::poll_timeout_ms(deadline);
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) {
      DescriptorReadiness readiness;
      readiness.readable = (entry.revents & POLLIN) != 0;
      readiness.writable = (entry.revents & POLLOUT) != 0;
      readiness.urgent = (entry.revents & POLLPRI) != 0;
      // poll reports error, hang-up and invalid-descriptor states even when they were not asked
      // for, so these come back as failed alongside any readiness.
      readiness.failed = (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      return readiness;
    }
    if (ready == 0) {
      // poll may wake a little early: only the clock decides that the deadline has passed.
      if (timeout == 0 || std::chrono::steady_clock::now() >= deadline) {
        return fail(PlatformError{ETIMEDOUT, "wait for a descriptor"});
      }
      continue;
    }
    // An interrupted poll goes round the loop again.
    if (errno != EINTR) return fail(last_error("wait for a descriptor"));
  }
}

Result<void, PlatformError> wait_pending_input(int fd, std::size_t bytes,
                                               std::chrono::steady_clock::time_point deadline) {
  // Readiness says only that something is there: the count is looked at again after a short pause.
  constexpr auto kPace = std::chrono::milliseconds(1);
  for (;;) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) return fail(last_error("count a descriptor's waiting bytes"));
    // This check comes before the hang-up check, so bytes already queued still satisfy the wait
    // after the peer has closed.
    if (pending >= 0 && static_cast<std::size_t>(pending) >= bytes) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(PlatformError{ETIMEDOUT, "wait for a descriptor's bytes"});
    pollfd entry{fd, 0, 0};
    // With no events requested, poll reports only error states; a hang-up while too few bytes are
    // queued means they cannot all arrive.
    if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return fail(PlatformError{ECONNRESET, "wait for a descriptor's bytes"});
    }
    // Example: with 0.4 ms left, the sleep lasts 0.4 ms and the next pass reaches the deadline
    // check.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPace, deadline - now));
  }
}

}  // namespace brenvia::platform
