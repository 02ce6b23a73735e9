#include "machine_control/machine_control_worker.hpp"

#include "host/diagnostic_query.hpp"  // has_any_capability
#include "shipping/automatic_run.hpp"
#include "shipping/print_check_service.hpp"

#include "agent-platform/named_mutex.hpp"
#include "agent-platform/process.hpp"
#include "agent-protocol/service_background_status.hpp"
#include "agent-render/label_render.hpp"
#include "agent-storage/print_recovery.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace brenvia::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kFirstReadyPoll{200};
constexpr milliseconds kMaintenanceGrantPause{200};
constexpr milliseconds kNoCapabilityPause{500};
constexpr seconds kSessionBusyPause{2};
constexpr std::uint32_t kLongestBackoffSeconds = 30;

std::atomic<std::uint64_t> bridge_session_counter{0};

std::uint64_t hint_value(const std::optional<std::uint64_t>& version) noexcept {
  return version.value_or(kNoPublishedVersion);
}

class Worker {
 public:
  explicit Worker(const MachineControlWorkerDependencies& d)
      : d_(d),
        renderer_(d.open_renderer ? std::optional<render::LabelRenderer>(d.open_renderer()) : std::nullopt),
        // The template table's keys whether or not the renderer opened.
        renderer_runtime_{renderer_ && renderer_->ready(), render::list_renderer_capabilities()},
        generation_(d.flags.configuration_generation.load(std::memory_order_acquire)) {
    state_ = std::make_unique<MachineAgentState>(make_session_id());
  }

  void run() {
    ReadyFollower follower;
    while (true) {
      switch (follower.look(d_.flags)) {
        case ReadyFollower::Look::End:
          release_session();
          return;
        case ReadyFollower::Look::Wait:
          d_.sleep(kFirstReadyPoll);
          continue;
        case ReadyFollower::Look::Work:
          break;
      }
      iterate();
    }
  }

 private:
  std::string make_session_id() const { return d_.new_session_id ? d_.new_session_id() : new_bridge_session_id(); }

  bool generation_changed() const noexcept {
    return d_.flags.configuration_generation.load(std::memory_order_acquire) != generation_;
  }

  // A new configuration is a new bridge session: everything the old one remembered is dropped.
  void start_new_session() {
    state_ = std::make_unique<MachineAgentState>(make_session_id());
    reset_automatic_run(auto_run_);
    d_.status.clear_print_check_state();
    backoff_seconds_ = 1;
    last_published_inventory_.reset();
    generation_ = d_.flags.configuration_generation.load(std::memory_order_acquire);
  }

  void publish(std::uint8_t status_code) { d_.status.publish_worker_status(status_code, state_->active_run_id); }

  void release_session() noexcept {
    if (session_) session_->release();
    session_.reset();
  }

  // Sleeps, cut short by a maintenance request that waits for its answer. A request that must be refused is
  // refused here, and the first such refusal hands the worker back for one early cycle (it refuses and goes on
  // with its cycle); the sleep after that cycle only finishes the interrupted one, and refuses in place. So a
  // client that keeps asking while a print attempt is unfinished drives no more than one extra cycle per sleep,
  // while a request that can be granted still ends any sleep at once.
  void pause(milliseconds duration) {
    const bool finishing = unfinished_sleep_end_.has_value();
    const auto end = finishing ? *unfinished_sleep_end_ : d_.now() + duration;
    unfinished_sleep_end_.reset();
    while (true) {
      const auto now = d_.now();
      if (now >= end) return;
      if (!sleep_unless_maintenance(d_, std::chrono::ceil<milliseconds>(end - now))) return;
      if (!maintenance_must_be_refused()) return;  // the iteration grants it
      d_.status.clear_maintenance_request();
      if (!finishing) {
        unfinished_sleep_end_ = end;
        return;
      }
    }
  }

  void sleep_backing_off() {
    pause(seconds(backoff_seconds_));
    backoff_seconds_ = std::min(2 * backoff_seconds_, kLongestBackoffSeconds);
  }

  // Maintenance may not start while a run is active or a print attempt is unfinished, nor when that cannot be
  // told because the store does not open or list.
  bool maintenance_must_be_refused() const {
    bool unsure_or_busy = true;
    if (auto store = d_.store()) {
      if (auto incomplete = storage::list_incomplete_print_recoveries(**store)) unsure_or_busy = !incomplete->empty();
    }
    return state_->active_run_id.has_value() || unsure_or_busy;
  }

  // A shipment whose failure report the cloud accepted may be picked by the automatic run again; reports of
  // another device are dropped, and without an authorized device the queue is left as it is.
  void take_delivered_failures() {
    if (d_.delivered_failures == nullptr) return;
    auto device = current_device_authorization(d_.authorization);
    if (!device) return;
    std::vector<std::string> shipments;
    for (auto& report : d_.delivered_failures->take_all()) {
      if (report.device_unique_id == *device) shipments.push_back(std::move(report.shipment_unique_id));
    }
    lift_exclusions(auto_run_, shipments);
  }

