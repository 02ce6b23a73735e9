// The service's composition root: the one owner of Vornhost's shared state (flags, callback slots,
// authorization state and outcome, the worker status, the local store, the cloud endpoint and authorizer, the
// service-control operations, the event recorder, machine control's executor view and typed operations, the
// shipping-failure outbox's delivered-report queue) and of the paths it works on. `main` builds one and never
// destroys it; each thread and command gets references or narrow views from it. Tests build their own, several
// per process if they like.
#pragma once

#include "host/configuration_host.hpp"
#include "host/device_authorization.hpp"
#include "host/diagnostic_query.hpp"
#include "erp_sync/erp_exchange_thread.hpp"
#include "erp_sync/erp_health_monitor.hpp"
#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/machine_control.hpp"
#include "machine_control/machine_control_host.hpp"
#include "machine_control/machine_control_worker.hpp"
#include "host/service_control.hpp"
#include "host/service_events.hpp"
#include "host/service_flags.hpp"
#include "shipping/shipping_failure_outbox.hpp"
#include "shipping/shipping_operations.hpp"
#include "erp_sync/sync_cloud_caches.hpp"
#include "erp_sync/sync_monitoring.hpp"
#include "erp_sync/sync_signals.hpp"
#include "erp_sync/sync_round_runner.hpp"
#include "erp_sync/sync_scheduler.hpp"
#include "erp_sync/customer_document_thread.hpp"
#include "host/store_access.hpp"
#include "machine_control/worker_status.hpp"
#include "host/worker_threads.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/erp_uploads.hpp"
#include "agent-cloud/machine_agent_commands.hpp"
#include "agent-cloud/machine_agent_preview.hpp"
#include "agent-cloud/machine_shipping_cloud.hpp"
#include "agent-cloud/order_review_cloud.hpp"
#include "agent-cloud/staging_exchange.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-windows/device_configuration_credentials.hpp"
#include "agent-windows/print_profile_storage.hpp"
#include "agent-windows/printer_job.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brenvia::service {

// Where one service instance lives and what it talks to. `defaults()` gives the build's own values.
struct ServiceRootSettings {
  cloud::CloudEndpoint endpoint;
  std::filesystem::path token_path;
  std::filesystem::path product_data_folder;  // the store and the health log live in its Service folder
  std::string service_name;
  // The service manager back end; none means the machine's own.
  std::unique_ptr<platform::ServiceManager> service_manager;
  std::function<std::int64_t()> unix_clock;
  std::function<std::chrono::system_clock::time_point()> system_clock;
  // Ages of the cloud caches, the heartbeat throttle and the health monitor's due times; none means the
  // monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;

  static ServiceRootSettings defaults();
};

class ServiceRoot {
 public:
  explicit ServiceRoot(ServiceRootSettings settings);
  ServiceRoot(const ServiceRoot&) = delete;
  ServiceRoot& operator=(const ServiceRoot&) = delete;
  ~ServiceRoot();

  ServiceFlags& flags() noexcept { return flags_; }
  ServiceCallbackSlots& slots() noexcept { return slots_; }
  MachineHeartbeatHints& heartbeat_hints() noexcept { return heartbeat_hints_; }
  ManualSyncSlot& pending_manual_sync() noexcept { return pending_manual_sync_; }
  AuthorizationState& authorization_state() noexcept { return authorization_state_; }
  std::atomic<std::uint8_t>& authorization_outcome() noexcept { return authorization_outcome_; }
  // The machine-control worker's status, the device name of the last authorization included.
  WorkerStatus& worker_status() noexcept { return worker_status_; }
  // The endpoint every cloud call of this service uses: a transfer in flight is abandoned once stop is set.
  const cloud::CloudEndpoint& endpoint() const noexcept { return endpoint_; }
  const cloud::DeviceAuthorizer& authorizer() const noexcept { return *authorizer_; }
  ServiceControlOperations& service_control() noexcept { return *service_control_; }
  ServiceEventRecorder& events() noexcept { return *events_; }
  // The store, opened on first use; a failed opening stays failed.
  StoreAccess store();
  const std::filesystem::path& token_path() const noexcept { return token_path_; }

  // The ERP sync's shared pieces: the cloud caches with the cached forms of their three ports (what every sync
  // thread is handed), the plain upload and exchange clients, the monitoring and the ERP heartbeat.
  SyncCloudCaches& sync_caches() noexcept { return *sync_caches_; }
  const cloud::DeviceAuthorizer& sync_authorizer() const noexcept { return *sync_authorizer_; }
  const cloud::ErpConfigurationSource& erp_configuration_source() const noexcept { return *erp_configuration_; }
  const cloud::OrderReviewCloud& order_review_cloud() const noexcept { return *order_review_; }
  const cloud::ErpUploadCloud& erp_uploads() const noexcept { return *erp_uploads_; }
  const cloud::StagingExchangeCloud& staging_exchange() const noexcept { return *staging_exchange_; }
  SyncMonitoring& sync_monitoring() noexcept { return *sync_monitoring_; }
  ErpHeartbeat& erp_heartbeat() noexcept { return *erp_heartbeat_; }

  // What the ERP threads run on, with real sleeps.
  SyncRoundRunnerDeps sync_round_dependencies();
  SyncSchedulerDeps sync_scheduler_dependencies(const SyncRoundRunnerDeps& rounds);
  CustomerDocumentThreadDeps customer_document_dependencies();
  ErpHealthMonitorDependencies erp_health_dependencies();
  ErpExchangeThreadDependencies erp_exchange_dependencies(const sync::SyncClock& clock);

