/*
 * Lends a device configuration the service's authorization pieces; with_authorization_state
 * exposes the locked context only while its body runs, and apply_accepted_configuration writes the
 * device id there, then publishes the name, sets the capability flags and bumps the generation.
 */
#include "host/configuration_host.hpp"

namespace brenvia::service {

bool ServiceConfigurationHost::with_authorization_state(const std::function<void()>& body) {
  return state_.with_lock([&](DeviceAuthorizationContext& context) {
    context_ = &context;
    // Resets context_ to null on every exit from the lambda, including by exception.
    struct Clear {
      DeviceAuthorizationContext*& slot;
      ~Clear() { slot = nullptr; }
    } clear{context_};
    body();
  });
}

void ServiceConfigurationHost::apply_accepted_configuration(const cloud::MiddlewareDeviceAuthorizationV1& record) {
  if (context_ != nullptr) context_->device_unique_id = record.device_unique_id;
  publish_device_name_(record.device_name);
  set_capability_flags(flags_, record.capabilities);
  flags_.configuration_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace brenvia::service
