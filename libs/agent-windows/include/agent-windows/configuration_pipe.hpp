// The service's end of the configuration pipe: Vornsetup hands the device token that a person
// typed to the service here. One client at a time, one request per connection, for the life of
// the process. Linux stand-in for the named pipe: a Unix-domain stream socket named after the
// pipe in the run folder (mode 0666: any local user may connect, as the pipe admits interactive
// users, and the session check below refuses the rest); the client's identity comes from the
// socket's peer credentials.
//
// Unlike the pipe it replaces, each frame is read under a deadline: a client that connects and
// stays silent would otherwise hold the only instance, and with it every token configuration,
// until the service restarted. Such a client is disconnected and the failure recorded.
#pragma once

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
  // record_service_event: every failure is recorded as "service_start_error" with its text.
  std::function<void(std::string_view event, std::string_view detail)> record_event;
  // Called once the whole successful reply is on the wire (the configuration-applied wake flag).
  std::function<void()> configuration_applied;
};

struct ConfigurationPipeOptions {
  std::filesystem::path socket_path;
  // Bound on reading each frame and on writing the reply.
  std::chrono::milliseconds io_timeout{5000};
  // The pause after a failed pass.
  std::chrono::milliseconds failure_pause{250};
};

// <root>/run/<DATA_DIRECTORY>/<pipe name>: the socket of this build's CONFIGURATION_PIPE.
Result<std::filesystem::path, platform::PlatformError> configuration_pipe_socket_path();

// Serves clients until `stop` is requested (the service passes a token that never is: the
// thread ends with the process). Never fails; every failure is recorded and followed by a pause.
void run_configuration_pipe_server(const ConfigurationPipeHooks& hooks, const ConfigurationPipeOptions& options,
                                   std::stop_token stop = {});

}  // namespace brenvia::windows
