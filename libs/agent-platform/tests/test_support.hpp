// Temporary folders, environment overrides and forked helpers for the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::platform::testing {

// A fresh folder under the temporary folder, removed with everything in it at the end.
using TempDir = test_peers::TempFolder;

using test_peers::EnvOverride;

// Runs `body` in a forked child whose exit code is body's result; returns the child's pid.
inline pid_t fork_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for a forked child; its exit code, or 128 + signal.
inline int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// A pipe to tell a forked child (or the parent) that a step is done.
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

}  // namespace brenvia::platform::testing
