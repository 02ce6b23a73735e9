// The running service's view of its own registration: open it, read its start type and state,
// change its start type. Over the platform's service manager (systemd's layout); the texts are
// the system's own and end with the Win32 number.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/device_configuration.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace brenvia::service {

class ServiceControlOperations final : public windows::ServiceControl {
 public:
  ServiceControlOperations(platform::ServiceManager& manager, std::string service_name)
      : manager_(manager), service_name_(std::move(service_name)) {}

  // A null pointer when the service is not registered.
  Result<std::unique_ptr<windows::OpenService>, AgentError> open_service_handle(std::uint32_t desired_access) override;

  // After every successful authorization: the service starts with the machine. Fails when the
  // service is not registered.
  Result<void, AgentError> ensure_service_start_type();

 private:
  platform::ServiceManager& manager_;
  std::string service_name_;
};

}  // namespace brenvia::service
