#include "agent-platform/local_socket.hpp"

#include "poll_timeout.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

Result<sockaddr_un, PlatformError> socket_address(const fs::path& path, const char* action) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty()) return fail(PlatformError{ENOENT, action});
  if (text.size() >= sizeof address.sun_path) return fail(PlatformError{ENAMETOOLONG, action});
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

Result<UniqueFd, PlatformError> new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(last_error("create socket"));
  return fd;
}

// Waits until the descriptor is ready for `events`: ok, ETIMEDOUT, or the poll failure.
Result<void, PlatformError> wait_ready(int fd, short events, Deadline deadline, const char* action) {
  while (true) {
    pollfd entry{fd, events, 0};
    int timeout = detail::poll_timeout_ms(deadline);
    int rc = ::poll(&entry, 1, timeout);
    if (rc > 0) return {};
    if (rc == 0) {
      if (timeout == 0 || std::chrono::steady_clock::now() >= deadline) return fail(PlatformError{ETIMEDOUT, action});
      continue;
    }
    if (errno != EINTR) return fail(last_error(action));
  }
}

// Tells a socket file left by a dead server from a live one: only the dead one refuses.
bool socket_is_stale(const sockaddr_un& address) {
  auto probe = new_socket();
  if (!probe) return false;
  int rc = ::connect(probe->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return rc != 0 && errno == ECONNREFUSED;
}

// A name bound by listen that is not in place yet: removed on every failure until it is.
struct RemovedUnlessKept {
  fs::path path;
  bool kept = false;
  ~RemovedUnlessKept() {
    if (!kept) ::unlink(path.c_str());
  }
};

// Binds `fd` at a fresh hidden name in `folder` (a dot and eight random letters or digits, so a real name of
// nine characters or more never makes it too long for a socket address) and returns that name.
Result<fs::path, PlatformError> bind_temporary_name(int fd, const fs::path& folder) {
  static constexpr std::string_view kLetters = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  for (int attempt = 0;; ++attempt) {
    std::string name = ".";
    for (int i = 0; i < 8; ++i) name += kLetters[pick(source)];
    fs::path path = folder / name;
    auto address = socket_address(path, "bind socket");
    if (!address) return fail(std::move(address).error());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return path;
    // Another file has that name: draw again (a few times; more would mean the draws are not random).
    if (errno != EADDRINUSE || attempt == 8) return fail(last_error("bind socket"));
  }
}

}  // namespace

Result<void, PlatformError> LocalStream::write_all(const void* data, std::size_t size, Deadline deadline) {
  if (!fd_) return fail(PlatformError{EBADF, "write to socket"});
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t sent = ::send(fd_.get(), next, size, MSG_NOSIGNAL);
    if (sent > 0) {
      next += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN) return fail(last_error("write to socket"));
    if (auto ready = wait_ready(fd_.get(), POLLOUT, deadline, "write to socket"); !ready) return ready;
  }
  return {};
}

Result<std::size_t, PlatformError> LocalStream::read_some(void* data, std::size_t size, Deadline deadline) {
  if (!fd_) return fail(PlatformError{EBADF, "read from socket"});
  if (size == 0) return std::size_t{0};
  while (true) {
    ssize_t got = ::recv(fd_.get(), data, size, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return fail(PlatformError{EPIPE, "read from socket"});
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(last_error("read from socket"));
    if (auto ready = wait_ready(fd_.get(), POLLIN, deadline, "read from socket"); !ready) {
      return fail(std::move(ready).error());
    }
  }
}

Result<void, PlatformError> LocalStream::read_exact(void* data, std::size_t size, Deadline deadline) {
  char* next = static_cast<char*>(data);
  while (size > 0) {
    auto got = read_some(next, size, deadline);
    if (!got) return fail(std::move(got).error());
    next += *got;
    size -= *got;
  }
  return {};
}

Result<PeerIdentity, PlatformError> LocalStream::peer() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return fail(last_error("read peer credentials"));
  }
  PeerIdentity identity;
  identity.uid = credentials.uid;
  identity.gid = credentials.gid;
  identity.pid = credentials.pid;
  if (auto executable = process_executable(credentials.pid)) identity.executable = std::move(*executable);
  return identity;
}

Result<void, PlatformError> LocalStream::shutdown_write() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return fail(last_error("shut down socket for writing"));
  return {};
}

