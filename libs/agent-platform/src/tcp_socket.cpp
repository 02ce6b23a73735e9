/*
 * Resolves host names to numeric IPv4/IPv6 TcpAddress entries and probes whether one accepts a TCP
 * connection before a deadline, plus helpers for no-delay and shutdown. The probe rebuilds its
 * socket address from the text that resolve_tcp_addresses produced with inet_ntop.
 */
#include "agent-platform/tcp_socket.hpp"

#include "agent-platform/descriptor_wait.hpp"
#include "agent-platform/file_descriptor.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace brenvia::platform {
namespace {

// EAI_SYSTEM keeps its cause in errno; resolver codes other than AGAIN and MEMORY, such as
// EAI_NONAME, all become ENOENT.
PlatformError resolver_error(int code) {
  switch (code) {
    case EAI_SYSTEM:
      return last_error("resolve a host name");
    case EAI_AGAIN:
      return PlatformError{EAGAIN, "resolve a host name"};
    case EAI_MEMORY:
      return PlatformError{ENOMEM, "resolve a host name"};
    default:
      return PlatformError{ENOENT, "resolve a host name"};
  }
}

}  // namespace

Result<std::vector<TcpAddress>, PlatformError> resolve_tcp_addresses(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as a decimal string, and AI_NUMERICSERV rules out any service-name lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) return fail(resolver_error(resolved));
  // From here on, the list is freed on every return.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<TcpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Families other than IPv4 and IPv6 are skipped; if none remain, the result is ENOENT.
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    const bool ipv6 = entry->ai_family == AF_INET6;
    const void* raw = ipv6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
    char text[INET6_ADDRSTRLEN] = {};
    // An entry that cannot be turned into text is skipped rather than failing the whole lookup.
    if (::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) continue;
    addresses.push_back(TcpAddress{ipv6, text, port});
  }
  if (addresses.empty()) return fail(PlatformError{ENOENT, "resolve a host name"});
  return addresses;
}

Result<bool, PlatformError> tcp_address_accepts(const TcpAddress& address,
                                                std::chrono::steady_clock::time_point deadline) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    // Host text that does not parse counts as not accepting (false), not as an error.
    if (::inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr) != 1) return false;
    size = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    if (::inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr) != 1) return false;
    size = sizeof *in4;
  }
  UniqueFd probe(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  // connect can succeed at once; any failure other than EINPROGRESS means not accepting.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&storage), size) == 0) return true;
  if (errno != EINPROGRESS) return false;
  auto ready = wait_descriptor(probe.get(), DescriptorInterest{.writable = true}, deadline);
  // A failed wait, including the deadline passing, is returned as an error rather than false.
  if (!ready) return fail(ready.error());
  int error = 0;
  socklen_t error_size = sizeof error;
  // Once writable, SO_ERROR holds the connect outcome, so a refused connection gives false.
  return ::getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, &error, &error_size) == 0 && error == 0;
}

Result<void, PlatformError> set_tcp_no_delay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return fail(last_error("set TCP no-delay"));
  return {};
}

// Shuts down both directions but leaves the descriptor open for its owner to close.
Result<void, PlatformError> shutdown_socket(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0) return fail(last_error("shut a socket down"));
  return {};
}

}  // namespace brenvia::platform
