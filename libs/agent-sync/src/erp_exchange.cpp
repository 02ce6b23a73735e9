#include "agent-sync/erp_exchange.hpp"

#include "agent-sync/upload_baseline.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "agent-cloud/cloud_request.hpp"
#include "agent-core/build_config.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/time.hpp"
#include "agent-json/writer.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "staging_contract.hpp"
#include "staging_database.hpp"

namespace brenvia::sync {
namespace {

using Code = AgentErrorCode;

std::uint64_t plus_period(std::uint64_t now, std::uint64_t period) {
  return now > std::numeric_limits<std::uint64_t>::max() - period ? std::numeric_limits<std::uint64_t>::max()
                                                                  : now + period;
}

void add_count(std::uint32_t& counter, std::size_t amount) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  counter = amount >= kMax - counter ? kMax : counter + static_cast<std::uint32_t>(amount);
}

// The date and time at UTC+8 of a Unix time, as the staging tables hold them; none outside the years the
// calendar helpers (and the staging date-time columns) can hold.
std::optional<StagingLocalDateTime> staging_local_time(std::int64_t unix_seconds) {
  auto civil = erp_local_time(unix_seconds);
  if (!civil) return std::nullopt;
  using namespace std::chrono;
  const year_month_day day{year(civil->date.year), month(civil->date.month), std::chrono::day(civil->date.day)};
  return StagingLocalDateTime(local_days(day) + hours(civil->hour) + minutes(civil->minute) +
                              seconds(civil->second));
}

ExchangeOutcome ended_with(Code code) { return ExchangeOutcome{0, 0, 0, code}; }

// The pass's working set: the state it changes, the trimmed token of its cloud calls and the ports.
struct Pass {
  ExchangeState& state;
  std::string_view token;
  const ErpExchangePorts& ports;
  ExchangeOutcome outcome;
};

// ---- Results read-back ------------------------------------------------------------------------------------

Result<void, AgentError> report_results(Pass& pass, const std::string& source,
                                        const std::vector<cloud::ErpExportResult>& changed) {
  for (std::size_t start = 0; start < changed.size(); start += kExchangeResultsPerReport) {
    const std::size_t end = std::min(changed.size(), start + kExchangeResultsPerReport);
    cloud::ErpExportResultsV1 report;
    report.results.assign(changed.begin() + static_cast<std::ptrdiff_t>(start),
                          changed.begin() + static_cast<std::ptrdiff_t>(end));
    auto ack = pass.ports.cloud.report_erp_export_results(pass.token, report);
    if (!ack) return fail(std::move(ack).error());
    add_count(pass.outcome.results_reported, report.results.size());

    // Only what the cloud names as taken (accepted or ignored) becomes the baseline; the rest goes again.
    const std::set<std::string_view> taken = [&] {
      std::set<std::string_view> ids(ack->accepted.begin(), ack->accepted.end());
      ids.insert(ack->ignored.begin(), ack->ignored.end());
      return ids;
    }();
    const std::int64_t now = std::max<std::int64_t>(pass.ports.clock.now_unix_seconds(), 0);
    std::vector<storage::UploadBaselineEntry> rows;
    for (const cloud::ErpExportResult& result : report.results) {
      if (!taken.contains(result.export_id)) continue;
      auto hash = export_result_hash(result);
      if (!hash) return fail(std::move(hash).error());
      rows.push_back({std::string(kExportResultObjectType), result.export_id, std::move(*hash), now});
    }
    if (auto stored = pass.ports.baselines.upsert_baseline(source, rows); !stored) {
      return fail(std::move(stored).error());
    }
  }
  return {};
}

Result<void, AgentError> run_results_step(Pass& pass, const cloud::StagingExchangeConfiguration& configuration,
                                          const StagingConnection& connection) {
  const auto since = staging_local_time(pass.ports.clock.now_unix_seconds() - kExchangeReadBackWindowSeconds);
  if (!since) return fail(AgentError::of(Code::LOCAL_CONFIGURATION_FAILED));
  auto results = read_staging_export_results(connection, kStagingResultTables, *since, kExchangeResultRowLimit,
                                             pass.ports.staging_timeout_seconds);
  if (!results) return fail(std::move(results).error());

  const std::string& source = configuration.organization_unique_id;
  std::vector<std::string> read_ids;
  read_ids.reserve(results->size());
  for (const auto& result : *results) read_ids.push_back(result.export_id);
  if (auto reconciled = pass.ports.baselines.reconcile_baselines(source, kExportResultObjectType, read_ids);
      !reconciled) {
    return fail(std::move(reconciled).error());
  }
  auto baselines = pass.ports.baselines.load_baselines(source, kExportResultObjectType);
  if (!baselines) return fail(std::move(baselines).error());
  std::map<std::string, std::string, std::less<>> stored;
  for (auto& entry : *baselines) stored.insert_or_assign(std::move(entry.source_key), std::move(entry.content_hash));

  std::vector<cloud::ErpExportResult> changed;
  for (auto& result : *results) {
    const auto found = stored.find(result.export_id);
    if (found == stored.end()) {
      changed.push_back(std::move(result));
      continue;
    }
    auto hash = export_result_hash(result);
    if (!hash) return fail(std::move(hash).error());
    if (found->second != *hash) changed.push_back(std::move(result));
  }
  return report_results(pass, source, changed);
}

Result<void, AgentError> send_heartbeat(Pass& pass, const StagingConnection* connection) {
  cloud::ErpExchangeHeartbeatV1 heartbeat;
  heartbeat.agent_version = std::string(build::kProductVersion);
  heartbeat.supported_drivers = supported_staging_drivers();
  if (connection != nullptr) {
    // An unreadable importer table is no failure of the pass: the heartbeat simply goes without it.
    if (auto importers = read_staging_importer_heartbeat(*connection, pass.ports.staging_timeout_seconds)) {
      heartbeat.importers = std::move(*importers);
    }
  }
  auto sent = pass.ports.cloud.send_erp_exchange_heartbeat(pass.token, heartbeat);
  if (!sent) return fail(std::move(sent).error());
  return {};
}

// ---- Claim cycles -----------------------------------------------------------------------------------------

struct ClaimReport {
  std::vector<ValidatedStagingExport> batch;
  cloud::ErpExportDeliveryV1 delivery;
  // The code of a batch write that ended with exports of unknown fate, which stay unreported.
  std::optional<Code> unsettled;
};

// Validation of one claim, in claim order. A refusal that could not be reported (no public id) fails the claim.
Result<void, AgentError> validate_claim(std::vector<cloud::ErpExportClaimEntry>& items, StagingLocalDateTime push_time,
                                        ClaimReport& report) {
  for (auto& entry : items) {
    std::string export_id;
    std::string refusal;
    if (auto* item = std::get_if<cloud::ErpExportItemV1>(&entry)) {
      auto validated = validate_export_payload(*item, push_time);
      if (validated) {
        report.batch.push_back(std::move(*validated));
        continue;
      }
      export_id = std::move(item->export_id);
      refusal = std::move(validated).error();
    } else {
      auto& unreadable = std::get<cloud::UnreadableErpExport>(entry);
      export_id = std::move(unreadable.export_id);
      refusal = std::move(unreadable.reason);
    }
    if (!is_public_id(export_id)) return fail(AgentError::of(Code::INVALID_SERVER_RESPONSE));
    report.delivery.failed.push_back({std::move(export_id), std::move(refusal)});
  }
  return {};
}

// The batch's outcomes into the report. A whole-call failure reports only what is certain: exports whose
// transaction ended (committed or rolled back) as they ended; the rest of the batch only when nothing can
// have been written, that is when no connection was ever opened. Once one was, a deadline or a broken
// connection can strike inside a commit: exports of unknown fate are left to the claim lease and the
// idempotent write.
void write_batch(const StagingConnection& connection, std::uint32_t timeout_seconds, ClaimReport& report) {
  auto written = write_staging_batch(connection, report.batch, timeout_seconds);
  const std::vector<StagingWriteOutcome>* outcomes = written ? &*written : &written.error().settled;
  for (std::size_t i = 0; i < outcomes->size() && i < report.batch.size(); ++i) {
    const StagingWriteOutcome& outcome = (*outcomes)[i];
    if (outcome.written) report.delivery.delivered.push_back(report.batch[i].export_id);
    else report.delivery.failed.push_back({report.batch[i].export_id, outcome.message});
  }
  if (written) return;
  const AgentError& error = written.error().error;
  if (!written.error().opened) {
    const std::string text = staging_batch_failure_text(error.code);
    for (const auto& item : report.batch) report.delivery.failed.push_back({item.export_id, text});
    return;
  }
  if (outcomes->size() < report.batch.size()) report.unsettled = error.code;
}

Result<void, AgentError> run_claim_cycles(Pass& pass, const StagingConnection& connection) {
  for (std::uint32_t claim = 0; claim < kExchangeClaimsPerPass; ++claim) {
    auto claimed = pass.ports.cloud.claim_erp_exports(pass.token, kExchangeClaimMaxCount);
    if (!claimed) return fail(std::move(claimed).error());
    const std::size_t claimed_count = claimed->items.size();
    if (claimed_count == 0) return {};
    const auto push_time = staging_local_time(pass.ports.clock.now_unix_seconds());
    if (!push_time) return fail(AgentError::of(Code::LOCAL_CONFIGURATION_FAILED));

    ClaimReport report;
    if (auto validated = validate_claim(claimed->items, *push_time, report); !validated) {
      return fail(std::move(validated).error());
    }
    if (!report.batch.empty()) write_batch(connection, pass.ports.staging_timeout_seconds, report);

    add_count(pass.outcome.delivered, report.delivery.delivered.size());
    add_count(pass.outcome.failed, report.delivery.failed.size());
    auto reported = pass.ports.cloud.report_erp_exports_delivered(pass.token, report.delivery);
    if (!reported) return fail(std::move(reported).error());
    // The staging database gave up mid-batch: claiming more now would only leave more exports hanging, and
    // the code keeps the failure visible although nothing was reported failed.
    if (report.unsettled) return fail(AgentError::of(*report.unsettled));
    if (claimed_count < kExchangeClaimMaxCount || !report.delivery.failed.empty()) return {};
  }
  pass.state.exchange_requested = true;
  return {};
}

ExchangeOutcome run_pass(Pass& pass, std::uint64_t now, bool fetch_configuration, bool results_due,
                         bool exchange_due) {
  auto authorization = check_erp_exchange_authorization(pass.token, pass.ports.authorizer);
  if (!authorization) return ended_with(authorization.error().code);

  ExchangeState& state = pass.state;
  if (fetch_configuration) {
    auto fetched = pass.ports.cloud.get_staging_configuration(pass.token);
    if (!fetched) return ended_with(fetched.error().code);
    if (fetched->organization_unique_id != authorization->organization_unique_id) {
      return ended_with(Code::INVALID_SERVER_RESPONSE);
    }
    state.configuration = std::move(*fetched);
  }
  const cloud::StagingExchangeConfiguration& configuration = *state.configuration;
  // Not configured and unsupported drivers skip every database step.
  const StagingConnection* connection = std::get_if<cloud::StagingConnectionSettings>(&configuration.connection);

  std::optional<Code> results_error;
  if (results_due) {
    state.results_due_ms = plus_period(now, kExchangeResultsPeriodMs);
    if (connection != nullptr) {
      if (auto step = run_results_step(pass, configuration, *connection); !step) results_error = step.error().code;
    }
    if (auto sent = send_heartbeat(pass, connection); !sent) return ended_with(sent.error().code);
    if (results_error) pass.outcome.results_reported = 0;
  }
  if (exchange_due) {
    state.exchange_due_ms = plus_period(now, kExchangeClaimPeriodMs);
    state.exchange_requested = false;
    if (connection != nullptr) {
      if (auto cycles = run_claim_cycles(pass, *connection); !cycles) {
        pass.outcome.error_code = cycles.error().code;
        return pass.outcome;
      }
    }
  }
  pass.outcome.error_code = results_error;
  return pass.outcome;
}

}  // namespace

