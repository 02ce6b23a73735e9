// Shared by the machine-control tests: a recording MachineAgentOps fake, a scripted MachineControlHost, and a
// rig that builds MachineControlDependencies over a temporary root (device token, real store), its own flags,
// manual-sync slot and worker status (with a clock the test moves), and the real cloud clients (machine
// shipping included) pointed at an endpoint (the fake cloud).
//
//   MachineControlRig rig(endpoint_);          // ready, SHIPPING_PRINT set, token stored, configuring user set
//   auto response = execute_machine_control_request(rig.dependencies(), operation);
//   ExecutorMachineAgentOps ops(rig.dependencies());
//
// Several rigs may live at once; each keeps its own token path and store.
#pragma once

#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/machine_agent_state.hpp"
#include "machine_control/machine_control.hpp"
#include "machine_control/worker_status.hpp"

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/machine_agent_commands.hpp"
#include "agent-cloud/machine_agent_preview.hpp"
#include "agent-cloud/machine_shipping_cloud.hpp"
#include "agent-cloud/staging_exchange.hpp"
#include "agent-core/encoding.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-windows/device_configuration_credentials.hpp"
#include "peers/device_configuration_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service::testing {

// The SID of the configuring user that rigs record by default.
inline constexpr std::string_view kConfiguringSid = "S-1-22-1-1000";

// "ERROR:<code>" for an ERROR result, else the result kind's text: readable in tables of expectations.
inline std::string outcome_of(const MachineControlRpcResultV1& result) {
  // An ERROR result contributes its body's error code after the "ERROR:" prefix; any other kind
  // falls through to its kind text, so one string column can hold both outcomes and failures.
  if (const auto* body = result.error_body()) return "ERROR:" + body->error_code;
  return std::string(machine_control_result_kind_text(result.kind()));
}
// A response is compared by its result alone; nothing else the response carries reaches the
// string.
inline std::string outcome_of(const MachineControlRpcResponseV1& response) { return outcome_of(response.result); }

// ---- the rig ----

class MachineControlRig {
 public:
  // A monotonic clock that moves only when told.
  struct ManualClock {
    // The clock starts 1000 hours past its zero and moves only through advance(); WorkerStatus
    // reads it through the lambda bound in the constructor, so every status timing in a test
    // follows this value.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    void advance(std::chrono::steady_clock::duration by) { now += by; }
  };

