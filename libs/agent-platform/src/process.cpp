/*
 * Starts, waits for, signals and lists processes on Linux. ChildProcess::spawn builds posix_spawn
 * actions and attributes, optionally wiring stdout and stderr to pipes whose read ends are
 * non-blocking. wait then polls the pidfd, or paces at 10 ms without one, together with those
 * pipes, keeping output up to limit_. It reaps with waitpid WNOHANG, after which finish drains the
 * pipes and stores status_. Until it is reaped or detached, a ChildProcess owns its pid, and
 * destruction or move-assignment kills and reaps it. The free functions run a program to
 * completion with a timeout, end an arbitrary pid through a pidfd, list /proc, and adjust this
 * process's signals, limits and environment.
 */
#include "agent-platform/process.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/peer_identity.hpp"
#include "poll_timeout.hpp"
#include "proc_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <thread>

extern char** environ;

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Polling pace where the kernel offers no pidfd.
constexpr auto kExitPollPace = std::chrono::milliseconds(10);

// Called through syscall(); returns -1 with errno set when the kernel lacks pidfd or the pid is
// gone.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int signal_pidfd(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

// exit_code is set only for a normal exit and signal only for death by a signal.
ExitStatus exit_status_of(int wait_status) {
  ExitStatus status;
  if (WIFEXITED(wait_status)) status.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) status.signal = WTERMSIG(wait_status);
  return status;
}

// posix_spawn's file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<std::array<UniqueFd, 2>, PlatformError> make_pipe() {
  int ends[2];
  // Close-on-exec keeps these ends out of any other program started meanwhile; only the dup2
  // copies in the child survive exec.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_error("create output pipe"));
  std::array<UniqueFd, 2> pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  // Only the read end is non-blocking, so collect can read until EAGAIN; the child's write end
  // stays blocking.
  int flags = ::fcntl(ends[0], F_GETFL);
  ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
  return pipe;
}

}  // namespace

Result<ChildProcess, PlatformError> ChildProcess::spawn(const fs::path& program, const ProcessOptions& options) {
  SpawnSetup setup;
  // rc keeps the first failure, and each later setup step runs only while rc is still 0.
  int rc = ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::array<UniqueFd, 2> out_pipe;
  std::array<UniqueFd, 2> err_pipe;
  if (options.capture_output) {
    auto out = make_pipe();
    if (!out) return fail(std::move(out).error());
    auto err = make_pipe();
    if (!err) return fail(std::move(err).error());
    // Without capture these arrays keep empty fds, so the child's out_fd_ and err_fd_ stay empty
    // and wait polls no pipes.
    out_pipe = std::move(*out);
    err_pipe = std::move(*err);
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1].get(), STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1].get(), STDERR_FILENO);
  }
  if (rc == 0 && options.working_folder) {
    rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_folder->c_str());
  }
  // The caller may block or ignore signals (a service ignores SIGPIPE); the child starts clean.
  sigset_t empty;
  sigset_t all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  // SETSIGDEF with the full set resets every signal the caller ignores to its default in the
  // child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    // setsid makes the child leader of a new session and group, so its group id equals its pid, as
    // with SETPGROUP and pgroup 0.
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attributes, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
  // Group 0 means "a new group whose id is the child's pid"; it applies only when SETPGROUP is
  // among the flags.
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&setup.attributes, flags);
  if (rc != 0) return fail(PlatformError{rc, "prepare process start"});

  // These pointers borrow program's and options' strings, which outlive the posix_spawn call;
  // argv[0] is the program path.
  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    envp.reserve(options.environment->size() + 1);
    for (const std::string& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                     options.environment ? envp.data() : environ);
  if (rc != 0) return fail(PlatformError{rc, "start process"});

  ChildProcess child;
  child.pid_ = pid;
  // Tells send_signal and kill_and_reap to signal -pid, the whole group, instead of the child
  // alone.
  child.process_group_ = options.new_process_group || options.new_session;
  child.limit_ = options.output_limit;
  // The child is unreaped here, so the pid cannot yet name another process.
  child.pidfd_.reset(open_pidfd(pid));  // -1 on kernels without pidfd: exits are polled
  child.out_fd_ = std::move(out_pipe[0]);
  // The write ends in out_pipe[1] and err_pipe[1] close when spawn returns, so reads see end of
  // stream once the child's side closes.
  child.err_fd_ = std::move(err_pipe[0]);
  return child;
}

