// The control pipe's frames as the service reads and writes them: a 4-byte little-endian length, then
// exactly that many bytes. Every failure carries the text the service records (never sent to the client)
// and whether the client caused it (it went away, missed a deadline or announced a length out of bounds),
// which spares the server its pause after failures: a client must not be able to slow the server down
// for the clients behind it.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-protocol/machine_control_pipe_limits.hpp"

#include "local_pipe_loop.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvia::windows {

using brenvia::kControlChunkFrameLimit;
using brenvia::kControlRequestFrameLimit;
inline constexpr std::size_t kControlErrorReplyLimit = kControlRequestFrameLimit;

inline constexpr std::string_view kControlClientGoneText = "设备控制客户端已断开。";
inline constexpr std::string_view kControlReadFailedAction = "读取设备控制 RPC 失败（Win32 ";
inline constexpr std::string_view kControlWriteFailedAction = "写入设备控制 RPC 失败（Win32 ";
inline constexpr std::string_view kControlFrameSizeText = "设备控制 RPC 帧大小无效，已拒绝。";
inline constexpr std::string_view kControlReplySizeText = "设备控制 RPC 响应大小无效。";
inline constexpr std::string_view kControlRequestEncodeText = "设备控制请求编码失败。";
inline constexpr std::string_view kControlReplyEncodeText = "设备控制响应编码失败。";
inline constexpr std::string_view kControlErrorReplyEncodeText = "设备控制错误响应编码失败。";

// The text of a failed read: the client's going away (Win32 109), a length out of bounds, or the read
// failure with its Win32 number (a missed deadline is 1460).
PipeConnectionEnd control_read_failure(const platform::PlatformError& error);
// The text of a failed write, with its Win32 number.
PipeConnectionEnd control_write_failure(const platform::PlatformError& error);

// One frame of 1 to `limit` bytes, started by `start` and whole within `whole` of its first byte; a
// length of 0 or above the limit ends the read before a payload byte is read.
Result<SecretBuffer, PipeConnectionEnd> read_control_frame(platform::AdmittedClient& client, std::size_t limit,
                                                              platform::Deadline start,
                                                              std::chrono::steady_clock::duration whole);
// One frame of 1 to `limit` bytes, whole by `deadline`.
Result<SecretBuffer, PipeConnectionEnd> read_control_frame(platform::AdmittedClient& client, std::size_t limit,
                                                              platform::Deadline deadline);

// Writes one frame whose payload is 1 to `limit` bytes (else the reply size text, nothing written).
Result<void, PipeConnectionEnd> write_control_frame(platform::AdmittedClient& client, std::string_view payload,
                                                       std::size_t limit);

// The payload of the error reply that carries only `code`:
// {"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"<code>"}}}
// (98 bytes for AUTHORIZATION_REJECTED, 97 for CONFIGURATION_MISSING, 99 for INVALID_SERVER_RESPONSE).
Result<std::string, PipeConnectionEnd> control_error_payload(AgentErrorCode code);
// The same as a whole frame, length first, for a client that is refused before it is admitted.
Result<std::string, PipeConnectionEnd> control_error_frame(AgentErrorCode code);

}  // namespace brenvia::windows
