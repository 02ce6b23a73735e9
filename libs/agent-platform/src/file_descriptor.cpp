/*
 * Replaces the held descriptor, closing the old one unless they match.
 */
#include "agent-platform/file_descriptor.hpp"

#include <unistd.h>

namespace brenvia::platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace brenvia::platform
