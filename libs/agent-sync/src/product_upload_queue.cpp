// The drain of the product upload queue: due bundles read back, sent one per request, and each row settled
// from the cloud's answer (acknowledged with its items written into the upload baseline, rescheduled with
// back-off, or closed with an error text).
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent-cloud/erp_upload_records.hpp"
#include "agent-sync/product_sync.hpp"
#include "agent-sync/upload_baseline.hpp"

namespace brenvia::sync {
namespace {

// Texts written into a row's last error code.
constexpr std::string_view kUploadRejected = "UPLOAD_REJECTED";
constexpr std::string_view kUploadRetryable = "UPLOAD_RETRYABLE";
constexpr std::string_view kBackendUnavailable = "BACKEND_UNAVAILABLE";
constexpr std::string_view kAnswerMismatch = "INVALID_SERVER_RESPONSE";
constexpr std::string_view kInvalidPayload = "INVALID_QUEUE_PAYLOAD";

constexpr std::string_view kBundleObjectType = "ProductBundle";
constexpr std::int64_t kFirstRetryDelaySeconds = 5;
constexpr std::int64_t kMaxRetryDelaySeconds = 1800;
constexpr std::uint32_t kMaxRetryDoublings = 9;

std::optional<ProductKind> kind_of_object_type(std::string_view object_type) {
  for (std::size_t i = 0; i < kProductKindCount; ++i) {
    if (kProductObjectTypes[i] == object_type) return static_cast<ProductKind>(i);
  }
  return std::nullopt;
}

// The kinds of a well-formed bundle in item order; none for a malformed one.
std::optional<std::vector<ProductKind>> bundle_kinds(const cloud::ProductBundleUploadV1& request) {
  if (request.object_type != kBundleObjectType) return std::nullopt;
  if (request.items.empty() || request.items.size() > kProductKindCount) return std::nullopt;
  std::vector<ProductKind> kinds;
  for (const cloud::ExternalDatabaseUploadItemV1& item : request.items) {
    const std::optional<ProductKind> kind = kind_of_object_type(item.object_type);
    if (!kind || std::find(kinds.begin(), kinds.end(), *kind) != kinds.end()) return std::nullopt;
    kinds.push_back(*kind);
  }
  return kinds;
}

// One result per item, the items' event ids distinct and the same set on both sides.
bool answer_matches(const cloud::ProductBundleUploadV1& request, const cloud::ProductBundleUploadResponseV1& answer) {
  if (answer.results.size() != request.items.size()) return false;
  std::unordered_set<std::string_view> sent;
  for (const auto& item : request.items) {
    if (!sent.insert(item.event_id).second) return false;
  }
  std::unordered_set<std::string_view> answered;
  for (const auto& result : answer.results) {
    if (!sent.contains(result.event_id) || !answered.insert(result.event_id).second) return false;
  }
  return true;
}

// The cloud's record names the outcomes SUCCESS (created), DUPLICATE (skipped) and FAILED (rejected).
bool is_rejected(const cloud::ProductBundleUploadItemResultV1& result) {
  return result.status == cloud::UploadItemStatus::FAILED;
}

// The drain's settlements wait for one store transaction: the store's cost is a disk flush per commit, and a
// drain settles up to 100 bundles, each once acknowledged and once confirmed in the baseline. Nothing is
// counted before the commit, and every way out of the drain commits first, so the store ends as if each
// bundle had been settled at once; a crash in between only sends the drain's bundles again, which the cloud
// answers as duplicates.
class Drain {
 public:
  Drain(std::string_view source_id, storage::ProductSyncStore& store, std::int64_t now, ProductSyncSummary& summary)
      : source_id_(source_id), store_(store), now_(now), summary_(summary) {}

  void reschedule(const storage::QueuedProductBundle& row, std::string_view text) {
    settlements_.push_back({row.event_id, storage::ProductBundleSettleAction::Retry,
                            next_bundle_attempt_unix(now_, row.attempts), std::string(text), {}, {}, row.row_id});
    ++retried_;
  }

  // Closed for good: the code's baselines go too, so that a later run sends the code in full.
  void close(const storage::QueuedProductBundle& row, std::string_view text) {
    settlements_.push_back(
        {row.event_id, storage::ProductBundleSettleAction::Fail, 0, std::string(text), {}, row.source_goods_code,
         row.row_id});
    ++rejected_;
  }

