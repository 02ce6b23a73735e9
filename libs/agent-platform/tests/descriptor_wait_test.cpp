/*
 * Tests wait_descriptor, which waits until a descriptor is ready for the asked events or a
 * steady_clock deadline passes. Also tests wait_pending_input, which waits until a socket holds at
 * least a given number of unread bytes. Pipes are non-blocking and close-on-exec, socket pairs are
 * Unix stream sockets, and UniqueFd closes every end at scope exit. Covered are readiness reported
 * only for asked events, waking mid-wait, timeouts including passed deadlines, and hang-ups,
 * closed descriptors and short peers.
 */
#include "agent-platform/descriptor_wait.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "agent-platform/file_descriptor.hpp"

namespace brenvia::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

struct SocketPair {
  UniqueFd reader;
  UniqueFd writer;
};

SocketPair make_socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return SocketPair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void send_text(int fd, std::string_view text) {
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. The
  // assert requires the whole text to go in one call.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

Pipe make_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(DescriptorWait, ReportsWhatIsReadyAndOnlyThat) {
  Pipe pipe = make_pipe();
  // An empty pipe's write end is writable; its read end is not readable yet.
  auto writable = wait_descriptor(pipe.write_end.get(), {.writable = true}, Clock::now() + 10s);
  ASSERT_TRUE(writable) << writable.error().describe();
  EXPECT_TRUE(writable->writable);
  EXPECT_FALSE(writable->readable);
  EXPECT_FALSE(writable->failed);

  ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
  auto readable = wait_descriptor(pipe.read_end.get(), {.readable = true}, Clock::now() + 10s);
  ASSERT_TRUE(readable) << readable.error().describe();
  EXPECT_TRUE(readable->readable);
  EXPECT_FALSE(readable->failed);
}

TEST(DescriptorWait, WakesWhenTheDescriptorBecomesReadyDuringTheWait) {
  Pipe pipe = make_pipe();
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    if (::write(pipe.write_end.get(), "x", 1) != 1) ADD_FAILURE() << "the pipe took no byte";
  });
  // time_point::max stands for no deadline, so only the byte written after 100 ms ends the wait.
  auto readable = wait_descriptor(pipe.read_end.get(), {.readable = true}, Clock::time_point::max());
  writer.join();
  ASSERT_TRUE(readable) << readable.error().describe();
  EXPECT_TRUE(readable->readable);
}

TEST(DescriptorWait, ADeadlineWithNothingReadyTimesOut) {
  Pipe pipe = make_pipe();  // nobody ever writes
  const auto deadline = Clock::now() + 50ms;
  auto waited = wait_descriptor(pipe.read_end.get(), {.readable = true}, deadline);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().timed_out());
  // Shows a timeout is never reported before the deadline.
  EXPECT_GE(Clock::now(), deadline);

  // A deadline already passed still looks once.
  ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
  auto late = wait_descriptor(pipe.read_end.get(), {.readable = true}, Clock::now() - 1s);
  ASSERT_TRUE(late) << late.error().describe();
  EXPECT_TRUE(late->readable);
  // A pipe's write end is never urgent. With the deadline past, the one look finds nothing and
  // times out.
  auto late_nothing = wait_descriptor(pipe.write_end.get(), {.urgent = true}, Clock::now() - 1s);
  ASSERT_FALSE(late_nothing);
  EXPECT_TRUE(late_nothing.error().timed_out());
}

TEST(DescriptorWait, HangUpAndClosedDescriptorsAreReportedAsFailed) {
  Pipe pipe = make_pipe();
  pipe.write_end.reset();  // the other end has gone
  // A hang-up with no data is a successful wait with failed set, not an error.
  auto hung_up = wait_descriptor(pipe.read_end.get(), {.readable = true}, Clock::now() + 10s);
  ASSERT_TRUE(hung_up) << hung_up.error().describe();
  EXPECT_TRUE(hung_up->failed);

  // release gives up ownership so UniqueFd does not close the number a second time. Waiting on the
  // closed number still succeeds, with failed set.
  const int closed = pipe.read_end.release();
  ::close(closed);
  auto invalid = wait_descriptor(closed, {.readable = true}, Clock::now() + 10s);
  ASSERT_TRUE(invalid) << invalid.error().describe();
  EXPECT_TRUE(invalid->failed);
}

TEST(PendingInputWait, FewerBytesThanAskedTimeOutAtTheDeadline) {
  SocketPair pair = make_socket_pair();
  send_text(pair.writer.get(), "0123456789");
  const auto deadline = Clock::now() + 50ms;
  // 10 bytes are waiting and 16 are asked for, so the wait runs to the deadline.
  auto waited = wait_pending_input(pair.reader.get(), 16, deadline);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().timed_out()) << waited.error().describe();
  EXPECT_GE(Clock::now(), deadline);
}

// The use it was made for: a message's first part waits, the rest comes a little later, and the reader then
// takes the whole of it in one read.
TEST(PendingInputWait, WaitsForBytesThatArriveLaterAndLeavesThemAllToBeRead) {
  SocketPair pair = make_socket_pair();
  send_text(pair.writer.get(), "head");
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    send_text(pair.writer.get(), "and the rest");
  });
  auto waited = wait_pending_input(pair.reader.get(), 16, Clock::now() + 10s);
  writer.join();
  ASSERT_TRUE(waited) << waited.error().describe();
  char read[32] = {};
  // All 16 bytes are still unread after the wait, so wait_pending_input only looked and consumed
  // nothing.
  ASSERT_EQ(::recv(pair.reader.get(), read, sizeof(read), MSG_DONTWAIT), 16);
  EXPECT_EQ(std::string_view(read, 16), "headand the rest");
}

TEST(PendingInputWait, APeerGoneWithTooFewBytesIsAResetAndOneGoneWithEnoughIsNot) {
  SocketPair short_of_bytes = make_socket_pair();
  send_text(short_of_bytes.writer.get(), "short");
  short_of_bytes.writer.reset();
  // The peer closed after 5 of 16 bytes, so the rest can never come and the wait fails with
  // ECONNRESET. A peer that sent all 16 before closing still counts as a success.
  auto reset = wait_pending_input(short_of_bytes.reader.get(), 16, Clock::now() + 10s);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().errno_value, ECONNRESET) << reset.error().describe();

  SocketPair enough = make_socket_pair();
  send_text(enough.writer.get(), "sixteen bytes...");
  enough.writer.reset();
  auto waited = wait_pending_input(enough.reader.get(), 16, Clock::now() + 10s);
  EXPECT_TRUE(waited) << waited.error().describe();
}

}  // namespace
}  // namespace brenvia::platform