Result<cloud::MiddlewareDeviceAuthorizationV1, AgentError> check_erp_exchange_authorization(
    std::string_view token, const cloud::DeviceAuthorizer& authorizer) {
  auto accepted = check_device_capability(token, authorizer, cloud::DeviceCapabilityV1::ERP_EXCHANGE);
  if (!accepted) return fail(AgentError::of(accepted.error().code));
  return accepted;
}

Result<std::string, AgentError> export_result_hash(const cloud::ErpExportResult& result) {
  const auto member = [](const std::optional<std::string>& value) {
    return value ? json::CanonicalTree(*value) : json::CanonicalTree();
  };
  json::CanonicalTree::Object object;
  object.emplace_back("erpCustomerId", member(result.erp_customer_id));
  object.emplace_back("erpErrorMessage", member(result.erp_error_message));
  object.emplace_back("erpProcessedAt", member(result.erp_processed_at));
  return upload_baseline_identity(json::CanonicalTree(std::move(object)));
}

ExchangeOutcome run_erp_exchange(ExchangeState& state, std::string_view token, const ExchangeWakeHint& hint,
                                 const ErpExchangePorts& ports) {
  const std::uint64_t now = ports.clock.elapsed_millis();
  const bool fetch_configuration =
      !state.configuration ||
      (hint.staging_configuration_version && *hint.staging_configuration_version != state.configuration->version);
  const bool results_due = now >= state.results_due_ms;
  const bool exchange_due = hint.exports_pending || state.exchange_requested || now >= state.exchange_due_ms;
  if (!fetch_configuration && !results_due && !exchange_due) return {};

  // Every cloud call carries the trimmed token; the authorization below refuses a bad one before any call.
  const auto trimmed = cloud::check_trimmed_device_token(token);
  Pass pass{state, trimmed ? *trimmed : token, ports, {}};
  ExchangeOutcome outcome = run_pass(pass, now, fetch_configuration, results_due, exchange_due);
  // A refused device may no longer use what it was given; the due times stay.
  if (outcome.error_code == Code::AUTHORIZATION_REJECTED) state.configuration.reset();
  return outcome;
}

}  // namespace brenvia::sync
