#include "agent-platform/descriptor_wait.hpp"

#include "poll_timeout.hpp"

#include <poll.h>

#include <cerrno>

namespace brenvia::platform {

Result<DescriptorReadiness, PlatformError> wait_descriptor(int fd, DescriptorInterest interest,
                                                           std::chrono::steady_clock::time_point deadline) {
  short events = 0;
  if (interest.readable) events |= POLLIN;
  if (interest.writable) events |= POLLOUT;
  if (interest.urgent) events |= POLLPRI;
  for (;;) {
    pollfd entry{fd, events, 0};
    const int timeout = detail::poll_timeout_ms(deadline);
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) {
      DescriptorReadiness readiness;
      readiness.readable = (entry.revents & POLLIN) != 0;
      readiness.writable = (entry.revents & POLLOUT) != 0;
      readiness.urgent = (entry.revents & POLLPRI) != 0;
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
    if (errno != EINTR) return fail(last_error("wait for a descriptor"));
  }
}

}  // namespace brenvia::platform
