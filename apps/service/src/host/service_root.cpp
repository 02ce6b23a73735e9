/*
 * Builds the service's object graph from its settings and hands each worker thread and the
 * dispatcher the bundle of references it runs on. The constructor first ties the stop flag into
 * the cloud endpoint and the spooler call limits, then creates the plain cloud clients, the cached
 * wrappers that share one SyncCloudCaches, and machine control's executor view over the uncached
 * clients. Each *_dependencies method returns a fresh bundle that points into members of this
 * root, so a bundle is usable only while the root lives. run() registers seven thread bodies,
 * starts them, and then blocks in the service dispatcher with three callbacks that lead back to
 * this root's methods.
 */
#include "host/service_root.hpp"

#include "machine_control/control_pipe_handler.hpp"

#include "host/service_host.hpp"

#include "agent-core/time.hpp"
#include "agent-render/label_renderer.hpp"
#include "agent-shipping/print_attempt_recovery.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/print_spooler.hpp"
#include "agent-windows/device_configuration_credentials.hpp"
#include "agent-cloud/customer_document_cloud.hpp"
#include "agent-windows/erp_image_download.hpp"

#include <thread>

namespace brenvia::service {

// Leaves service_manager empty, so the constructor falls back to the machine's own service
// manager; the clocks are plain lambdas over the real time functions.
ServiceRootSettings ServiceRootSettings::defaults() {
  ServiceRootSettings settings;
  settings.endpoint = cloud::default_cloud_endpoint();
  settings.token_path = windows::device_token_path();
  settings.product_data_folder = storage::product_data_folder();
  settings.service_name = instance::build_identity().SERVICE_NAME;
  settings.unix_clock = [] { return unix_now(); };
  settings.system_clock = [] { return system_now(); };
  settings.monotonic_clock = [] { return monotonic_now(); };
  return settings;
}

// Members initialise in their declaration order in the header, so monotonic_clock_ is already
// filled when worker_status_ takes it. settings.unix_clock is copied here rather than moved
// because the event recorder below moves it out of settings.
ServiceRoot::ServiceRoot(ServiceRootSettings settings)
    : endpoint_(std::move(settings.endpoint)),
      token_path_(std::move(settings.token_path)),
      service_manager_(settings.service_manager ? std::move(settings.service_manager)
                                                : platform::system_service_manager()),
      unix_clock_(settings.unix_clock ? settings.unix_clock
                                      : std::function<std::int64_t()>([] { return unix_now(); })),
      system_clock_(std::move(settings.system_clock)),
      monotonic_clock_(settings.monotonic_clock ? std::move(settings.monotonic_clock)
                                                : std::function<std::chrono::steady_clock::time_point()>(
                                                      [] { return monotonic_now(); })),
      // A maintenance request wakes the machine-control worker's sleep, as a flag change does.
      worker_status_(monotonic_clock_, [this] { flags_.changed.notify(); }) {
  // Every cloud call of this service gives up as soon as the service is asked to stop.
  endpoint_.stop_requested = &flags_.stop.atomic();
  // So does every call to the print scheduler.
  platform::set_spooler_call_limits({platform::kDefaultSpoolerCallDeadline, &flags_.stop.atomic()});
  // The stop pointer is set on endpoint_ above, before any of the cloud clients below is built
  // from it.
  authorizer_ = std::make_unique<cloud::CloudDeviceAuthorizer>(endpoint_);
  service_control_ = std::make_unique<ServiceControlOperations>(*service_manager_, std::move(settings.service_name));
  // The folder is captured by value so the store can be opened lazily, on the first call through
  // store(), after the settings object is gone.
  store_cell_ = std::make_unique<storage::LocalStoreCell>(
      [folder = settings.product_data_folder] { return storage::open_store_in_data_folder(folder); });
  // The recorder writes under the product data folder's service directory and reaches the store
  // only through the lazy access.
  events_ = std::make_unique<ServiceEventRecorder>(flags_, store(),
                                                   settings.product_data_folder / storage::kServiceDirectoryName,
                                                   std::move(settings.unix_clock));
  // The name callback does the same as the one authorize_device passes: both put the authorized
  // device name into the worker status.
  configuration_host_ = std::make_unique<ServiceConfigurationHost>(
      authorization_state_, flags_, *authorizer_, *service_control_,
      [this](std::optional<std::string> name) { worker_status_.set_status_device_name(std::move(name)); });

  // The plain clients are kept apart from their cached forms: machine control and the
  // customer-document thread use them directly, so they see the cloud's current answers.
  plain_erp_configuration_ = std::make_unique<cloud::CloudErpConfigurationSource>(endpoint_);
  plain_order_review_ = std::make_unique<cloud::CloudOrderReview>(endpoint_);
  erp_uploads_ = std::make_unique<cloud::CloudErpUploader>(endpoint_);
  staging_exchange_ = std::make_unique<cloud::CloudStagingExchange>(endpoint_);
  // One cache object shared by the three cached wrappers below; it is given the configuration
  // generation, the heartbeat hints and the monotonic clock.
  sync_caches_ = std::make_unique<SyncCloudCaches>(flags_.configuration_generation, heartbeat_hints_, monotonic_clock_);
  // Each cached wrapper takes the shared caches and the plain client it stands in front of, so it
  // must be built after both.
  sync_authorizer_ = std::make_unique<CachedDeviceAuthorizer>(*sync_caches_, *authorizer_);
  erp_configuration_ = std::make_unique<CachedErpConfigurationSource>(*sync_caches_, *plain_erp_configuration_);
  order_review_ = std::make_unique<CachedOrderReviewCloud>(*sync_caches_, *plain_order_review_);
  sync_monitoring_ =
      std::make_unique<SyncMonitoring>(store(), flags_.configuration_generation, authorization_state_, system_clock_);
  erp_heartbeat_ = std::make_unique<ErpHeartbeat>(*sync_monitoring_, store(), *erp_uploads_, monotonic_clock_);
  customer_documents_ = std::make_unique<cloud::CloudCustomerDocuments>(endpoint_);
  image_downloader_ = std::make_unique<windows::HttpErpImageDownloader>();
  sync_channels_ = sync::real_sync_channel_bodies();

  machine_agent_cloud_ = std::make_unique<cloud::CloudMachineAgent>(endpoint_);
  label_preview_cloud_ = std::make_unique<cloud::CloudLabelPreview>(endpoint_);
  machine_shipping_cloud_ = std::make_unique<cloud::CloudMachineShipping>(cloud::new_shipping_transport(endpoint_));
  // The executor sees the cloud's answers as they are now: no cached authorization or configuration.
  machine_control_ = std::make_unique<const MachineControlDependencies>(MachineControlDependencies{
      flags_, token_path_, store(), pending_manual_sync_, worker_status_, endpoint_, *machine_agent_cloud_,
      *label_preview_cloud_, *authorizer_, *plain_erp_configuration_, *staging_exchange_, diagnostic_dependencies(),
      [this] { return configuring_user_.read(); }, machine_shipping_cloud_.get()});
  // The typed operations hold *machine_control_ by reference, so they are built only after the
  // executor view exists.
  machine_agent_ops_ = std::make_unique<const ExecutorMachineAgentOps>(*machine_control_);
  shipping_operations_ = std::make_unique<const ExecutorShippingOperations>(*machine_control_, authorization_state_);
  // Refers to print_profile_host_, a plain member declared before machine_control_host_ in the
  // header.
  machine_control_host_ = std::make_unique<const ServiceMachineControlHost>(print_profile_host_);
  printer_backend_ = std::make_unique<const windows::CupsPrinterBackend>();
  // The shipping operations and printer back end must already exist, because this bundle takes
  // them by reference.
  PrintingServices printing{
      *shipping_operations_, *printer_backend_,
      [this](std::string_view bridge_session_id) -> std::unique_ptr<shipping::PrintRecoveryJournal> {
        // Each bridge session gets its own journal object, built over the executor view.
        return std::make_unique<ExecutorPrintRecoveryJournal>(*machine_control_, std::string(bridge_session_id));
      },
      store(),
      [this](std::string_view shipment_unique_id, std::string_view parcel_unique_id, RenderWarningFlags flags) {
        // Render warnings of a parcel are recorded as machine control events through the recorder.
        events_->record_machine_control_event(shipment_unique_id, parcel_unique_id, flags);
      }};
  // A stored failure record ends the failure outbox's quiet wait, as a flag change does.
  printing.failure_stored = [this] { flags_.changed.notify(); };
  // failure_stored is set before the bundle is moved into its const owner; after that it cannot
  // change.
  printing_services_ = std::make_unique<const PrintingServices>(std::move(printing));
  const auto& identity = instance::build_identity();
  // The lock path is kept only when both the run folder and the mutex lock path resolve; otherwise
  // command_session_lock_ stays empty and the worker receives it empty.
  if (auto folder = platform::run_folder(identity.DATA_DIRECTORY)) {
    if (auto lock = platform::mutex_lock_path(*folder, identity.COMMAND_MUTEX)) command_session_lock_ = std::move(*lock);
  }
}

// Replaces the limits set in the constructor with the default deadline and no stop flag, so the
// spooler no longer points at this root's flags once the root is gone.
ServiceRoot::~ServiceRoot() {
  // The stop flag goes with this root.
  platform::set_spooler_call_limits({platform::kDefaultSpoolerCallDeadline, nullptr});
}

namespace {

// A plain sleep: no flag change or maintenance request shortens it.
void real_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// The longest single sleep step handed to the machine-control worker.
constexpr std::chrono::milliseconds kWokenWorkerSleepStep{5000};

}  // namespace

// Built anew on each call; every reference in it points at a member of this root.
SyncRoundRunnerDeps ServiceRoot::sync_round_dependencies() {
  return SyncRoundRunnerDeps{flags_,
                             protected_device_token_reader(token_path_),
                             store(),
                             sync_round_lock_,
                             *sync_authorizer_,
                             *erp_configuration_,
                             *erp_uploads_,
                             *order_review_,
                             *sync_caches_,
                             *sync_monitoring_,
                             *erp_heartbeat_,
                             sync_channels_,
                             monotonic_clock_};
}

// The load and round lambdas capture `rounds` by reference, so the caller must keep it alive for
// as long as the scheduler runs; run() keeps it as a local on the scheduler thread.
SyncSchedulerDeps ServiceRoot::sync_scheduler_dependencies(const SyncRoundRunnerDeps& rounds) {
  return SyncSchedulerDeps{flags_,
                           heartbeat_hints_,
                           pending_manual_sync_,
                           [&rounds] { return load_sync_schedule(rounds); },
                           [&rounds](const SyncTrigger& trigger) { run_scheduled_sync_round(rounds, trigger); },
                           [] { return unix_now(); },
                           monotonic_clock_,
                           real_sleep};
}

// Uses the plain authorizer and ERP configuration source, not the cached wrappers that the sync
// rounds share.
CustomerDocumentThreadDeps ServiceRoot::customer_document_dependencies() {
  // The document passes load the authorization and configuration afresh, not from the round caches.
  return CustomerDocumentThreadDeps{flags_,
                                    heartbeat_hints_,
                                    protected_device_token_reader(token_path_),
                                    store(),
                                    *authorizer_,
                                    *plain_erp_configuration_,
                                    *customer_documents_,
                                    *image_downloader_,
                                    // Its wake flag and ERP_SYNC are watched flags: their changes end the sleep.
                                    flag_woken_sleep(flags_.changed),
                                    [] { return unix_now(); }};
}

ErpHealthMonitorDependencies ServiceRoot::erp_health_dependencies() {
  // The ready flag and ERP_SYNC are watched flags: their changes end the sleep before the next check is due.
  return ErpHealthMonitorDependencies{flags_,      *sync_monitoring_, *erp_heartbeat_, *sync_authorizer_,
                                      *erp_configuration_, token_path_, monotonic_clock_,
                                      flag_woken_sleep(flags_.changed)};
}

// The caller owns `clock`; run() builds it on the exchange thread and keeps it there for the whole
// call.
ErpExchangeThreadDependencies ServiceRoot::erp_exchange_dependencies(const sync::SyncClock& clock) {
  return ErpExchangeThreadDependencies{flags_,      heartbeat_hints_, *sync_caches_, *sync_authorizer_,
                                       *staging_exchange_, store(), token_path_, clock, real_sleep};
}

// The returned access holds a raw pointer to the cell, so it is valid only while this root lives.
// Each call asks the cell for the store, and a storage failure comes back converted to an
// AgentError.
StoreAccess ServiceRoot::store() {
  return [cell = store_cell_.get()]() -> Result<storage::LocalStore*, AgentError> {
    auto store = cell->get();
    if (!store) return fail(storage::storage_agent_error(store.error()));
    return *store;
  };
}

// The dispatcher's event callback and the machine agent's event sink both end here.
void ServiceRoot::on_service_event(std::string_view event, std::string_view detail) {
  events_->on_service_event(event, detail);
}

// The dependencies are built on each call. The start-type check is reduced to a bool, so its error
// detail does not reach authorization.
Result<void, AgentError> ServiceRoot::authorize_device() {
  AuthorizationDependencies dependencies{
      authorization_state_,
      flags_,
      authorization_outcome_,
      *authorizer_,
      token_path_,
      [this] { return service_control_->ensure_service_start_type().has_value(); },
      [this](std::optional<std::string> name) { worker_status_.set_status_device_name(std::move(name)); },
  };
  return service::authorize_device(dependencies);
}

// Moves the request on to the windows layer, which applies it through the configuration host.
windows::DeviceConfigurationResponseV1 ServiceRoot::apply_configuration(
    std::string_view client_sid, windows::DeviceConfigurationRequestV1&& request) {
  return windows::apply_configuration_request(client_sid, std::move(request), *configuration_host_);
}

// Built on each call; its store access shares the same lazy cell as every other bundle.
DiagnosticCommandDependencies ServiceRoot::diagnostic_dependencies() {
  return DiagnosticCommandDependencies{flags_, token_path_, store(), endpoint_, system_clock_};
}

// The empty braces leave that member of the bundle at its default value.
MachineControlWorkerDependencies ServiceRoot::machine_control_worker_dependencies() {
  return MachineControlWorkerDependencies{
      flags_,
      worker_status_,
      heartbeat_hints_,
      authorization_state_,
      authorization_outcome_,
      store(),
      *machine_agent_ops_,
      *machine_control_host_,
      command_session_lock_,
      [this](MachineAgentState& state, const MachineAgentOps& ops, const CommandHandlers& handlers,
             const HeartbeatFacts& facts) {
        // Wraps the cycle so that its events go to the same recorder as the dispatcher's events.
        return run_machine_agent_cycle(state, ops, handlers, facts,
                                       [this](std::string_view event, std::string_view detail) {
                                         on_service_event(event, detail);
                                       });
      },
      monotonic_clock_,
      // A flag change (the service stopping) ends the step early; the worker then looks at the flags at once.
      flag_woken_sleep(flags_.changed),
      {},
      shipping_operations_.get(),
      [this](std::string_view bridge_session_id) { reconcile_print_attempts(bridge_session_id); },
      &delivered_failure_reports_,
      printing_services_.get(),
      [] { return render::open_label_renderer(); },
      // The sleep above is woken by every flag change and maintenance request: the worker need not look
      // five times a second while it waits for its next cycle.
      kWokenWorkerSleepStep};
}

// A new journal is built for each pass; the discarded result means failed rows stay for a later
// pass.
void ServiceRoot::reconcile_print_attempts(std::string_view bridge_session_id) const {
  const ExecutorPrintRecoveryJournal journal(*machine_control_, std::string(bridge_session_id));
  (void)shipping::resume_print_attempt(*shipping_operations_, journal, *printer_backend_, bridge_session_id);
}

// The outbox's delivered reports go into delivered_failure_reports_, the queue the machine-control
// worker drains.
ShippingFailureOutboxDependencies ServiceRoot::shipping_failure_outbox_dependencies() {
  // Plain sleeps between turns: the loop must not post faster than one row per half second, whatever flag changes
  // meanwhile. Its quiet wait ends at a flag change, and a stored failure record is announced as one.
  return ShippingFailureOutboxDependencies{flags_,      authorization_state_, store(), *shipping_operations_,
                                           delivered_failure_reports_, unix_clock_,  real_sleep,
                                           flag_woken_sleep(flags_.changed)};
}

// Without a socket path the failure is recorded as a start error, and the thread then sleeps
// forever, since this body is declared never to return.
void ServiceRoot::serve_control_pipe() {
  auto socket = windows::control_pipe_socket_path();
  if (!socket) {
    on_service_event("service_start_error", socket.error().describe());
    while (true) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  // The handler runs requests over the executor view, the same view the worker uses.
  MachineControlPipeHandler handler(*machine_control_);
  windows::ControlPipeHooks hooks;
  hooks.read_configured_user = [this] { return configuring_user_.read(); };
  hooks.record_event = [this](std::string_view event, std::string_view detail) { on_service_event(event, detail); };
  // Read through the free function, not through anything this root holds.
  hooks.idle_stop_requested = [] { return control_pipe_idle_stop_requested(); };
  // Sets the same atomic the endpoint and the spooler limits watch, with release ordering, so
  // transfers in flight are abandoned.
  hooks.request_service_stop = [this] { flags_.stop.store(true, std::memory_order_release); };
  windows::ControlPipeOptions options;
  options.socket_path = std::move(*socket);
  windows::run_control_pipe_server(handler, hooks, options);
  // The server serves for the life of the process; a thread body must not end while the others run.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The bodies run on the threads that start_worker_threads creates; the dispatcher runs on the
// calling thread.
Result<void, AgentError> ServiceRoot::run() {
  WorkerBodies bodies;
  bodies.control_pipe = [this] { serve_control_pipe(); };
  bodies.machine_control = [this] {
    // Kept local for the worker's whole run, since the bundle is taken by const reference.
    const MachineControlWorkerDependencies dependencies = machine_control_worker_dependencies();
    run_machine_control_worker(dependencies);
  };
  bodies.shipping_failure_outbox = [this] {
    run_shipping_failure_outbox_thread(shipping_failure_outbox_dependencies());
  };
  bodies.erp_sync_scheduler = [this] {
    // Must outlive the scheduler, whose lambdas hold a reference to it; it lives on this thread's
    // stack until the scheduler returns.
    const SyncRoundRunnerDeps rounds = sync_round_dependencies();
    run_sync_scheduler_thread(sync_scheduler_dependencies(rounds));
  };
  bodies.customer_document_sync = [this] { run_customer_document_thread(customer_document_dependencies()); };
  bodies.erp_health_monitor = [this] { run_erp_health_thread(erp_health_dependencies()); };
  bodies.erp_exchange_delivery = [this] {
    // The exchange's due times count from the thread's own start.
    const sync::SteadySyncClock clock;
    run_erp_exchange_delivery_thread(erp_exchange_dependencies(clock));
  };
  // The workers are started before the dispatcher, which blocks until the service has stopped.
  start_worker_threads(flags_, std::move(bodies));
  // Each of the three callbacks only forwards to this root, so its flags and slots are the ones
  // the dispatcher fills.
  return run_service_dispatcher(
      flags_, slots_, [this](std::string_view event, std::string_view detail) { on_service_event(event, detail); },
      [this] { return authorize_device(); },
      [this](std::string_view client_sid, windows::DeviceConfigurationRequestV1&& request) {
        return apply_configuration(client_sid, std::move(request));
      });
}

}  // namespace brenvia::service
