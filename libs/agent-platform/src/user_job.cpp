#include "agent-platform/user_job.hpp"

#include "agent-platform/file_descriptor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace brenvia::platform {
namespace {

constexpr std::size_t kMaxAnswer = 1024 * 1024;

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

}  // namespace

Result<std::string, PlatformError> run_as_user(uid_t uid, const UserJob& job) {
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
    ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (message.size() + static_cast<std::size_t>(n) > kMaxAnswer + 64) {
      too_long = true;
      continue;  // drained so that the child never blocks
    }
    message.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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
