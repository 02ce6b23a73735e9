// The accept loop both local pipes' servers run (the configuration pipe and the control pipe): one
// listener, one client at a time, the client handed over right after the accept with none of its bytes
// read. What the server does with a client is its own; the loop keeps the listener, records how a
// connection ended and paces the failures:
//   - a listener that cannot be made or fails to accept is made anew after a pause;
//   - an ending the server met is recorded and followed by the pause; one the client caused (it went
//     away, missed a deadline, sent a length out of bounds, or was refused) is recorded without a pause,
//     so a client cannot hold the server back for the clients behind it;
//   - each text is recorded at most once per record gap, so neither a failing listener nor a
//     connect-close loop floods the event record.
#pragma once

#include "agent-platform/local_admission.hpp"
#include "agent-platform/platform_error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace brenvia::windows {

// Why a connection ended: the recorded text, and whether the client brought it about.
struct PipeConnectionEnd {
  std::string text;
  bool client_caused = false;
};

// Failures only the client brings about: it went away (Win32 109), missed a deadline, or announced a
// frame length out of bounds.
bool is_client_caused(const platform::PlatformError& error) noexcept;

struct LocalPipeLoopSettings {
  std::filesystem::path socket_path;
  mode_t socket_mode = 0666;
  int backlog = 4;
  platform::FrameDeadlines deadlines;
  std::chrono::milliseconds failure_pause{250};
  std::chrono::milliseconds record_gap{60000};
  // The texts of a listener that cannot be made and of a failed accept (each ends "（Win32 ").
  std::string_view open_failed_action;
  std::string_view wait_failed_action;
  // Called each time a listener has been made, before any client is accepted on it.
  std::function<void()> listening;
};

// Serves clients until `stop` is requested; never returns otherwise. `serve` gets each accepted client
// and returns how its connection ended when that is to be recorded (none: a quiet end).
void run_local_pipe_loop(const LocalPipeLoopSettings& settings,
                         const std::function<void(std::string_view event, std::string_view detail)>& record_event,
                         const std::function<std::optional<PipeConnectionEnd>(platform::ArrivingClient)>& serve,
                         std::stop_token stop);

}  // namespace brenvia::windows