  enum class SessionTry : std::uint8_t { Held, Busy, Failed };
  SessionTry take_session() {
    if (session_) return SessionTry::Held;
    if (!d_.command_session_lock) return SessionTry::Failed;
    auto taken = platform::NamedMutex::try_acquire(*d_.command_session_lock);
    if (!taken) return SessionTry::Failed;
    if (!*taken) return SessionTry::Busy;
    session_.emplace(std::move(**taken));
    return SessionTry::Held;
  }

  void iterate() {
    if (generation_changed()) start_new_session();
    if (!d_.flags.shipping_print.load(std::memory_order_acquire)) {
      reset_automatic_run(auto_run_);
      d_.status.clear_print_check_state();
    }
    take_delivered_failures();

    if (d_.status.maintenance_pending()) {
      if (maintenance_must_be_refused()) {
        d_.status.clear_maintenance_request();
      } else {
        // Granted: the updater or the desktop program may take the command session while the request stays
        // pending; every iteration grants it again until it is cancelled or expires.
        release_session();
        d_.status.mark_maintenance_ready();
        unfinished_sleep_end_.reset();  // a grant ends what was left of an interrupted sleep
        pause(kMaintenanceGrantPause);
        return;
      }
    }

    if (!has_any_capability(d_.flags)) {
      publish(d_.authorization_outcome.load(std::memory_order_acquire));
      pause(kNoCapabilityPause);
      return;
    }
    switch (take_session()) {
      case SessionTry::Held:
        break;
      case SessionTry::Busy:
        publish(kStatusWaitingForMaintenance);
        pause(kSessionBusyPause);
        return;
      case SessionTry::Failed:
        publish(kStatusLocalChannelError);
        sleep_backing_off();
        return;
    }

    cycle();
  }

  void cycle() {
    if (d_.reconcile_print_attempts) d_.reconcile_print_attempts(state_->bridge_session_id);
    // A catalogue that cannot be read (or written out) is an empty one: the hash of no queues, summary 0/0.
    std::vector<PrinterQueueV1> catalogue;
    if (auto collected = d_.host.collect_printer_catalog()) catalogue = std::move(*collected);
    auto inventory_hash = printer_inventory_sha256(catalogue);
    if (!inventory_hash) {
      catalogue.clear();
      inventory_hash = printer_inventory_sha256(catalogue);
    }
    state_->printer_inventory_sha256 = inventory_hash ? std::move(*inventory_hash) : std::string();

    HeartbeatFacts inputs;
    if (auto profile = d_.host.load_print_profile_state()) inputs.applied_print_profile_version = *profile;
    inputs.printer_summary = summarize_printers(catalogue);

    CommandHandlers handlers;
    handlers.renderer_runtime = renderer_runtime_;
    handlers.host = &d_.host;
    std::optional<CyclePrintingHandlers> printing;
    if (d_.printing != nullptr) {
      auto device = current_device_authorization(d_.authorization);
      printing.emplace(*d_.printing, d_.host, renderer_ ? &*renderer_ : nullptr, state_->bridge_session_id,
                       device ? std::optional<std::string>(std::move(*device)) : std::nullopt);
      printing->wire(handlers);
    }

    auto outcome = d_.cycle(*state_, d_.ops, handlers, inputs);
    if (generation_changed()) {
      // The outcome belongs to a session that no longer exists.
      start_new_session();
      return;
    }
    if (!outcome) {
      note_failed_cycle(auto_run_);
      const AgentErrorCode code = outcome.error().code;
      if (code == AgentErrorCode::AUTHORIZATION_REJECTED) d_.flags.request_authorization_recheck();
      publish(outcome_code_of(code));
      sleep_backing_off();
      return;
    }

    publish_heartbeat_hints(d_.hints, outcome->heartbeat);
    const seconds interval = machine_agent_cycle_interval(outcome->heartbeat.heartbeat_interval_seconds);

    if (outcome->refreshed_printers_applied) {
      // The cloud asked for the printers: the next cycle publishes them even when nothing changed.
      last_published_inventory_.reset();
    } else if (last_published_inventory_ != state_->printer_inventory_sha256) {
      if (d_.ops.publish_printer_inventory(state_->bridge_session_id, catalogue)) {
        last_published_inventory_ = state_->printer_inventory_sha256;
      }
    }

    if (!outcome->acknowledged) {
      publish(kStatusOnlineWaiting);
    } else if (outcome->acknowledged->status == DeviceCommandStatus::APPLIED) {
      publish(kStatusCommandApplied);
    } else {
      publish(kStatusCommandNotApplied);
    }
    if (generation_changed()) {
      start_new_session();
      return;
    }
    if (d_.shipping != nullptr && d_.flags.shipping_print.load(std::memory_order_acquire)) {
      PrintCheckContinuation continuation;
      if (printing) {
        // The rest of the shipment the answer released; its outcome is its own.
        continuation = [&](std::string_view attempt_id, std::string_view shipment_unique_id) {
          (void)printing->shipments().continue_shipment_after_resolution(state_->bridge_session_id, attempt_id,
                                                                         shipment_unique_id);
        };
      }
      service_print_checks(d_.status, *d_.shipping, state_->bridge_session_id, continuation);
    }
    std::chrono::nanoseconds run_delay = interval;
    if (printing && state_->active_run_id && d_.flags.shipping_print.load(std::memory_order_acquire)) {
      run_delay = run_automatic_round(auto_run_, printing->shipments(), state_->bridge_session_id,
                                      *state_->active_run_id, d_.now);
    } else {
      reset_automatic_run(auto_run_);
    }
    state_->auto_waiting = auto_run_.waiting;
    const bool run_sooner = std::chrono::floor<seconds>(run_delay) < interval;
    pause(run_sooner ? std::chrono::ceil<milliseconds>(run_delay) : milliseconds(interval));
    backoff_seconds_ = 1;
  }

