/*
 * Runs the listener loop. open_listener makes the socket's folder and listener, accept_client
 * waits for one client in short slices so a stop request is seen, and serve takes each client.
 * Every ending, whether from making the listener, accepting or serving, goes through one record
 * step. That step passes the ending to FailureRecordLimiter before the event callback and pauses
 * unless the client caused it. The listener is kept across clients and dropped only when an accept
 * fails.
 */
#include "local_pipe_loop.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/local_socket.hpp"

#include "failure_record_limiter.hpp"

#include <cerrno>
#include <thread>

namespace brenvia::windows {
namespace {

// How long one accept waits before the stop request is looked at again; a server that nobody can stop (the
// service's own, which lives as long as the process) waits for its next client without waking in between.
constexpr std::chrono::milliseconds kAcceptSlice{200};
constexpr std::chrono::milliseconds kUnstoppableAcceptSlice{std::chrono::hours(1)};

constexpr std::string_view kEventName = "service_start_error";

// Sleeps in steps of at most 50 ms and checks stop between steps, so a 250 ms pause takes five
// steps and a stop ends it within about 50 ms.
void pause(std::chrono::milliseconds duration, const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

Result<platform::LocalServer, PipeConnectionEnd> open_listener(const LocalPipeLoopSettings& settings) {
  // Folders up to the socket's parent are created with mode 0755. Failures carry the open action
  // text and are never client-caused, so the loop pauses before the next try.
  if (auto made = platform::create_folders(settings.socket_path.parent_path(), 0755); !made) {
    return fail(PipeConnectionEnd{platform::win32_failure_text(settings.open_failed_action, made.error())});
  }
  platform::LocalServerOptions options;
  options.socket_mode = settings.socket_mode;
  options.backlog = settings.backlog;
  auto listener = platform::LocalServer::listen(settings.socket_path, options);
  if (!listener) {
    return fail(PipeConnectionEnd{platform::win32_failure_text(settings.open_failed_action, listener.error())});
  }
  return std::move(*listener);
}

}  // namespace

bool is_client_caused(const platform::PlatformError& error) noexcept {
  // Message too large, a timed-out frame, or a Win32 broken pipe.
  return error.errno_value == EMSGSIZE || error.timed_out() || error.win32_error() == platform::win32::kBrokenPipe;
}

void run_local_pipe_loop(const LocalPipeLoopSettings& settings,
                         const std::function<void(std::string_view event, std::string_view detail)>& record_event,
                         const std::function<std::optional<PipeConnectionEnd>(platform::ArrivingClient)>& serve,
                         std::stop_token stop) {
  FailureRecordLimiter limiter(settings.record_gap);
  auto record = [&](const PipeConnectionEnd& end) {
    // The limiter is asked only when a callback exists, so without one no text is counted. The
    // pause runs whether or not the text was admitted.
    if (record_event && limiter.admit(end.text)) record_event(kEventName, end.text);
    if (!end.client_caused) pause(settings.failure_pause, stop);
  };

  std::optional<platform::LocalServer> listener;
  while (!stop.stop_requested()) {
    if (!listener) {
      auto opened = open_listener(settings);
      if (!opened) {
        // The next pass tries again after the pause, unless a stop was requested in the meantime.
        record(opened.error());
        continue;
      }
      listener.emplace(std::move(*opened));
      if (settings.listening) settings.listening();
    }
    // With no possible stop there is nothing to check between slices, so each accept waits up to
    // an hour.
    const auto slice = stop.stop_possible() ? kAcceptSlice : kUnstoppableAcceptSlice;
    auto arriving = platform::accept_client(*listener, platform::deadline_after(slice), settings.deadlines);
    if (!arriving) {
      // A timed-out accept is the normal end of a slice, not a failure; it is neither recorded nor
      // followed by a pause.
      if (arriving.error().timed_out()) continue;
      // A listener that fails to accept is made anew on the next pass.
      listener.reset();
      record(PipeConnectionEnd{platform::win32_failure_text(settings.wait_failed_action, arriving.error())});
      continue;
    }
    // A serve that returns none is a quiet end: nothing is recorded and there is no pause.
    if (auto end = serve(std::move(*arriving))) record(*end);
  }
}

}  // namespace brenvia::windows
