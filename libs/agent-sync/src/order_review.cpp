#include "agent-sync/order_review.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent-core/crypto.hpp"
#include "agent-core/unicode.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/source_query.hpp"
#include "order_review_read.hpp"
#include "order_review_upload.hpp"
#include "review_fact.hpp"

namespace brenvia::sync {
namespace {

using Code = AgentErrorCode;

constexpr std::string_view kStationSourceKey = "orderReviewStation";
constexpr std::string_view kFactsSourceKey = "orderReview";
constexpr std::string_view kStationColumn = "sourceReviewStationValue";
constexpr std::size_t kMaxStationValueBytes = 128;

// How the station stage ended: completed (checkpoint written) or stopped short of it.
enum class StageEnd : std::uint8_t { completed, stopped };

// One run of the channel: the loaded context, the queue identity, the ports and the result being filled.
struct Channel {
  ErpSyncContext context;
  std::string token;  // trimmed
  std::string_view source_id;
  std::string_view client_id;
  storage::OrderReviewSyncStore& store;
  const cloud::OrderReviewCloud& cloud;
  const SyncClock& clock;
  OrderReviewChannelResult result;

  OrderReviewUploadContext upload_context() const { return {token, source_id, client_id, store, cloud, clock}; }
};

const ErpSourceConfiguration* find_source(const ErpSyncConfiguration& configuration, std::string_view key) {
  auto found = std::find_if(configuration.sources.begin(), configuration.sources.end(),
                            [&](const ErpSourceConfiguration& source) { return source.key == key; });
  return found == configuration.sources.end() ? nullptr : &*found;
}

bool keeps_station_contract(const ErpSourceConfiguration& source) {
  return source.object_type == "EnterpriseOrderReviewStationCatalog" && source.target_field == kStationColumn;
}

bool keeps_facts_contract(const ErpSourceConfiguration& source) {
  return source.object_type == "EnterpriseOrderReviewFact" && source.target_field == "sourceOrderRef" &&
         (!source.interval_seconds || *source.interval_seconds > 0);
}

bool is_enabled(const ErpSourceConfiguration& source) { return source.enabled && !is_blank(source.command_text); }

void stop_on_invalid_rows(OrderReviewStageCounters& counters, Code code) {
  counters.error_code = code;
  counters.invalid_rows = 1;
}

// ---- Station catalogue --------------------------------------------------------------------------------------

// The normalised station values of a source's rows, sorted by bytes and each once; or the code of the first
// row that cannot give one. Null cells and values that normalise to nothing are left out. Rows are taken one
// at a time; after a failing row the rest are not looked at.
class StationValues {
 public:
  void add(const ErpRow& row) {
    if (row_failure_) return;
    const json::CanonicalTree* cell = find_review_column(row, kStationColumn);
    if (cell == nullptr) {
      row_failure_ = Code::ERP_CONFIGURATION_MISSING;
      return;
    }
    if (cell->is_null()) return;
    auto text = review_value_text(*cell);
    if (!text) {
      row_failure_ = Code::ERP_SQL_FAILED;
      return;
    }
    std::string value = normalize_review_value(*text);
    if (value.empty()) return;
    // A failing row anywhere outranks an unusable value, so a bad value only counts once every row is in.
    if (value.size() > kMaxStationValueBytes || contains_control(value)) bad_value_ = true;
    values_.insert(std::move(value));
  }

  Result<std::vector<std::string>, Code> finish() && {
    if (row_failure_) return fail(*row_failure_);
    if (bad_value_) return fail(Code::ERP_SQL_FAILED);
    std::vector<std::string> values;
    values.reserve(values_.size());
    while (!values_.empty()) values.push_back(std::move(values_.extract(values_.begin()).value()));
    return values;
  }

