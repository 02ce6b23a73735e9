#include "agent-platform/user_job.hpp"

#include "agent-platform/descriptor_wait.hpp"
#include "agent-platform/file_descriptor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace brenvia::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxAnswer = 1024 * 1024;
// How often the child's exit is looked for once its answer is in (it is then already leaving).
constexpr std::chrono::milliseconds kExitPollPace{1};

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

// Root may kill the child whatever its uid, and SIGKILL ends it also when it is stopped or waiting on a
// file system of the user's; the child is not reaped yet, so its pid cannot have been reused.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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

}  // namespace

Result<std::string, PlatformError> run_as_user(uid_t uid, const UserJob& job, std::chrono::milliseconds limit) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found); rc != 0) {
    return fail(PlatformError{rc, "read a user's password entry"});
  }
  if (found == nullptr) return fail(PlatformError{ENOENT, "read a user's password entry"});
  const gid_t gid = found->pw_gid;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_error("create a pipe to the user's job"));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const Clock::time_point deadline = Clock::now() + limit;
  const pid_t pid = ::fork();
  if (pid < 0) return fail(last_error("start the user's job"));
  if (pid == 0) {
    read_end.reset();
    Result<std::string, PlatformError> outcome = std::string();
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      outcome = fail(last_error("become the user"));
    } else {
      outcome = job();
    }
    ::_exit(write_all(write_end.get(), encode(outcome)) ? 0 : 1);
  }
  write_end.reset();
  std::string message;
  char chunk[4096];
  bool too_long = false;
  for (;;) {
    // Never a read without the time left: the end of the answer may never come.
    auto ready = wait_descriptor(read_end.get(), DescriptorInterest{.readable = true}, deadline);
    if (!ready) {
      kill_and_reap(pid);
      return fail(ready.error().timed_out() ? job_timed_out() : std::move(ready).error());
    }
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
  if (!exit) {
    kill_and_reap(pid);
    return fail(job_timed_out());
  }
  const int status = *exit;
  if (too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
    return fail(PlatformError{EIO, "run a job as the user"});
  }
  if (message[0] == '0') return message.substr(1);
  const auto line = message.find('\n');
  if (message[0] != '1' || line == std::string::npos) return fail(PlatformError{EIO, "run a job as the user"});
  int error = EIO;
  try {
    error = std::stoi(message.substr(1, line - 1));
  } catch (const std::exception&) {
    error = EIO;
  }
  return fail(PlatformError{error, message.substr(line + 1)});
}

}  // namespace brenvia::platform
