/*
 * Runs the status worker's cycle. Each cycle makes sure a connection exists (cancelling any
 * leftover maintenance request after a reconnect). It then sends one operation: a maintenance
 * request, a print-check answer, or a plain status query. Success updates SharedWindowState and
 * fires events. Failure drops the connection and reports a mapped status code.
 * maintenance_requested_ and the shared flag together track the updater's handshake across cycles.
 */
#include "status/status_worker.hpp"

#include <unistd.h>

namespace brenvia::bridge {
namespace {

using namespace std::chrono_literals;
namespace mc = machine_control;

}  // namespace

std::uint8_t status_code_for_failure(const AgentError& error) noexcept {
  switch (error.code) {
    case AgentErrorCode::CONFIGURATION_MISSING: return kStatusNotBound;
    case AgentErrorCode::AUTHORIZATION_REJECTED: return kStatusLocalChannelError;
    case AgentErrorCode::LOCAL_CONFIGURATION_FAILED: return kStatusLocalConfigurationFailed;
    default: return kStatusCloudUnreachable;
  }
}

bool StatusChangeFilter::changed(std::uint8_t code, const std::string& device_name) {
  // The first call always passes, since nothing is remembered yet.
  if (last_ && last_->first == code && last_->second == device_name) return false;
  last_.emplace(code, device_name);
  return true;
}

StatusWorker::StatusWorker(SharedWindowState& state, StatusWorkerFlags& flags, StatusConnector connector,
                           StatusWorkerEvents events, std::string requester_id, Sleep sleep)
    : state_(state),
      flags_(flags),
      connector_(std::move(connector)),
      events_(std::move(events)),
      requester_id_(std::move(requester_id)),
      sleep_(std::move(sleep)) {}

std::string StatusWorker::requester_id_of_process() { return "ui-" + std::to_string(::getpid()); }

void StatusWorker::run() {
  while (!flags_.stop.load()) run_cycle();
  connection_.reset();
}

void StatusWorker::run_cycle() {
  if (!connection_) {
    connection_ = connector_();
    if (!connection_) {
      state_.store_device_name(std::nullopt);
      events_.status(kStatusCloudUnreachable);
      sleep_(2s);
      return;
    }
    // A request this program left behind (a crash, a broken connection) is withdrawn first. Its answer is not
    // looked at: a service that refuses this client refuses the status request below as well, and a broken
    // connection fails it, so whatever went wrong here shows there.
    (void)connection_->call(mc::CancelMaintenance{requester_id_});
  }

  // Each branch below replaces this placeholder before it is read.
  Result<ServiceBackgroundStatusV1, AgentError> result = fail(AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR));
  const bool asks = flags_.updater_asks_maintenance.load();
  // A new maintenance request takes the whole cycle, and its answer is an ordinary status. Once
  // the flag is cleared, the cancel goes out and the same cycle still asks for status or sends an
  // answer.
  if (asks && !maintenance_requested_) {
    maintenance_requested_ = true;
    result = connection_->call(mc::RequestMaintenance{requester_id_});
  } else {
    if (maintenance_requested_ && !asks) {
      (void)connection_->call(mc::CancelMaintenance{requester_id_});
      maintenance_requested_ = false;
    }
    if (auto answer = state_.take_print_check_answer()) {
      result = connection_->call(mc::AnswerPrintCheck{requester_id_, answer->attempt_id, answer->outcome});
      // A failed answer is put back for the next connection, and the failure also drops this
      // connection.
      if (!result) state_.return_print_check_answer(std::move(*answer));
    } else {
      result = connection_->call(mc::BackgroundStatus{requester_id_});
    }
  }
  if (result) {
    status_received(*result);
  } else {
    exchange_failed(result.error());
  }
  sleep_(500ms);
}

void StatusWorker::status_received(const ServiceBackgroundStatusV1& status) {
  state_.store_device_name(status.device_name);
  events_.status(status.status_code);
  if (state_.store_print_checks(status)) events_.print_checks_changed();
  // The request ends when the service is ready or no longer pending; ready=false with
  // pending=false reports a refusal. Clearing both keeps the next cycle from requesting or
  // cancelling again.
  if (maintenance_requested_ && (status.maintenance_ready || !status.maintenance_pending)) {
    flags_.updater_asks_maintenance.store(false);
    maintenance_requested_ = false;
    events_.maintenance_answer(status.maintenance_ready);
  }
}

void StatusWorker::exchange_failed(const AgentError& error) {
  // Any failed exchange drops the connection, so the next cycle reconnects and first cancels a
  // leftover request.
  connection_.reset();
  state_.store_device_name(std::nullopt);
  events_.status(status_code_for_failure(error));
  if (maintenance_requested_) {
    flags_.updater_asks_maintenance.store(false);
    maintenance_requested_ = false;
    events_.maintenance_answer(false);
  }
}

}  // namespace brenvia::bridge
