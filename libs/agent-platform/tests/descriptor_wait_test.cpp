#include "agent-platform/descriptor_wait.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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
  EXPECT_GE(Clock::now(), deadline);

  // A deadline already passed still looks once.
  ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
  auto late = wait_descriptor(pipe.read_end.get(), {.readable = true}, Clock::now() - 1s);
  ASSERT_TRUE(late) << late.error().describe();
  EXPECT_TRUE(late->readable);
  auto late_nothing = wait_descriptor(pipe.write_end.get(), {.urgent = true}, Clock::now() - 1s);
  ASSERT_FALSE(late_nothing);
  EXPECT_TRUE(late_nothing.error().timed_out());
}

TEST(DescriptorWait, HangUpAndClosedDescriptorsAreReportedAsFailed) {
  Pipe pipe = make_pipe();
  pipe.write_end.reset();  // the other end has gone
  auto hung_up = wait_descriptor(pipe.read_end.get(), {.readable = true}, Clock::now() + 10s);
  ASSERT_TRUE(hung_up) << hung_up.error().describe();
  EXPECT_TRUE(hung_up->failed);

  const int closed = pipe.read_end.release();
  ::close(closed);
  auto invalid = wait_descriptor(closed, {.readable = true}, Clock::now() + 10s);
  ASSERT_TRUE(invalid) << invalid.error().describe();
  EXPECT_TRUE(invalid->failed);
}

}  // namespace
}  // namespace brenvia::platform