// The moved-from object gets pid -1, so its destructor kills nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_group_(other.process_group_),
      limit_(other.limit_),
      pidfd_(std::move(other.pidfd_)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object already owns is killed and reaped before it takes over other's.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    process_group_ = other.process_group_;
    limit_ = other.limit_;
    pidfd_ = std::move(other.pidfd_);
    out_fd_ = std::move(other.out_fd_);
    err_fd_ = std::move(other.err_fd_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

// Gives up ownership. When no status was collected, a detached thread blocks in waitpid so the
// child is reaped instead of lingering as a zombie.
pid_t ChildProcess::detach() && {
  const pid_t pid = std::exchange(pid_, -1);
  out_fd_.reset();
  err_fd_.reset();
  pidfd_.reset();
  if (pid > 0 && !status_) {
    std::thread([pid] {
      int wait_status = 0;
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return pid;
}

void ignore_broken_pipes() noexcept { ::signal(SIGPIPE, SIG_IGN); }

void ignore_terminal_signals() noexcept {
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(signal_number, SIG_IGN);
}

// With SIGXFSZ ignored, a write past the file size limit fails with EFBIG rather than killing the
// process.
void lift_resource_limits() noexcept {
  ::signal(SIGXFSZ, SIG_IGN);
  struct Floor {
    decltype(RLIMIT_FSIZE) resource;
    rlim_t value;
  };
  // Floors are minimums: limits already higher are kept, NOFILE is raised to at least 1024 and
  // STACK to at least 8 MiB.
  constexpr std::array<Floor, 6> kFloors = {{{RLIMIT_FSIZE, RLIM_INFINITY},
                                             {RLIMIT_CPU, RLIM_INFINITY},
                                             {RLIMIT_DATA, RLIM_INFINITY},
                                             {RLIMIT_AS, RLIM_INFINITY},
                                             {RLIMIT_NOFILE, 1024},
                                             {RLIMIT_STACK, 8 * 1024 * 1024}}};
  for (const Floor& floor : kFloors) {
    rlimit current{};
    if (::getrlimit(floor.resource, &current) != 0) continue;
    // RLIM_INFINITY is the largest rlim_t, so max() never lowers an unlimited value.
    rlimit wanted{std::max(current.rlim_cur, floor.value), std::max(current.rlim_max, floor.value)};
    // Nothing to do when both limits already meet the floor.
    if (wanted.rlim_cur == current.rlim_cur && wanted.rlim_max == current.rlim_max) continue;
    if (::setrlimit(floor.resource, &wanted) == 0) continue;
    // Not allowed to raise the hard limit (no CAP_SYS_RESOURCE): the soft one as far as the hard one lets it.
    wanted = rlimit{std::min(wanted.rlim_cur, current.rlim_max), current.rlim_max};
    // E.g. NOFILE soft 256, hard 512: setting 1024/1024 fails without privilege, so the retry sets
    // 512/512 and raises only the soft limit.
    if (wanted.rlim_cur != current.rlim_cur) (void)::setrlimit(floor.resource, &wanted);
  }
}

Result<pid_t, PlatformError> start_detached(const fs::path& program, ProcessOptions options) {
  // Nobody would read the pipes after detach, so capture is turned off on this by-value copy.
  options.capture_output = false;
  auto child = ChildProcess::spawn(program, options);
  if (!child) return fail(std::move(child).error());
  return std::move(*child).detach();
}

void ChildProcess::kill_and_reap() noexcept {
  // Once status_ is set the pid was reaped and may belong to another process, so only unreaped
  // children are killed.
  if (pid_ > 0 && !status_) {
    ::kill(process_group_ ? -pid_ : pid_, SIGKILL);
    int wait_status = 0;
    while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

// Reads until EAGAIN so one poll wake empties the pipe. Bytes past limit_ are read and dropped, so
// a full pipe never stalls the child. E.g. limit 100, 90 kept, 30 read: 10 are kept and truncated
// is set.
void ChildProcess::collect(int fd, CapturedOutput& into, bool& open) {
  std::array<char, 16384> chunk;
  while (true) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got > 0) {
      std::size_t room = limit_ > into.text.size() ? limit_ - into.text.size() : 0;
      std::size_t kept = std::min(room, static_cast<std::size_t>(got));
      into.text.append(chunk.data(), kept);
      if (kept < static_cast<std::size_t>(got)) into.truncated = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    // The caller closes the fd when open turns false.
    open = false;  // end of stream, or a read error that will not go away
    return;
  }
}

// After the exit: take what the child wrote, then stop reading. Descendants that kept
// the pipes open must not hold up the caller.
void ChildProcess::drain() {
  // Takes only what is already buffered: EAGAIN returns even while descendants hold the write ends
  // open.
  bool open = true;
  if (out_fd_) collect(out_fd_.get(), out_, open);
  open = true;
  if (err_fd_) collect(err_fd_.get(), err_, open);
  out_fd_.reset();
  err_fd_.reset();
}

void ChildProcess::finish(int wait_status) {
  drain();
  status_ = exit_status_of(wait_status);
  pidfd_.reset();
}

// Returns the stored status on every call after reaping, an empty optional on timeout, and with no
// timeout waits until exit.
Result<std::optional<ExitStatus>, PlatformError> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return fail(PlatformError{ECHILD, "wait for process"});
  // time_point::max stands for "no deadline".
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  while (true) {
    std::array<pollfd, 3> entries{};
    nfds_t count = 0;
    if (pidfd_) entries[count++] = pollfd{pidfd_.get(), POLLIN, 0};
    const nfds_t first_pipe = count;
    if (out_fd_) entries[count++] = pollfd{out_fd_.get(), POLLIN, 0};
    if (err_fd_) entries[count++] = pollfd{err_fd_.get(), POLLIN, 0};
    int wait_ms = detail::poll_timeout_ms(deadline);
    // Without a pidfd nothing wakes poll at exit, so each round is capped at 10 ms; a negative
    // wait would block poll indefinitely.
    if (!pidfd_ && (wait_ms < 0 || wait_ms > kExitPollPace.count())) wait_ms = static_cast<int>(kExitPollPace.count());
    int rc = ::poll(entries.data(), count, wait_ms);
    if (rc < 0 && errno != EINTR) return fail(last_error("wait for process"));
    // The loop starts after the pidfd entry, whose readiness only prompts the waitpid below; rc >
    // 0 skips it on timeout or EINTR.
    for (nfds_t i = first_pipe; rc > 0 && i < count; ++i) {
      if (entries[i].revents == 0) continue;
      bool open = true;
      // Matches by fd because either pipe may already be closed and its slot shifted.
      bool is_out = out_fd_ && entries[i].fd == out_fd_.get();
      collect(entries[i].fd, is_out ? out_ : err_, open);
      if (!open) (is_out ? out_fd_ : err_fd_).reset();
    }
    int wait_status = 0;
    // Polled with WNOHANG each round, including after EINTR; 0 means still running.
    pid_t reaped = ::waitpid(pid_, &wait_status, WNOHANG);
    if (reaped == pid_) {
      finish(wait_status);
      return status_;
    }
    if (reaped < 0 && errno != EINTR) return fail(last_error("wait for process"));
    // On timeout the child stays running and still owned by this object.
    if (Clock::now() >= deadline) return std::optional<ExitStatus>();
  }
}

Result<void, PlatformError> ChildProcess::send_signal(int signal_number) {
  // The child is not reaped yet, so its pid (and group id) cannot have been reused.
  if (::kill(process_group_ ? -pid_ : pid_, signal_number) != 0 && errno != ESRCH) {
    return fail(last_error("signal process"));
  }
  return {};
}

// Sends SIGTERM, waits grace, then SIGKILL and waits without limit; an already reaped child
// returns its stored status unsignalled.
Result<ExitStatus, PlatformError> ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (auto sent = send_signal(SIGTERM); !sent) return fail(std::move(sent).error());
  auto ended = wait(grace);
  if (!ended) return fail(std::move(ended).error());
  if (*ended) return **ended;
  if (auto sent = send_signal(SIGKILL); !sent) return fail(std::move(sent).error());
  auto killed = wait(std::nullopt);
  if (!killed) return fail(std::move(killed).error());
  // A wait with no deadline returns only with a status or an error, so the inner optional is set
  // here.
  return **killed;
}

Result<ProcessResult, PlatformError> run_process(const fs::path& program, const ProcessOptions& options,
                                                 std::chrono::milliseconds timeout,
                                                 std::chrono::milliseconds kill_grace) {
  auto child = ChildProcess::spawn(program, options);
  if (!child) return fail(std::move(child).error());
  ProcessResult result;
  auto ended = child->wait(timeout);
  if (!ended) return fail(std::move(ended).error());
  if (*ended) {
    result.status = **ended;
  } else {
    // On timeout the child is ended and timed_out set; output gathered before and during
    // termination is still returned.
    auto killed = child->terminate(kill_grace);
    if (!killed) return fail(std::move(killed).error());
    result.status = *killed;
    result.timed_out = true;
  }
  result.standard_output = child->standard_output();
  result.standard_error = child->standard_error();
  return result;
}

// Returns true once the process is gone and false if it outlives SIGKILL's grace. Kernels without
// pidfd make this fail at open.
Result<bool, PlatformError> terminate_process(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return fail(PlatformError{EINVAL, "terminate process"});
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    if (errno == ESRCH) return true;
    return fail(last_error("open process"));
  }
  // A pidfd polls readable when its process exits, which also works for processes this one cannot
  // reap.
  auto ended_within = [&](std::chrono::milliseconds limit) -> Result<bool, PlatformError> {
    auto deadline = Clock::now() + limit;
    while (true) {
      pollfd entry{pidfd.get(), POLLIN, 0};
      int rc = ::poll(&entry, 1, detail::poll_timeout_ms(deadline));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return fail(last_error("wait for process"));
    }
  };
  // Each signal gets a full grace period, so the worst case is about twice grace before false.
  for (int signal_number : {SIGTERM, SIGKILL}) {
    if (signal_pidfd(pidfd.get(), signal_number) != 0) {
      if (errno == ESRCH) return true;
      return fail(last_error("signal process"));
    }
    auto ended = ended_within(grace);
    if (!ended || *ended) return ended;
  }
  return false;
}

Result<std::vector<ProcessInfo>, PlatformError> list_processes() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return fail(last_error("list processes"));
  std::vector<ProcessInfo> processes;
  while (dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit names are process entries; others such as "self" are skipped.
    if (*entry->d_name == '\0' || *end != '\0' || pid <= 0) continue;
    auto status = read_whole_file("/proc/" + std::string(entry->d_name) + "/status", {256 * 1024, false});
    // The process may end between readdir and the read, so unreadable entries are skipped rather
    // than failing the list.
    if (!status) continue;  // ended meanwhile
    auto parsed = detail::parse_proc_status(*status);
    if (!parsed.effective_uid) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(pid);
    info.uid = *parsed.effective_uid;
    info.name = std::move(parsed.name);
    // The executable is left unset when it cannot be read.
    if (auto executable = process_executable(info.pid)) info.executable = std::move(*executable);
    info.login_session = login_session_of(info.pid);
    processes.push_back(std::move(info));
  }
  return processes;
}

// Drops every inherited entry whose name appears in changes, then appends name=value for changes
// with a value, so a change with no value removes a variable. E.g. {"PATH", nullopt} removes PATH.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool changed = std::any_of(changes.begin(), changes.end(), [&](const auto& change) { return change.first == name; });
    if (!changed) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// EPERM means the pid exists but belongs to someone this process may not signal; a zombie still
// counts as alive.
bool process_alive(pid_t pid) noexcept { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

pid_t current_process_id() noexcept { return ::getpid(); }

}  // namespace brenvia::platform
