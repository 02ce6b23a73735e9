// The upload baseline: send only what changed. For every item the cloud confirmed, the store keeps its
// content hash and the confirmation time; a channel compares each item's hash with that, sends the changed
// ones and refreshes a bounded number of day-old confirmations. The same content hash serves the products,
// the reporting records and the staging exchange's result reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-json/tree.hpp"
#include "agent-storage/sync_store.hpp"

namespace brenvia::sync {

inline constexpr std::size_t kStaleRefreshLimit = 500;
inline constexpr std::int64_t kStaleAfterSeconds = 86400;
// The whole inventory snapshot is one baseline item, kept under this key.
inline constexpr std::string_view kInventorySnapshotKey = "current";

struct BaselineMark {
  std::string content_hash;
  std::int64_t confirmed_at_unix = 0;
};
// One (source id, object type)'s baseline in memory: key -> (hash, confirmed at).
using UploadBaselineMap = std::unordered_map<std::string, BaselineMark>;

// SHA-256 (64 lower-case hex) of the canonical text of the value; an object loses its top-level
// "syncRound", "snapshotId" and "snapshotAt" first, since they change with every run.
std::string upload_baseline_identity(const json::CanonicalTree& value);

Result<UploadBaselineMap, AgentError> load_upload_baselines(storage::ExchangeBaselineStore& store,
                                                           std::string_view source_id, std::string_view object_type);

// True exactly when the map holds the key with this hash, byte for byte.
bool baseline_unchanged(const UploadBaselineMap& map, std::string_view source_key, std::string_view content_hash);

struct KeyChange {
  std::string source_key;
  bool unchanged = false;
};
// At most `limit` unchanged keys confirmed at or before now - 86400, oldest first, ties by key.
std::unordered_set<std::string> select_stale_reporting_keys(std::span<const KeyChange> keys,
                                                            const UploadBaselineMap& map, std::int64_t now_unix,
                                                            std::size_t limit = kStaleRefreshLimit);
// A code counts by its oldest confirmation among the maps that hold it; codes no map holds are skipped.
std::unordered_set<std::string> select_stale_product_keys(std::span<const std::string> codes,
                                                          std::span<const UploadBaselineMap* const> maps,
                                                          std::int64_t now_unix,
                                                          std::size_t limit = kStaleRefreshLimit);

storage::UploadBaselineEntry make_baseline_row(std::string_view object_type, std::string_view source_key,
                                               const json::CanonicalTree& value, std::int64_t confirmed_at_unix);

// The reporting kinds in their order; the inventory snapshot is the fourth.
enum class ReportingRecordKind : std::uint8_t { Catalogue = 0, Purchase = 1, Sales = 2, Inventory = 3 };

// The baseline key of each record, given the records' own keys in order: "current" for the inventory
// snapshot (one item), otherwise the record's key.
std::vector<std::string> reporting_baseline_keys(std::span<const std::string> record_keys, ReportingRecordKind kind);

// Stable: records without a text "sourceRecordId" first in their given order, then by that text's bytes.
void sort_reporting_records(std::vector<json::CanonicalTree>& records);

}  // namespace brenvia::sync
