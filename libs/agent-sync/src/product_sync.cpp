// The products channel: plan check, the run over the listed kinds, and the manual one-source form.
#include "agent-sync/product_sync.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent-cloud/erp_upload_records.hpp"
#include "agent-core/unicode.hpp"
#include "agent-core/uuid.hpp"
#include "agent-json/tree.hpp"
#include "agent-sync/source_query.hpp"
#include "agent-sync/upload_baseline.hpp"
#include "product_items.hpp"

namespace brenvia::sync {
namespace {

using Reason = ErpInvalidRowReasonV1;

// The two errors the channel returns from its own checks: a missing source or connection, and
// cloud data that fails validation.
AgentError configuration_missing() { return AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING); }
AgentError invalid_server_response() { return AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// The enumerator value is used as the index into per-kind arrays: summary slots,
// kProductObjectTypes and kProductSourceKeys.
std::size_t index_of(ProductKind kind) { return static_cast<std::size_t>(kind); }

// Returns the first source whose key matches, or nullptr when none does.
const ErpSourceConfiguration* find_source(std::span<const ErpSourceConfiguration> sources, std::string_view key) {
  for (const ErpSourceConfiguration& source : sources) {
    if (source.key == key) return &source;
  }
  return nullptr;
}

// The sync run as the cloud announced it, checked before anything is read or stored: the target codes end up
// as bound key values, store keys and queue payloads.
Result<void, AgentError> check_sync_run(const cloud::ExternalDatabaseSyncRunV1& sync_run) {
  // A sync round of 0 or too many targets rejects the whole run before anything is read.
  if (sync_run.sync_round == 0 || sync_run.targets.size() > kMaxSyncTargets) return fail(invalid_server_response());
  std::unordered_set<std::string_view> seen;
  seen.reserve(sync_run.targets.size());
  for (const cloud::ExternalDatabaseSyncTargetV1& target : sync_run.targets) {
    const std::string_view code = target.source_goods_code;
    // A usable code is non-empty, fits the byte limit, has no surrounding white space and no
    // control characters. A repeated code fails the set insert and rejects the run as well.
    const bool usable = !code.empty() && code.size() <= kMaxTargetCodeBytes && trim_white_space(code) == code &&
                        !contains_control(code);
    if (!usable || !seen.insert(code).second) return fail(invalid_server_response());
  }
  return {};
}

// What one kind read: its accepted rows packed together, which of them belong to each code (by the code's
// position in the run) and the codes of rejected chunks.
struct KindRows {
  // Points into the caller's kinds span, which has to outlive this read.
  const ProductKindEntry* entry = nullptr;
  ErpRows rows;
  // One list per code position, holding indices into rows in the order the database returned them.
  std::vector<std::vector<std::uint32_t>> rows_of_code;
  std::vector<bool> rejected;

  // Copies the code's rows in their original order for the item builders.
  std::vector<ErpRow> code_rows(std::size_t position) const {
    std::vector<ErpRow> taken;
    taken.reserve(rows_of_code[position].size());
    for (const std::uint32_t index : rows_of_code[position]) taken.push_back(rows[index]);
    return taken;
  }
};

// Reads one kind in chunks of at most 200 codes; a failed chunk discards the kind and records the failure.
std::optional<KindRows> read_kind(const ProductKindEntry& entry, const ErpConnectionSettings& connection,
                                  std::uint32_t timeout_seconds, const std::vector<std::string>& codes,
                                  const std::unordered_map<std::string_view, std::size_t>& positions,
                                  ProductSyncSummary& summary) {
  const std::size_t kind = index_of(entry.kind);
  // Starts with one empty index list and one false flag for each code.
  KindRows read{&entry, ErpRows{}, std::vector<std::vector<std::uint32_t>>(codes.size()),
                std::vector<bool>(codes.size(), false)};
  // Works in chunks of kMaxLookupKeys codes; for example, with a limit of 200, 450 codes are read
  // as [0,200), [200,400) and [400,450).
  for (std::size_t start = 0; start < codes.size(); start += kMaxLookupKeys) {
    const std::size_t end = std::min(codes.size(), start + kMaxLookupKeys);
    auto rows = run_source_query_for_keys(connection, timeout_seconds, entry.source,
                                          std::span<const std::string>(codes).subspan(start, end - start));
    // Rows already gathered from earlier chunks are dropped with the whole kind, and queried stays
    // false for it.
    if (!rows) {
      summary.error_code[kind] = rows.error().code;
      summary.error_detail[kind] = std::move(rows.error().message);
      return std::nullopt;
    }
    for (const ErpRow& row : *rows) {
      const std::optional<std::string> code = row_goods_code(row);
      const auto found = code ? positions.find(*code) : positions.end();
      // A row that is missing, unknown or belongs to another chunk's range marks the chunk
      // rejected.
      if (found == positions.end() || found->second < start || found->second >= end) {
        // A row the chunk did not ask for: nothing the chunk returned can be trusted for this kind.
        std::fill(read.rejected.begin() + static_cast<std::ptrdiff_t>(start),
                  read.rejected.begin() + static_cast<std::ptrdiff_t>(end), true);
        // The rows of a rejected chunk that did match are still stored, but the build loop checks
        // rejected first and never uses them.
        continue;
      }
      // The index is taken before the push, so it equals the row's position in rows.
      read.rows_of_code[found->second].push_back(static_cast<std::uint32_t>(read.rows.size()));
      read.rows.push_back(row);
    }
  }
  // Set only after every chunk has succeeded.
  summary.queried[kind] = true;
  return read;
}

cloud::ExternalDatabaseUploadItemV1 upload_item(const ProductKindEntry& entry, const std::string& code,
                                                json::CanonicalTree item, const std::string& payload_hash) {
  // The event id is the object type, a colon and a new UUID, so it is unique on every build. The
  // payload hash serves both as payload_hash and as checkpoint_value, and the goods code is the
  // primary key.
  cloud::ExternalDatabaseUploadItemV1 upload;
  upload.event_id = std::string(kProductObjectTypes[index_of(entry.kind)]) + ":" + uuid_v4_compact();
  upload.object_type = kProductObjectTypes[index_of(entry.kind)];
  upload.payload_hash = payload_hash;
  upload.payload_json = std::move(item);
  upload.source_table = entry.source.key;
  upload.source_primary_key = code;
  upload.operation = "SNAPSHOT";
  upload.checkpoint_value = payload_hash;
  return upload;
}

}  // namespace

// Codes whose targets ask for a stock snapshot; in a full run their stock item is sent even when
// unchanged.
std::unordered_set<std::string> collect_stock_required_codes(
    std::span<const cloud::ExternalDatabaseSyncTargetV1> targets) {
  std::unordered_set<std::string> codes;
  for (const auto& target : targets) {
    if (target.stock_snapshot_required) codes.insert(target.source_goods_code);
  }
  return codes;
}

// Walks the kinds in index order. A missing source or a mismatched object type fails the list. A
// disabled source, or one with a blank command, is left out without an error.
Result<ProductKindList, AgentError> build_product_kind_list(std::span<const ErpSourceConfiguration> sources) {
  ProductKindList list;
  for (std::size_t i = 0; i < kProductKindCount; ++i) {
    const ErpSourceConfiguration* source = find_source(sources, kProductSourceKeys[i]);
    if (source == nullptr) return fail(configuration_missing());
    if (source->object_type != kProductObjectTypes[i]) return fail(invalid_server_response());
    if (source->enabled && !is_blank(source->command_text)) {
      list.push_back(ProductKindEntry{*source, static_cast<ProductKind>(i)});
    }
  }
  return list;
}

Result<bool, AgentError> select_product_kinds(const ErpSyncContext& context) {
  auto list = build_product_kind_list(context.configuration.sources);
  if (!list) return fail(std::move(list).error());
  // The info check comes before the connection check, so with no info source a missing connection
  // is not an error.
  const bool has_info = std::any_of(list->begin(), list->end(),
                                    [](const ProductKindEntry& e) { return e.kind == ProductKind::ProductInfo; });
  // Prices and stock belong to products the cloud knows from their master data; without it nothing is sent.
  if (!has_info) return false;
  if (!context.configuration.connection) return fail(configuration_missing());
  for (const ProductKindEntry& entry : *list) {
    // Every listed kind must have a query that validate_key_lookup_query accepts.
    if (auto checked = validate_key_lookup_query(entry.source); !checked) return fail(std::move(checked).error());
  }
  return true;
}

ProductSyncResult run_product_channel(std::string_view token, const ErpSyncContext& context,
                                      const cloud::ExternalDatabaseSyncRunV1& sync_run, const ProductSyncPorts& ports) {
  auto has_work = select_product_kinds(context);
  if (!has_work) return fail(std::move(has_work).error());
  if (!*has_work) return ProductSyncSummary{};
  // The list is built a second time here, because select_product_kinds returns only whether there
  // is work.
  auto list = build_product_kind_list(context.configuration.sources);
  if (!list) return fail(std::move(list).error());
  // Passing kAllProductKinds as the selector makes this a full run.
  return run_product_sync(token, context, sync_run, *list, kAllProductKinds, ports);
}

ProductSyncResult run_product_sync_for_kind(std::string_view token, const ErpSyncContext& context,
                                            const cloud::ExternalDatabaseSyncRunV1& sync_run, std::uint8_t source_index,
                                            const ProductSyncPorts& ports) {
  // Manual syncs number the sources as the configuration lists them: info, stock, price.
  static constexpr ProductKind kKindOfSource[] = {ProductKind::ProductInfo, ProductKind::ProductStockSnapshot,
                                                  ProductKind::ProductPrice};
  // Accepts only indexes 0 to 2.
  if (source_index >= std::size(kKindOfSource)) return fail(invalid_server_response());
  const ProductKind kind = kKindOfSource[source_index];
  const ErpSourceConfiguration* source = find_source(context.configuration.sources, kProductSourceKeys[index_of(kind)]);
  if (source == nullptr) return fail(configuration_missing());
  // The source is used as configured, and the query check is the only test made on it here.
  if (auto checked = validate_key_lookup_query(*source); !checked) return fail(std::move(checked).error());
  const ProductKindEntry entry{*source, kind};
  // The kind's own index becomes the selector, so run_product_sync treats this as a partial run.
  return run_product_sync(token, context, sync_run, std::span<const ProductKindEntry>(&entry, 1),
                          static_cast<std::uint8_t>(kind), ports);
}

ProductSyncResult run_product_sync(std::string_view token, const ErpSyncContext& context,
                                   const cloud::ExternalDatabaseSyncRunV1& sync_run, std::span<const ProductKindEntry> kinds,
                                   std::uint8_t selector, const ProductSyncPorts& ports) {
  const ErpSyncConfiguration& configuration = context.configuration;
  // The connection, selector and sync run are all checked before the store is touched.
  if (!configuration.connection) return fail(configuration_missing());
  if (selector > kAllProductKinds) return fail(invalid_server_response());
  if (auto checked = check_sync_run(sync_run); !checked) return fail(std::move(checked).error());
  // A full run alone withdraws old bundles, reconciles and loads baselines, and skips unchanged
  // items.
  const bool full_run = selector == kAllProductKinds;
  const std::string& source_id = configuration.source_unique_id;

  ProductSyncSummary summary;
  summary.sync_round = sync_run.sync_round;
  summary.target_count = static_cast<std::uint32_t>(sync_run.targets.size());
  std::vector<std::string> codes;
  codes.reserve(sync_run.targets.size());
  for (const auto& target : sync_run.targets) codes.push_back(target.source_goods_code);

  if (full_run) {
    // Codes the cloud no longer names: their pending bundles are withdrawn and their baselines forgotten.
    if (auto closed = ports.store.deactivate_bundles(source_id, codes); !closed) return fail(std::move(closed).error());
    // Baselines are reconciled for all three object types, including kinds not in this run.
    for (std::string_view object_type : kProductObjectTypes) {
      if (auto done = ports.store.reconcile_baselines(source_id, object_type, codes); !done) return fail(std::move(done).error());
    }
  }

  // The views point into codes, which is not changed after this point.
  std::unordered_map<std::string_view, std::size_t> positions;
  positions.reserve(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) positions.emplace(codes[i], i);

  std::vector<KindRows> reads;
  for (const ProductKindEntry& entry : kinds) {
    // With no targets, each kind counts as queried without running a query.
    if (codes.empty()) {
      summary.queried[index_of(entry.kind)] = true;
      continue;
    }
    // A kind whose read failed is missing from reads, so its codes get neither items nor invalid
    // rows; its error is already in the summary.
    if (auto read = read_kind(entry, *configuration.connection, configuration.command_timeout_seconds, codes, positions,
                              summary)) {
      reads.push_back(std::move(*read));
    }
  }

  // One clock reading serves both stale selection and the snapshot stamp; the drain takes a new
  // reading.
  const std::int64_t now = ports.clock.now_unix_seconds();
  // One baseline map per read, in the same order. On a manual run the maps stay empty and are
  // never consulted.
  std::vector<UploadBaselineMap> baselines(reads.size());
  std::unordered_set<std::string> refresh;
  if (full_run) {
    std::vector<const UploadBaselineMap*> maps;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      auto loaded = load_upload_baselines(ports.store, source_id, kProductObjectTypes[index_of(reads[i].entry->kind)]);
      if (!loaded) return fail(std::move(loaded).error());
      baselines[i] = std::move(*loaded);
      maps.push_back(&baselines[i]);
    }
    // Codes that select_stale_product_keys picks as stale at now are sent in a full run even when
    // unchanged.
    refresh = select_stale_product_keys(codes, maps, now);
  }
  const std::unordered_set<std::string> stock_required = collect_stock_required_codes(sync_run.targets);
  const SnapshotStamp stamp{sync_run.sync_round, snapshot_time_text(now)};
  // The prefix of each bundle's queue key shows whether a full run or a manual run queued it.
  const std::string_view queue_label = full_run ? "bundle:" : "source:";

