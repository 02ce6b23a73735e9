/*
 * Turns a finished sync round, or a connection test, into ERP source observations, and records
 * failures as diagnostic events. update_sync_monitoring walks each channel of the round. A channel
 * that failed outright gives one POLL observation per reported stream. A channel that ran is
 * flattened into per-stream StreamSummary values, which append_stream maps to one POLL and at most
 * one UPLOAD observation. Callers take a snapshot of the generation and device id before the work
 * and pass it to persist_sync_monitoring, which drops everything if the generation moved.
 */
#include "erp_sync/sync_monitoring.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/time.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/erp_sync_outbox.hpp"
#include "agent-sync/erp_sync_context.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace brenvia::service {
namespace {

using Code = AgentErrorCode;

// An absent code gives an absent text, so a success observation carries no errorCode.
std::optional<std::string> code_text(std::optional<Code> code) {
  if (!code) return std::nullopt;
  return std::string(agent_error_code_text(*code));
}

// A scheduled round, with no manual kind, reports every stream. A manual round reports only the
// stream its source-kind index names; an index past kErpSourceKinds reports nothing instead of
// reading out of range.
bool reported(const ObservedTrigger& trigger, std::string_view source_key) {
  if (!trigger.manual_source_kind) return true;
  return *trigger.manual_source_kind < sync::kErpSourceKinds.size() &&
         sync::kErpSourceKinds[*trigger.manual_source_kind].key == source_key;
}

}  // namespace

// Only the poll fields are per kind. The upload counters are round-wide in ProductSyncSummary, so
// all three streams repeat the same retried, rejected and uploaded counts.
std::array<StreamSummary, 3> product_stream_summaries(const sync::ProductSyncSummary& summary) {
  std::array<StreamSummary, 3> streams;
  // kProductStreamKeys follows the product kinds' own numbering (info, price, stock).
  for (std::size_t kind = 0; kind < streams.size(); ++kind) {
    StreamSummary& stream = streams[kind];
    stream.polled = summary.queried[kind];
    stream.code = summary.error_code[kind];
    stream.detail = summary.error_detail[kind];
    stream.invalid_rows = summary.invalid_rows[kind];
    stream.invalid_row_count = summary.invalid_row_count[kind];
    stream.failed_uploads = summary.retried;
    stream.rejected_items = summary.rejected;
    stream.uploaded_items = summary.uploaded;
  }
  return streams;
}

// The array order of catalogue, purchases, sales and inventory must match kReportingStreamKeys,
// because update_sync_monitoring pairs the two by index.
std::array<StreamSummary, 4> reporting_stream_summaries(const sync::ReportingOutcome& outcome) {
  const auto view = [](const sync::ReportingSourceResult& source) {
    StreamSummary stream;
    stream.polled = source.queried;
    stream.code = source.error_code;
    stream.detail = source.message;
    stream.invalid_rows = source.invalid_rows;
    stream.invalid_row_count = source.invalid_count;
    stream.failed_uploads = source.retried;
    stream.rejected_items = source.rejected;
    stream.uploaded_items = source.uploaded;
    return stream;
  };
  return {view(outcome.catalogue), view(outcome.purchases), view(outcome.sales), view(outcome.inventory)};
}

// Only the poll flag, the invalid rows and the customer count are set; the code, the detail and
// the failure counters keep StreamSummary's defaults.
StreamSummary customer_stream_summary(const sync::CustomerSyncSummary& summary) {
  StreamSummary stream;
  stream.polled = summary.ran;
  stream.invalid_rows = summary.invalid_rows;
  stream.invalid_row_count = summary.invalid_row_count;
  stream.uploaded_items = summary.customers;
  return stream;
}

// Station comes first and facts second, the order update_sync_monitoring indexes by. Invalid rows
// are counted here, but no row list is passed on.
std::array<StreamSummary, 2> order_review_stream_summaries(const sync::OrderReviewChannelResult& result) {
  const auto view = [](const sync::OrderReviewStageCounters& stage) {
    StreamSummary stream;
    stream.polled = stage.source_read;
    stream.code = stage.error_code;
    stream.invalid_row_count = stage.invalid_rows;
    stream.failed_uploads = stage.rescheduled;
    stream.rejected_items = stage.rejected;
    stream.uploaded_items = stage.acknowledged;
    return stream;
  };
  return {view(result.station), view(result.facts)};
}

// Converts upper snake case to upper camel case, with AGENT_INTERNAL_ERROR special-cased. For
// example, a text ERP_SQL_FAILED gives ErpSqlFailed. A leading underscore or a run of underscores
// is skipped, not turned into an empty word.
std::string observation_code_name(AgentErrorCode code) {
  if (code == Code::AGENT_INTERNAL_ERROR) return "InternalError";
  std::string name;
  bool word_start = true;
  for (char c : agent_error_code_text(code)) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    name.push_back(word_start ? ascii_upper(c) : ascii_lower(c));
    word_start = false;
  }
  return name;
}

