// How a local server takes its clients, the same for every pipe it stands in for: accept, read the
// peer's credentials, and admit or refuse it before a single byte of it is read. A refused peer costs
// the server no more than the accept (it gets its refusal reply, if any, and is closed at once), so a
// flood of clients that may not use the socket cannot keep the one that may out. An admitted peer is
// held to deadlines on each frame and each reply, so it cannot keep the socket either.
//
// Frames are the pipes' framing: a 4-byte little-endian length, then that many bytes.
#pragma once

#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-platform/platform_error.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace brenvia::platform {

struct FrameDeadlines {
  // How long an admitted client may stay silent before a frame starts.
  std::chrono::milliseconds start{5000};
  // Once the first byte of a frame is in, the rest must follow within this.
  std::chrono::milliseconds whole{5000};
  // Bound on writing one frame (or a refusal reply).
  std::chrono::milliseconds write{5000};
};

// Reads one frame: a length of 1 to `limit` (else EMSGSIZE, and no body byte is read), then that many
// bytes into a buffer that wipes itself. The first byte must come by `start`; the whole frame must
// then be in within `whole` of it. ETIMEDOUT at a deadline, EPIPE when the stream ends first.
Result<SecretBuffer, PlatformError> read_frame(LocalStream& stream, std::size_t limit, Deadline start,
                                               std::chrono::steady_clock::duration whole);
// The same with one deadline for the whole frame (a client reading the server's reply).
Result<SecretBuffer, PlatformError> read_frame(LocalStream& stream, std::size_t limit, Deadline deadline);
// Writes the length, then the body, all by `deadline`.
Result<void, PlatformError> write_frame(LocalStream& stream, std::string_view body, Deadline deadline);

// A client that passed the server's check. Reads are possible only here, each frame under its
// deadlines; the stream closes with the object.
class AdmittedClient {
 public:
  AdmittedClient(LocalStream stream, PeerIdentity identity, const FrameDeadlines& deadlines) noexcept
      : stream_(std::move(stream)), identity_(std::move(identity)), deadlines_(deadlines) {}

  const PeerIdentity& identity() const noexcept { return identity_; }
  // The stream's descriptor, for an event loop that watches it for reading.
  int native_handle() const noexcept { return stream_.native_handle(); }
  // The next frame, as read_frame with the start and whole deadlines counted from now.
  Result<SecretBuffer, PlatformError> read_frame(std::size_t limit);
  // The next frame under deadlines of the caller's (a server whose first frame and later frames are
  // held to different bounds): started by `start` and whole within `whole` of its first byte.
  Result<SecretBuffer, PlatformError> read_frame(std::size_t limit, Deadline start,
                                                 std::chrono::steady_clock::duration whole);
  // The next frame, whole by `deadline`.
  Result<SecretBuffer, PlatformError> read_frame(std::size_t limit, Deadline deadline);
  // One frame, written within the write deadline.
  Result<void, PlatformError> write_frame(std::string_view body);
  // Tells the client no more bytes will come.
  Result<void, PlatformError> shutdown_write() { return stream_.shutdown_write(); }
  void close() noexcept { stream_.close(); }

 private:
  LocalStream stream_;
  PeerIdentity identity_;
  FrameDeadlines deadlines_;
};

// A client just accepted: its identity is known, none of its bytes has been read, and nothing can be
// read until it is admitted.
class ArrivingClient {
 public:
  ArrivingClient(LocalStream stream, Result<PeerIdentity, PlatformError> identity,
                 const FrameDeadlines& deadlines)
      : stream_(std::move(stream)), identity_(std::move(identity)), deadlines_(deadlines) {}

  // The peer's credentials, or why they could not be read (such a peer can only be refused).
  const Result<PeerIdentity, PlatformError>& identity() const noexcept { return identity_; }

  // Hands the stream over for reading. Only a client whose identity was read can be admitted.
  AdmittedClient admit() &&;
  // Sends `reply` (may be empty: the client then just sees the end of the stream) within the write
  // deadline and closes, without reading anything the client sent.
  Result<void, PlatformError> refuse(std::string_view reply = {}) &&;

 private:
  LocalStream stream_;
  Result<PeerIdentity, PlatformError> identity_;
  FrameDeadlines deadlines_;
};

// Waits for the next client until `deadline` (ETIMEDOUT) and reads its credentials at once.
Result<ArrivingClient, PlatformError> accept_client(LocalServer& server, Deadline deadline,
                                                    const FrameDeadlines& deadlines);

}  // namespace brenvia::platform
