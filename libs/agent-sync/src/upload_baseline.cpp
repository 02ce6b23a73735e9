/*
 * Decides whether record content changed since its stored baseline and picks unchanged records
 * whose confirmation is old enough to resend. A value's identity is the SHA-256 hex of its
 * canonical JSON with run-specific top-level members dropped, so equal content from different runs
 * matches. Loaded baselines feed `baseline_unchanged` and both stale selectors, and
 * `make_baseline_row` builds the stored entry with that identity.
 */
#include "agent-sync/upload_baseline.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "agent-core/crypto.hpp"
#include "agent-json/writer.hpp"

namespace brenvia::sync {
namespace {

// Dropped only at the top level of an object value.
constexpr std::array<std::string_view, 3> kRunMembers = {"snapshotAt", "snapshotId", "syncRound"};

std::int64_t stale_cutoff(std::int64_t now_unix) {
  // For a now within kStaleAfterSeconds of the int64 minimum, the cutoff pins to the minimum
  // instead of wrapping.
  return now_unix < std::numeric_limits<std::int64_t>::min() + kStaleAfterSeconds
             ? std::numeric_limits<std::int64_t>::min()
             : now_unix - kStaleAfterSeconds;
}

struct Candidate {
  std::int64_t confirmed_at;
  std::string_view key;
};

std::unordered_set<std::string> oldest_first(std::vector<Candidate>& candidates, std::size_t limit) {
  // Oldest confirmation first, ties by key bytes, so the choice is deterministic: (10,"b"),
  // (10,"a"), (5,"c") sorts c, a, b, and limit 2 picks c and a.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.confirmed_at != b.confirmed_at) return a.confirmed_at < b.confirmed_at;
    return a.key < b.key;  // std::string_view compares bytes as unsigned char
  });
  std::unordered_set<std::string> chosen;
  for (const Candidate& candidate : candidates) {
    if (chosen.size() >= limit) break;
    // The set holds its own strings, so it does not depend on the candidates' views.
    chosen.emplace(candidate.key);
  }
  return chosen;
}

}  // namespace

std::string upload_baseline_identity(const json::CanonicalTree& value) {
  std::string text;
  if (const json::CanonicalTree::Object* object = value.as_object()) {
    json::CanonicalTree::Object kept;
    kept.reserve(object->size());
    // The remaining members keep their order, and nested run-named members stay.
    for (const auto& member : *object) {
      if (std::find(kRunMembers.begin(), kRunMembers.end(), member.first) == kRunMembers.end()) kept.push_back(member);
    }
    auto written = json::write_tree(json::CanonicalTree(std::move(kept)));
    if (written) text = std::move(*written);
  } else if (auto written = json::write_tree(value)) {
    text = std::move(*written);
  }
  // Values come from JSON the system read or built, so they are UTF-8 and the writer cannot refuse them;
  // the digest cannot fail on an in-memory text either. Both fall back to a stable value rather than throw.
  auto hash = sha256_hex(text);
  return hash ? std::move(*hash) : std::string(64, '0');
}

Result<UploadBaselineMap, AgentError> load_upload_baselines(storage::ExchangeBaselineStore& store,
                                                           std::string_view source_id, std::string_view object_type) {
  auto rows = store.load_baselines(source_id, object_type);
  if (!rows) return fail(std::move(rows).error());
  UploadBaselineMap map;
  map.reserve(rows->size());
  for (auto& row : *rows) {
    // For a duplicate source key, the last row loaded wins.
    map.insert_or_assign(std::move(row.source_key), BaselineMark{std::move(row.content_hash), row.confirmed_at_unix});
  }
  return map;
}

bool baseline_unchanged(const UploadBaselineMap& map, std::string_view source_key, std::string_view content_hash) {
  const auto found = map.find(std::string(source_key));
  // A key with no baseline counts as changed.
  return found != map.end() && found->second.content_hash == content_hash;
}

std::unordered_set<std::string> select_stale_reporting_keys(std::span<const KeyChange> keys,
                                                            const UploadBaselineMap& map, std::int64_t now_unix,
                                                            std::size_t limit) {
  const std::int64_t cutoff = stale_cutoff(now_unix);
  std::vector<Candidate> candidates;
  for (const KeyChange& key : keys) {
    // Only keys whose content matched the baseline are candidates, and one confirmed exactly at
    // the cutoff counts as stale.
    if (!key.unchanged) continue;
    const auto found = map.find(key.source_key);
    if (found != map.end() && found->second.confirmed_at_unix <= cutoff) {
      candidates.push_back({found->second.confirmed_at_unix, key.source_key});
    }
  }
  return oldest_first(candidates, limit);
}

std::unordered_set<std::string> select_stale_product_keys(std::span<const std::string> codes,
                                                          std::span<const UploadBaselineMap* const> maps,
                                                          std::int64_t now_unix, std::size_t limit) {
  const std::int64_t cutoff = stale_cutoff(now_unix);
  std::vector<Candidate> candidates;
  for (const std::string& code : codes) {
    bool held = false;
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    // A code is judged by its oldest confirmation across the maps that hold it, skipping null
    // maps: confirmations 50 and 900 with cutoff 100 make it stale at 50.
    for (const UploadBaselineMap* map : maps) {
      if (map == nullptr) continue;
      const auto found = map->find(code);
      if (found == map->end()) continue;
      held = true;
      oldest = std::min(oldest, found->second.confirmed_at_unix);
    }
    if (held && oldest <= cutoff) candidates.push_back({oldest, code});
  }
  return oldest_first(candidates, limit);
}

storage::UploadBaselineEntry make_baseline_row(std::string_view object_type, std::string_view source_key,
                                               const json::CanonicalTree& value, std::int64_t confirmed_at_unix) {
  // Confirmation times before the epoch are stored as 0.
  return {std::string(object_type), std::string(source_key), upload_baseline_identity(value),
          std::max<std::int64_t>(confirmed_at_unix, 0)};
}

std::vector<std::string> reporting_baseline_keys(std::span<const std::string> record_keys, ReportingRecordKind kind) {
  std::vector<std::string> keys;
  keys.reserve(record_keys.size());
  for (const std::string& key : record_keys) {
    // Every inventory record maps to the same snapshot key, so the inventory has a single
    // baseline; other kinds keep their keys one for one.
    keys.push_back(kind == ReportingRecordKind::Inventory ? std::string(kInventorySnapshotKey) : key);
  }
  return keys;
}

void sort_reporting_records(std::vector<json::CanonicalTree>& records) {
  const auto record_id = [](const json::CanonicalTree& record) -> const std::string* {
    const json::CanonicalTree* id = record.find("sourceRecordId");
    return id != nullptr ? id->as_string() : nullptr;
  };
  // Records without a string sourceRecordId sort first, and stable_sort keeps ties, those
  // included, in input order.
  std::stable_sort(records.begin(), records.end(), [&](const json::CanonicalTree& a, const json::CanonicalTree& b) {
    const std::string* left = record_id(a);
    const std::string* right = record_id(b);
    if (right == nullptr) return false;
    if (left == nullptr) return true;
    return std::string_view(*left) < std::string_view(*right);
  });
}

}  // namespace brenvia::sync
