/*
 * Sends one device-configuration request from the desktop side to the service over its local
 * socket and returns the service's reply. exchange_device_configuration first makes sure the
 * service is registered and running, starting it when it is found stopped and polling until
 * start_wait runs out. It then connects with retries until connect_wait runs out and checks that
 * the socket's peer process is the service's main process. Only after that check does it write the
 * serialized request as one frame and read one reply frame. Every failure becomes an AgentError,
 * mostly LOCAL_CONFIGURATION_FAILED carrying the platform's Win32-style text.
 */
#include "agent-windows/configuration_pipe_client.hpp"

#include "agent-core/secret.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-windows/configuration_pipe.hpp"
#include "agent-windows/configuration_pipe_frame.hpp"

#include <sys/types.h>

#include <cerrno>
#include <thread>

namespace brenvia::windows {
namespace {

using platform::PlatformError;
using platform::ServiceState;
using platform::win32_failure_text;
using Clock = std::chrono::steady_clock;

// The code defaults to LOCAL_CONFIGURATION_FAILED; callers override it for a service that is not
// registered and for a reply that does not parse.
AgentError failure(std::string_view text, AgentErrorCode code = AgentErrorCode::LOCAL_CONFIGURATION_FAILED) {
  return AgentError::with_message(code, std::string(text));
}

// The message is the action prefix followed by the platform error's text and number, as
// win32_failure_text builds it, always under LOCAL_CONFIGURATION_FAILED.
AgentError win32_failure(std::string_view action, const PlatformError& error) {
  return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, win32_failure_text(action, error));
}

// Runs the service when it is stopped and waits for it to run: its main process id.
Result<pid_t, AgentError> wait_for_running_service(platform::ServiceManager& services,
                                                   const ConfigurationClientOptions& options) {
  auto registered = services.is_registered(options.service_name);
  // A failed registration query is a configuration failure, while a service that simply is not
  // registered is reported as CONFIGURATION_MISSING.
  if (!registered) return fail(win32_failure(kServiceOpenFailedAction, registered.error()));
  if (!*registered) return fail(failure(kServiceNotInstalledText, AgentErrorCode::CONFIGURATION_MISSING));

  // The deadline covers only the polling loop. It is checked after any start request, so with a
  // start_wait of zero there is still one status poll and, when the service is stopped, one start
  // request before the timeout text is returned.
  const auto deadline = Clock::now() + options.start_wait;
  for (;;) {
    auto status = services.status(options.service_name);
    if (!status) return fail(win32_failure(kServiceStatusFailedAction, status.error()));
    // Running is the only success; the main pid returned here is compared with the socket peer's
    // pid before anything is sent.
    if (status->state == ServiceState::running) return status->pid;
    if (status->state == ServiceState::stopped) {
      // Seen stopped again at a later poll: started again.
      // Already starting or running (1056) is no failure: the next poll sees it.
      if (auto started = services.start(options.service_name); !started) {
        // Any start error other than EALREADY ends the wait at once.
        if (started.error().errno_value != EALREADY) {
          return fail(win32_failure(kServiceStartFailedAction, started.error()));
        }
      }
    }
    if (Clock::now() >= deadline) return fail(failure(kServiceStartTimeoutText));
    std::this_thread::sleep_for(options.start_poll);
  }
}

// Only these three Win32 numbers keep the connect loop going; any other error fails at once with
// kPipeConnectFailedAction.
bool worth_retrying(std::uint32_t win32_error) {
  return win32_error == platform::win32::kFileNotFound || win32_error == platform::win32::kAccessDenied ||
         win32_error == platform::win32::kPipeBusy;
}

Result<platform::LocalStream, AgentError> connect_to_service(const ConfigurationClientOptions& options) {
  const auto deadline = Clock::now() + options.connect_wait;
  for (;;) {
    // One attempt per round: the connect itself does not wait for the listener.
    auto stream = platform::connect_local(options.socket_path, Clock::now());
    if (stream) return std::move(*stream);
    // The deadline is checked before the retry test, so any error seen after the deadline is
    // reported with kPipeUnavailableAction, whatever its kind.
    if (Clock::now() >= deadline) return fail(win32_failure(kPipeUnavailableAction, stream.error()));
    if (!worth_retrying(stream.error().win32_error())) {
      return fail(win32_failure(kPipeConnectFailedAction, stream.error()));
    }
    std::this_thread::sleep_for(options.connect_poll);
  }
}

}  // namespace

ConfigurationClientOptions default_configuration_client_options() {
  ConfigurationClientOptions options;
  options.service_name = instance::build_identity().SERVICE_NAME;
  // A socket path that cannot be resolved is left as an empty path rather than failing when the
  // options are built.
  options.socket_path = configuration_pipe_socket_path().value_or(std::filesystem::path());
  return options;
}

Result<DeviceConfigurationResponseV1, AgentError> exchange_device_configuration(
    const DeviceConfigurationRequestV1& request, platform::ServiceManager& services,
    const ConfigurationClientOptions& options) {
  auto service_pid = wait_for_running_service(services, options);
  if (!service_pid) return fail(std::move(service_pid).error());

  auto stream = connect_to_service(options);
  if (!stream) return fail(std::move(stream).error());
  // The process that listens must be the one the service manager names, or the token is not sent.
  auto server = stream->peer();
  // A peer whose credentials cannot be read is refused the same way as a peer with a different
  // pid.
  if (!server || server->pid != *service_pid) return fail(failure(kPipeNotServiceText));

  auto text = write_device_configuration_request(request);
  if (!text) return fail(failure(kRequestEncodeFailedText));
  // From here the serialized request lives only in a buffer that wipes itself.
  const SecretBuffer body = SecretBuffer::take(*text);
  // The size check comes after the take, so an oversized request is also wiped on this early
  // return.
  if (body.size() > kConfigurationFrameLimit) return fail(failure(kRequestTooLargeText));

  // Both frames use kNoDeadline: once the peer has been checked, the exchange waits on the service
  // for as long as it takes.
  if (auto wrote = write_pipe_frame(*stream, body.view(), platform::kNoDeadline); !wrote) {
    return fail(std::move(wrote).error());
  }
  auto reply = read_pipe_frame(*stream, platform::kNoDeadline);
  if (!reply) return fail(std::move(reply).error());
  auto response = read_device_configuration_response(reply->view());
  // A reply that does not parse becomes INVALID_SERVER_RESPONSE; a reply that does parse is
  // returned as it is, even when its success flag is false.
  if (!response) return fail(failure(kResponseInvalidText, AgentErrorCode::INVALID_SERVER_RESPONSE));
  return std::move(*response);
}

}  // namespace brenvia::windows
