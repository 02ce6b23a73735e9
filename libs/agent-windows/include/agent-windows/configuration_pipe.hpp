// The service's end of the configuration pipe: Vornsetup hands the device token that a person
// typed to the service here. One client at a time, one request per connection, for the life of
// the process. Linux stand-in for the named pipe: a Unix-domain stream socket named after the
// pipe in the run folder (mode 0666: any local user may connect, as the pipe admits interactive
// users, and the session check refuses the rest); the client's identity comes from the socket's
// peer credentials.
//
// The socket cannot refuse other users before they connect, as the pipe's access list does, so
// the session check comes right after the accept, before a byte of the client is read: a refused
// client is closed at once (it gets no reply) and the server takes the next one without a pause,
// so clients that may not configure cannot keep out the user who may. An admitted client is held
// to deadlines: its frame must start within io_timeout and, once started, be whole within
// io_timeout; the reply is written within io_timeout. A client that misses them, goes away or
// sends a length out of bounds is disconnected and the failure recorded, without the pause that
// follows the server's own failures; each failure text is recorded at most once per record_gap.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-windows/configuration_pipe_records.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

namespace brenvia::windows {

// The configuration callback: the client's SID text and the request, which it takes over (and
// whose token it wipes); it fills every member of the reply.
using ConfigurationCallback =
    std::function<DeviceConfigurationResponseV1(std::string_view client_sid, DeviceConfigurationRequestV1&& request)>;

struct ConfigurationPipeHooks {
  ConfigurationCallback configure;
  // record_service_event: failures are recorded as "service_start_error" with their text (each
  // text at most once per record_gap).
  std::function<void(std::string_view event, std::string_view detail)> record_event;
  // Called once the whole successful reply is on the wire (the configuration-applied wake flag).
  std::function<void()> configuration_applied;
  // Called each time the socket is listening (the service reports itself running only after the first).
  std::function<void()> listening;
};

struct ConfigurationPipeOptions {
  std::filesystem::path socket_path;
  // Bound on the wait for the request to start, on reading it once started, and on writing the
  // reply.
  std::chrono::milliseconds io_timeout{5000};
  // The pause after a failure the server met (not after a refused client or one the client caused:
  // that would let such clients keep the others out).
  std::chrono::milliseconds failure_pause{250};
  // A failure with the same text as one recorded less than this ago is not recorded again, so a
  // flood of refused or vanishing clients does not flood the event record.
  std::chrono::milliseconds record_gap{60000};
};

// <root>/run/<DATA_DIRECTORY>/<pipe name>: the socket of this build's CONFIGURATION_PIPE.
Result<std::filesystem::path, platform::PlatformError> configuration_pipe_socket_path();

// Serves clients until `stop` is requested (the service passes a token that never is: the
// thread ends with the process). Never fails; every failure is recorded and followed by a pause.
void run_configuration_pipe_server(const ConfigurationPipeHooks& hooks, const ConfigurationPipeOptions& options,
                                   std::stop_token stop = {});

}  // namespace brenvia::windows
