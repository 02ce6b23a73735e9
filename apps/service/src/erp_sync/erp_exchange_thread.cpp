/*
 * Keeps the staging exchange going from one service thread. Each turn it waits for readiness and
 * gives start-up a head start. It drops the cached exchange state when the capability is off or
 * the configuration generation changed; otherwise the wake hints and the state's due times decide
 * whether a pass is due. A pass reads the token, opens the store and runs the configured
 * ExchangePass. One event is recorded when the pass failed or some deliveries failed, and an
 * authorization rejection withdraws the capability, clears caches and asks for a recheck.
 */
#include "erp_sync/erp_exchange_thread.hpp"

#include "agent-core/secret.hpp"
#include "agent-core/unicode.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <optional>
#include <utility>

namespace brenvia::service {
namespace {

using Code = AgentErrorCode;

// An outcome carrying only an error code, with every counter at its default.
sync::ExchangeOutcome ended_with(Code code) {
  sync::ExchangeOutcome outcome;
  outcome.error_code = code;
  return outcome;
}

// Token, store, then the pass itself. The token wipes itself on every path that read it.
sync::ExchangeOutcome run_one_pass(const ErpExchangeThreadDependencies& d, sync::ExchangeState& state,
                                   const sync::ExchangeWakeHint& hint) {
  // Each early failure maps to its own code: unreadable token, non-UTF-8 token, store not opened;
  // the pass does not run.
  auto token = windows::read_protected_credential(d.token_path);
  if (!token) return ended_with(Code::CONFIGURATION_MISSING);
  if (!is_valid_utf8(token->view())) return ended_with(Code::INVALID_SERVER_RESPONSE);
  auto store = d.store();
  if (!store) return ended_with(Code::LOCAL_CONFIGURATION_FAILED);
  // The sync store wraps the store opened for this pass and lives only as long as it.
  storage::LocalSyncStore baselines(**store);
  const sync::ErpExchangePorts ports{d.authorizer, d.cloud, baselines, d.clock, d.staging_timeout_seconds};
  return d.pass(state, token->view(), hint, ports);
}

void record_pass_event(const ErpExchangeThreadDependencies& d, const sync::ExchangeOutcome& outcome) {
  // Passes with no code and no failed delivery leave no event. A code gives stage
  // ERP_EXCHANGE_ROUND with that code; failed deliveries alone give ERP_EXCHANGE_DELIVERY with
  // ERP_EXCHANGE_DELIVERY_FAILED.
  if (!outcome.error_code && outcome.failed == 0) return;
  storage::DiagnosticEvent event;
  event.occurred_at_unix = d.clock.now_unix_seconds();
  event.severity = storage::kDiagnosticSeverityError;
  event.module = std::string(kSyncEventModule);
  event.stage = outcome.error_code ? "ERP_EXCHANGE_ROUND" : "ERP_EXCHANGE_DELIVERY";
  event.result = "FAILED";
  event.error_code =
      outcome.error_code ? std::string(agent_error_code_text(*outcome.error_code)) : "ERP_EXCHANGE_DELIVERY_FAILED";
  event.detail = exchange_event_detail(outcome);
  // Without a store the event is lost: there is nowhere else the exchange writes to.
  auto store = d.store();
  if (!store) return;
  (void)storage::record_diagnostic_event(**store, event);
}

}  // namespace

std::string exchange_event_detail(const sync::ExchangeOutcome& outcome) {
  return "delivered=" + std::to_string(outcome.delivered) + ",failed=" + std::to_string(outcome.failed) +
         ",resultsReported=" + std::to_string(outcome.results_reported);
}

void run_erp_exchange_delivery_thread(const ErpExchangeThreadDependencies& d) {
  sync::ExchangeState state;
  // Seeded with the current generation so the first ready look is not taken for a configuration
  // change.
  std::uint64_t generation_seen = d.flags.configuration_generation.load(std::memory_order_acquire);
  ReadyFollower ready;
  while (true) {
    const ReadyFollower::Look look = ready.look(d.flags);
    if (look == ReadyFollower::Look::End) return;
    if (look == ReadyFollower::Look::Wait) {
      d.sleep(kSyncThreadPoll);
      continue;
    }
    // The first ready look only sleeps kExchangeFirstPassDelay (10 s) and loops; checks begin at
    // the next look.
    if (ready.just_started()) {
      // Leaves the service's own start-up work (authorization, first heartbeat) a head start.
      d.sleep(kExchangeFirstPassDelay);
      continue;
    }

    const std::uint64_t generation = d.flags.configuration_generation.load(std::memory_order_acquire);
    // While the capability is off the state is reset at every look, so nothing from before
    // survives when it returns.
    if (!d.flags.erp_exchange.load(std::memory_order_acquire) || generation != generation_seen) {
      // A new configuration may name another organisation or staging database: nothing cached may survive it.
      state = sync::ExchangeState{};
      generation_seen = generation;
      d.sleep(kSyncThreadPoll);
      continue;
    }

    const std::uint64_t published = d.hints.erp_staging_configuration_version.load(std::memory_order_acquire);
    sync::ExchangeWakeHint hint;
    // With no published version the hint stays empty and does not by itself force a pass.
    if (published != kNoPublishedVersion) hint.staging_configuration_version = published;
    hint.exports_pending = d.hints.exports_pending.load(std::memory_order_acquire);
    const std::uint64_t now = d.clock.elapsed_millis();
    // Current means the state has a configuration and no version was published or it matches;
    // state version 4 with 5 published is not current, so a pass runs.
    const bool configuration_current =
        state.configuration &&
        (!hint.staging_configuration_version || *hint.staging_configuration_version == state.configuration->version);
    // Idle only when every trigger is absent: configuration current, both due times still ahead,
    // no exports pending and no exchange requested.
    const bool idle = configuration_current && now < state.results_due_ms && !hint.exports_pending &&
                      !state.exchange_requested && now < state.exchange_due_ms;
    if (idle) {
      d.sleep(kExchangeCheckPeriod);
      continue;
    }

    // Cleared before the pass: a signal that arrives while it runs is kept for the next check.
    (void)d.hints.exports_pending.exchange(false, std::memory_order_acq_rel);
    const sync::ExchangeOutcome outcome = run_one_pass(d, state, hint);
    record_pass_event(d, outcome);
    // Only this code reacts here; with erp_exchange cleared, the next look also resets the
    // exchange state. Other failures just wait for the next check.
    if (outcome.error_code == Code::AUTHORIZATION_REJECTED) {
      d.flags.erp_exchange.store(false, std::memory_order_release);
      d.caches.clear();
      d.flags.request_authorization_recheck();
    }
    d.sleep(kExchangeCheckPeriod);
  }
}

}  // namespace brenvia::service