  void acknowledge(const storage::QueuedProductBundle& row, const cloud::StoredProductBundle& bundle) {
    std::vector<storage::UploadBaselineEntry> confirmed;
    confirmed.reserve(bundle.request.items.size());
    for (const auto& item : bundle.request.items) {
      confirmed.push_back(make_baseline_row(item.object_type, bundle.source_goods_code, item.payload_json, now_));
    }
    settlements_.push_back(
        {row.event_id, storage::ProductBundleSettleAction::Acknowledge, 0, {}, std::move(confirmed), {}, row.row_id});
    ++uploaded_;
  }

  // Writes what was settled and counts it.
  Result<void, AgentError> commit() {
    if (settlements_.empty()) return {};
    if (auto done = store_.settle_bundles(source_id_, settlements_); !done) return done;
    settlements_.clear();
    for (; uploaded_ > 0; --uploaded_) saturating_increment(summary_.uploaded);
    for (; retried_ > 0; --retried_) saturating_increment(summary_.retried);
    for (; rejected_ > 0; --rejected_) saturating_increment(summary_.rejected);
    return {};
  }

 private:
  std::string_view source_id_;
  storage::ProductSyncStore& store_;
  std::int64_t now_;
  ProductSyncSummary& summary_;
  std::vector<storage::ProductBundleSettlement> settlements_;
  std::uint32_t uploaded_ = 0, retried_ = 0, rejected_ = 0;
};

}  // namespace

std::int64_t next_bundle_attempt_unix(std::int64_t now_unix, std::uint32_t attempts) noexcept {
  const std::int64_t delay =
      std::min(kFirstRetryDelaySeconds << std::min(attempts, kMaxRetryDoublings), kMaxRetryDelaySeconds);
  if (now_unix > std::numeric_limits<std::int64_t>::max() - delay) return std::numeric_limits<std::int64_t>::max();
  return now_unix + delay;
}

Result<void, AgentError> reset_product_kind_baselines(storage::ProductSyncStore& store, std::string_view source_id,
                                                      std::string_view code) {
  if (code.empty()) return {};
  const std::string keys[] = {std::string(code)};
  for (std::string_view object_type : kProductObjectTypes) {
    if (auto done = store.delete_baseline(source_id, object_type, keys); !done) return done;
  }
  return {};
}

Result<void, AgentError> drain_product_upload_queue(std::string_view token, std::string_view source_id,
                                                    const cloud::ErpUploadCloud& uploader,
                                                    storage::ProductSyncStore& store, std::int64_t now_unix,
                                                    ProductSyncSummary& summary, std::uint8_t selector) {
  if (now_unix < 0) return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  auto due = store.fetch_due_bundles(source_id, now_unix, kProductDrainLimit);
  if (!due) return fail(std::move(due).error());

  Drain drain(source_id, store, now_unix, summary);
  for (const storage::QueuedProductBundle& row : *due) {
    auto bundle = cloud::read_stored_product_bundle(row.payload_json);
    if (!bundle) {
      drain.close(row, kInvalidPayload);
      continue;
    }
    const std::optional<std::vector<ProductKind>> kinds = bundle_kinds(bundle->request);
    // A one-source sync sends only single-item bundles of its own kind; the rest wait for a full run.
    if (selector != kAllProductKinds &&
        (!kinds || kinds->size() != 1 || static_cast<std::uint8_t>(kinds->front()) != selector)) {
      continue;
    }
    if (!kinds || bundle->source_goods_code != row.source_goods_code) {
      drain.close(row, kInvalidPayload);
      continue;
    }

    auto answer = uploader.upload_product_bundle_events(token, bundle->request);
    if (!answer) {
      const AgentErrorCode code = answer.error().code;
      if (code == AgentErrorCode::AUTHORIZATION_REJECTED) {
        if (auto done = drain.commit(); !done) return done;
        return fail(std::move(answer).error());
      }
      if (code == AgentErrorCode::ERP_SYNC_REJECTED) {
        drain.close(row, kUploadRejected);
      } else {
        drain.reschedule(row, kBackendUnavailable);
      }
      continue;
    }
    if (!answer_matches(bundle->request, *answer)) {
      drain.reschedule(row, kAnswerMismatch);
      continue;
    }
    const auto& results = answer->results;
    const bool retryable = std::any_of(results.begin(), results.end(), [](const auto& r) { return r.retryable; });
    const bool rejected = std::any_of(results.begin(), results.end(), is_rejected);
    if (retryable) {
      drain.reschedule(row, kUploadRetryable);
    } else if (rejected) {
      drain.close(row, kUploadRejected);
    } else {
      drain.acknowledge(row, *bundle);
    }
  }
  return drain.commit();
}

}  // namespace brenvia::sync
