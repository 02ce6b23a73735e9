#include "service_keeper.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/process.hpp"
#include "agent-platform/service_manager.hpp"
#include "proc_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace brenvia::platform::detail {
namespace {

namespace fs = std::filesystem;

// The longest a keeper is waited for between removing its record and ending.
constexpr std::chrono::seconds kKeeperEndWait{5};

// Everything the keeper needs, prepared before the fork: the caller may have other threads, so the forked
// processes make system calls only (no allocation, no locks) until the service program is executed.
struct KeeperPlan {
  std::string record_path;
  std::string record_pending_path;
  std::string notify_path;
  std::vector<std::string> command;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// "state=<n>\npid=<pid>\n" into `buffer` (the record format write_service_status_record writes).
std::size_t format_record(char* buffer, std::size_t size, ServiceState state, pid_t pid) noexcept {
  char digits[24];
  std::size_t count = 0;
  auto value = static_cast<unsigned long>(pid);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof digits);
  std::size_t at = 0;
  auto put = [&](char c) {
    if (at < size) buffer[at++] = c;
  };
  for (char c : std::string_view("state=")) put(c);
  put(static_cast<char>('0' + static_cast<int>(state)));
  for (char c : std::string_view("\npid=")) put(c);
  while (count > 0) put(digits[--count]);
  put('\n');
  return at;
}

// The crash-safe write of the record, with system calls only.
void write_record(const KeeperPlan& plan, ServiceState state, pid_t pid) noexcept {
  char text[64];
  const std::size_t size = format_record(text, sizeof text, state, pid);
  const int fd = ::open(plan.record_pending_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::fchmod(fd, 0644);
  const bool written = ::write(fd, text, size) == static_cast<ssize_t>(size) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(plan.record_pending_path.c_str(), plan.record_path.c_str()) != 0) {
    ::unlink(plan.record_pending_path.c_str());
  }
}

void write_all_raw(int fd, const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Closes every descriptor from 3 up except the ones in `keep`.
void close_other_descriptors(std::array<int, 3> keep) noexcept {
  std::sort(keep.begin(), keep.end());
  unsigned first = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > first) ::syscall(SYS_close_range, first, static_cast<unsigned>(fd) - 1, 0);
    first = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, first, ~0U, 0);
}

void reset_signals() noexcept {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) ::sigaction(number, &fallback, nullptr);
}

// Whether `service` has ended, leaving it unreaped.
bool service_ended_unreaped(pid_t service) noexcept {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(service), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// The keeper itself: starts the program, reports its start to the caller through `ready_fd`, then follows
// its reports until it ends. Never returns.
[[noreturn]] void run_keeper(const KeeperPlan& plan, int notify_fd, int lock_fd, int ready_fd) noexcept {
  reset_signals();
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  // Nothing of the caller's (its sockets, its test's output pipes) may stay open for the keeper's life.
  close_other_descriptors({notify_fd, lock_fd, ready_fd});

  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    const int error = errno;
    write_all_raw(ready_fd, &error, sizeof error);
    ::_exit(1);
  }
  const pid_t service = ::fork();
  if (service < 0) {
    const int error = errno;
    write_all_raw(ready_fd, &error, sizeof error);
    ::_exit(1);
  }
  if (service == 0) {
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    const int error = errno;
    write_all_raw(exec_report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(exec_report[1]);
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    ::waitpid(service, nullptr, 0);
    write_all_raw(ready_fd, &exec_error, sizeof exec_error);
    ::unlink(plan.notify_path.c_str());
    ::_exit(1);
  }

  // The start is pending from the moment the program runs.
  write_record(plan, ServiceState::start_pending, service);
  const int started = 0;
  write_all_raw(ready_fd, &started, sizeof started);
  ::close(ready_fd);

  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, service, 0));
  ServiceState state = ServiceState::start_pending;
  char message[4096];
  bool ended = false;
  while (true) {
    pollfd waits[2] = {{notify_fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    // Without a pidfd the exit is looked for once a second.
    const int ready = ::poll(waits, exit_fd >= 0 ? 2 : 1, exit_fd >= 0 ? -1 : 1000);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
      const ssize_t size = ::recv(notify_fd, message, sizeof message, MSG_DONTWAIT);
      if (size > 0) {
        auto next = service_state_after_notify(std::string_view(message, static_cast<std::size_t>(size)));
        if (next && *next != state) {
          state = *next;
          write_record(plan, state, service);
        }
      }
    }
    if (exit_fd >= 0 ? (ready > 0 && (waits[1].revents & POLLIN) != 0) : service_ended_unreaped(service)) {
      ended = true;
      break;
    }
  }
  // Reports that cannot be followed any more leave only the end itself to wait for.
  if (!ended) ::waitpid(service, nullptr, 0);
  // The record goes while the ended program is still unreaped, so its pid still answers until then: a status
  // read never finds the program gone and its record left. The lock goes last, with the keeper.
  ::unlink(plan.record_path.c_str());
  ::unlink(plan.notify_path.c_str());
  ::waitpid(service, nullptr, 0);
  ::_exit(0);
}