  // Bundles go to the store a thousand at a time, one transaction each, in code order.
  std::vector<storage::ProductBundleInput> waiting;
  // Stores the buffered bundles in one call and requires exactly one outcome per bundle. Inserted
  // counts as queued, and any other outcome counts as not queued.
  const auto enqueue_waiting = [&]() -> Result<void, AgentError> {
    if (waiting.empty()) return {};
    auto outcomes = ports.store.enqueue_bundles(source_id, waiting);
    if (!outcomes) return fail(std::move(outcomes).error());
    if (outcomes->size() != waiting.size()) return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    for (const storage::ProductBundleEnqueueOutcome outcome : *outcomes) {
      saturating_increment(outcome == storage::ProductBundleEnqueueOutcome::Inserted ? summary.queued
                                                                                      : summary.not_queued);
    }
    waiting.clear();
    return {};
  };

  // Per code, each kind that was read either adds an item or records one invalid row.
  for (std::size_t position = 0; position < codes.size(); ++position) {
    const std::string& code = codes[position];
    std::vector<cloud::ExternalDatabaseUploadItemV1> items;
    bool had_unchanged = false;
    for (std::size_t r = 0; r < reads.size(); ++r) {
      const ProductKindEntry& entry = *reads[r].entry;
      const std::size_t kind = index_of(entry.kind);
      // A rejected chunk makes the code invalid for that kind, whatever its rows were.
      if (reads[r].rejected[position]) {
        record_invalid_row(summary.invalid_row_count[kind], summary.invalid_rows[kind], code, std::nullopt,
                           Reason::BATCH_REJECTED);
        continue;
      }
      auto item = build_product_item(entry.kind, code, reads[r].code_rows(position), stamp);
      if (!item) {
        const ProductItemProblem& problem = item.error();
        record_invalid_row(summary.invalid_row_count[kind], summary.invalid_rows[kind], code,
                           problem.field ? std::optional<std::string_view>(*problem.field) : std::nullopt,
                           problem.reason);
        continue;
      }
      const std::string identity = upload_baseline_identity(*item);
      // A manual run always sends. In a full run, an item is sent if it is a stock snapshot the
      // target requires, if the code is stale, or if its identity differs from the baseline; for
      // example, an unchanged price of a fresh code is only counted as unchanged.
      const bool changed = !full_run ||
                           (entry.kind == ProductKind::ProductStockSnapshot && stock_required.contains(code)) ||
                           refresh.contains(code) || !baseline_unchanged(baselines[r], code, identity);
      if (!changed) {
        saturating_increment(summary.unchanged[kind]);
        had_unchanged = true;
        continue;
      }
      // The payload hash covers the item as sent, per-run members included; a text that is not UTF-8 (which
      // no database driver should hand over) cannot be written and is an unusable row.
      auto hash = cloud::payload_hash(*item);
      if (!hash) {
        record_invalid_row(summary.invalid_row_count[kind], summary.invalid_rows[kind], code, std::nullopt,
                           Reason::INVALID_VALUE);
        continue;
      }
      items.push_back(upload_item(entry, code, std::move(*item), *hash));
    }
    // A code with nothing to send counts as an unchanged code only if at least one of its kinds
    // was unchanged; codes with only invalid rows are not counted.
    if (items.empty()) {
      if (had_unchanged) saturating_increment(summary.unchanged_codes);
      continue;
    }

    // One bundle per code carries its items for every kind.
    cloud::StoredProductBundle bundle{code, cloud::ProductBundleUploadV1{"ProductBundle",
                                                                         context.authorization.client_id,
                                                                         std::move(items)}};
    auto payload = cloud::write_stored_product_bundle(bundle);
    // The bundles built so far are stored before the error is returned, so earlier codes stay
    // queued.
    if (!payload) {
      if (auto done = enqueue_waiting(); !done) return fail(std::move(done).error());
      return fail(AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR));
    }
    waiting.push_back({code, std::string(queue_label) + uuid_v4_compact(), std::move(*payload)});
    // A full buffer is stored at once, so one transaction never exceeds kProductBundleBatchLimit
    // bundles.
    if (waiting.size() >= storage::kProductBundleBatchLimit) {
      if (auto done = enqueue_waiting(); !done) return fail(std::move(done).error());
    }
  }
  // Stores whatever is left over after the last full batch.
  if (auto done = enqueue_waiting(); !done) return fail(std::move(done).error());

  const std::string_view trimmed_token = trim_white_space(token);
  // The drain is called on every run, whether or not this run queued anything, and gets the
  // selector along with the trimmed token.
  if (auto drained = drain_product_upload_queue(trimmed_token, source_id, ports.uploader, ports.store,
                                                ports.clock.now_unix_seconds(), summary, selector);
      !drained) {
    return fail(std::move(drained).error());
  }
  return summary;
}

}  // namespace brenvia::sync
