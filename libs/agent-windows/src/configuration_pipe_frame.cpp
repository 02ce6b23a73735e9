#include "agent-windows/configuration_pipe_frame.hpp"

#include "agent-platform/platform_error.hpp"

#include <array>

namespace brenvia::windows {

Result<SecretBuffer, std::string> read_pipe_frame(platform::LocalStream& stream, platform::Deadline deadline) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto read = stream.read_exact(prefix.data(), prefix.size(), deadline); !read) {
    return fail(platform::win32_failure_text(kFrameReadFailedAction, read.error()));
  }
  const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                               static_cast<std::uint32_t>(prefix[2]) << 16 |
                               static_cast<std::uint32_t>(prefix[3]) << 24;
  if (length == 0 || length > kConfigurationFrameLimit) return fail(std::string(kFrameSizeInvalidText));
  SecretBuffer body(length);
  if (auto read = stream.read_exact(body.data(), body.size(), deadline); !read) {
    return fail(platform::win32_failure_text(kFrameReadFailedAction, read.error()));
  }
  return body;
}

Result<void, std::string> write_pipe_frame(platform::LocalStream& stream, std::string_view body,
                                           platform::Deadline deadline) {
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> prefix = {
      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  if (auto wrote = stream.write_all(prefix.data(), prefix.size(), deadline); !wrote) {
    return fail(platform::win32_failure_text(kFrameWriteFailedAction, wrote.error()));
  }
  if (auto wrote = stream.write_all(body, deadline); !wrote) {
    return fail(platform::win32_failure_text(kFrameWriteFailedAction, wrote.error()));
  }
  return {};
}

}  // namespace brenvia::windows