Result<LocalServer, PlatformError> LocalServer::listen(const fs::path& socket_path, const LocalServerOptions& options) {
  auto address = socket_address(socket_path, "bind socket");
  if (!address) return fail(std::move(address).error());

  bool replaces_stale = false;
  struct stat existing {};
  if (::lstat(socket_path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode) || !socket_is_stale(*address)) {
      return fail(PlatformError{EADDRINUSE, "bind socket"});
    }
    replaces_stale = true;
  }
  auto fd = new_socket();
  if (!fd) return fail(std::move(fd).error());

  // Bound under a temporary name first: a file at the real name that refused clients (between bind and
  // listen) or had the wrong mode would send a client away that came a moment early.
  auto bound = bind_temporary_name(fd->get(), socket_path.parent_path());
  if (!bound) return fail(std::move(bound).error());
  RemovedUnlessKept temporary{*bound};

  LocalServer server;
  server.fd_ = std::move(*fd);
  struct stat info {};
  if (::lstat(temporary.path.c_str(), &info) != 0) return fail(last_error("inspect socket file"));
  server.device_ = info.st_dev;  // a rename keeps the file, so these name it at its real name too
  server.inode_ = info.st_ino;
  if (options.owner || options.group) {
    uid_t uid = options.owner ? *options.owner : static_cast<uid_t>(-1);
    gid_t gid = options.group ? *options.group : static_cast<gid_t>(-1);
    if (::lchown(temporary.path.c_str(), uid, gid) != 0) return fail(last_error("set owner of socket file"));
  }
  if (::chmod(temporary.path.c_str(), options.socket_mode & 07777) != 0) {
    return fail(last_error("set mode of socket file"));
  }
  if (::listen(server.fd_.get(), options.backlog) != 0) return fail(last_error("listen on socket"));

  // A stale file is replaced in one step, so a client meets the dead server's file or this one, never
  // neither; where there was none, a server that took the name meanwhile keeps it.
  const int moved = replaces_stale ? ::rename(temporary.path.c_str(), socket_path.c_str())
                                   : ::renameat2(AT_FDCWD, temporary.path.c_str(), AT_FDCWD, socket_path.c_str(),
                                                 RENAME_NOREPLACE);
  if (moved != 0) {
    if (errno == EEXIST) return fail(PlatformError{EADDRINUSE, "bind socket"});
    return fail(last_error("move socket file into place"));
  }
  temporary.kept = true;
  server.path_ = socket_path;
  return server;
}

LocalServer::LocalServer(LocalServer&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {
  other.path_.clear();
}

LocalServer& LocalServer::operator=(LocalServer&& other) noexcept {
  if (this != &other) {
    close_and_unlink();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    other.path_.clear();
  }
  return *this;
}

LocalServer::~LocalServer() { close_and_unlink(); }

void LocalServer::close_and_unlink() noexcept {
  if (fd_ && !path_.empty()) {
    // Another server may have replaced the file since; only our own is removed.
    struct stat current {};
    if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }
  fd_.reset();
  path_.clear();
}

Result<LocalStream, PlatformError> LocalServer::accept(Deadline deadline) {
  if (!fd_) return fail(PlatformError{EBADF, "accept on socket"});
  while (true) {
    int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) return LocalStream(UniqueFd(client));
    // A client that gave up while queued is not an error of the server.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) return fail(last_error("accept on socket"));
    if (auto ready = wait_ready(fd_.get(), POLLIN, deadline, "accept on socket"); !ready) {
      return fail(std::move(ready).error());
    }
  }
}

Result<std::pair<LocalStream, LocalStream>, PlatformError> local_stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    return fail(last_error("create socket pair"));
  }
  return std::pair<LocalStream, LocalStream>(LocalStream(UniqueFd(fds[0])), LocalStream(UniqueFd(fds[1])));
}

Result<LocalStream, PlatformError> connect_local(const fs::path& socket_path, Deadline deadline) {
  auto address = socket_address(socket_path, "connect to socket");
  if (!address) return fail(std::move(address).error());
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto fd = new_socket();
    if (!fd) return fail(std::move(fd).error());
    int rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    if (rc == 0) return LocalStream(std::move(*fd));
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      if (auto ready = wait_ready(fd->get(), POLLOUT, deadline, "connect to socket"); !ready) {
        return fail(std::move(ready).error());
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(last_error("connect to socket"));
      if (error == 0) return LocalStream(std::move(*fd));
      errno = error;
    }
    if (errno != EAGAIN) return fail(last_error("connect to socket"));
    // The listen queue is full: the server is busy with other clients.
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(PlatformError{EAGAIN, "connect to socket"});
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace brenvia::platform