// The hashed text is key|phase|time|Some(Name) or key|phase|time|None, so the same source, phase,
// timestamp and code always repeat the same id. A different code, or no code, changes it.
std::string observation_event_id(std::string_view source_key, std::string_view phase, std::string_view observed_at,
                                 std::optional<AgentErrorCode> code) {
  std::string text;
  text.append(source_key).append("|").append(phase).append("|").append(observed_at).append("|");
  if (code) text.append("Some(").append(observation_code_name(*code)).append(")");
  else text.append("None");
  auto digest = sha256_hex(text);
  // OpenSSL refusing a digest is out of memory territory; the outbox then refuses the empty id on its own.
  return digest ? std::move(*digest) : std::string();
}

ErpSourceObservationV1 make_observation(std::string_view source_key, std::string_view phase,
                                        std::optional<AgentErrorCode> code, std::string observed_at) {
  ErpSourceObservationV1 observation;
  // The id is built from observed_at before the string is moved away below.
  observation.eventId = observation_event_id(source_key, phase, observed_at, code);
  observation.sourceKey = std::string(source_key);
  observation.phase = std::string(phase);
  // Copied before observed_at is moved into observedAt; if the two steps were swapped, firstSeenAt
  // would receive a moved-from string.
  observation.firstSeenAt = observed_at;
  observation.observedAt = std::move(observed_at);
  observation.occurrenceCount = 1;
  observation.errorCode = code_text(code);
  return observation;
}

SyncMonitoring::SyncMonitoring(StoreAccess store, const std::atomic<std::uint64_t>& configuration_generation,
                               AuthorizationState& authorization_state, SystemClock clock)
    : store_(std::move(store)),
      configuration_generation_(configuration_generation),
      authorization_state_(authorization_state),
      clock_(std::move(clock)) {}

std::string SyncMonitoring::observed_at_now() const { return format_rfc3339_utc_or_epoch(clock_()); }

void SyncMonitoring::record_sync_event(std::string_view stage, std::string_view result,
                                       std::optional<AgentErrorCode> code, std::optional<std::string> detail) const {
  // Only failures are worth a row: an outcome without a code is not an event.
  if (!code) return;
  storage::DiagnosticEvent event;
  // A clock reading before the epoch gives negative seconds, which are clamped to 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  event.occurred_at_unix = std::max<std::int64_t>(seconds, 0);
  event.severity = storage::kDiagnosticSeverityError;
  event.module = std::string(kSyncEventModule);
  event.stage = std::string(stage);
  event.result = std::string(result);
  event.error_code = std::string(agent_error_code_text(*code));
  event.detail = std::move(detail);
  auto store = store_();
  // Without a store the event is lost on purpose: the fallback log is the service host's, not the sync's.
  if (!store) return;
  (void)storage::record_diagnostic_event(**store, event);
}

ErpSourceObservationV1 SyncMonitoring::describe_sync_error(std::string_view source_key, std::string_view phase,
                                                           std::optional<AgentErrorCode> code) const {
  return make_observation(source_key, phase, code, observed_at_now());
}

void SyncMonitoring::append_stream(std::vector<ErpSourceObservationV1>& out, std::string_view source_key,
                                   const StreamSummary& summary) const {
  // An unpolled stream is reported only when it carries a code, as a single POLL observation with
  // its detail and no UPLOAD phase.
  if (!summary.polled) {
    if (!summary.code) return;
    auto poll = describe_sync_error(source_key, kPhasePoll, summary.code);
    poll.errorDetail = summary.detail;
    out.push_back(std::move(poll));
    return;
  }

  // A polled stream always gets exactly one POLL observation. An SQL failure is checked first,
  // then invalid rows, and anything else counts as success, so another error code does not mark
  // the poll failed.
  if (summary.code == Code::ERP_SQL_FAILED) {
    auto poll = describe_sync_error(source_key, kPhasePoll, Code::ERP_SQL_FAILED);
    poll.errorDetail = summary.detail;
    out.push_back(std::move(poll));
  } else if (summary.invalid_row_count != 0) {
    auto poll = describe_sync_error(source_key, kPhasePoll, Code::ERP_ROW_INVALID);
    poll.invalidRowCount = summary.invalid_row_count;
    poll.invalidRows = summary.invalid_rows;
    out.push_back(std::move(poll));
  } else {
    out.push_back(describe_sync_error(source_key, kPhasePoll, std::nullopt));
  }

  // The stream's own code wins. Without one, any retried upload reads as BACKEND_UNAVAILABLE;
  // otherwise rejections read as ERP_SYNC_REJECTED. For example, 0 retried and 2 rejected with no
  // code gives ERP_SYNC_REJECTED.
  if (summary.failed_uploads != 0 || summary.rejected_items != 0) {
    Code code = Code::ERP_SYNC_REJECTED;
    if (summary.code) code = *summary.code;
    else if (summary.failed_uploads != 0) code = Code::BACKEND_UNAVAILABLE;
    out.push_back(describe_sync_error(source_key, kPhaseUpload, code));
  } else if (summary.code && *summary.code != Code::ERP_SQL_FAILED && *summary.code != Code::ERP_ROW_INVALID) {
    out.push_back(describe_sync_error(source_key, kPhaseUpload, summary.code));
  } else if (summary.uploaded_items != 0) {
    out.push_back(describe_sync_error(source_key, kPhaseUpload, std::nullopt));
  }
}

