#include "agent-platform/user_job.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/descriptor_wait.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "proc_text.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brenvia::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxAnswer = 1024 * 1024;
// How often the child's exit is looked for once its answer is in (it is then already leaving).
constexpr std::chrono::milliseconds kExitPollPace{1};
// Where the child keeps its answer pipe once everything else of the caller's is closed.
constexpr int kAnswerFd = 3;

// Children given up on after SIGKILL, reaped by the next job once they have ended. Only their pids are kept:
// nothing else in the process waits for children it did not start, so an unreaped pid is never reused.
struct LeftChildren {
  std::mutex lock;
  std::vector<pid_t> pids;
};

LeftChildren& left_children() {
  static LeftChildren children;
  return children;
}

void reap_left_children() {
  LeftChildren& left = left_children();
  std::lock_guard guard(left.lock);
  std::erase_if(left.pids, [](pid_t pid) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    return reaped == pid || (reaped < 0 && errno == ECHILD);
  });
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The child's message: "0" + answer, or "1" + errno in decimal + "\n" + action.
std::string encode(const Result<std::string, PlatformError>& outcome) {
  if (outcome) return "0" + *outcome;
  return "1" + std::to_string(outcome.error().errno_value) + "\n" + outcome.error().action;
}

PlatformError job_timed_out() { return PlatformError{ETIMEDOUT, "run a job as the user"}; }

// Leaves the child with its answer pipe on kAnswerFd, /dev/null on 0-2 and nothing else: the child may outlive its
// limit where no signal ends it, and must not keep the caller's locks, journal or log open meanwhile. It never
// execs, so close-on-exec closes nothing here. Async-signal-safe calls only, since the caller may have threads.
bool keep_only_answer_pipe(int pipe_fd) noexcept {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  // Both above 2 first (the caller may have run with 0-2 closed), so that placing one never closes the other.
  if (pipe_fd <= STDERR_FILENO && (pipe_fd = ::fcntl(pipe_fd, F_DUPFD_CLOEXEC, kAnswerFd)) < 0) return false;
  if (null_fd <= STDERR_FILENO && (null_fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, kAnswerFd)) < 0) return false;
  for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
    if (::dup2(null_fd, standard) != standard) return false;
  }
  if (pipe_fd != kAnswerFd && ::dup3(pipe_fd, kAnswerFd, O_CLOEXEC) != kAnswerFd) return false;
  return ::close_range(kAnswerFd + 1, ~0U, 0) == 0;
}

// The child's wait status once it has ended, none when `deadline` passed first (it is then still there). A
// child already reaped elsewhere (SIGCHLD ignored) counts as ended; its answer decides.
std::optional<int> exit_status_by(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return 0;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kExitPollPace);
  }
}

// Whether a child is asleep in the kernel where signals do not wake it ('D'): where a request of its that a file
// system of the user's has taken keeps it. The child is not reaped yet, so /proc/<pid> is its own, and written by
// the kernel: nothing of the user's is followed. Unreadable counts as not held.
bool held_in_kernel(pid_t pid) {
  ReadFileOptions options;
  options.max_bytes = 4096;
  options.refuse_symlink = true;
  auto stat_text = read_whole_file("/proc/" + std::to_string(pid) + "/stat", options);
  return stat_text && detail::state_in_proc_stat(*stat_text) == 'D';
}

// Root may kill the child whatever its uid, and the child is not reaped yet, so its pid cannot have been reused.
// SIGKILL ends it also when it is stopped, but not while a file system of the user's holds a request of its
// unanswered: found so after the grace, it is left to a later job. Any other child still there is ending (its exit
// can take seconds on a busy machine) and gets a bounded wait more. False when it was left.
bool kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  if (exit_status_by(pid, Clock::now() + kUserJobKillGrace)) return true;
  if (!held_in_kernel(pid) && exit_status_by(pid, Clock::now() + kUserJobExitWait)) return true;
  LeftChildren& left = left_children();
  std::lock_guard guard(left.lock);
  left.pids.push_back(pid);
  return false;
}

UserJobResult timed_out(pid_t pid, PlatformError error) {
  const bool ended = kill_child(pid);
  return UserJobResult{fail(std::move(error)), !ended};
}

UserJobResult job_failed(PlatformError error) { return UserJobResult{fail(std::move(error)), false}; }

}  // namespace

UserJobResult run_as_user(uid_t uid, const UserJob& job, std::chrono::milliseconds limit) {
  reap_left_children();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found); rc != 0) {
    return job_failed(PlatformError{rc, "read a user's password entry"});
  }
  if (found == nullptr) return job_failed(PlatformError{ENOENT, "read a user's password entry"});
  const gid_t gid = found->pw_gid;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return job_failed(last_error("create a pipe to the user's job"));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const Clock::time_point deadline = Clock::now() + limit;
  const pid_t pid = ::fork();
  if (pid < 0) return job_failed(last_error("start the user's job"));
  if (pid == 0) {
    // Nothing of root's may reach the user, not even for the moment before the job: without that, no job.
    if (!keep_only_answer_pipe(write_end.get())) ::_exit(1);
    Result<std::string, PlatformError> outcome = std::string();
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      outcome = fail(last_error("become the user"));
    } else {
      outcome = job();
    }
    ::_exit(write_all(kAnswerFd, encode(outcome)) ? 0 : 1);
  }
  write_end.reset();
  std::string message;
  char chunk[4096];
  bool too_long = false;
  for (;;) {
    // Never a read without the time left: the end of the answer may never come.
    auto ready = wait_descriptor(read_end.get(), DescriptorInterest{.readable = true}, deadline);
    if (!ready) return timed_out(pid, ready.error().timed_out() ? job_timed_out() : std::move(ready).error());
    ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (message.size() + static_cast<std::size_t>(n) > kMaxAnswer + 64) {
      too_long = true;
      continue;  // drained so that the child never blocks
    }
    message.append(chunk, static_cast<std::size_t>(n));
  }
  const std::optional<int> exit = exit_status_by(pid, deadline);
  if (!exit) return timed_out(pid, job_timed_out());
  const int status = *exit;
  if (too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
    return job_failed(PlatformError{EIO, "run a job as the user"});
  }
  if (message[0] == '0') return UserJobResult{message.substr(1), false};
  const auto line = message.find('\n');
  if (message[0] != '1' || line == std::string::npos) return job_failed(PlatformError{EIO, "run a job as the user"});
  int error = EIO;
  try {
    error = std::stoi(message.substr(1, line - 1));
  } catch (const std::exception&) {
    error = EIO;
  }
  return job_failed(PlatformError{error, message.substr(line + 1)});
}

}  // namespace brenvia::platform