 private:
  std::set<std::string> values_;
  std::optional<Code> row_failure_;
  bool bad_value_ = false;
};

// One event per chunk of 500 values. The id is the hash of the chunk's payload, so an unchanged chunk is the
// same event run after run and a changed one a new event.
Result<std::vector<OrderReviewEvent>, Code> station_events(const std::vector<std::string>& values) {
  std::vector<OrderReviewEvent> events;
  for (std::size_t start = 0; start < values.size(); start += kStationChunkSize) {
    const std::size_t end = std::min(values.size(), start + kStationChunkSize);
    cloud::OrderReviewStationCatalogUploadV1 chunk;
    chunk.source_values.assign(values.begin() + static_cast<std::ptrdiff_t>(start),
                               values.begin() + static_cast<std::ptrdiff_t>(end));
    auto payload = cloud::write_order_review_station_catalog(chunk);
    if (!payload) return fail(Code::ERP_SQL_FAILED);
    auto hash = sha256_hex(*payload);
    if (!hash) return fail(Code::AGENT_INTERNAL_ERROR);
    events.push_back(OrderReviewEvent{std::string(), "station:" + *hash, "chunk:" + *hash, std::move(*payload),
                                      OrderReviewEventType::station_catalog});
  }
  return events;
}

// Runs the station stage: read, queue, deliver. Completed only when every chunk of the catalogue is
// delivered and nothing of it was put back or refused; only then is the checkpoint written.
Result<StageEnd, AgentError> run_station_stage(Channel& channel, const ErpSourceConfiguration& source) {
  OrderReviewStageCounters& counters = channel.result.station;
  StationValues collected;
  if (!read_review_source(channel.context, source, counters, [&](const ErpRow& row) { collected.add(row); })) {
    return StageEnd::stopped;
  }
  auto values = std::move(collected).finish();
  if (!values) {
    stop_on_invalid_rows(counters, values.error());
    return StageEnd::stopped;
  }
  auto events = station_events(*values);
  if (!events) {
    stop_on_invalid_rows(counters, events.error());
    return StageEnd::stopped;
  }

  if (auto staged = stage_review_events(channel.store, channel.source_id, channel.client_id, std::move(*events), counters);
      !staged) {
    return fail(std::move(staged).error());
  }
  if (auto uploaded = upload_station_catalog_events(channel.upload_context(), counters); !uploaded) {
    return fail(std::move(uploaded).error());
  }
  auto pending =
      channel.store.has_pending_review_events(channel.source_id, channel.client_id, OrderReviewEventType::station_catalog);
  if (!pending) return fail(std::move(pending).error());
  if (*pending || counters.error_code || counters.rescheduled != 0 || counters.rejected != 0) return StageEnd::stopped;
  if (auto touched = channel.store.touch_station_catalog_checkpoint(channel.source_id, channel.client_id); !touched) {
    return fail(std::move(touched).error());
  }
  return StageEnd::completed;
}

// ---- Facts --------------------------------------------------------------------------------------------------

// The cache column is signed; a version beyond its range is kept at the largest value it can hold.
std::int64_t cache_version(std::uint64_t version) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(version, std::numeric_limits<std::int64_t>::max()));
}

Result<void, AgentError> run_facts_stage(Channel& channel, const ErpSourceConfiguration& source) {
  OrderReviewStageCounters& counters = channel.result.facts;
  auto catalog = channel.cloud.fetch_order_review_platform_mappings(channel.token);
  if (!catalog) {
    if (catalog.error().code == Code::AUTHORIZATION_REJECTED) return fail(std::move(catalog).error());
    counters.error_code = catalog.error().code;
    return {};
  }
  // A catalogue that breaks a rule is refused whole and never cached: facts tied to it could not be trusted.
  auto index = build_platform_mapping_index(*catalog, channel.source_id);
  if (!index) return fail(AgentError::of(Code::INVALID_SERVER_RESPONSE));
  auto catalog_json = cloud::write_order_review_mapping_catalog(*catalog);
  if (!catalog_json) return fail(AgentError::of(Code::INVALID_SERVER_RESPONSE));
  if (auto cached = channel.store.put_platform_mapping_cache(channel.source_id, channel.client_id,
                                                             cache_version(catalog->version), *catalog_json);
      !cached) {
    return cached;
  }

  ReviewFactReader facts(*index);
  if (!read_review_source(channel.context, source, counters, [&](const ErpRow& row) { facts.add(row); })) return {};
  auto batch = std::move(facts).finish();
  if (!batch) {
    // One bad row stops the whole batch, and queued facts wait too: uploading them alone would report a
    // review history with a hole in it.
    stop_on_invalid_rows(counters, batch.error().code);
    return {};
  }
  channel.result.unmapped_values = std::move(batch->unmapped_values);
  channel.result.unmapped_rows = batch->unmapped_rows;
  channel.result.truncated = batch->truncated;

  if (auto staged = stage_review_events(channel.store, channel.source_id, channel.client_id,
                                        std::move(batch->events), counters);
      !staged) {
    return staged;
  }
  return upload_order_review(channel.upload_context(), counters);
}

}  // namespace

