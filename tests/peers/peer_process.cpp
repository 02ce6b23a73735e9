/*
 * Starts helper programs as child processes for tests. start_peer spawns a program with its
 * standard output on a pipe and hands the pipe's read end to read_ready_line until a ready line
 * arrives, then closes it, so the parent reads nothing the peer prints afterwards. kill_peer ends
 * and reaps a peer. run_program_lines forks, runs a program to its end and splits everything it
 * printed into lines.
 */
#include "peers/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <fstream>
#include <iterator>
#include <optional>

// The calling process's environment, which posix_spawn passes on to the peer unchanged.
extern char** environ;

namespace brenvia::test_peers {
namespace {

// Reads from `fd` until a line starting with `prefix` arrives, the writer closes, or the time runs out.
std::optional<std::string> read_ready_line(int fd, std::string_view prefix, std::chrono::milliseconds timeout) {
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each poll waits only for the time left; std::max keeps it at least 1 ms, so 0.4 ms left (cast
  // to 0) still waits instead of returning at once.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (poll(&pfd, 1, std::max(left, 1)) <= 0) continue;
    char chunk[512];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    // Zero means the peer closed its standard output or ended before printing the ready line.
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
    // Takes every complete line in the buffer and keeps a trailing partial line for the next
    // chunk; lines without the prefix are dropped.
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line.rfind(prefix, 0) == 0) return line;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<StartedPeer, std::string> start_peer(std::vector<std::string> arguments, const std::string& stderr_path,
                                            std::string_view ready_prefix, std::chrono::milliseconds timeout) {
  if (arguments.empty()) return fail(std::string("no program to start"));
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe out of other children; the dup2 onto standard output gives the peer a
  // copy without that flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::string("cannot make a pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // The peer's standard error file is truncated on each start and made with mode 0600.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& arg : arguments) argv.push_back(arg.data());
  argv.push_back(nullptr);
  StartedPeer peer;
  const int spawned = posix_spawn(&peer.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see the end of file when the peer dies
  // and the wait would last the whole timeout.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return fail("cannot start " + arguments.front());
  }
  auto line = read_ready_line(pipe_fds[0], ready_prefix, timeout);
  close(pipe_fds[0]);
  if (!line) {
    // The peer is killed and reaped before its log is read, so the error text holds everything it
    // wrote, cut to 4000 bytes.
    kill_peer(peer.pid);
    std::ifstream log(stderr_path, std::ios::binary);
    const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return fail("did not get ready: " + said.substr(0, 4000));
  }
  peer.ready_line = std::move(*line);
  return peer;
}

void kill_peer(pid_t pid) noexcept {
  // kill with 0 or -1 would signal a process group or every process, so those pids are refused.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  // Reaping leaves no zombie behind for the killed peer.
  waitpid(pid, &status, 0);
}

std::vector<std::string> run_program_lines(std::vector<std::string> arguments) {
  // Made before the fork: the child of a process with other threads must not allocate.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  std::array<char, 65536> buffer{};
  // Reads until end of file, which comes when the child exits; EINTR retries, any other error
  // stops reading.
  for (ssize_t got; (got = ::read(out[0], buffer.data(), buffer.size())) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // status is the raw waitpid value, not the exit code: exit(1) gives "exit 256", and a failed
  // execv (_exit 127) gives "exit 32512".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("exit " + std::to_string(status));
  return lines;
}

}  // namespace brenvia::test_peers
