/*
 * Builds and interprets control-pipe frames at the service's end. Reads and writes go through the
 * admitted client's own frame calls, and each platform failure becomes a PipeConnectionEnd that
 * carries record text and whether the client caused it. control_error_payload encodes the error
 * reply once. A connection that is already served writes it with write_control_frame, while
 * control_error_frame adds the length prefix itself so the refusal path can hand over ready bytes.
 */
#include "machine_control_pipe_frame.hpp"

#include "agent-json/codec.hpp"
#include "agent-json/writer.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "agent-protocol/machine_control_result.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

namespace brenvia::windows {
namespace {

using platform::PlatformError;

// Low byte first: a 98-byte payload gives the bytes 0x62, 0, 0, 0. Its only caller passes a
// payload that control_error_payload has already bounded by kControlErrorReplyLimit.
std::string frame_prefix(std::size_t length) {
  const auto value = static_cast<std::uint32_t>(length);
  return std::string{static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                     static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
}

}  // namespace

// The client-caused flag is taken once and kept on all three texts. A length out of bounds
// (EMSGSIZE) is checked before the broken pipe, and any other error falls back to the generic read
// text with its Win32 number.
PipeConnectionEnd control_read_failure(const PlatformError& error) {
  const bool client = is_client_caused(error);
  if (error.errno_value == EMSGSIZE) return {std::string(kControlFrameSizeText), client};
  if (error.win32_error() == platform::win32::kBrokenPipe) return {std::string(kControlClientGoneText), client};
  return {platform::win32_failure_text(kControlReadFailedAction, error), client};
}

// No size case here: write_control_frame rejects a bad payload size itself before any write is
// attempted.
PipeConnectionEnd control_write_failure(const PlatformError& error) {
  return {platform::win32_failure_text(kControlWriteFailedAction, error), is_client_caused(error)};
}

// Variant for a later request: the first byte must arrive by `start`, and the rest within `whole`
// of it.
Result<SecretBuffer, PipeConnectionEnd> read_control_frame(platform::AdmittedClient& client, std::size_t limit,
                                                              platform::Deadline start,
                                                              std::chrono::steady_clock::duration whole) {
  auto frame = client.read_frame(limit, start, whole);
  if (!frame) return fail(control_read_failure(frame.error()));
  return std::move(*frame);
}

// Variant for the first request, where one deadline bounds the whole frame.
Result<SecretBuffer, PipeConnectionEnd> read_control_frame(platform::AdmittedClient& client, std::size_t limit,
                                                              platform::Deadline deadline) {
  auto frame = client.read_frame(limit, deadline);
  if (!frame) return fail(control_read_failure(frame.error()));
  return std::move(*frame);
}

Result<void, PipeConnectionEnd> write_control_frame(platform::AdmittedClient& client, std::string_view payload,
                                                       std::size_t limit) {
  // An empty payload is refused as well as an oversized one, so a zero length is never put on the
  // pipe.
  if (payload.empty() || payload.size() > limit) return fail(PipeConnectionEnd{std::string(kControlReplySizeText)});
  if (auto wrote = client.write_frame(payload); !wrote) return fail(control_write_failure(wrote.error()));
  return {};
}

Result<std::string, PipeConnectionEnd> control_error_payload(AgentErrorCode code) {
  // Protocol version 1 with an error result that names only the code's text.
  auto text = write_machine_control_response({1, make_error_result(agent_error_code_text(code))});
  if (!text) return fail(PipeConnectionEnd{std::string(kControlErrorReplyEncodeText)});
  // Checked against kControlErrorReplyLimit, the same limit that send_error later passes to
  // write_control_frame, so an encoded reply is never refused there.
  if (text->empty() || text->size() > kControlErrorReplyLimit) {
    return fail(PipeConnectionEnd{std::string(kControlReplySizeText)});
  }
  return std::move(*text);
}

Result<std::string, PipeConnectionEnd> control_error_frame(AgentErrorCode code) {
  auto payload = control_error_payload(code);
  if (!payload) return fail(std::move(payload).error());
  return frame_prefix(payload->size()) + *payload;
}

}  // namespace brenvia::windows
