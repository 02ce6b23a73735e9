/*
 * Builds the service from its settings: cloud endpoint, device authorizer, service-control
 * operations, a lazily opened local store, the event recorder and the configuration host.
 * ServiceRoot owns all of these and wires them to its own flags_. run starts the worker threads,
 * then blocks in the dispatcher with three callbacks that forward to the recorder, the
 * authorization routine and the configuration host. The constructor's order matters: the
 * authorizer and service control must exist before the configuration host, which takes references
 * to them.
 */
#include "service_root.hpp"

#include "service_host.hpp"

#include "agent-core/time.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

namespace brenvia::service {

// service_manager is left empty, so the constructor falls back to the system service manager.
ServiceRootSettings ServiceRootSettings::defaults() {
  ServiceRootSettings settings;
  settings.endpoint = cloud::default_cloud_endpoint();
  settings.token_path = windows::device_token_path();
  settings.product_data_folder = storage::product_data_folder();
  settings.service_name = instance::build_identity().SERVICE_NAME;
  settings.unix_clock = [] { return unix_now(); };
  settings.system_clock = [] { return system_now(); };
  return settings;
}

ServiceRoot::ServiceRoot(ServiceRootSettings settings)
    : endpoint_(std::move(settings.endpoint)),
      token_path_(std::move(settings.token_path)),
      service_manager_(settings.service_manager ? std::move(settings.service_manager)
                                                : platform::system_service_manager()),
      system_clock_(std::move(settings.system_clock)) {
  // Every cloud call of this service gives up as soon as the service is asked to stop.
  endpoint_.stop_requested = &flags_.stop.atomic();
  authorizer_ = std::make_unique<cloud::CloudDeviceAuthorizer>(endpoint_);
  service_control_ = std::make_unique<ServiceControlOperations>(*service_manager_, std::move(settings.service_name));
  // The store is not opened here; the cell opens it from the copied folder when first asked.
  store_cell_ = std::make_unique<storage::LocalStoreCell>(
      [folder = settings.product_data_folder] { return storage::open_store_in_data_folder(folder); });
  // The recorder's directory comes from the settings folder, so a test folder redirects the
  // fallback log too.
  events_ = std::make_unique<ServiceEventRecorder>(flags_, store(),
                                                   settings.product_data_folder / storage::kServiceDirectoryName,
                                                   std::move(settings.unix_clock));
  configuration_host_ = std::make_unique<ServiceConfigurationHost>(
      authorization_state_, flags_, *authorizer_, *service_control_,
      [this](std::optional<std::string> name) { device_name_.publish(std::move(name)); });
}

StoreAccess ServiceRoot::store() {
  // Captures the raw cell pointer, so the getter is valid only while this root lives. Store errors
  // are converted to AgentError.
  return [cell = store_cell_.get()]() -> Result<storage::LocalStore*, AgentError> {
    auto store = cell->get();
    if (!store) return fail(storage::storage_agent_error(store.error()));
    return *store;
  };
}

void ServiceRoot::on_service_event(std::string_view event, std::string_view detail) {
  events_->on_service_event(event, detail);
}

Result<void, AgentError> ServiceRoot::authorize_device() {
  // Rebuilt on each call; the start-type check is reduced to whether it succeeded.
  AuthorizationDependencies dependencies{
      authorization_state_,
      flags_,
      authorization_outcome_,
      *authorizer_,
      token_path_,
      [this] { return service_control_->ensure_service_start_type().has_value(); },
      [this](std::optional<std::string> name) { device_name_.publish(std::move(name)); },
  };
  return service::authorize_device(dependencies);
}

windows::DeviceConfigurationResponseV1 ServiceRoot::apply_configuration(
    std::string_view client_sid, windows::DeviceConfigurationRequestV1&& request) {
  return windows::apply_configuration_request(client_sid, std::move(request), *configuration_host_);
}

DiagnosticCommandDependencies ServiceRoot::diagnostic_dependencies() {
  return DiagnosticCommandDependencies{flags_, token_path_, store(), endpoint_, system_clock_};
}

Result<void, AgentError> ServiceRoot::run() {
  // Workers start before the dispatcher blocks, so they already run when the service reports
  // running.
  start_worker_threads(flags_);
  return run_service_dispatcher(
      flags_, slots_, [this](std::string_view event, std::string_view detail) { on_service_event(event, detail); },
      [this] { return authorize_device(); },
      [this](std::string_view client_sid, windows::DeviceConfigurationRequestV1&& request) {
        return apply_configuration(client_sid, std::move(request));
      });
}

}  // namespace brenvia::service
