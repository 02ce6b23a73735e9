// Crash harness for the store's writers: a forked child keeps writing and reports each write it has committed;
// the parent kills it with SIGKILL at an arbitrary moment and then inspects the file.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace brenvia::storage::testing {

// Runs `work(report)` in a child process; `report(n)` tells the parent that step n is durable. The child is
// killed after `delay` (it should loop for longer). Returns the last step reported, or 0 when none was.
template <class Work>
std::int64_t run_killed_child(Work work, std::chrono::milliseconds delay) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [fd = fds[1]](std::int64_t step) {
      if (::write(fd, &step, sizeof step) != static_cast<ssize_t>(sizeof step)) ::_exit(3);
    };
    work(report);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed (status " << status << ")";

  std::int64_t last = 0;
  std::int64_t step = 0;
  while (::read(fds[0], &step, sizeof step) == static_cast<ssize_t>(sizeof step)) last = step;
  ::close(fds[0]);
  return last;
}

}  // namespace brenvia::storage::testing