  // `store_path`: the store's file when several processes must share one (the crash tests); by default a
  // fresh one in the rig's root.
  explicit MachineControlRig(const cloud::CloudEndpoint& endpoint,
                             const std::optional<std::filesystem::path>& store_path = std::nullopt)
      : endpoint_(endpoint),
        token_path_(windows::device_token_path()),
        machine_agent_(endpoint),
        label_preview_(endpoint),
        machine_shipping_(cloud::new_shipping_transport(endpoint)),
        authorizer_(endpoint),
        erp_configuration_(endpoint),
        staging_(endpoint),
        worker_status_([clock = &clock] { return clock->now; }) {
    // A failed open is recorded as a non-fatal expectation and leaves store_ empty; the rest of
    // the constructor still runs, so later failures in the same test trace back to this one.
    auto opened = storage::LocalStore::open(store_path.value_or(root_.path() / "store.db"));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    if (opened) store_ = std::move(*opened);
    // These are the defaults a test starts from; the members are public so a test can change them
    // after construction and before its first request.
    flags.ready = true;
    flags.shipping_print = true;
    configuring_user = std::string(kConfiguringSid);
    // store_token uses ASSERT_TRUE inside a void function, so a failed write records a fatal
    // failure and returns from store_token only; the constructor carries on.
    store_token("machine-device-token");
    // The dependencies are built only after the store is open and the token is written; the
    // lambdas in them capture this, so they read the rig's current members at every call rather
    // than copies taken here.
    dependencies_.emplace(MachineControlDependencies{
        flags, token_path_, store_access(), manual_sync, worker_status_, endpoint_, machine_agent_, label_preview_,
        authorizer_, erp_configuration_, staging_,
        DiagnosticCommandDependencies{flags, token_path_, store_access(), endpoint_, [this] { return wall_now; }},
        [this]() -> Result<std::optional<std::string>, AgentError> {
          // The flag is read on every call, so a test can make the configuring-user record
          // unreadable between two requests without rebuilding the rig.
          if (configuring_user_fails) {
            return fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "record unreadable"));
          }
          // Otherwise the current configuring_user is returned, and nullopt passes through as a
          // successful "no user recorded".
          return configuring_user;
        },
        &machine_shipping_});
  }
  // Copying is deleted because the lambdas held in dependencies_ and the StoreAccess from
  // store_access() capture this; a copy would call back into the original rig.
  MachineControlRig(const MachineControlRig&) = delete;
  MachineControlRig& operator=(const MachineControlRig&) = delete;

  // Stable for the rig's life: typed operations keep a pointer to it.
  const MachineControlDependencies& dependencies() const { return *dependencies_; }
  // Each call runs against the same dependencies, so flags, the token and the store changed
  // between calls are seen by the next request.
  MachineControlRpcResponseV1 execute(MachineControlRpcOperationV1 operation) const {
    return execute_machine_control_request(*dependencies_, std::move(operation));
  }

  // The text is turned into its bytes by bytes_of and written through store_token_bytes, which
  // writes to the same token path the dependencies read.
  void store_token(std::string_view token) { store_token_bytes(bytes_of(token)); }
  // The write replaces whatever token is at token_path_; a failed write ends this function with a
  // fatal test failure.
  void store_token_bytes(std::span<const std::uint8_t> bytes) {
    ASSERT_TRUE(windows::write_protected_credential(token_path_, bytes, "S-1-5-18"));
  }
  // std::filesystem::remove returns false rather than throwing when no file is there, so removing
  // twice is harmless.
  void remove_token() { std::filesystem::remove(token_path_); }
  const std::filesystem::path& token_path() const { return token_path_; }

  storage::LocalStore& store() { return *store_; }
  // Every accessor this returns re-reads store_fails when it is called, so setting the flag after
  // the dependencies were built still takes effect.
  StoreAccess store_access() {
    return [this]() -> Result<storage::LocalStore*, AgentError> {
      if (store_fails) {
        return fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "local storage error: disk"));
      }
      // Only the raw pointer is handed out; the rig keeps ownership, and the pointer is null if
      // the open in the constructor failed.
      return store_.get();
    };
  }
  WorkerStatus& worker_status() { return worker_status_; }
  const std::filesystem::path& root() const { return root_.path(); }

  // Declared before worker_status_, so it is constructed first and outlives the status that reads
  // it.
  ManualClock clock;
  // 2026-12-14T08:00:00Z: what the diagnostics commands stamp.
  std::chrono::system_clock::time_point wall_now{std::chrono::seconds(1'797'235'200)};
  // Read by reference through the dependencies, so a test flips capabilities here and the next
  // request sees them.
  ServiceFlags flags;
  ManualSyncSlot manual_sync;
  // When set, every StoreAccess call fails with LOCAL_CONFIGURATION_FAILED instead of returning
  // the store.
  bool store_fails = false;
  std::optional<std::string> configuring_user;
  // When set, the configuring-user reader fails with LOCAL_CONFIGURATION_FAILED whatever
  // configuring_user holds.
  bool configuring_user_fails = false;

 private:
  // The first private member: constructed before token_path_ and store_ and destroyed after them,
  // so the store's file is closed before its directory goes.
  windows::testing::TempRoot root_;
  cloud::CloudEndpoint endpoint_;
  std::filesystem::path token_path_;
  // Empty when the open in the constructor failed.
  std::unique_ptr<storage::LocalStore> store_;
  cloud::CloudMachineAgent machine_agent_;
  cloud::CloudLabelPreview label_preview_;
  // Built from the endpoint's shipping transport; the dependencies hold its address, so it must
  // stay put for the rig's life.
  cloud::CloudMachineShipping machine_shipping_;
  cloud::CloudDeviceAuthorizer authorizer_;
  cloud::CloudErpConfigurationSource erp_configuration_;
  cloud::CloudStagingExchange staging_;
  WorkerStatus worker_status_;
  // Held in an optional so it can be emplaced in the constructor body, after the store is open and
  // the token exists.
  std::optional<MachineControlDependencies> dependencies_;
};

// ---- a recording MachineAgentOps ----

// Every call is recorded as one line ("send_heartbeat", "ack_command <id> <result>" ...) with its arguments kept;
// each operation answers through its `on_*` function, or with a plain success when that is empty. Safe to call
// from several threads (the lease-renewal thread of a test batch runs beside the worker).
class RecordingMachineAgentOps : public MachineAgentOps {
 public:
  // Every operation answers with a Result carrying an AgentError on failure.
  template <class T>
  using Answer = Result<T, AgentError>;

  // Each hook starts empty; an empty hook means the matching method gives its default answer,
  // which is success for most operations and BACKEND_UNAVAILABLE for the profile-revision,
  // preview-snapshot, source-PDF download and upload calls.
  std::function<Answer<MiddlewareDeviceHeartbeatOutV1>(const MiddlewareDeviceHeartbeatInV1&)> on_heartbeat;
  std::function<Answer<MiddlewareDeviceCommandClaimOutV1>(const MiddlewareDeviceCommandClaimInV1&)> on_claim;
  std::function<Answer<MiddlewareDeviceCommandAckOutV1>(std::string_view, const MiddlewareDeviceCommandAckInV1&)> on_ack;
  std::function<Answer<void>(const std::vector<PrinterQueueV1>&)> on_publish_printer_inventory;
  std::function<Answer<DevicePrintProfileRevisionV1>(std::string_view command_id, std::uint32_t version)>
      on_read_print_profile_revision;
  std::function<Answer<LabelPdfPreviewSourceSnapshotV1>(std::string_view command_id)> on_read_preview_source_snapshot;
  std::function<Answer<cloud::PreviewSourcePdf>(std::string_view command_id)> on_download_preview_source_pdf;
  std::function<Answer<LabelPdfPreviewLeaseV1>(std::string_view command_id)> on_renew_preview_lease;
  std::function<Answer<LabelPdfPreviewArtifactV1>(std::string_view command_id, const LabelPdfPreviewArtifactUploadV1&,
                                                  std::span<const std::uint8_t>)>
      on_upload_preview_pdf;
  // One hook serves both sync requests: request_manual_sync passes nullopt and request_source_sync
  // passes its key.
  std::function<Answer<void>(std::optional<ErpSourceKeyV1>)> on_manual_sync;  // none: the full sync
  std::function<Answer<void>(std::string_view test_id)> on_test_erp_connection;
  std::function<Answer<void>(std::string_view test_id)> on_test_staging_connection;
  std::function<Answer<ErpSourcePreviewV1>(const ErpSourceSelectionV1&)> on_preview_erp_source;
  std::function<Answer<void>(std::string_view command_id, const ReadDiagnosticsPayload&)> on_read_diagnostics;
  std::function<Answer<void>(std::string_view command_id)> on_generate_diagnostic_package;

  // What was sent, in call order.
  std::vector<std::string> calls() const {
    // Returns a copy taken under the lock, so a test can read while other threads keep calling.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<MiddlewareDeviceHeartbeatInV1> heartbeats() const {
    std::lock_guard lock(mutex_);
    return heartbeats_;
  }
  std::vector<MiddlewareDeviceCommandClaimInV1> claims() const {
    std::lock_guard lock(mutex_);
    return claims_;
  }
  std::vector<CommandAckOperationBody> acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
  }
  // The bridge session id of every call that carries one, in call order.
  std::vector<std::string> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  // Clears every record under one lock, so calls() and sessions() stay the same length.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    heartbeats_.clear();
    claims_.clear();
    acks_.clear();
    sessions_.clear();
  }

  // The call is recorded before the hook runs, so a failing hook still leaves its line, and the
  // heartbeat copy is kept under the same lock as the line.
  Answer<MiddlewareDeviceHeartbeatOutV1> send_heartbeat(const MiddlewareDeviceHeartbeatInV1& heartbeat) const override {
    record("send_heartbeat", heartbeat.bridge_session_id, [&] { heartbeats_.push_back(heartbeat); });
    if (on_heartbeat) return on_heartbeat(heartbeat);
    return MiddlewareDeviceHeartbeatOutV1{};
  }
  Answer<MiddlewareDeviceCommandClaimOutV1> claim_commands(const MiddlewareDeviceCommandClaimInV1& claim) const override {
    record("claim_commands", claim.bridge_session_id, [&] { claims_.push_back(claim); });
    if (on_claim) return on_claim(claim);
    return MiddlewareDeviceCommandClaimOutV1{};
  }
  Answer<MiddlewareDeviceCommandAckOutV1> ack_command(std::string_view command_id,
                                                      const MiddlewareDeviceCommandAckInV1& ack) const override {
    // The line holds the command id; the full ack body is kept in acks_ together with the id.
    record("ack_command " + std::string(command_id), ack.bridge_session_id,
           [&] { acks_.push_back(CommandAckOperationBody{std::string(command_id), ack}); });
    if (on_ack) return on_ack(command_id, ack);
    return MiddlewareDeviceCommandAckOutV1{};
  }
  Answer<void> publish_printer_inventory(std::string_view bridge_session_id,
                                         const std::vector<PrinterQueueV1>& queues) const override {
    // The queues are not kept here; only the hook sees them.
    record("publish_printer_inventory", bridge_session_id);
    if (on_publish_printer_inventory) return on_publish_printer_inventory(queues);
    return {};
  }
  Answer<DevicePrintProfileRevisionV1> read_print_profile_revision(std::string_view bridge_session_id,
                                                                   std::string_view command_id,
                                                                   std::uint32_t revision_version) const override {
    record("read_print_profile_revision " + std::string(command_id) + " " + std::to_string(revision_version),
           bridge_session_id);
    if (on_read_print_profile_revision) return on_read_print_profile_revision(command_id, revision_version);
    // Without a hook this read fails as if the backend were down, so a test that reaches it has to
    // script it.
    return fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
  Answer<LabelPdfPreviewSourceSnapshotV1> read_preview_source_snapshot(std::string_view bridge_session_id,
                                                                       std::string_view command_id) const override {
    record("read_preview_source_snapshot " + std::string(command_id), bridge_session_id);
    if (on_read_preview_source_snapshot) return on_read_preview_source_snapshot(command_id);
    return fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
  Answer<cloud::PreviewSourcePdf> download_preview_source_pdf(std::string_view bridge_session_id,
                                                              std::string_view command_id) const override {
    record("download_preview_source_pdf " + std::string(command_id), bridge_session_id);
    if (on_download_preview_source_pdf) return on_download_preview_source_pdf(command_id);
    return fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
  Answer<LabelPdfPreviewLeaseV1> renew_preview_lease(std::string_view bridge_session_id,
                                                     std::string_view command_id) const override {
    record("renew_preview_lease " + std::string(command_id), bridge_session_id);
    if (on_renew_preview_lease) return on_renew_preview_lease(command_id);
    // The default lease names the same command id with fixed timestamps.
    return LabelPdfPreviewLeaseV1{std::string(command_id), "2026-12-14T08:05:00Z", "2026-12-14T08:30:00Z"};
  }
  Answer<LabelPdfPreviewArtifactV1> upload_preview_pdf(std::string_view command_id,
                                                       const LabelPdfPreviewArtifactUploadV1& metadata,
                                                       std::span<const std::uint8_t> pdf) const override {
    // The upload has no session argument, so an empty entry is pushed to keep sessions()[i] paired
    // with calls()[i].
    record("upload_preview_pdf " + std::string(command_id), {});
    if (on_upload_preview_pdf) return on_upload_preview_pdf(command_id, metadata, pdf);
    return fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
  Answer<void> request_manual_sync(std::string_view bridge_session_id) const override {
    record("request_manual_sync", bridge_session_id);
    if (on_manual_sync) return on_manual_sync(std::nullopt);
    return {};
  }
  Answer<void> request_source_sync(std::string_view bridge_session_id, ErpSourceKeyV1 source_key) const override {
    // The source key is written as its integer value.
    record("request_source_sync " + std::to_string(static_cast<int>(source_key)), bridge_session_id);
    if (on_manual_sync) return on_manual_sync(source_key);
    return {};
  }
  Answer<void> test_erp_connection(std::string_view bridge_session_id, std::string_view test_id) const override {
    record("test_erp_connection " + std::string(test_id), bridge_session_id);
    if (on_test_erp_connection) return on_test_erp_connection(test_id);
    return {};
  }
  Answer<void> test_staging_connection(std::string_view bridge_session_id, std::string_view test_id) const override {
    record("test_staging_connection " + std::string(test_id), bridge_session_id);
    if (on_test_staging_connection) return on_test_staging_connection(test_id);
    return {};
  }
  Answer<ErpSourcePreviewV1> preview_erp_source(std::string_view bridge_session_id,
                                                const ErpSourceSelectionV1& selection) const override {
    // Only the selection's source key goes into the line; the whole selection reaches the hook.
    record("preview_erp_source " + std::to_string(static_cast<int>(selection.source_key)), bridge_session_id);
    if (on_preview_erp_source) return on_preview_erp_source(selection);
    return ErpSourcePreviewV1{};
  }
  Answer<void> read_diagnostics(std::string_view bridge_session_id, std::string_view command_id,
                                const ReadDiagnosticsPayload& payload) const override {
    record("read_diagnostics " + std::string(command_id), bridge_session_id);
    if (on_read_diagnostics) return on_read_diagnostics(command_id, payload);
    return {};
  }
  Answer<void> generate_diagnostic_package(std::string_view bridge_session_id,
                                           std::string_view command_id) const override {
    record("generate_diagnostic_package " + std::string(command_id), bridge_session_id);
    if (on_generate_diagnostic_package) return on_generate_diagnostic_package(command_id);
    return {};
  }

 private:
  // The line and the session are pushed together under one lock, and keep runs inside it, so a
  // concurrent reader never sees a line without its session or stored argument.
  void record(std::string line, std::string_view session, const std::function<void()>& keep = {}) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    sessions_.emplace_back(session);
    if (keep) keep();
  }

  // Mutable because the overridden operations are const.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<MiddlewareDeviceHeartbeatInV1> heartbeats_;
  mutable std::vector<MiddlewareDeviceCommandClaimInV1> claims_;
  mutable std::vector<CommandAckOperationBody> acks_;
  mutable std::vector<std::string> sessions_;
};

// ---- a scripted MachineControlHost ----

// The catalogue and the print-profile operations answer what the test sets; every call is recorded.
class FakeMachineControlHost : public MachineControlHost {
 public:
  // Each answer member is returned unchanged by its method on every call; the defaults are
  // successes: an empty catalogue, no profile state and no active profile.
  Result<std::vector<PrinterQueueV1>, AgentError> catalog = std::vector<PrinterQueueV1>{};
  Result<void, AgentError> apply_answer{};
  Result<void, AgentError> activate_answer{};
  Result<std::optional<std::uint32_t>, AgentError> profile_state = std::optional<std::uint32_t>{};
  Result<std::optional<windows::ActivePrintProfile>, AgentError> active_profile =
      std::optional<windows::ActivePrintProfile>{};

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<DevicePrintProfileRevisionV1> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }

  Result<std::vector<PrinterQueueV1>, AgentError> collect_printer_catalog() const override {
    record("collect_printer_catalog");
    return catalog;
  }
  // The same catalogue; only the call's name tells the measuring read apart.
  Result<std::vector<PrinterQueueV1>, AgentError> refresh_printer_catalog() const override {
    record("refresh_printer_catalog");
    return catalog;
  }
  Result<void, AgentError> apply_print_profile_revision(const DevicePrintProfileRevisionV1& revision) const override {
    // The line and the kept revision are added under two separate lock acquisitions, and
    // apply_answer is returned whatever it holds.
    record("apply_print_profile_revision " + std::to_string(revision.revision_version));
    {
      std::lock_guard lock(mutex_);
      applied_.push_back(revision);
    }
    return apply_answer;
  }
  Result<void, AgentError> activate_pending_print_profile(std::uint32_t revision_version) const override {
    // Only the version is recorded; activate_answer is returned unchanged.
    record("activate_pending_print_profile " + std::to_string(revision_version));
    return activate_answer;
  }
  Result<std::optional<std::uint32_t>, AgentError> load_print_profile_state() const override {
    record("load_print_profile_state");
    return profile_state;
  }
  Result<std::optional<windows::ActivePrintProfile>, AgentError> read_active_print_profile() const override {
    record("read_active_print_profile");
    return active_profile;
  }

 private:
  // All host calls share one mutex, so calls() returns them in the order they happened across
  // threads.
  void record(std::string line) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<DevicePrintProfileRevisionV1> applied_;
};

}  // namespace brenvia::service::testing
