// Test helper: starts a peer program (a scripted stand-in server) as a child process and waits for the line
// it prints on standard output once it listens. Shared by the fake cloud and the TDS server helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/result.hpp"

namespace brenvia::test_peers {

struct StartedPeer {
  pid_t pid = -1;
  std::string ready_line;  // without the line end
};

// Starts `arguments` (the first is the program's path) with standard input from /dev/null and standard error
// into `stderr_path`, and reads standard output until a line starting with `ready_prefix`. When the peer
// ends, or stays silent past `timeout`, it is killed and the error holds the start of what it wrote to
// standard error.
Result<StartedPeer, std::string> start_peer(std::vector<std::string> arguments, const std::string& stderr_path,
                                            std::string_view ready_prefix, std::chrono::milliseconds timeout);

// SIGKILL and reap; nothing for pid <= 0.
void kill_peer(pid_t pid) noexcept;

// Runs `arguments` (the first is the program's path) to its end: the lines it printed on standard output, and a
// last line "exit <status>" unless it exited with 0.
std::vector<std::string> run_program_lines(std::vector<std::string> arguments);

}  // namespace brenvia::test_peers
