// TCP for clients that do their own networking (the database clients): finding the address of a host that
// accepts a connection before one is handed to the client, and the few operations done on the client's
// own socket. Only numeric addresses leave here, so a client given one never resolves names itself.
//
//   auto addresses = resolve_tcp_addresses("erp.example", 1433);
//   for (const TcpAddress& address : *addresses) {
//     auto accepts = tcp_address_accepts(address, deadline);     // a short probe connection, closed again
//     if (accepts && *accepts) return address.host;              // "192.0.2.1" or "2001:db8::1"
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

namespace brenvia::platform {

struct TcpAddress {
  bool ipv6 = false;
  std::string host;  // numeric, without brackets: "192.0.2.1", "2001:db8::1"
  std::uint16_t port = 0;

  friend bool operator==(const TcpAddress&, const TcpAddress&) = default;
};

// Every IPv4 and IPv6 address of `host` (a name or a numeric address) for TCP on `port`, in the resolver's
// order. A name that does not resolve gives ENOENT (EAI_AGAIN: EAGAIN; a failed system call: its errno).
Result<std::vector<TcpAddress>, PlatformError> resolve_tcp_addresses(const std::string& host, std::uint16_t port);

// Connects a probe socket to `address` and closes it again: true when the connection is accepted before
// `deadline`, false when it is refused or fails otherwise (also when no socket can be made or the address
// text is not numeric); ETIMEDOUT when the deadline passes first; the wait's own failure.
Result<bool, PlatformError> tcp_address_accepts(const TcpAddress& address,
                                                std::chrono::steady_clock::time_point deadline);

// Turns off the delaying of small segments on a connected TCP socket owned by a client.
Result<void, PlatformError> set_tcp_no_delay(int fd);

// Shuts both directions of a socket owned by a client, so that whatever it still waits for fails at once;
// the descriptor stays open (the client closes it).
Result<void, PlatformError> shutdown_socket(int fd);

}  // namespace brenvia::platform
