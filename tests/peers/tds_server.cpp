#include "peers/tds_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

extern char** environ;

namespace brenvia::test_peers {
namespace {

// The "ready port=N" line, or none when the peer ends or stays silent for 10 s.
std::optional<std::uint16_t> read_ready_port(int fd) {
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
    const auto end = buffer.find('\n');
    if (end == std::string::npos) continue;
    const auto at = buffer.find("ready port=");
    if (at == std::string::npos || at > end) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(buffer.substr(at + 11, end - at - 11)));
  }
  return std::nullopt;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

Result<std::unique_ptr<TdsServer>, std::string> TdsServer::start(const std::string& script_json) {
  std::unique_ptr<TdsServer> server(new TdsServer());
  std::string pattern = (std::filesystem::temp_directory_path() / "brenvia-tds-server-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return fail(std::string("cannot make the TDS server's folder"));
  server->workdir_ = pattern;
  const std::string script_path = server->workdir_ + "/script.json";
  const std::string log_path = server->workdir_ + "/requests.log";
  const std::string stderr_path = server->workdir_ + "/stderr.log";
  {
    std::ofstream script(script_path, std::ios::binary);
    script << script_json;
    if (!script) return fail(std::string("cannot write the TDS server's script"));
  }

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::string("cannot make a pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = {BRENVIA_PYTHON3, BRENVIA_TDS_SERVER_SCRIPT, "--script", script_path, "--log",
                                   log_path, "--state", server->workdir_ + "/tables.json"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&server->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    server->pid_ = -1;
    close(pipe_fds[0]);
    return fail(std::string("cannot start ") + BRENVIA_PYTHON3);
  }
  const auto port = read_ready_port(pipe_fds[0]);
  close(pipe_fds[0]);
  if (!port) return fail("the TDS server did not get ready: " + file_text(stderr_path).substr(0, 4000));
  server->port_ = *port;
  return server;
}

TdsServer::~TdsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!workdir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(workdir_, ignored);
  }
}

std::vector<std::string> TdsServer::log() const {
  std::vector<std::string> lines;
  std::ifstream in(workdir_ + "/requests.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string TdsServer::tables() const {
  const std::string text = file_text(workdir_ + "/tables.json");
  return text.empty() ? std::string("{}") : text;
}

}  // namespace brenvia::test_peers
