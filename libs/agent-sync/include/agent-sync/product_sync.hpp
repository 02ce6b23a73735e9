// The products channel of an ERP sync round. The cloud names the goods codes it wants (the sync run's
// targets); for those codes the three product sources of the ERP configuration are read (master data, prices,
// stock lots), each code's rows become at most three items, items equal to what the cloud last confirmed are
// left out, the rest of one code travel as one bundle through the local store's durable queue, and the queue
// is drained towards the cloud one bundle per request. Unusable rows are counted and sampled, never fatal.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent-cloud/erp_upload_records.hpp"
#include "agent-cloud/erp_uploads.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/sync_clock.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

inline constexpr std::size_t kMaxSyncTargets = 10000;
inline constexpr std::size_t kMaxTargetCodeBytes = 256;
inline constexpr std::uint32_t kProductDrainLimit = 100;
// A run of every listed kind; 0-2 (a ProductKind) runs that kind alone.
inline constexpr std::uint8_t kAllProductKinds = 3;

// Object type and configured source key of each kind, indexed by ProductKind.
inline constexpr std::array<std::string_view, kProductKindCount> kProductObjectTypes = {
    "ProductInfo", "ProductPrice", "ProductStockSnapshot"};
inline constexpr std::array<std::string_view, kProductKindCount> kProductSourceKeys = {"productInfo", "productPrice",
                                                                                         "productStock"};

// One kind a run reads, with (a copy of) its configured source. A list is always in kind order.
struct ProductKindEntry {
  ErpSourceConfiguration source;
  ProductKind kind = ProductKind::ProductInfo;
};
using ProductKindList = std::vector<ProductKindEntry>;

// What a run works against; all borrowed for the call.
struct ProductSyncPorts {
  const cloud::ErpUploadCloud& uploader;
  storage::ProductSyncStore& store;
  const SyncClock& clock;
};

using ProductSyncResult = Result<ProductSyncSummary, AgentError>;

// The kinds whose source is enabled with a non-blank query, in kind order. Every one of the three keys must be
// configured (ERP_CONFIGURATION_MISSING) with its kind's object type (INVALID_SERVER_RESPONSE).
Result<ProductKindList, AgentError> build_product_kind_list(std::span<const ErpSourceConfiguration> sources);

// Whether the products channel has work this round: false without a listed ProductInfo source; otherwise the
// connection settings must exist and every listed source's lookup query must pass its check.
Result<bool, AgentError> select_product_kinds(const ErpSyncContext& context);

// The round's products channel: the plan check, then a run of every listed kind (empty summary when there is
// no work).
ProductSyncResult run_product_channel(std::string_view token, const ErpSyncContext& context,
                                      const cloud::ExternalDatabaseSyncRunV1& sync_run, const ProductSyncPorts& ports);

// A manual sync of one product source, numbered as the ERP source keys: 0 productInfo, 1 productStock,
// 2 productPrice. Every valid item is sent, whatever the baseline holds.
ProductSyncResult run_product_sync_for_kind(std::string_view token, const ErpSyncContext& context,
                                            const cloud::ExternalDatabaseSyncRunV1& sync_run, std::uint8_t source_index,
                                            const ProductSyncPorts& ports);

// One run over `kinds` with `selector` 3 (all, compared with the baseline) or one ProductKind value (manual,
// everything sent). The sync run and its targets are checked before anything is read or stored.
ProductSyncResult run_product_sync(std::string_view token, const ErpSyncContext& context,
                                   const cloud::ExternalDatabaseSyncRunV1& sync_run, std::span<const ProductKindEntry> kinds,
                                   std::uint8_t selector, const ProductSyncPorts& ports);

// Sends the due queued bundles of the source (at most 100, one request each) and settles every row from the
// answer; counts into the summary's uploaded, retried and rejected. With a single-kind selector only one-item
// bundles of that kind are sent; the others stay as they are.
Result<void, AgentError> drain_product_upload_queue(std::string_view token, std::string_view source_id,
                                                    const cloud::ErpUploadCloud& uploader,
                                                    storage::ProductSyncStore& store, std::int64_t now_unix,
                                                    ProductSyncSummary& summary, std::uint8_t selector);

// Forgets what the cloud confirmed of a code under all three kinds, so that the next run sends it in full.
// An empty code does nothing.
Result<void, AgentError> reset_product_kind_baselines(storage::ProductSyncStore& store, std::string_view source_id,
                                                      std::string_view code);

// When a rescheduled row is tried again: now + 5 s doubled per earlier attempt, at most 1800 s, saturating.
std::int64_t next_bundle_attempt_unix(std::int64_t now_unix, std::uint32_t attempts) noexcept;

// The codes whose stock snapshot the cloud wants whether or not it changed.
std::unordered_set<std::string> collect_stock_required_codes(
    std::span<const cloud::ExternalDatabaseSyncTargetV1> targets);

}  // namespace brenvia::sync
