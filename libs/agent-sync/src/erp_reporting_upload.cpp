#include "erp_reporting_upload.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "erp_reporting_records.hpp"

namespace brenvia::sync::reporting {
namespace {

constexpr std::string_view kRetryableCode = "ERP_REPORTING_RETRYABLE_FAILURE";
constexpr std::string_view kRejectedCode = "ERP_REPORTING_REJECTED";

AgentError store_failed() { return AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED); }

// One result per sent row, each naming a sent event, none twice.
bool answer_matches(const std::vector<storage::DueErpReportingEvent>& rows,
                    const cloud::ErpReportingBatchUploadResponseV1& answer,
                    std::unordered_map<std::string_view, const cloud::ProductBundleUploadItemResultV1*>& by_event) {
  if (answer.results.size() != rows.size()) return false;
  std::unordered_set<std::string_view> sent;
  for (const auto& row : rows) sent.insert(row.event_id);
  for (const auto& result : answer.results) {
    if (!sent.contains(result.event_id)) return false;
    if (!by_event.emplace(result.event_id, &result).second) return false;
  }
  return true;
}

}  // namespace

Result<json::CanonicalTree, AgentError> parse_reporting_payload(std::string_view text) {
  auto tree = json::parse_tree_l(text);
  if (!tree) return fail(store_failed());
  return std::move(*tree);
}

std::int64_t reporting_retry_at(std::int64_t now_unix, std::uint32_t attempts_before) {
  const std::int64_t delay = std::min<std::int64_t>(std::int64_t{30} << std::min<std::uint32_t>(attempts_before, 7), 3600);
  if (now_unix > std::numeric_limits<std::int64_t>::max() - delay) return std::numeric_limits<std::int64_t>::max();
  return now_unix + delay;
}

namespace {

// Answered batches whose settlement waits for one transaction. The cloud's answers are settled in groups of
// about 1,000 rows instead of one transaction per 200-row request: the store's cost is a disk flush per commit.
// Nothing is counted before its group is committed, and every way out of the upload commits the group first,
// so the store ends as if each batch had been settled on its own; a crash in between only sends the group's
// rows again, which the cloud answers as duplicates.
class SettlementGroup {
 public:
  static constexpr std::size_t kRows = 1000;

  std::vector<storage::ErpReportingSettlement> settlements;
  std::vector<storage::UploadBaselineEntry> confirmed;
  std::vector<storage::UploadBaselineEntry> refused;
  std::uint32_t uploaded = 0, retried = 0, rejected = 0;

  bool full() const { return settlements.size() >= kRows; }

  Result<void, AgentError> commit(const ReportingContext& context, ReportingSourceResult& result) {
    if (settlements.empty() && confirmed.empty() && refused.empty()) return {};
    if (!context.store->settle_reporting_batch(context.source_id, context.client_id, settlements, confirmed,
                                               refused)) {
      return fail(store_failed());
    }
    for (; uploaded > 0; --uploaded) saturating_increment(result.uploaded);
    for (; retried > 0; --retried) saturating_increment(result.retried);
    for (; rejected > 0; --rejected) saturating_increment(result.rejected);
    settlements.clear();
    confirmed.clear();
    refused.clear();
    return {};
  }
};

}  // namespace

Result<void, AgentError> upload_reporting_batches(const ReportingContext& context, ReportingRecordKind kind,
                                                  ReportingSourceResult& result) {
  const ReportingKindInfo& info = kind_info(kind);
  storage::ReportingSyncStore& store = *context.store;
  SettlementGroup group;
  // Rows up to this one were sent in this group and wait for its commit.
  std::int64_t after_row_id = 0;
  // Commits what was answered before leaving with `outcome`.
  const auto leave = [&](Result<void, AgentError> outcome) -> Result<void, AgentError> {
    if (auto committed = group.commit(context, result); !committed) return committed;
    return outcome;
  };
  for (;;) {
    auto due = store.fetch_due_reporting_events(context.source_id, context.client_id, queue_type(kind),
                                                context.clock->now_unix_seconds(), kUploadBatchLimit, after_row_id);
    if (!due) return fail(store_failed());
    if (due->empty()) return leave({});

    cloud::ErpReportingBatchUploadV1 batch;
    batch.object_type = std::string(info.object_type);
    batch.client_id = context.client_id;
    batch.items.reserve(due->size());
    std::vector<json::CanonicalTree> payloads;
    payloads.reserve(due->size());
    for (const auto& row : *due) {
      auto payload = parse_reporting_payload(row.payload_json);
      if (!payload) return leave(fail(std::move(payload).error()));
      cloud::ExternalDatabaseUploadItemV1 item;
      item.event_id = row.event_id;
      item.object_type = std::string(info.object_type);
      item.payload_hash = row.payload_hash;
      item.payload_json = *payload;
      item.source_table = row.source_table;
      item.source_primary_key = row.source_primary_key;
      item.operation = "UPSERT";
      item.checkpoint_value = row.payload_hash;
      batch.items.push_back(std::move(item));
      payloads.push_back(std::move(*payload));
    }

    auto answer = context.uploader->upload_erp_reporting_events(context.device_token, batch);
    if (!answer) {
      const AgentErrorCode code = answer.error().code;
      if (code == AgentErrorCode::AUTHORIZATION_REJECTED) return leave(fail(std::move(answer).error()));
      // The batch waits for its next attempt; the rest stays for the next run.
      for (const auto& row : *due) {
        group.settlements.push_back({row.event_id, storage::ErpReportingSettleAction::Retry,
                                     reporting_retry_at(context.clock->now_unix_seconds(), row.attempts),
                                     std::string(agent_error_code_text(code)), row.row_id});
        ++group.retried;
      }
      if (auto committed = group.commit(context, result); !committed) return committed;
      result.error_code = code;
      return {};
    }

    std::unordered_map<std::string_view, const cloud::ProductBundleUploadItemResultV1*> by_event;
    if (!answer_matches(*due, *answer, by_event)) {
      return leave(fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE)));
    }

    const std::int64_t now = context.clock->now_unix_seconds();
    for (std::size_t i = 0; i < due->size(); ++i) {
      const auto& row = (*due)[i];
      const auto& item = *by_event.at(row.event_id);
      const std::string baseline_key =
          kind == ReportingRecordKind::Inventory ? std::string(kInventorySnapshotKey) : row.source_primary_key;
      if (item.status != cloud::UploadItemStatus::FAILED) {
        group.settlements.push_back(
            {row.event_id, storage::ErpReportingSettleAction::Acknowledge, 0, {}, row.row_id});
        group.confirmed.push_back(make_baseline_row(info.object_type, baseline_key, payloads[i], now));
        ++group.uploaded;
      } else if (item.retryable) {
        group.settlements.push_back({row.event_id, storage::ErpReportingSettleAction::Retry,
                                     reporting_retry_at(context.clock->now_unix_seconds(), row.attempts),
                                     std::string(kRetryableCode), row.row_id});
        ++group.retried;
      } else {
        group.settlements.push_back(
            {row.event_id, storage::ErpReportingSettleAction::Fail, 0, std::string(kRejectedCode), row.row_id});
        // The refused content is remembered in place of the baseline, so the same content is not offered again.
        group.refused.push_back(make_baseline_row(info.object_type, baseline_key, payloads[i], now));
        ++group.rejected;
      }
    }
    after_row_id = due->back().row_id;
    if (group.full()) {
      if (auto committed = group.commit(context, result); !committed) return committed;
    }
  }
}

}  // namespace brenvia::sync::reporting
