#include "agent-platform/user_job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <new>
#include <sstream>
#include <thread>

#include "agent-platform/file_descriptor.hpp"
#include "peers/silent_fuse.hpp"
#include "proc_text.hpp"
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

// A number shared with the job's processes through memory: they keep no descriptor of the test's to send it on.
class SharedNumber {
 public:
  SharedNumber() {
    void* memory = ::mmap(nullptr, sizeof(Number), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    number_ = new (memory) Number(0);
  }
  ~SharedNumber() { ::munmap(number_, sizeof(Number)); }
  SharedNumber(const SharedNumber&) = delete;
  SharedNumber& operator=(const SharedNumber&) = delete;

  void set(std::int64_t value) const { number_->store(value); }
  std::int64_t get() const { return number_->load(); }
  // Waits until the number is no longer 0, up to `limit`; what it is then.
  std::int64_t wait_for_set(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (get() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return get();
  }

 private:
  using Number = std::atomic<std::int64_t>;
  static_assert(Number::is_always_lock_free, "shared between processes");
  Number* number_ = nullptr;
};

TEST_F(UserJobTest, TheJobRunsAsTheUserAndItsAnswerOrFailureComesBack) {
  auto answer = run_as_user(kNobody, [] { return Result<std::string, PlatformError>(std::to_string(::geteuid())); });
  ASSERT_TRUE(answer.answer) << answer.answer.error().describe();
  EXPECT_EQ(*answer.answer, std::to_string(kNobody));
  EXPECT_FALSE(answer.child_left);

  auto failed = run_as_user(kNobody, [] { return Result<std::string, PlatformError>(fail(PlatformError{EACCES, "open"})); });
  ASSERT_FALSE(failed.answer);
  EXPECT_EQ(failed.answer.error(), (PlatformError{EACCES, "open"}));
}

// The job's descriptors as "<fd> <target>" lines, the listing's own left out.
Result<std::string, PlatformError> list_own_descriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return fail(last_error("list descriptors"));
  std::string lines;
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == ::dirfd(folder)) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    (void)!::readlink(link.c_str(), target, sizeof target - 1);
    lines += std::to_string(fd) + " " + target + "\n";
  }
  ::closedir(folder);
  return lines;
}

// Root's installer runs jobs while it holds its locks, journal and log open, with or without close-on-exec (the
// child never execs, so that flag closes nothing): the child keeps none of them, only its answer pipe, and reads
// and writes /dev/null on 0-2.
TEST_F(UserJobTest, TheChildKeepsOnlyItsAnswerPipeAndDevNull) {
  testing::TempDir folder{"user-job"};
  std::vector<UniqueFd> held;
  for (const int flags : {O_RDWR | O_CREAT, O_RDWR | O_CREAT | O_CLOEXEC}) {
    held.emplace_back(::open((folder / ("file" + std::to_string(flags))).c_str(), flags, 0600));
    ASSERT_TRUE(held.back().valid());
  }
  held.emplace_back(::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.back().get(), LOCK_EX | LOCK_NB), 0);

  auto listed = run_as_user(kNobody, list_own_descriptors);
  ASSERT_TRUE(listed.answer) << listed.answer.error().describe();
  std::istringstream lines(*listed.answer);
  std::map<int, std::string> open;
  int fd = -1;
  std::string target;
  while (lines >> fd >> target) open[fd] = target;
  EXPECT_EQ(open.size(), 4u) << *listed.answer;
  for (int standard = 0; standard <= 2; ++standard) EXPECT_EQ(open[standard], "/dev/null") << standard;
  EXPECT_EQ(open[3].rfind("pipe:", 0), 0u) << open[3];
}

// The user can stop the job's child (it has their uid) or keep its answer pipe open in a process of their
// own: the caller still gets ETIMEDOUT at the limit, and the child is killed and reaped, not left behind.
TEST_F(UserJobTest, AJobThatNeverEndsIsKilledAndReapedAtTheLimit) {
  SharedNumber stopped_pid;
  auto stopped = run_as_user(kNobody, [&]() -> Result<std::string, PlatformError> {
    stopped_pid.set(::getpid());
    ::raise(SIGSTOP);
    return std::string("never");
  }, 300ms);
  ASSERT_FALSE(stopped.answer);
  EXPECT_TRUE(stopped.answer.error().timed_out()) << stopped.answer.error().describe();
  EXPECT_FALSE(stopped.child_left);
  const auto stopped_child = static_cast<pid_t>(stopped_pid.get());
  ASSERT_GT(stopped_child, 0);
  EXPECT_EQ(test_peers::process_state(stopped_child), 0);  // gone, not even a zombie

  // The child answers and leaves, but a grandchild keeps the write end: the end of the answer never comes.
  SharedNumber answering_pid;
  SharedNumber holder_pid;
  SharedNumber release;
  auto held = run_as_user(kNobody, [&]() -> Result<std::string, PlatformError> {
    answering_pid.set(::getpid());
    if (::fork() == 0) {
      holder_pid.set(::getpid());
      release.wait_for_set(60s);
      ::_exit(0);
    }
    return std::string("answer");
  }, 300ms);
  release.set(1);
  ASSERT_FALSE(held.answer);
  EXPECT_TRUE(held.answer.error().timed_out()) << held.answer.error().describe();
  EXPECT_FALSE(held.child_left);
  const auto answering_child = static_cast<pid_t>(answering_pid.get());
  ASSERT_GT(answering_child, 0);
  EXPECT_EQ(test_peers::process_state(answering_child), 0);
}

