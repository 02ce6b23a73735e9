#include "agent-platform/user_job.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "test_support.hpp"

namespace brenvia::platform {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

class UserJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the job's child becomes another user";
  }
};

TEST_F(UserJobTest, TheJobRunsAsTheUserAndItsAnswerOrFailureComesBack) {
  auto answer = run_as_user(kNobody, [] { return Result<std::string, PlatformError>(std::to_string(::geteuid())); });
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(*answer, std::to_string(kNobody));

  auto failed = run_as_user(kNobody, [] { return Result<std::string, PlatformError>(fail(PlatformError{EACCES, "open"})); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (PlatformError{EACCES, "open"}));
}

// A pipe from a process the job starts back to the test.
class SidePipe {
 public:
  SidePipe() { EXPECT_EQ(::pipe(ends_), 0); }
  ~SidePipe() {
    for (int end : ends_) {
      if (end >= 0) ::close(end);
    }
  }
  void send(std::int64_t value) const { (void)!::write(ends_[1], &value, sizeof value); }
  // What was sent, or -1 when every writer left without sending.
  std::int64_t receive() {
    close_writer();
    std::int64_t value = 0;
    return ::read(ends_[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? value : -1;
  }
  // Blocks until every writer has closed its end.
  void wait_for_close() {
    close_writer();
    char byte = 0;
    (void)!::read(ends_[0], &byte, 1);
  }
  void close_writer() {
    if (ends_[1] >= 0) ::close(ends_[1]);
    ends_[1] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
};

// The user can stop the job's child (it has their uid) or keep its answer pipe open in a process of their
// own: the caller still gets ETIMEDOUT at the limit, and the child is killed and reaped, not left behind.
TEST_F(UserJobTest, AJobThatNeverEndsIsKilledAndReapedAtTheLimit) {
  SidePipe stopped_pid;
  auto stopped = run_as_user(kNobody, [&]() -> Result<std::string, PlatformError> {
    stopped_pid.send(::getpid());
    ::raise(SIGSTOP);
    return std::string("never");
  }, 300ms);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().timed_out()) << stopped.error().describe();
  const auto stopped_child = static_cast<pid_t>(stopped_pid.receive());
  ASSERT_GT(stopped_child, 0);
  EXPECT_EQ(::kill(stopped_child, 0), -1);  // gone, not even a zombie
  EXPECT_EQ(errno, ESRCH);

  // The child answers and leaves, but a grandchild keeps the write end: the end of the answer never comes.
  SidePipe answering_pid;
  SidePipe release;
  auto held = run_as_user(kNobody, [&]() -> Result<std::string, PlatformError> {
    answering_pid.send(::getpid());
    if (::fork() == 0) {
      release.wait_for_close();
      ::_exit(0);
    }
    return std::string("answer");
  }, 300ms);
  release.close_writer();
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().timed_out()) << held.error().describe();
  const auto answering_child = static_cast<pid_t>(answering_pid.receive());
  ASSERT_GT(answering_child, 0);
  EXPECT_EQ(::kill(answering_child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace brenvia::platform
