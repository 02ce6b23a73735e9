// Test helper: forked children for the crash and cross-process tests. A child runs a piece of the test program
// (a writer that loops until it is killed, a lock holder, ...), reports its progress through a pipe, and the
// parent kills it with SIGKILL at an arbitrary moment, then inspects what the child left behind.
//
//   const std::int64_t durable = test_peers::run_killed_child(
//       [&](auto report) { for (std::int64_t n = 1;; ++n) { write(n); report(n); } }, std::chrono::milliseconds(250));
//   // every step up to `durable` must be found on disk; the one after it may or may not be.
//
// A child never returns into the test framework: it leaves with _exit, so no test fixture, atexit handler or
// buffered output of the parent runs twice.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace brenvia::test_peers {

// Runs `body` in a forked child, which exits with body's result. The child's pid; -1 when fork failed.
inline pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for a forked child: its exit code, 128 + the number of the signal that ended it, or -1 when it cannot
// be waited for.
inline int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Kills a forked child with SIGKILL and waits for it: 128 + SIGKILL when it was still running, its exit code
// when it had ended on its own, -1 when it could not be signalled.
inline int kill_child(pid_t pid) {
  if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return -1;
  return wait_child(pid);
}

// A pipe through which a forked child reports the steps it has made durable. Made before the fork; each side
// closes the end it does not use (the child's report() and the parent's next() do so on first use).
class StepPipe {
 public:
  StepPipe() {
    if (::pipe(ends_) != 0) ADD_FAILURE() << "pipe failed";
  }
  ~StepPipe() {
    close_end(ends_[0]);
    close_end(ends_[1]);
  }
  StepPipe(const StepPipe&) = delete;
  StepPipe& operator=(const StepPipe&) = delete;

  // Child: step `step` is done. A parent that has gone away ends the child.
  void report(std::int64_t step) const {
    if (::write(ends_[1], &step, sizeof step) != static_cast<ssize_t>(sizeof step)) ::_exit(3);
  }
  // Parent: the next reported step, waiting for it; none once the child has gone and every step was read.
  std::optional<std::int64_t> next() {
    close_end(ends_[1]);
    std::int64_t step = 0;
    if (::read(ends_[0], &step, sizeof step) != static_cast<ssize_t>(sizeof step)) return std::nullopt;
    return step;
  }
  // Parent, once the child is gone: the last step it reported, or `none` when it reported nothing more.
  std::int64_t last(std::int64_t none) {
    std::int64_t seen = none;
    while (auto step = next()) seen = *step;
    return seen;
  }
  // Child: drop the parent's end right after the fork.
  void child_side() { close_end(ends_[0]); }

 private:
  static void close_end(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int ends_[2] = {-1, -1};
};

// Runs `work(report)` in a forked child that should loop for longer than `delay`; `report(n)` tells the parent
// that step n is durable. Kills the child after `delay` and returns the last step it reported (0 when none). A
// child that ended on its own fails the test.
template <class Work>
std::int64_t run_killed_child(Work work, std::chrono::milliseconds delay) {
  StepPipe steps;
  const pid_t pid = fork_child([&] {
    steps.child_side();
    work([&steps](std::int64_t step) { steps.report(step); });
    return 0;
  });
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return 0;
  }
  std::this_thread::sleep_for(delay);
  const int ended = kill_child(pid);
  EXPECT_EQ(ended, 128 + SIGKILL) << "the child ended before it was killed";
  return steps.last(0);
}

// A one-byte signal between a parent and its forked child, in either direction (both keep both ends).
class Signal {
 public:
  Signal() {
    if (::pipe(ends_) != 0) ADD_FAILURE() << "pipe failed";
  }
  ~Signal() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void notify() const {
    char byte = 1;
    (void)!::write(ends_[1], &byte, 1);
  }
  bool wait() const {
    char byte = 0;
    return ::read(ends_[0], &byte, 1) == 1;
  }

 private:
  int ends_[2] = {-1, -1};
};

// A child forked at once and held until it is released, for children that must run while the parent has other
// threads: a child forked while another thread holds a lock (the sanitizers' allocator has none of glibc's fork
// handling) hangs at its first allocation, one forked before those threads start cannot. A child never
// released ends with 91 when its HeldChild goes. Each word to the child is a byte of its own, not the pipe's
// end: children forked later hold copies of the earlier ones' pipes.
class HeldChild {
 public:
  explicit HeldChild(const std::function<int()>& body) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = fork_child([&] {
      ::close(go[1]);
      char byte = 0;
      ssize_t got = 0;
      do {
        got = ::read(go[0], &byte, 1);
      } while (got < 0 && errno == EINTR);
      return got == 1 && byte == kRun ? body() : 91;
    });
    ::close(go[0]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork failed";
      ::close(go[1]);
      return;
    }
    go_ = go[1];
  }
  ~HeldChild() { wait(); }
  HeldChild(HeldChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)), go_(std::exchange(other.go_, -1)) {}
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  HeldChild& operator=(HeldChild&&) = delete;

  // Lets the child run its body.
  void release() { tell(kRun); }
  // Waits for the child (one never released ends with 91): its exit code as wait_child gives it.
  int wait() {
    tell(kAbandon);
    const int ended = pid_ > 0 ? wait_child(pid_) : -1;
    pid_ = -1;
    return ended;
  }

 private:
  static constexpr char kRun = 1;
  static constexpr char kAbandon = 0;

  // The child's one word; later ones are not heard.
  void tell(char word) {
    if (go_ < 0) return;
    (void)!::write(go_, &word, 1);
    ::close(go_);
    go_ = -1;
  }

  pid_t pid_ = -1;
  int go_ = -1;
};

// A held child that drops to `uid` and `gid` (no supplementary groups) before its body runs; 90 when it cannot.
inline HeldChild held_child_as(uid_t uid, gid_t gid, std::function<int()> body) {
  return HeldChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return 90;
    return body();
  });
}

}  // namespace brenvia::test_peers
