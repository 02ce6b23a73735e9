/*
 * Maps frame reads and writes on the local socket to the configuration channel's AgentErrors.
 * There is one read helper and one write helper for the server's AdmittedClient and one of each
 * for the client's LocalStream. Reads are capped at kConfigurationFrameLimit and hand the body
 * back in a SecretBuffer.
 */
#include "agent-windows/configuration_pipe_frame.hpp"

#include "agent-platform/platform_error.hpp"

#include <cerrno>

namespace brenvia::windows {

AgentError pipe_frame_read_error(const platform::PlatformError& error) {
  // EMSGSIZE is reported as a malformed frame (kFrameSizeInvalidText) under
  // INVALID_SERVER_RESPONSE; every other read error is LOCAL_CONFIGURATION_FAILED with the
  // platform's text.
  if (error.errno_value == EMSGSIZE) {
    return AgentError::with_message(AgentErrorCode::INVALID_SERVER_RESPONSE, std::string(kFrameSizeInvalidText));
  }
  return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED,
                                  platform::win32_failure_text(kFrameReadFailedAction, error));
}

AgentError pipe_frame_write_error(const platform::PlatformError& error) {
  return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED,
                                  platform::win32_failure_text(kFrameWriteFailedAction, error));
}

Result<SecretBuffer, AgentError> read_pipe_frame(platform::AdmittedClient& client) {
  auto body = client.read_frame(kConfigurationFrameLimit);
  if (!body) return fail(pipe_frame_read_error(body.error()));
  return std::move(*body);
}

// On the client side the caller chooses the deadline; configuration_pipe_client passes kNoDeadline
// for both directions.
Result<SecretBuffer, AgentError> read_pipe_frame(platform::LocalStream& stream, platform::Deadline deadline) {
  auto body = platform::read_frame(stream, kConfigurationFrameLimit, deadline);
  if (!body) return fail(pipe_frame_read_error(body.error()));
  return std::move(*body);
}

Result<void, AgentError> write_pipe_frame(platform::AdmittedClient& client, std::string_view body) {
  if (auto wrote = client.write_frame(body); !wrote) return fail(pipe_frame_write_error(wrote.error()));
  return {};
}

// Write failures have one mapping on both sides: LOCAL_CONFIGURATION_FAILED with
// kFrameWriteFailedAction and the platform's text.
Result<void, AgentError> write_pipe_frame(platform::LocalStream& stream, std::string_view body,
                                          platform::Deadline deadline) {
  if (auto wrote = platform::write_frame(stream, body, deadline); !wrote) return fail(pipe_frame_write_error(wrote.error()));
  return {};
}

}  // namespace brenvia::windows
