// Waiting on a descriptor that another component reads and writes (a database client's socket in its
// non-blocking mode): until it is ready for what the owner wants next, or a point on the monotonic clock
// passes. The wait never reads or writes; the owner learns what happened by trying its I/O.
//
//   auto ready = wait_descriptor(fd, {.readable = true}, std::chrono::steady_clock::now() + 5s);
//   if (!ready) return ready.error().timed_out() ? ... : ...;
//   if (ready->readable || ready->failed) ... read ...
#pragma once

#include <chrono>
#include <cstddef>

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

namespace brenvia::platform {

struct DescriptorInterest {
  bool readable = false;
  bool writable = false;
  bool urgent = false;  // out-of-band (priority) data
};

struct DescriptorReadiness {
  bool readable = false;
  bool writable = false;
  bool urgent = false;
  // An error or hang-up on the descriptor, or a descriptor that is not open: reported whatever the interest.
  bool failed = false;
};

// Waits until `fd` is ready for one of `interest` (or has failed) or `deadline` passes. An interrupted wait
// goes on with the time left. A deadline already passed still looks once without waiting. Gives the
// readiness, ETIMEDOUT when the deadline passed with nothing ready, or the wait's own failure.
// time_point::max() waits without end.
Result<DescriptorReadiness, PlatformError> wait_descriptor(int fd, DescriptorInterest interest,
                                                           std::chrono::steady_clock::time_point deadline);

// Waits until at least `bytes` bytes are waiting to be read on the socket or pipe `fd` (without reading them),
// or `deadline` passes (ETIMEDOUT). ECONNRESET when the peer is gone with fewer waiting.
Result<void, PlatformError> wait_pending_input(int fd, std::size_t bytes,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace brenvia::platform
