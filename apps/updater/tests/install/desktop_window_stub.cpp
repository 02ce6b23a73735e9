// The tests' desktop window: serves the window socket given as argv[1] the way the desktop program does and
// appends each ASK_EXIT and WITHDRAW it takes to the file argv[2]. argv[3] is when it leaves after ASK_EXIT:
// a number of milliseconds, or "never". Copied into the install root as vornpanel, it is the installed
// program the installer looks for.
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent-windows/desktop_window_channel.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string record = argv[2];
  const std::string leave = argv[3];
  std::optional<std::chrono::steady_clock::time_point> leave_at;
  auto note = [&](const char* what) { std::ofstream(record, std::ios::app) << what << "\n"; };
  brenvia::windows::WindowHandlers handlers;
  handlers.ask_exit = [&] {
    note("ASK_EXIT");
    if (leave != "never") leave_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(leave.c_str()));
  };
  handlers.withdraw = [&] { note("WITHDRAW"); };
  handlers.ping = [] { return brenvia::windows::WindowPing{1, {0, 0, 10, 10}}; };
  auto server = brenvia::windows::WindowChannelServer::listen(argv[1], handlers);
  if (!server) return 3;
  std::vector<int> connections;
  for (;;) {
    if (leave_at && std::chrono::steady_clock::now() >= *leave_at) return 0;
    std::vector<pollfd> fds{{server->listening_handle(), POLLIN, 0}};
    for (int fd : connections) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents != 0) {
      if (auto fd = server->accept_waiting()) connections.push_back(*fd);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (!server->serve(fds[i].fd)) std::erase(connections, fds[i].fd);
    }
  }
}
