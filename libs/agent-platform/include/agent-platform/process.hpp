// Stands in for CreateProcessW with redirected output, WaitForSingleObject with a time-out,
// TerminateProcess, and the WTS process enumeration: posix_spawn, pipes read while
// waiting, SIGTERM then SIGKILL, and /proc. Cannot keep: a Windows exit code for a killed
// process (a signal is reported instead), and the session number of a listed process
// (the logind session id is given instead).
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvia::platform {

struct ProcessOptions {
  // argv[1...]; argv[0] is the program path as given.
  std::vector<std::string> arguments;
  // "NAME=value" entries; none: the caller's environment.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_folder;
  // Capture stdout and stderr through pipes; otherwise the child shares the caller's.
  bool capture_output = true;
  // Bytes kept of each captured stream; the rest is read and dropped so that the child
  // never blocks on a full pipe.
  std::size_t output_limit = 1024 * 1024;
  // Start the child in a process group of its own, so that terminate() reaches the
  // processes it starts as well.
  bool new_process_group = false;
  // Start the child in a session of its own, without a controlling terminal, so that no terminal's
  // hang-up, interrupt or stop reaches it; it also leads a process group of its own, as above.
  bool new_session = false;
};

struct ExitStatus {
  std::optional<int> exit_code;  // when the process called exit
  std::optional<int> signal;     // when a signal ended it
  bool success() const noexcept { return exit_code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct CapturedOutput {
  std::string text;
  bool truncated = false;
};

// A child started by this process. Its stdin reads /dev/null; the caller's signal mask
// and ignored signals are not passed on. Move-only; a child still running when its
// object goes away is killed (SIGKILL) and reaped, so none is left behind.
class ChildProcess {
 public:
  // Starts `program` (a path; PATH is not searched). A program that cannot be executed
  // fails here with the exec errno (ENOENT, EACCES, ENOEXEC).
  static Result<ChildProcess, PlatformError> spawn(const std::filesystem::path& program,
                                                   const ProcessOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Waits for the exit while collecting output; none when the time-out passes first
  // (without a time-out it waits as long as it takes). After the exit it returns the
  // same status again.
  Result<std::optional<ExitStatus>, PlatformError> wait(std::optional<std::chrono::milliseconds> timeout);
  // SIGTERM (to the group with new_process_group), up to `grace` for the exit, then
  // SIGKILL; returns the final status.
  Result<ExitStatus, PlatformError> terminate(std::chrono::milliseconds grace);

  // Lets the child run on by itself (a program started and not waited for): it is no longer killed with this
  // object, and a thread of its own reaps it when it ends, so no zombie is left. Returns its pid.
  pid_t detach() &&;

  const CapturedOutput& standard_output() const noexcept { return out_; }
  const CapturedOutput& standard_error() const noexcept { return err_; }

 private:
  ChildProcess() = default;
  void collect(int fd, CapturedOutput& into, bool& open);
  void drain();
  void finish(int wait_status);
  Result<void, PlatformError> send_signal(int signal_number);
  void kill_and_reap() noexcept;

  pid_t pid_ = -1;
  bool process_group_ = false;
  std::size_t limit_ = 0;
  UniqueFd pidfd_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  CapturedOutput out_;
  CapturedOutput err_;
  std::optional<ExitStatus> status_;
};

struct ProcessResult {
  ExitStatus status;
  CapturedOutput standard_output;
  CapturedOutput standard_error;
  bool timed_out = false;  // the time-out passed and the child was terminated
};

// Runs a program to its end: spawn, wait up to `timeout`, and past it terminate with
// `kill_grace` (the result then says timed_out).
Result<ProcessResult, PlatformError> run_process(const std::filesystem::path& program, const ProcessOptions& options,
                                                 std::chrono::milliseconds timeout,
                                                 std::chrono::milliseconds kill_grace = std::chrono::seconds(5));

// Starts a program that runs on by itself (CreateProcessW without waiting, both handles closed at once):
// spawn with its output not captured, then detach. The exec errno when it cannot be started.
Result<pid_t, PlatformError> start_detached(const std::filesystem::path& program, ProcessOptions options);

// Ends any process: SIGTERM, up to `grace` for it to end, then SIGKILL and up to `grace`
// again. Signals go through a pidfd, so a reused pid is never hit. True when the process
// has ended (also when it was gone already); EPERM when it belongs to another user. A
// child of the caller is left for the caller to reap.
Result<bool, PlatformError> terminate_process(pid_t pid, std::chrono::milliseconds grace);

// Whether a process with this pid exists (kill with signal 0; another user's process counts).
// A pid may have been reused since it was recorded.
bool process_alive(pid_t pid) noexcept;

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE instead of ending this process
// (SIGPIPE ignored; children still start with the default). For programs whose work must not be cut short
// because whoever started them stopped reading their output.
void ignore_broken_pipes() noexcept;

// Keeps a terminal from interrupting, hanging up or stopping this process (SIGHUP, SIGINT, SIGQUIT, SIGTSTP,
// SIGTTIN and SIGTTOU ignored) for a program whose run must not be cut half way by whoever started it. Children
// still start with the defaults; `new_session` keeps them clear of the terminal as well.
void ignore_terminal_signals() noexcept;

// For a program that runs as root for whoever started it (pkexec and sudo pass the caller's resource limits
// on): lifts those limits, so that no write, allocation or stretch of CPU time of the caller's choosing ends
// it half way. File size, CPU time, data and address space become unlimited; open files and stack at least the
// usual 1024 and 8 MiB (a higher value is kept, none raised further: programs it starts may still use
// select(), which stops at 1024). Hard limits go up where the process may (root), else the soft ones up to
// the hard. SIGXFSZ is ignored too, so that a file-size limit that stayed fails a write with EFBIG instead of
// ending the process. Children inherit the limits, not the ignored signal.
void lift_resource_limits() noexcept;

// This process's id (getpid cannot fail).
pid_t current_process_id() noexcept;

struct ProcessInfo {
  pid_t pid = 0;
  uid_t uid = 0;  // effective uid: the identity the process acts with
  std::string name;  // the kernel's short command name
  std::optional<std::filesystem::path> executable;  // none when /proc/<pid>/exe cannot be read
  std::optional<std::string> login_session;        // logind session id, none outside one
};

// Every process in /proc (kernel threads included, without an executable). Processes
// that end while being read are left out.
Result<std::vector<ProcessInfo>, PlatformError> list_processes();

// The caller's environment with some variables set (replacing or adding) and others
// removed (value none), as "NAME=value" entries for ProcessOptions::environment.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace brenvia::platform
