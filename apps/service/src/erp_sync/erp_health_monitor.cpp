#include "erp_sync/erp_health_monitor.hpp"

#include "agent-core/secret.hpp"
#include "agent-core/unicode.hpp"
#include "agent-storage/erp_sync_outbox.hpp"
#include "agent-sync/erp_source_preview.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-windows/device_configuration_authorization.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace brenvia::service {
namespace {

using Code = AgentErrorCode;

constexpr std::string_view kFailed = "FAILED";

std::uint64_t elapsed_millis(std::chrono::steady_clock::duration elapsed) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace

cloud::ErpHeartbeatV1 database_health_input(std::optional<AgentErrorCode> failure) {
  cloud::ErpHeartbeatV1 input;
  if (!failure) {
    input.database_status = std::string(kDatabaseNormal);
    return input;
  }
  // Without a configuration there is no database to be in error: the cloud shows it as not connected.
  input.database_status =
      std::string(*failure == Code::ERP_CONFIGURATION_MISSING ? kDatabaseNotConnected : kDatabaseError);
  input.database_message = std::string(agent_error_code_text(*failure));
  return input;
}

ErpHeartbeat::ErpHeartbeat(const SyncMonitoring& monitoring, StoreAccess store, const cloud::ErpUploadCloud& cloud,
                           MonotonicClock clock)
    : monitoring_(monitoring), store_(std::move(store)), cloud_(cloud), clock_(std::move(clock)) {}

void ErpHeartbeat::post(std::string_view token, const cloud::DeviceAuthorizer& authorizer,
                        const cloud::ErpHeartbeatV1& input) {
  {
    // A post counts from its start, whatever its outcome; a broken lock posts without stamping.
    std::lock_guard lock(mutex_);
    if (!broken_) {
      BreakOnUnwind marker(broken_);
      last_post_ = clock_();
    }
  }
  auto envelope = authorizer.fetch_device_authorization(token);
  if (!envelope) {
    monitoring_.record_sync_event("ERP_HEARTBEAT", kFailed, envelope.error().code);
    return;
  }
  auto authorization = windows::accept_authorization_record(std::move(*envelope));
  if (!authorization) {
    monitoring_.record_sync_event("ERP_HEARTBEAT", kFailed, authorization.error().code);
    return;
  }
  const auto& capabilities = authorization->capabilities;
  if (std::find(capabilities.begin(), capabilities.end(), cloud::DeviceCapabilityV1::ERP_SYNC) == capabilities.end()) {
    return;
  }
  auto store = store_();
  if (!store) return;
  const std::string& device_id = authorization->device_unique_id;
  auto taken = storage::take_erp_observations(**store, device_id);
  if (!taken) return;

  cloud::ErpHeartbeatV1 body;
  body.source_observations.reserve(taken->size());
  // Exactly the text kept as pending, so a settle recognises what the cloud accepted.
  for (const auto& entry : *taken) body.source_observations.push_back(json::RawJson{entry.sent_text});
  body.database_status = input.database_status;
  body.database_message = input.database_message;
  if (auto sent = cloud_.send_erp_heartbeat(token, body); !sent) {
    monitoring_.record_sync_event("ERP_HEARTBEAT", kFailed, sent.error().code);
    return;
  }
  for (const auto& entry : *taken) {
    if (!storage::settle_erp_observation(**store, device_id, entry)) return;
  }
}

void ErpHeartbeat::post_throttled(std::string_view token, const cloud::DeviceAuthorizer& authorizer,
                                  const cloud::ErpHeartbeatV1& input) {
  std::optional<std::chrono::steady_clock::time_point> last;
  {
    std::lock_guard lock(mutex_);
    if (!broken_) last = last_post_;
  }
  if (last && clock_() - *last < kHeartbeatThrottle) return;
  post(token, authorizer, input);
}

void run_erp_health_check(const ErpHealthMonitorDependencies& d) {
  const MonitoringSnapshot snapshot = d.monitoring.take_monitoring_snapshot();
  auto token = windows::read_protected_credential(d.token_path);  // wipes itself when it goes
  if (!token) {
    d.monitoring.record_sync_event("HEALTH", kFailed, Code::CONFIGURATION_MISSING);
    return;
  }
  if (!is_valid_utf8(token->view())) {
    d.monitoring.record_sync_event("HEALTH", kFailed, Code::INVALID_SERVER_RESPONSE);
    return;
  }

  auto authorized = sync::check_erp_sync_authorization(token->view(), d.authorizer);
  if (!authorized) {
    const Code code = authorized.error().code;
    if (code == Code::AUTHORIZATION_REJECTED) {
      d.flags.erp_sync.store(false, std::memory_order_release);
      d.flags.request_authorization_recheck();
    }
    d.monitoring.record_sync_event("HEALTH_AUTHORIZATION", kFailed, code);
    return;
  }

  const auto started = d.clock();
  auto tested = sync::test_erp_connection_command(token->view(), d.authorizer, d.configuration_source);
  const std::optional<Code> failure = tested ? std::nullopt : std::optional<Code>(tested.error().code);

  std::vector<ErpSourceObservationV1> observations;
  observations.push_back(d.monitoring.describe_sync_error(kConnectionSourceKey, kPhaseConnection, failure));
  d.monitoring.persist_sync_monitoring(snapshot, std::move(observations));

  if (failure) {
    d.monitoring.record_sync_event("DATABASE_HEALTH", kFailed, failure,
                                   "durationMs=" + std::to_string(elapsed_millis(d.clock() - started)));
  }
  d.heartbeat.post(token->view(), d.authorizer, database_health_input(failure));
}

namespace {

// After a look: until the next check falls due, or a whole period when one is due already but waits for
// ERP_SYNC (whose change ends the sleep). So the monitor wakes once per check or flag change.
std::chrono::milliseconds health_sleep(std::chrono::steady_clock::time_point due,
                                       std::chrono::steady_clock::time_point now) {
  if (due <= now) return std::chrono::duration_cast<std::chrono::milliseconds>(kHealthCheckPeriod);
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(due - now),
                  std::chrono::duration_cast<std::chrono::milliseconds>(kHealthCheckPeriod));
}

}  // namespace

void run_erp_health_thread(const ErpHealthMonitorDependencies& d) {
  ReadyFollower ready;
  std::chrono::steady_clock::time_point due{};
  while (true) {
    const ReadyFollower::Look look = ready.look(d.flags);
    if (look == ReadyFollower::Look::End) return;
    if (look == ReadyFollower::Look::Wait) {
      d.sleep(kSyncThreadPoll);
      continue;
    }
    if (ready.just_started()) {
      due = d.clock() + kFirstHealthCheckDelay;
    }
    // Without the capability the due instant stays: a check that fell due meanwhile runs as soon as it is back,
    // and missed checks do not pile up.
    if (d.flags.erp_sync.load(std::memory_order_acquire) && d.clock() >= due) {
      run_erp_health_check(d);
      // Counted from the end of the check, so a slow check delays the next one.
      due = d.clock() + kHealthCheckPeriod;
    }
    d.sleep(health_sleep(due, d.clock()));
  }
}

}  // namespace brenvia::service
