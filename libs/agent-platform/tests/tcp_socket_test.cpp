/*
 * Tests the TCP helpers on the loopback interface. They cover resolving hosts to numeric
 * addresses, checking with a deadline whether an address accepts connections, and setting no-delay
 * and shutting down a connected socket. Listening sockets come from listen_on_loopback, which lets
 * the system pick a free port and reads it back. Failures are checked by their errno values.
 */
#include "agent-platform/tcp_socket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "agent-platform/file_descriptor.hpp"

namespace brenvia::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening TCP socket on 127.0.0.1 with a port of the system's choosing.
struct Listener {
  UniqueFd fd;
  // Host byte order, read back after bind.
  std::uint16_t port = 0;
};

// Setup steps use EXPECT rather than ASSERT because gtest's ASSERT can only return from a void
// function. A failed step leaves fd or port unusable, and the calling test's own checks then fail.
Listener listen_on_loopback() {
  Listener listener;
  listener.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(listener.fd);
  // Value-initialised, so sin_port is 0 and bind chooses a free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 4 is more than the single connection each test makes.
  EXPECT_EQ(::listen(listener.fd.get(), 4), 0);
  socklen_t size = sizeof address;
  // getsockname reports the port bind picked, in network byte order, hence the ntohs.
  EXPECT_EQ(::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  listener.port = ntohs(address.sin_port);
  return listener;
}

// The first TcpAddress field is false for the IPv4 literal and true for ::1. A named host may
// resolve to loopback in either family, so either host string is accepted.
TEST(TcpSocket, NumericAndNamedHostsResolveToNumericAddresses) {
  auto numeric = resolve_tcp_addresses("127.0.0.1", 1433);
  ASSERT_TRUE(numeric) << numeric.error().describe();
  EXPECT_EQ(*numeric, (std::vector<TcpAddress>{{false, "127.0.0.1", 1433}}));

  auto v6 = resolve_tcp_addresses("::1", 3306);
  ASSERT_TRUE(v6) << v6.error().describe();
  EXPECT_EQ(*v6, (std::vector<TcpAddress>{{true, "::1", 3306}}));

  auto named = resolve_tcp_addresses("localhost", 80);
  ASSERT_TRUE(named) << named.error().describe();
  ASSERT_FALSE(named->empty());
  for (const TcpAddress& address : *named) EXPECT_TRUE(address.host == "127.0.0.1" || address.host == "::1");

  // An instance name is not a host; the reserved .invalid domain never resolves. (Without a name server
  // to ask, the resolver may only say "try again".)
  for (const char* host : {"127.0.0.1\\SQLEXPRESS", "no-such-host.invalid"}) {
    // A host with a backslash suffix is refused as unresolvable rather than cut down to its
    // leading address.
    auto unresolved = resolve_tcp_addresses(host, 1433);
    ASSERT_FALSE(unresolved) << host;
    EXPECT_TRUE(unresolved.error().errno_value == ENOENT || unresolved.error().errno_value == EAGAIN)
        << host << ": " << unresolved.error().describe();
  }
}

// A refused connection is a successful false, not an error. A non-numeric host also gives false,
// because it is not resolved here.
TEST(TcpSocket, AListeningAddressAcceptsAndAClosedPortDoesNot) {
  Listener listener = listen_on_loopback();
  auto accepts = tcp_address_accepts({false, "127.0.0.1", listener.port}, Clock::now() + 20s);
  ASSERT_TRUE(accepts) << accepts.error().describe();
  EXPECT_TRUE(*accepts);

  const std::uint16_t port = listener.port;
  // Closing the listener leaves the port with nothing listening, so the next connect there is
  // refused.
  listener.fd.reset();  // nothing listens there any more
  auto refused = tcp_address_accepts({false, "127.0.0.1", port}, Clock::now() + 20s);
  ASSERT_TRUE(refused) << refused.error().describe();
  EXPECT_FALSE(*refused);

  auto not_numeric = tcp_address_accepts({false, "localhost", port}, Clock::now() + 20s);
  ASSERT_TRUE(not_numeric);
  EXPECT_FALSE(*not_numeric);
}

// connect succeeds once the kernel queues the connection in the listener's backlog, so no accept
// is needed for the option and shutdown checks.
TEST(TcpSocket, OptionsAndShutdownOnAConnectedSocket) {
  Listener listener = listen_on_loopback();
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ASSERT_TRUE(set_tcp_no_delay(client.get()));
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(::getsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_EQ(no_delay, 1);

  // After shutdown_socket, read returns 0, the end of the stream, instead of blocking, so at least
  // the reading side is shut.
  ASSERT_TRUE(shutdown_socket(client.get()));
  char byte = 0;
  EXPECT_EQ(::read(client.get(), &byte, 1), 0) << "reading after the shutdown sees the end at once";

  // -1 is never an open descriptor, so both helpers pass on the system's EBADF.
  auto not_a_socket = set_tcp_no_delay(-1);
  ASSERT_FALSE(not_a_socket);
  EXPECT_EQ(not_a_socket.error().errno_value, EBADF);
  auto not_shut = shutdown_socket(-1);
  ASSERT_FALSE(not_shut);
  EXPECT_EQ(not_shut.error().errno_value, EBADF);
}

}  // namespace
}  // namespace brenvia::platform
