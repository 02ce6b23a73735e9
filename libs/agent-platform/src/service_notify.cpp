/*
 * Speaks the systemd service-notification protocol in both directions. ServiceNotifier turns a
 * ServiceStatusReport into notify text and sends it as one datagram to the address taken from
 * NOTIFY_SOCKET or given directly. NotifyReceiver binds a datagram socket at a file path and takes
 * messages along with the sender's pid, and parse_notify_message splits their text into key/value
 * pairs. Both sides build socket addresses through notify_address, which accepts absolute paths
 * and "@"-prefixed abstract names. The receiver records the device and inode of the socket file it
 * made, so its destructor removes only that file.
 */
#include "agent-platform/service_notify.hpp"

#include "poll_timeout.hpp"
#include "proc_text.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

// The largest datagram taken in one receive; systemd itself refuses longer notify messages.
constexpr std::size_t kMaxNotifyMessage = 4096;

// An address needs at least two characters and must start with "/" (a path) or "@" (an abstract
// name), so a lone "/" or "@" is refused.
bool valid_address_form(std::string_view address) {
  if (address.size() < 2) return false;
  return address.front() == '/' || address.front() == '@';
}

// The socket address of a notify address; an "@" stands for the abstract namespace's leading
// zero byte.
Result<std::pair<sockaddr_un, socklen_t>, PlatformError> notify_address(std::string_view address,
                                                                        const char* action) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (!valid_address_form(address)) return fail(PlatformError{EINVAL, action});
  // An address that would fill sun_path exactly is refused, so a path always keeps the zero byte
  // left by the zero-initialised struct.
  if (address.size() >= sizeof un.sun_path) return fail(PlatformError{ENAMETOOLONG, action});
  std::memcpy(un.sun_path, address.data(), address.size());
  // The copied "@" is overwritten by the zero byte, and the length below counts exactly
  // address.size() bytes, so an abstract name carries no trailing zero: "@sock" gives
  // offsetof(sun_path) + 5.
  if (address.front() == '@') un.sun_path[0] = '\0';
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  return std::make_pair(un, length);
}

// Widening to 64 bits before multiplying keeps the largest hint, 4294967295 ms, from wrapping: it
// becomes 4294967295000.
std::string microseconds_of(std::uint32_t milliseconds) {
  return std::to_string(static_cast<std::uint64_t>(milliseconds) * 1000u);
}

}  // namespace

// A stopped state yields an empty string, which report takes to mean nothing to send; a wait hint
// of 2000 ms gives "EXTEND_TIMEOUT_USEC=2000000".
std::string notify_message(const ServiceStatusReport& report) {
  switch (report.state) {
    case ServiceReportState::start_pending:
      return "EXTEND_TIMEOUT_USEC=" + microseconds_of(report.wait_hint_ms);
    case ServiceReportState::running:
      return "READY=1";
    case ServiceReportState::stop_pending:
      return "STOPPING=1\nEXTEND_TIMEOUT_USEC=" + microseconds_of(report.wait_hint_ms);
    case ServiceReportState::stopped:
      break;
  }
  return {};
}

Result<std::optional<ServiceNotifier>, PlatformError> ServiceNotifier::from_environment() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  // An unset or empty variable is not an error: the result is success with no notifier.
  if (value == nullptr || *value == '\0') return std::optional<ServiceNotifier>();
  std::string_view address(value);
  if (!valid_address_form(address)) return fail(PlatformError{EINVAL, "read NOTIFY_SOCKET"});
  return std::optional<ServiceNotifier>(ServiceNotifier(std::string(address)));
}

Result<ServiceNotifier, PlatformError> ServiceNotifier::for_address(std::string_view address) {
  if (!valid_address_form(address)) return fail(PlatformError{EINVAL, "use notify socket address"});
  return ServiceNotifier(std::string(address));
}

Result<void, PlatformError> ServiceNotifier::send(std::string_view message) const {
  auto address = notify_address(address_, "send service notification");
  if (!address) return fail(std::move(address).error());
  // Each send uses a fresh unbound socket, which UniqueFd closes on every return.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_error("create notify socket"));
  while (true) {
    ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address->first), address->second);
    if (sent >= 0) return {};
    // Only EINTR is retried; any other failure, including no one listening at the address, is
    // returned.
    if (errno != EINTR) return fail(last_error("send service notification"));
  }
}

Result<void, PlatformError> ServiceNotifier::report(const ServiceStatusReport& report) const {
  std::string message = notify_message(report);
  if (message.empty()) return {};
  return send(message);
}

