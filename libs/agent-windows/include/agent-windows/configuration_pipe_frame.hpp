// The configuration pipe's framing, the same on both ends: a 4-byte little-endian length, then
// exactly that many bytes of UTF-8 JSON, 1 to 16,384 bytes. The failure texts are the ones both
// ends show, so they read the same on either side of the pipe; each failure is an AgentError
// carrying its text as the message.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvia::windows {

inline constexpr std::size_t kConfigurationFrameLimit = 16384;

inline constexpr std::string_view kFrameReadFailedAction = "读取本机配置请求失败（Win32 ";
inline constexpr std::string_view kFrameWriteFailedAction = "写入本机配置响应失败（Win32 ";
inline constexpr std::string_view kFrameSizeInvalidText = "配置请求大小无效，已拒绝。";

// Reads one frame: exactly 4 bytes, a length of 1 to 16,384 (else the size text, and no body is
// read; INVALID_SERVER_RESPONSE), then exactly that many bytes into a zero-filled buffer that wipes
// itself. A failed read, the end of the stream or a deadline give the read text with the Win32
// number (109 for an early end, 1460 for a deadline; LOCAL_CONFIGURATION_FAILED).
// The server's end: the admitted client's frame deadlines apply.
Result<SecretBuffer, AgentError> read_pipe_frame(platform::AdmittedClient& client);
// The client's end: the whole frame by `deadline`.
Result<SecretBuffer, AgentError> read_pipe_frame(platform::LocalStream& stream, platform::Deadline deadline);

// Writes the length, then the body; the write text with the Win32 number on failure
// (LOCAL_CONFIGURATION_FAILED).
Result<void, AgentError> write_pipe_frame(platform::AdmittedClient& client, std::string_view body);
Result<void, AgentError> write_pipe_frame(platform::LocalStream& stream, std::string_view body,
                                          platform::Deadline deadline);

// The failures above, from the socket's own: the size text for a length out of bounds, else the read or
// write text with the Win32 number.
AgentError pipe_frame_read_error(const platform::PlatformError& error);
AgentError pipe_frame_write_error(const platform::PlatformError& error);

}  // namespace brenvia::windows