  // The dispatcher's three callbacks.
  void on_service_event(std::string_view event, std::string_view detail);
  Result<void, AgentError> authorize_device();
  windows::DeviceConfigurationResponseV1 apply_configuration(std::string_view client_sid,
                                                             windows::DeviceConfigurationRequestV1&& request);

  // What the two diagnostic commands see of the root.
  DiagnosticCommandDependencies diagnostic_dependencies();

  // Machine control: the executor's view of the root, the typed operations over it, the printer and
  // print-profile host, and what the worker thread runs on (real clock and sleeps).
  const MachineControlDependencies& machine_control() const noexcept { return *machine_control_; }
  const MachineAgentOps& machine_agent_ops() const noexcept { return *machine_agent_ops_; }
  // The cloud's shipping operations over the executor (and the failure outbox's direct report).
  const shipping::ShippingOperations& shipping_operations() const noexcept { return *shipping_operations_; }
  const MachineControlHost& machine_control_host() const noexcept { return *machine_control_host_; }
  // The one printer back end (CUPS) every print, probe and job read of this service goes through.
  const windows::PrinterBackend& printer_backend() const noexcept { return *printer_backend_; }
  // One recovery pass over the print-attempt journal under `bridge_session_id`; its failure is dropped (the
  // rows wait for the next pass).
  void reconcile_print_attempts(std::string_view bridge_session_id) const;
  MachineControlWorkerDependencies machine_control_worker_dependencies();
  // The reports the outbox worker delivered, for the machine-control worker to drain; and what the outbox worker
  // runs on (real clock and sleeps).
  DeliveredFailureReportQueue& delivered_failure_reports() noexcept { return delivered_failure_reports_; }
  ShippingFailureOutboxDependencies shipping_failure_outbox_dependencies();

  // The control pipe server's thread body: serves the desktop program and the updater; never returns.
  [[noreturn]] void serve_control_pipe();

  // Starts the workers, runs the dispatcher until the service has stopped; the error is what main records.
  Result<void, AgentError> run();

 private:
  ServiceFlags flags_;
  MachineHeartbeatHints heartbeat_hints_{flags_.changed};
  ManualSyncSlot pending_manual_sync_;
  ServiceCallbackSlots slots_;
  AuthorizationState authorization_state_;
  std::atomic<std::uint8_t> authorization_outcome_{kOutcomeAuthorized};
  cloud::CloudEndpoint endpoint_;
  std::filesystem::path token_path_;
  // Read before every control-pipe request (the server's checks and the handler): decrypted only when changed.
  windows::ConfiguringUserRecordReader configuring_user_;
  std::unique_ptr<const cloud::DeviceAuthorizer> authorizer_;
  std::unique_ptr<platform::ServiceManager> service_manager_;
  std::unique_ptr<ServiceControlOperations> service_control_;
  std::unique_ptr<storage::LocalStoreCell> store_cell_;
  std::unique_ptr<ServiceEventRecorder> events_;
  std::unique_ptr<ServiceConfigurationHost> configuration_host_;
  std::function<std::int64_t()> unix_clock_;
  std::function<std::chrono::system_clock::time_point()> system_clock_;
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock_;
  WorkerStatus worker_status_;

  std::unique_ptr<const cloud::ErpConfigurationSource> plain_erp_configuration_;
  std::unique_ptr<const cloud::OrderReviewCloud> plain_order_review_;
  std::unique_ptr<const cloud::ErpUploadCloud> erp_uploads_;
  std::unique_ptr<const cloud::StagingExchangeCloud> staging_exchange_;
  std::unique_ptr<SyncCloudCaches> sync_caches_;
  std::unique_ptr<const CachedDeviceAuthorizer> sync_authorizer_;
  std::unique_ptr<const CachedErpConfigurationSource> erp_configuration_;
  std::unique_ptr<const CachedOrderReviewCloud> order_review_;
  std::unique_ptr<SyncMonitoring> sync_monitoring_;
  std::unique_ptr<ErpHeartbeat> erp_heartbeat_;
  std::unique_ptr<const cloud::CustomerDocumentCloud> customer_documents_;
  std::unique_ptr<const windows::ErpImageDownloader> image_downloader_;
  // One round at a time in the process; the round only tries it.
  std::mutex sync_round_lock_;
  sync::SyncChannelBodies sync_channels_;

  std::unique_ptr<const cloud::MachineAgentCloud> machine_agent_cloud_;
  std::unique_ptr<const cloud::LabelPreviewCloud> label_preview_cloud_;
  std::unique_ptr<const cloud::MachineShippingCloud> machine_shipping_cloud_;
  std::unique_ptr<const MachineControlDependencies> machine_control_;
  std::unique_ptr<const ExecutorMachineAgentOps> machine_agent_ops_;
  std::unique_ptr<const ExecutorShippingOperations> shipping_operations_;
  windows::PrintProfileHost print_profile_host_;
  std::unique_ptr<const ServiceMachineControlHost> machine_control_host_;
  std::unique_ptr<const windows::PrinterBackend> printer_backend_;
  std::unique_ptr<const PrintingServices> printing_services_;
  DeliveredFailureReportQueue delivered_failure_reports_;
  // The machine-wide command session's lock file; none when the run folder cannot be named.
  std::optional<std::filesystem::path> command_session_lock_;
};

}  // namespace brenvia::service