  const MachineControlWorkerDependencies& d_;
  const std::optional<render::LabelRenderer> renderer_;
  const LabelRendererRuntimeV1 renderer_runtime_;
  std::unique_ptr<MachineAgentState> state_;
  AutomaticRunState auto_run_;
  std::optional<std::string> last_published_inventory_;
  std::uint32_t backoff_seconds_ = 1;
  std::optional<platform::NamedMutex> session_;
  std::uint64_t generation_;
  // Where the sleep that a refused maintenance request cut short would have ended.
  std::optional<std::chrono::steady_clock::time_point> unfinished_sleep_end_;
};

}  // namespace

void run_machine_control_worker(const MachineControlWorkerDependencies& dependencies) {
  Worker(dependencies).run();
}

bool sleep_unless_maintenance(const MachineControlWorkerDependencies& d, std::chrono::milliseconds duration) {
  const auto deadline = d.now() + duration;
  while (true) {
    if (!d.flags.ready.load(std::memory_order_acquire)) return false;
    const auto now = d.now();
    if (now >= deadline) return false;
    if (d.status.maintenance_pending() && !d.status.maintenance_ready()) return true;
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    d.sleep(std::min(d.longest_sleep_step, left));
  }
}

std::string bridge_session_id_of(std::uint64_t nanoseconds_high, std::uint64_t nanoseconds_low,
                                 std::uint32_t process_id, std::uint64_t counter) {
  const std::uint64_t hi = (counter >> 41) ^ process_id ^ nanoseconds_high;
  const std::uint64_t lo = (counter << 23) ^ nanoseconds_low;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string new_bridge_session_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A signed 64-bit count of nanoseconds never reaches the upper half of the 128-bit time.
  const std::uint64_t low = nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0;
  const std::uint64_t counter = bridge_session_counter.fetch_add(1, std::memory_order_relaxed);
  return bridge_session_id_of(0, low, static_cast<std::uint32_t>(platform::current_process_id()), counter);
}

Result<std::string, AgentError> current_device_authorization(AuthorizationState& authorization) {
  std::optional<std::string> device_id;
  const bool usable =
      authorization.with_lock([&device_id](const DeviceAuthorizationContext& context) {
        device_id = context.device_unique_id;
      });
  if (!usable) return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  if (!device_id) return fail(AgentError::of(AgentErrorCode::CONFIGURATION_MISSING));
  return std::move(*device_id);
}

bool control_pipe_idle_stop_requested() noexcept { return false; }

std::chrono::seconds machine_agent_cycle_interval(std::uint32_t heartbeat_interval_seconds) noexcept {
  if (heartbeat_interval_seconds < 3) return seconds(2);
  return seconds(std::min<std::uint32_t>(heartbeat_interval_seconds, 60));
}

PrinterSummaryV1 summarize_printers(std::span<const PrinterQueueV1> queues) noexcept {
  constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
  PrinterSummaryV1 summary;
  for (const auto& queue : queues) {
    const bool usable = queue.kind == PrinterQueueKindV1::PHYSICAL &&
                        queue.availability == PrinterAvailabilityV1::AVAILABLE && !queue.paper_forms.empty() &&
                        !queue.resolutions.empty();
    std::uint32_t& count = usable ? summary.available : summary.unavailable;
    if (count < kMost) ++count;
  }
  return summary;
}

void publish_heartbeat_hints(MachineHeartbeatHints& hints, const MiddlewareDeviceHeartbeatOutV1& heartbeat) noexcept {
  hints.erp_configuration_version.store(hint_value(heartbeat.erp_configuration_version), std::memory_order_release);
  hints.order_review_mapping_version.store(hint_value(heartbeat.order_review_mapping_version),
                                           std::memory_order_release);
  hints.erp_staging_configuration_version.store(hint_value(heartbeat.erp_staging_configuration_version),
                                                std::memory_order_release);
  if (heartbeat.erp_exports_pending.value_or(false)) hints.exports_pending.store(true, std::memory_order_release);
  for (const auto& signal : heartbeat.signals) {
    if (signal == kGoodsSyncSignal) hints.goods_sync.store(true, std::memory_order_release);
    if (signal == kCustomerDocumentSyncSignal) hints.customer_document_sync.store(true, std::memory_order_release);
  }
}

}  // namespace brenvia::service