// A child held by the user's own file system, which has taken its request and never answers: SIGKILL does not
// end it, so the caller gives it up after the grace instead of waiting with it, and says so. Once the file system
// goes the child ends, and the next job reaps it.
TEST_F(UserJobTest, AChildThatSigkillCannotEndIsLeftAfterTheGraceAndReapedByALaterJob) {
  if (auto reason = test_peers::SilentFuse::unavailable()) GTEST_SKIP() << *reason;
  testing::TempDir folder{"user-job-fuse"};
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
  const std::filesystem::path held_folder = folder / "held";
  std::filesystem::create_directory(held_folder);
  test_peers::SilentFuse fuse(held_folder, test_peers::SilentFuse::Holds::everything, kNobody);
  ASSERT_TRUE(fuse.mounted()) << fuse.failure();

  SharedNumber child_pid;
  const auto started = std::chrono::steady_clock::now();
  auto held = run_as_user(kNobody, [&]() -> Result<std::string, PlatformError> {
    child_pid.set(::getpid());
    UniqueFd never(::open((held_folder / "entry").c_str(), O_RDONLY | O_CLOEXEC));
    return std::string("never");
  }, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(held.answer);
  EXPECT_TRUE(held.answer.error().timed_out()) << held.answer.error().describe();
  EXPECT_TRUE(held.child_left);
  EXPECT_FALSE(fuse.gave_up());
  EXPECT_LT(took, 300ms + kUserJobKillGrace + kUserJobExitWait);  // left at the grace, not waited for as one ending
  const auto child = static_cast<pid_t>(child_pid.get());
  ASSERT_GT(child, 0);
  EXPECT_EQ(test_peers::process_state(child), 'D');
  EXPECT_EQ(fuse.held_callers(), std::vector<pid_t>{child});

  fuse.end();  // closing the device ends the request, and the child with it
  EXPECT_EQ(test_peers::process_state(child), 'Z');
  EXPECT_TRUE(run_as_user(kNobody, [] { return Result<std::string, PlatformError>(std::string()); }).answer);
  EXPECT_EQ(test_peers::process_state(child), 0);
}

// A killed child that is not held in the kernel but still ending past the grace is waited for and reaped, not left:
// as a large child freeing its memory on a busy machine does, here one that a tracer of the test's (root may trace
// it) keeps at its exit for longer than the grace.
TEST_F(UserJobTest, AKilledChildStillEndingAfterTheGraceIsWaitedForNotLeft) {
  SharedNumber child_pid;
  SharedNumber traced;  // 1 once the tracer holds the child, -1 when it cannot
  SharedNumber exit_held;
  const pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    const auto child = static_cast<pid_t>(child_pid.wait_for_set(60s));
    if (child <= 0 || ::ptrace(PTRACE_SEIZE, child, nullptr, PTRACE_O_TRACEEXIT) != 0) {
      traced.set(-1);
      ::_exit(1);
    }
    traced.set(1);
    // SIGKILL stops a tracee at its exit too, until its tracer lets it go or leaves.
    int status = 0;
    if (::waitpid(child, &status, __WALL) != child || status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) ::_exit(2);
    exit_held.set(1);
    std::this_thread::sleep_for(kUserJobKillGrace + 1s);
    ::_exit(0);
  }

  const auto started = std::chrono::steady_clock::now();
  auto ran = run_as_user(kNobody, [&]() -> Result<std::string, PlatformError> {
    child_pid.set(::getpid());
    traced.wait_for_set(60s);
    for (;;) ::pause();
  }, 3s);  // the limit only has to let the tracer seize the child
  const auto took = std::chrono::steady_clock::now() - started;
  if (traced.get() != 1) ::kill(tracer, SIGKILL);
  int tracer_status = 0;
  ASSERT_EQ(::waitpid(tracer, &tracer_status, 0), tracer);
  ASSERT_EQ(traced.get(), 1) << "the test cannot trace the job's child";
  EXPECT_EQ(exit_held.get(), 1);
  EXPECT_TRUE(WIFEXITED(tracer_status) && WEXITSTATUS(tracer_status) == 0) << tracer_status;

  ASSERT_FALSE(ran.answer);
  EXPECT_TRUE(ran.answer.error().timed_out()) << ran.answer.error().describe();
  EXPECT_FALSE(ran.child_left);
  EXPECT_GE(took, 3s + kUserJobKillGrace);  // it was indeed still there after the grace
  EXPECT_EQ(test_peers::process_state(static_cast<pid_t>(child_pid.get())), 0);
}

// What decides whether a child past the grace is held: the state letter after the name, which may hold anything.
TEST(ProcStatState, IsTheLetterAfterTheLastParenthesis) {
  const std::vector<std::pair<std::string_view, std::optional<char>>> cases = {
      {"4242 (vornrefit) D 1 4242 4242 0 -1 4194560", 'D'},
      {"4242 (vornrefit) R 1 4242", 'R'},
      {"4242 (vornrefit) Z 1 4242", 'Z'},
      {"4242 (x) D (y) S 1 4242", 'S'},  // a name that looks like a state
      {"4242 (a b)) t 1", 't'},
      {"4242 (vornrefit)", std::nullopt},
      {"4242 (vornrefit) ", std::nullopt},
      {"4242 (vornrefit)D 1", std::nullopt},
      {"4242 (vornrefit) 1 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, state] : cases) EXPECT_EQ(detail::state_in_proc_stat(text), state) << text;
}

}  // namespace
}  // namespace brenvia::platform
