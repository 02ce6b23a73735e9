// Device configuration: a person binds the machine to an organisation by typing the device token
// into Vornsetup, which sends it over the configuration pipe. For every readable request the pipe
// server calls apply_configuration_request with the client's SID text. The first user who
// configures the device is bound to it: later token rotations are accepted only from that user.
// The token is stored only after the cloud accepted it, together with the configuring user's
// record and the switch to automatic start; a failing step puts the previous state back.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/named_mutex.hpp"
#include "agent-windows/configuration_pipe_records.hpp"
#include "agent-windows/device_configuration_authorization.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brenvia::windows {

// Start types and states by their Win32 numbers, as the service-control operations use them.
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
// SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG
inline constexpr std::uint32_t kServiceConfigureAccess = 0x37;

// The service's own registration, opened. Closing is the destructor's, on every path. A failure
// is LOCAL_CONFIGURATION_FAILED with the operation's Chinese text as its message.
class OpenService {
 public:
  virtual ~OpenService() = default;
  virtual Result<std::uint32_t, AgentError> query_service_start_type() = 0;
  virtual Result<std::uint32_t, AgentError> query_service_state() = 0;
  virtual Result<void, AgentError> change_service_start_type(std::uint32_t start_type) = 0;
};

// The service-control operations a configuration needs; the service host provides them.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // A null pointer when the service is not installed; a failure carries the operation's Chinese text.
  virtual Result<std::unique_ptr<OpenService>, AgentError> open_service_handle(std::uint32_t desired_access) = 0;
};

// Held for one configuration: the configure mutex exists only as long as the guard does, and
// is never waited on: a second configuration meanwhile is refused at once.
class ConfigureGuard {
 public:
  const std::string& sid() const noexcept { return sid_; }
  const std::filesystem::path& device_token_path() const noexcept { return token_path_; }

 private:
  friend Result<ConfigureGuard, AgentError> acquire_configure_mutex(std::string_view sid);
  ConfigureGuard(std::string sid, std::filesystem::path token_path, platform::NamedMutex mutex)
      : sid_(std::move(sid)), token_path_(std::move(token_path)), mutex_(std::move(mutex)) {}
  std::string sid_;
  std::filesystem::path token_path_;
  platform::NamedMutex mutex_;
};

// Checks the SID and takes the build's CONFIGURE_MUTEX (a lock file in the run folder); a failure
// is LOCAL_CONFIGURATION_FAILED with a Chinese message.
Result<ConfigureGuard, AgentError> acquire_configure_mutex(std::string_view sid);

// Stores the accepted token and the configuring user's record and switches the service to
// automatic start, or rolls every change back. The error is always LOCAL_CONFIGURATION_FAILED
// with a Chinese message.
Result<void, AgentError> save_device_token(const ConfigureGuard& guard, std::string_view token,
                                           ServiceControl& service_control);

// What the service host lends a configuration.
class ConfigurationHost {
 public:
  virtual ~ConfigurationHost() = default;
  virtual const DeviceAuthorizer& authorizer() = 0;
  virtual ServiceControl& service_control() = 0;
  // Runs `body` holding the authorization-state lock; false, without running it, when the lock
  // is poisoned.
  virtual bool with_authorization_state(const std::function<void()>& body) = 0;
  // Under that lock, after a configuration was stored: the cached device, the published device
  // name, the capability flags and the configuration generation.
  virtual void apply_accepted_configuration(const MiddlewareDeviceAuthorizationV1& record) = 0;
};

// The configuration callback. Never fails: every failure is a reply with success false and the
// error's code (never its message). Takes the request over and wipes its token.
DeviceConfigurationResponseV1 apply_configuration_request(std::string_view client_sid,
                                                          DeviceConfigurationRequestV1 request,
                                                          ConfigurationHost& host);

}  // namespace brenvia::windows