bool read_review_source(const ErpSyncContext& context, const ErpSourceConfiguration& source,
                        OrderReviewStageCounters& counters, const ReviewRowSink& take_row, std::uint64_t row_cap) {
  if (auto valid = validate_source_query(source); !valid) {
    counters.error_code = valid.error().code;
    return false;
  }
  const auto& configuration = context.configuration;
  if (!configuration.connection) {
    counters.error_code = Code::ERP_CONFIGURATION_MISSING;
    return false;
  }
  // Every row is counted, also after a row the stage already refused: the cap and the count do not depend
  // on what the rows hold.
  std::uint64_t rows = 0;
  bool over_cap = false;
  auto read = for_each_source_row(*configuration.connection, configuration.command_timeout_seconds, source,
                                  [&](ErpRow&& row) -> Result<void, AgentError> {
                                    if (rows == row_cap) {
                                      over_cap = true;
                                      return fail(AgentError::of(Code::ERP_SQL_FAILED));
                                    }
                                    ++rows;
                                    take_row(row);
                                    return {};
                                  });
  if (over_cap) {
    stop_on_invalid_rows(counters, Code::ERP_SQL_FAILED);
    return false;
  }
  if (!read) {
    counters.error_code = read.error().code;
    return false;
  }
  counters.rows_read = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, std::numeric_limits<std::uint32_t>::max()));
  counters.source_read = true;
  return true;
}

Result<void, AgentError> stage_review_events(storage::OrderReviewSyncStore& store, std::string_view source_id,
                                             std::string_view client_id, std::vector<OrderReviewEvent> events,
                                             OrderReviewStageCounters& counters) {
  for (std::size_t start = 0; start < events.size(); start += kReviewEnqueueBatchSize) {
    const std::size_t end = std::min(events.size(), start + kReviewEnqueueBatchSize);
    const std::span<OrderReviewEvent> batch(events.data() + start, end - start);
    for (OrderReviewEvent& event : batch) event.client_id = client_id;
    auto outcomes = store.enqueue_review_events(source_id, batch);
    if (!outcomes) return fail(std::move(outcomes).error());
    if (outcomes->size() != batch.size()) return fail(AgentError::of(Code::INVALID_SERVER_RESPONSE));
    for (const storage::OrderReviewEnqueueOutcome outcome : *outcomes) {
      switch (outcome) {
        case storage::OrderReviewEnqueueOutcome::Inserted:
          saturating_increment(counters.new_events);
          break;
        case storage::OrderReviewEnqueueOutcome::AlreadyQueued:
          saturating_increment(counters.unchanged);
          break;
        case storage::OrderReviewEnqueueOutcome::AlreadyFailed:
          saturating_increment(counters.rejected);
          break;
      }
    }
  }
  return {};
}

Result<OrderReviewChannelResult, AgentError> sync_order_review(
    std::string_view token, bool facts_due, bool station_due, const cloud::DeviceAuthorizer& authorizer,
    const cloud::ErpConfigurationSource& configuration_source, const cloud::OrderReviewCloud& cloud,
    storage::OrderReviewSyncStore& store, const SyncClock& clock) {
  auto context = load_erp_sync_context(token, authorizer, configuration_source);
  if (!context) return fail(std::move(context).error());

  const ErpSourceConfiguration* station_source = find_source(context->configuration, kStationSourceKey);
  if (station_source == nullptr) return fail(AgentError::of(Code::ERP_CONFIGURATION_MISSING));
  if (!keeps_station_contract(*station_source)) return fail(AgentError::of(Code::INVALID_SERVER_RESPONSE));
  const ErpSourceConfiguration* facts_source = find_source(context->configuration, kFactsSourceKey);
  if (facts_source == nullptr) return fail(AgentError::of(Code::ERP_CONFIGURATION_MISSING));
  if (!keeps_facts_contract(*facts_source)) return fail(AgentError::of(Code::INVALID_SERVER_RESPONSE));

  Channel channel{std::move(*context), std::string(trim_white_space(token)), {}, {}, store, cloud, clock, {}};
  channel.source_id = channel.context.configuration.source_unique_id;
  channel.client_id = channel.context.authorization.client_id;
  channel.result.facts_due = facts_due;
  channel.result.station_due = station_due;
  const bool station_enabled = is_enabled(*station_source);
  const bool facts_enabled = is_enabled(*facts_source);

  if (!station_due || !station_enabled) {
    auto checkpoint = store.has_station_catalog_checkpoint(channel.source_id, channel.client_id);
    if (!checkpoint) return fail(std::move(checkpoint).error());
    channel.result.station_ready = *checkpoint;
  } else {
    auto station = run_station_stage(channel, *station_source);
    if (!station) return fail(std::move(station).error());
    channel.result.station_ready = *station == StageEnd::completed;
  }

  if (facts_due && facts_enabled) {
    if (!channel.result.station_ready) {
      // Facts name stations the cloud must already know. Without a delivered catalogue nothing is read, and
      // the facts stage says why, also when the station source is switched off: otherwise a channel that can
      // never deliver a fact would report success round after round.
      channel.result.facts.error_code = channel.result.station.error_code.value_or(Code::ERP_CONFIGURATION_MISSING);
    } else if (auto facts = run_facts_stage(channel, *facts_source); !facts) {
      return fail(std::move(facts).error());
    }
  }
  return std::move(channel.result);
}

}  // namespace brenvia::sync