std::vector<ErpSourceObservationV1> SyncMonitoring::update_sync_monitoring(const sync::SyncRoundStatus& status,
                                                                           const ObservedTrigger& trigger) const {
  std::vector<ErpSourceObservationV1> out;
  // Any status other than a finished round yields an empty list.
  const auto* outcome = std::get_if<sync::SyncRoundOutcome>(&status);
  if (outcome == nullptr) return out;

  // An authorization failure adds a CONNECTION observation, but the channels are still walked
  // after it.
  if (outcome->authorization_code) {
    out.push_back(describe_sync_error(kConnectionSourceKey, kPhaseConnection, outcome->authorization_code));
  }

  // A failed channel gives each of its reported streams one POLL observation with the channel's error.
  const auto failed_stream = [&](std::string_view source_key, const AgentError& error) {
    if (!reported(trigger, source_key)) return;
    auto poll = describe_sync_error(source_key, kPhasePoll, error.code);
    poll.errorDetail = error.message;
    out.push_back(std::move(poll));
  };
  const auto ran_stream = [&](std::string_view source_key, const StreamSummary& summary) {
    if (reported(trigger, source_key)) append_stream(out, source_key, summary);
  };

  if (const auto* error = std::get_if<AgentError>(&outcome->products)) {
    for (auto key : kProductStreamKeys) failed_stream(key, *error);
  } else if (const auto* summary = std::get_if<sync::ProductSyncSummary>(&outcome->products)) {
    const auto streams = product_stream_summaries(*summary);
    for (std::size_t i = 0; i < streams.size(); ++i) ran_stream(kProductStreamKeys[i], streams[i]);
  }

  if (const auto* error = std::get_if<AgentError>(&outcome->reporting)) {
    for (auto key : kReportingStreamKeys) failed_stream(key, *error);
  } else if (const auto* reporting = std::get_if<sync::ReportingOutcome>(&outcome->reporting)) {
    const auto streams = reporting_stream_summaries(*reporting);
    for (std::size_t i = 0; i < streams.size(); ++i) ran_stream(kReportingStreamKeys[i], streams[i]);
  }

  if (const auto* error = std::get_if<AgentError>(&outcome->customers)) {
    failed_stream(kCustomerStreamKey, *error);
  } else if (const auto* customers = std::get_if<sync::CustomerSyncSummary>(&outcome->customers)) {
    ran_stream(kCustomerStreamKey, customer_stream_summary(*customers));
  }

  // A scheduled round reports only the order-review parts that were due.
  const bool station_reported = trigger.manual_source_kind || trigger.station_catalog_due;
  const bool review_reported = trigger.manual_source_kind || trigger.order_review_due;
  if (const auto* error = std::get_if<AgentError>(&outcome->order_review)) {
    if (station_reported) failed_stream(kStationCatalogStreamKey, *error);
    if (review_reported) failed_stream(kOrderReviewStreamKey, *error);
  } else if (const auto* review = std::get_if<sync::OrderReviewChannelResult>(&outcome->order_review)) {
    const auto streams = order_review_stream_summaries(*review);
    // Indexes 0 and 1 follow the order that order_review_stream_summaries returns.
    if (station_reported) ran_stream(kStationCatalogStreamKey, streams[0]);
    if (review_reported) ran_stream(kOrderReviewStreamKey, streams[1]);
  }
  return out;
}

MonitoringSnapshot SyncMonitoring::take_monitoring_snapshot() const {
  MonitoringSnapshot snapshot;
  // Captured before the round runs, so persist_sync_monitoring can tell whether a configuration
  // was applied in the meantime.
  snapshot.configuration_generation = configuration_generation_.load(std::memory_order_acquire);
  // A broken authorization-state lock leaves the device unknown, so the round's observations are dropped.
  (void)authorization_state_.with_lock(
      [&](DeviceAuthorizationContext& context) { snapshot.device_unique_id = context.device_unique_id; });
  return snapshot;
}

void SyncMonitoring::persist_sync_monitoring(const MonitoringSnapshot& snapshot,
                                             std::vector<ErpSourceObservationV1> observations) const {
  // Observations of a replaced configuration would describe sources that may no longer exist.
  if (configuration_generation_.load(std::memory_order_acquire) != snapshot.configuration_generation) return;
  auto store = store_();
  // A missing store or an unknown device drops every observation without recording an event.
  if (!store || !snapshot.device_unique_id) return;
  for (const auto& observation : observations) {
    // Each failed write records its own MONITORING event and the loop carries on, so a store that
    // refuses three observations yields three events.
    if (auto stored = storage::record_erp_observation(**store, *snapshot.device_unique_id, observation); !stored) {
      record_sync_event("MONITORING", "FAILED", Code::LOCAL_CONFIGURATION_FAILED);
    }
  }
}

}  // namespace brenvia::service
