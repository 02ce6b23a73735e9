// A control-pipe client for the tests, run as a program of its own so that the server sees a real
// process: its uid, its session and its program image (the tests copy it as "vornpanel" where full
// access wants it). It runs the steps given as arguments on one connection and prints what it reads:
//
//   control-pipe-test-client <socket> [--uid=N] step...
//     req:<text>   write one frame holding <text>
//     reqfile:<path>  write one frame holding the file's bytes (requests too long for an argument)
//     chunk:<n>    write one frame of n bytes
//     reply        read one frame; prints "reply <text>"
//     rawchunk     read one frame; prints "chunk <size>"
//   A read that finds the stream ended prints "end" and stops; a failed write is ignored (the server may
//   have answered and closed before reading the rest).
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  using namespace brenvia;
  if (argc < 2) return 2;
  int next = 2;
  if (argc > 2 && std::string_view(argv[2]).starts_with("--uid=")) {
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2] + 6, nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(uid, uid, uid) != 0) {
      return 3;
    }
    next = 3;
  }
  const auto deadline = platform::deadline_after(std::chrono::seconds(30));
  auto stream = platform::connect_local(argv[1], deadline);
  if (!stream) {
    std::printf("connect-failed %d\n", stream.error().errno_value);
    return 0;
  }
  for (int i = next; i < argc; ++i) {
    const std::string_view step = argv[i];
    if (step.starts_with("req:")) {
      (void)platform::write_frame(*stream, step.substr(4), deadline);
    } else if (step.starts_with("reqfile:")) {
      std::ifstream file(std::string(step.substr(8)), std::ios::binary);
      if (!file.is_open()) return 5;
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      (void)platform::write_frame(*stream, text, deadline);
    } else if (step.starts_with("chunk:")) {
      const std::string bytes(std::strtoul(argv[i] + 6, nullptr, 10), 'c');
      (void)platform::write_frame(*stream, bytes, deadline);
    } else if (step == "reply" || step == "rawchunk") {
      auto frame = platform::read_frame(*stream, 64u << 20, deadline);
      if (!frame) {
        std::printf("end\n");
        return 0;
      }
      if (step == "reply") {
        std::printf("reply %.*s\n", static_cast<int>(frame->size()), reinterpret_cast<const char*>(frame->data()));
      } else {
        std::printf("chunk %zu\n", frame->size());
      }
    } else {
      return 4;
    }
  }
  return 0;
}