Result<UniqueFd, PlatformError> bind_notify_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return fail(PlatformError{ENAMETOOLONG, "bind service notify socket"});
  std::memcpy(address.sun_path, path.c_str(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(last_error("create service notify socket"));
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(last_error("bind service notify socket"));
  }
  // The service may run as another user than the one who started it (a unit's User=): let it report.
  ::chmod(path.c_str(), 0622);
  return fd;
}

}  // namespace

Result<std::vector<std::string>, PlatformError> unit_exec_start(std::string_view service_name) {
  ReadFileOptions options;
  options.max_bytes = 64 * 1024;
  auto unit = read_whole_file(unit_file_path(service_name), options);
  if (!unit) return fail(static_cast<PlatformError>(std::move(unit).error()));
  std::vector<std::string> command;
  for_each_line(*unit, [&](std::string_view line) {
    constexpr std::string_view kKey = "ExecStart=";
    if (line.substr(0, kKey.size()) != kKey) return false;
    command.clear();
    std::string_view rest = line.substr(kKey.size());
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(" \t\r");
      std::string_view word = rest.substr(0, end);
      // The installer writes the program path quoted, as systemd reads it: one pair of quotes around a word.
      if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
      command.emplace_back(word);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    return false;
  });
  if (command.empty() || command[0].empty() || command[0][0] != '/') {
    return fail(PlatformError{EINVAL, "read the service unit's ExecStart"});
  }
  return command;
}

Result<void, PlatformError> start_kept_service(std::string_view service_name,
                                               const std::vector<std::string>& command) {
  KeeperPlan plan;
  const fs::path record = service_status_record_path(service_name);
  if (auto made = create_folders(record.parent_path(), 0755); !made) return fail(std::move(made).error());
  plan.record_path = record.native();
  plan.record_pending_path = record.native() + ".keeping";
  plan.notify_path = (record.parent_path() / (std::string(service_name) + ".notify")).native();
  const std::string lock_path = record.native() + ".lock";

  // One keeper per service: it holds this lock for its whole life.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.valid()) return fail(last_error("open service keeper lock"));
  // A keeper whose program has ended removes the record and then ends, letting the lock go: a caller that
  // saw the service STOPPED may come in between, and waits for that keeper rather than failing. A record
  // means another keeper keeps a program, and so does a lock held longer than any keeper takes to end.
  const auto lock_deadline = std::chrono::steady_clock::now() + kKeeperEndWait;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(last_error("lock service keeper lock"));
    if (::access(plan.record_path.c_str(), F_OK) == 0 || std::chrono::steady_clock::now() >= lock_deadline) {
      return fail(PlatformError{EALREADY, "start service"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto notify = bind_notify_socket(plan.notify_path);
  if (!notify) return fail(std::move(notify).error());

  plan.command = command;
  // The service gets the caller's environment, as the test supervisor passes it, with its own notify socket.
  plan.environment = environment_with({{"NOTIFY_SOCKET", plan.notify_path}, {"XDG_RUNTIME_DIR", std::nullopt}});
  for (auto& argument : plan.command) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  for (auto& entry : plan.environment) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail(last_error("create service keeper pipe"));
  UniqueFd ready_read(ready[0]);
  UniqueFd ready_write(ready[1]);

  // Twice forked and in a session of its own, the keeper belongs to no caller's process group or terminal.
  const pid_t middle = ::fork();
  if (middle < 0) return fail(last_error("start service keeper"));
  if (middle == 0) {
    ::setsid();
    const pid_t keeper = ::fork();
    if (keeper == 0) run_keeper(plan, notify->get(), lock.get(), ready_write.get());
    ::_exit(keeper < 0 ? 1 : 0);
  }
  ready_write.reset();
  int middle_status = 0;
  while (::waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(middle_status) || WEXITSTATUS(middle_status) != 0) {
    return fail(PlatformError{ECHILD, "start service keeper"});
  }
  int answer = 0;
  std::size_t got = 0;
  pollfd wait{ready_read.get(), POLLIN, 0};
  // The keeper answers as soon as the program runs or failed to; a keeper that never does is lost.
  while (got < sizeof answer) {
    const int polled = ::poll(&wait, 1, 10000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return fail(PlatformError{ETIMEDOUT, "wait for service keeper"});
    const ssize_t n = ::read(ready_read.get(), reinterpret_cast<char*>(&answer) + got, sizeof answer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(PlatformError{ECHILD, "wait for service keeper"});
    got += static_cast<std::size_t>(n);
  }
  if (answer != 0) return fail(PlatformError{answer, "start service program"});
  return {};
}

}  // namespace brenvia::platform::detail
