// Stands in for local named pipes (CreateNamedPipeW/ConnectNamedPipe on the server,
// CreateFileW on the client, overlapped reads and writes bounded by a deadline,
// GetNamedPipeClientProcessId / GetNamedPipeServerProcessId, the client's token):
// Unix-domain stream sockets, the peer's identity from SO_PEERCRED and /proc.
// The socket file's owner and mode stand in for the pipe's access list. Cannot keep:
// the pipe's instance count (a listening socket queues further clients instead of
// answering "all instances busy"; only a full listen queue gives EAGAIN, Win32 231),
// and message boundaries (byte streams only, as the pipes here are byte pipes).
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brenvia::platform {

// Deadlines are points on the monotonic clock.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
inline Deadline deadline_after(std::chrono::steady_clock::duration timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

// One connected stream (either side). Move-only; closing is the destructor's.
class LocalStream {
 public:
  LocalStream() noexcept = default;
  explicit LocalStream(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  // Writes every byte or fails: ETIMEDOUT at the deadline, EPIPE when the peer has gone
  // (no SIGPIPE is raised). After a failure part of the bytes may have been sent.
  Result<void, PlatformError> write_all(const void* data, std::size_t size, Deadline deadline);
  Result<void, PlatformError> write_all(std::string_view bytes, Deadline deadline) {
    return write_all(bytes.data(), bytes.size(), deadline);
  }
  // Reads exactly `size` bytes: ETIMEDOUT at the deadline, EPIPE when the stream ends
  // first (the Windows reader's ERROR_BROKEN_PIPE, 109).
  Result<void, PlatformError> read_exact(void* data, std::size_t size, Deadline deadline);
  // Reads what is there, at least one byte (same failures as read_exact).
  Result<std::size_t, PlatformError> read_some(void* data, std::size_t size, Deadline deadline);

  // The process at the other end: on the server side the client that connected, on the
  // client side the process that listened (GetNamedPipeServerProcessId). The executable
  // is none when /proc cannot tell it.
  Result<PeerIdentity, PlatformError> peer() const;

  // Tells the peer no more bytes will come (it reads end of stream); reading goes on.
  Result<void, PlatformError> shutdown_write();
  void close() noexcept { fd_.reset(); }
  bool is_open() const noexcept { return fd_.valid(); }
  int native_handle() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct LocalServerOptions {
  // Exact mode of the socket file; a client needs write permission on it to connect.
  mode_t socket_mode = 0600;
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  // Clients that may wait for accept before a connect fails with EAGAIN.
  int backlog = 16;
};

// A listening socket bound at a path.
class LocalServer {
 public:
  // Binds and listens at `socket_path` (the folder must exist). The socket is bound at a
  // hidden temporary name in the same folder, given its owner, group and mode, made to
  // listen, and only then renamed to `socket_path`: once the file is there, a connect to it
  // is accepted, and under the mode set. A socket file left by a server that is gone (a
  // connect to it is refused) is replaced by that rename in one step; a live server there,
  // a file of another kind, or another server that takes a free name first, fails with
  // EADDRINUSE and is left alone. A path longer than a socket address holds fails with
  // ENAMETOOLONG (so may one within eight characters of that limit whose file name is
  // shorter than the nine of the temporary name). No failure leaves the temporary name.
  static Result<LocalServer, PlatformError> listen(const std::filesystem::path& socket_path,
                                                   const LocalServerOptions& options = {});

  LocalServer(LocalServer&& other) noexcept;
  LocalServer& operator=(LocalServer&& other) noexcept;
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  // Stops listening and removes the socket file if it is still the one this server bound.
  ~LocalServer();

  // Waits for the next client until the deadline (ETIMEDOUT).
  Result<LocalStream, PlatformError> accept(Deadline deadline);

  const std::filesystem::path& socket_path() const noexcept { return path_; }
  int native_handle() const noexcept { return fd_.get(); }

 private:
  LocalServer() = default;
  void close_and_unlink() noexcept;
  UniqueFd fd_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Connects to the socket at `socket_path`. ENOENT when there is no socket file,
// ECONNREFUSED when nobody listens on it (both Win32 2), EACCES when the file's mode
// refuses the caller (5). While the server's listen queue is full the connect is retried
// until the deadline, then fails with EAGAIN (Win32 231); pass the current time as the
// deadline for a single attempt.
Result<LocalStream, PlatformError> connect_local(const std::filesystem::path& socket_path, Deadline deadline);
// Two connected streams with no socket file (a server's exchange driven from the same process).
Result<std::pair<LocalStream, LocalStream>, PlatformError> local_stream_pair();

}  // namespace brenvia::platform
