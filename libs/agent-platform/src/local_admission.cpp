/*
 * Reads and writes length-prefixed frames on a LocalStream, and wraps a newly accepted connection
 * so the caller either admits or refuses it. A frame is a four-byte little-endian length followed
 * by that many body bytes. read_frame_within waits for the first byte until one deadline, then
 * reads the rest of the frame against a second deadline. accept_client takes a connection from a
 * LocalServer, reads the peer's identity, and returns an ArrivingClient. That client is consumed
 * by admit, which yields an AdmittedClient whose calls use the stored FrameDeadlines, or by
 * refuse.
 */
#include "agent-platform/local_admission.hpp"

#include <array>
#include <cassert>
#include <cstdint>

namespace brenvia::platform {
namespace {

// `whole_from` gives the deadline of the rest of the frame once its first byte is in.
template <class WholeDeadline>
Result<SecretBuffer, PlatformError> read_frame_within(LocalStream& stream, std::size_t limit, Deadline start,
                                                      WholeDeadline whole_from) {
  std::array<std::uint8_t, 4> prefix{};
  // read_some returns once at least one byte is in, so `start` bounds only the wait for the frame
  // to begin; a prefix split over several reads is completed below.
  auto first = stream.read_some(prefix.data(), prefix.size(), start);
  if (!first) return fail(std::move(first).error());
  // whole_from runs only after the first byte has arrived, so the relative form's clock for the
  // whole frame starts here, not when the call began.
  const Deadline frame_deadline = whole_from();
  if (*first < prefix.size()) {
    if (auto rest = stream.read_exact(prefix.data() + *first, prefix.size() - *first, frame_deadline); !rest) {
      return fail(std::move(rest).error());
    }
  }
  // Little-endian: bytes 05 01 00 00 give 5 + 1 * 256 = 261.
  const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                               static_cast<std::uint32_t>(prefix[2]) << 16 |
                               static_cast<std::uint32_t>(prefix[3]) << 24;
  // Checked before the body buffer is allocated, so `limit` caps what the peer can make us
  // reserve; an empty frame is refused with the same EMSGSIZE.
  if (length == 0 || length > limit) return fail(PlatformError{EMSGSIZE, "read frame"});
  SecretBuffer body(length);
  if (auto read = stream.read_exact(body.data(), body.size(), frame_deadline); !read) {
    return fail(std::move(read).error());
  }
  return body;
}

}  // namespace

Result<SecretBuffer, PlatformError> read_frame(LocalStream& stream, std::size_t limit, Deadline start,
                                               std::chrono::steady_clock::duration whole) {
  // Waiting for a frame to start and receiving it are bounded apart: a client may think before it
  // sends, but once it has begun it must not trickle the frame in.
  return read_frame_within(stream, limit, start, [whole] { return deadline_after(whole); });
}

Result<SecretBuffer, PlatformError> read_frame(LocalStream& stream, std::size_t limit, Deadline deadline) {
  return read_frame_within(stream, limit, deadline, [deadline] { return deadline; });
}

Result<void, PlatformError> write_frame(LocalStream& stream, std::string_view body, Deadline deadline) {
  const auto length = static_cast<std::uint32_t>(body.size());
  // Same byte order that read_frame_within decodes.
  const std::array<std::uint8_t, 4> prefix = {
      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  if (auto wrote = stream.write_all(prefix.data(), prefix.size(), deadline); !wrote) return wrote;
  return stream.write_all(body, deadline);
}

Result<SecretBuffer, PlatformError> AdmittedClient::read_frame(std::size_t limit) {
  // The stored start and write limits are relative, turned into absolute deadlines at each call.
  return platform::read_frame(stream_, limit, deadline_after(deadlines_.start), deadlines_.whole);
}

Result<SecretBuffer, PlatformError> AdmittedClient::read_frame(std::size_t limit, Deadline start,
                                                               std::chrono::steady_clock::duration whole) {
  return platform::read_frame(stream_, limit, start, whole);
}

Result<SecretBuffer, PlatformError> AdmittedClient::read_frame(std::size_t limit, Deadline deadline) {
  return platform::read_frame(stream_, limit, deadline);
}

Result<void, PlatformError> AdmittedClient::write_frame(std::string_view body) {
  return platform::write_frame(stream_, body, deadline_after(deadlines_.write));
}

AdmittedClient ArrivingClient::admit() && {
  // Meant only for a client whose identity was read successfully; the assert checks this in debug
  // builds.
  assert(identity_.has_value());
  return AdmittedClient(std::move(stream_), std::move(*identity_), deadlines_);
}

Result<void, PlatformError> ArrivingClient::refuse(std::string_view reply) && {
  Result<void, PlatformError> wrote{};
  // An empty reply writes nothing and returns success; a failed write is still followed by the
  // close and is then reported.
  if (!reply.empty()) wrote = stream_.write_all(reply, deadline_after(deadlines_.write));
  // Whatever the client sent stays unread: closing now gives it the reply, then the end of the stream.
  stream_.close();
  return wrote;
}

Result<ArrivingClient, PlatformError> accept_client(LocalServer& server, Deadline deadline,
                                                    const FrameDeadlines& deadlines) {
  auto stream = server.accept(deadline);
  if (!stream) return fail(std::move(stream).error());
  // A failure to read the identity does not fail the accept; it travels inside the ArrivingClient
  // so the caller can refuse that client.
  auto identity = stream->peer();
  return ArrivingClient(std::move(*stream), std::move(identity), deadlines);
}

}  // namespace brenvia::platform
