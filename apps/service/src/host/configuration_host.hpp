// What the service lends a device configuration: its authorization state, the cloud authorizer,
// its service-control operations, and the flags an applied configuration sets.
#pragma once

#include "host/device_authorization.hpp"
#include "host/service_flags.hpp"

#include "agent-cloud/device_authorization.hpp"
#include "agent-windows/device_configuration.hpp"

#include <functional>
#include <optional>
#include <string>

namespace brenvia::service {

class ServiceConfigurationHost final : public windows::ConfigurationHost {
 public:
  ServiceConfigurationHost(AuthorizationState& state, ServiceFlags& flags, const cloud::DeviceAuthorizer& authorizer,
                           windows::ServiceControl& control,
                           std::function<void(std::optional<std::string>)> publish_device_name)
      : state_(state),
        flags_(flags),
        authorizer_(authorizer),
        control_(control),
        publish_device_name_(std::move(publish_device_name)) {}

  const cloud::DeviceAuthorizer& authorizer() override { return authorizer_; }
  windows::ServiceControl& service_control() override { return control_; }
  bool with_authorization_state(const std::function<void()>& body) override;
  void apply_accepted_configuration(const cloud::MiddlewareDeviceAuthorizationV1& record) override;

 private:
  AuthorizationState& state_;
  ServiceFlags& flags_;
  const cloud::DeviceAuthorizer& authorizer_;
  windows::ServiceControl& control_;
  std::function<void(std::optional<std::string>)> publish_device_name_;
  // Only touched while the authorization-state lock is held.
  DeviceAuthorizationContext* context_ = nullptr;
};

}  // namespace brenvia::service