// Lines with no "=" or with "=" first are dropped, the value keeps everything after the first "="
// ("A=b=c" gives "A" and "b=c"), and repeated keys are all kept in order.
std::vector<std::pair<std::string, std::string>> parse_notify_message(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> assignments;
  detail::for_each_line(text, [&](std::string_view line) {
    std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && equals != 0) {
      assignments.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    return false;
  });
  return assignments;
}

Result<NotifyReceiver, PlatformError> NotifyReceiver::bind(const fs::path& socket_path, mode_t mode) {
  const std::string& text = socket_path.native();
  // Only absolute paths are taken here, even though notify_address would also accept an abstract
  // "@" name.
  if (text.empty() || text.front() != '/') return fail(PlatformError{EINVAL, "bind notify socket"});
  auto address = notify_address(text, "bind notify socket");
  if (!address) return fail(std::move(address).error());
  // Nonblocking, so receive can try recvmsg first and fall back to poll with the time that is
  // left.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(last_error("create notify socket"));
  // A datagram socket file outlives its process; only a socket may be replaced, never a file.
  struct stat existing {};
  // lstat does not follow links, so a symbolic link at the path counts as not a socket and gives
  // EADDRINUSE; an ENOENT from unlink means the file already went away and is tolerated.
  if (::lstat(text.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return fail(PlatformError{EADDRINUSE, "bind notify socket"});
    if (::unlink(text.c_str()) != 0 && errno != ENOENT) return fail(last_error("remove stale notify socket"));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) {
    return fail(last_error("bind notify socket"));
  }
  // The mask drops any file-type bits from mode; from this point on, each failure unlinks the
  // socket file that bind just created.
  if (::chmod(text.c_str(), mode & 07777) != 0) {
    PlatformError error = last_error("set mode of notify socket");
    ::unlink(text.c_str());
    return fail(std::move(error));
  }
  const int on = 1;
  // SO_PASSCRED makes the kernel attach SCM_CREDENTIALS to each datagram, which receive reads for
  // sender_pid.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    PlatformError error = last_error("ask for sender credentials");
    ::unlink(text.c_str());
    return fail(std::move(error));
  }
  // The device and inode recorded here let the destructor tell its own file from a later
  // replacement at the same path.
  struct stat bound {};
  if (::lstat(text.c_str(), &bound) != 0) {
    PlatformError error = last_error("inspect notify socket");
    ::unlink(text.c_str());
    return fail(std::move(error));
  }
  return NotifyReceiver(std::move(fd), socket_path, bound.st_dev, bound.st_ino);
}

NotifyReceiver::~NotifyReceiver() {
  // A receiver without a descriptor, such as a moved-from one, leaves the path alone.
  if (!fd_) return;
  fd_.reset();
  struct stat current {};
  // The file is unlinked only if the path still names the file this receiver bound.
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

Result<std::optional<NotifyMessage>, PlatformError> NotifyReceiver::receive(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so EINTR retries and early poll returns do not stretch the total
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    char buffer[kMaxNotifyMessage];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec vector{buffer, sizeof buffer};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // MSG_TRUNC makes got the full datagram length even when it is longer than the buffer; the
    // text is clamped below, so a 5000-byte datagram yields its first 4096 bytes.
    ssize_t got = ::recvmsg(fd_.get(), &header, MSG_CMSG_CLOEXEC | MSG_TRUNC);
    if (got >= 0) {
      NotifyMessage message;
      message.received_at = std::chrono::steady_clock::now();
      message.text.assign(buffer, std::min(static_cast<std::size_t>(got), sizeof buffer));
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        // sender_pid keeps its default when no credentials header arrives; if several match, the
        // last one wins.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred credentials{};
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          message.sender_pid = credentials.pid;
        }
      }
      return std::optional<NotifyMessage>(std::move(message));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_error("receive service notification"));
    const int wait_ms = detail::poll_timeout_ms(deadline);
    // Running out of time is not an error: it yields an empty optional.
    if (wait_ms == 0) return std::optional<NotifyMessage>();
    pollfd entry{fd_.get(), POLLIN, 0};
    int rc = ::poll(&entry, 1, wait_ms);
    // A poll error other than EINTR fails; readiness, a timeout and EINTR all loop back to
    // recvmsg.
    if (rc < 0 && errno != EINTR) return fail(last_error("wait for service notification"));
  }
}

}  // namespace brenvia::platform
