// Vornhost: the service program. It starts the worker threads, hands the three service
// callbacks to the dispatcher and exits when the service has stopped. It reads no arguments and
// no configuration file.
#include "configuration_host.hpp"
#include "device_authorization.hpp"
#include "service_control.hpp"
#include "service_events.hpp"
#include "service_flags.hpp"
#include "service_host.hpp"
#include "worker_threads.hpp"

#include "agent-cloud/device_authorization.hpp"
#include "agent-windows/device_configuration.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace brenvia;

const cloud::CloudDeviceAuthorizer& cloud_authorizer() {
  static const auto* authorizer = new cloud::CloudDeviceAuthorizer();
  return *authorizer;
}

Result<void, std::string> authorize_device_callback() {
  service::AuthorizationDependencies dependencies{
      service::authorization_state(),
      service::service_flags(),
      service::authorization_outcome_code(),
      cloud_authorizer(),
      windows::device_token_path(),
      [] { return service::service_control().ensure_service_start_type(); },
      service::publish_device_name,
  };
  return service::authorize_device(dependencies);
}

windows::DeviceConfigurationResponseV1 apply_configuration_callback(std::string_view client_sid,
                                                                    windows::DeviceConfigurationRequestV1&& request) {
  static auto* host = new service::ServiceConfigurationHost(service::authorization_state(), service::service_flags(),
                                                            cloud_authorizer(), service::service_control(),
                                                            service::publish_device_name);
  return windows::apply_configuration_request(client_sid, std::move(request), *host);
}

}  // namespace

int main() {
  service::start_worker_threads(service::service_flags());
  auto dispatched =
      service::run_service_dispatcher(service::on_service_event, authorize_device_callback, apply_configuration_callback);
  if (!dispatched) service::record_service_event("service_start_error", dispatched.error());
  // Workers may still be inside a cloud or database call: leave without running destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(dispatched ? EXIT_SUCCESS : EXIT_FAILURE);
}
