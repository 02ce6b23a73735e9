// What each channel of an ERP sync round reports when it completes: products, ERP reporting, order review and
// customers. The round derives its codes from them, the monitoring its per-source observations.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-storage/erp_source_observation.hpp"

namespace brenvia::sync {

using storage::ErpInvalidRowReasonV1;
using storage::ErpInvalidRowV1;

inline constexpr std::size_t kInvalidRowSampleLimit = 20;

// Adds one, stopping at the largest value instead of wrapping.
inline void saturating_increment(std::uint32_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Counts an unusable row and keeps a copy of it while fewer than 20 samples are held.
inline void record_invalid_row(std::uint32_t& counter, std::vector<ErpInvalidRowV1>& samples, std::string_view code,
                               std::optional<std::string_view> field, ErpInvalidRowReasonV1 reason) {
  saturating_increment(counter);
  if (samples.size() < kInvalidRowSampleLimit) {
    samples.push_back({std::string(code), reason, field ? std::optional<std::string>(*field) : std::nullopt});
  }
}

// ---- Products ----------------------------------------------------------------------------------------------

enum class ProductKind : std::uint8_t { ProductInfo = 0, ProductPrice = 1, ProductStockSnapshot = 2 };
inline constexpr std::size_t kProductKindCount = 3;

struct ProductSyncSummary {
  std::array<std::vector<ErpInvalidRowV1>, kProductKindCount> invalid_rows;
  std::array<std::optional<std::string>, kProductKindCount> error_detail;
  std::uint64_t sync_round = 0;
  std::uint32_t target_count = 0;
  std::uint32_t queued = 0;
  std::uint32_t not_queued = 0;
  std::array<std::uint32_t, kProductKindCount> invalid_row_count{};
  std::uint32_t uploaded = 0;
  std::uint32_t retried = 0;
  std::uint32_t rejected = 0;
  std::array<std::uint32_t, kProductKindCount> unchanged{};
  std::uint32_t unchanged_codes = 0;
  std::array<bool, kProductKindCount> queried{};
  std::array<std::optional<AgentErrorCode>, kProductKindCount> error_code;  // none: no failure

  friend bool operator==(const ProductSyncSummary&, const ProductSyncSummary&) = default;
};

// ---- ERP reporting -----------------------------------------------------------------------------------------

struct ReportingSourceResult {
  std::vector<ErpInvalidRowV1> invalid_rows;
  std::optional<std::string> message;
  std::uint32_t rows_read = 0;
  std::uint32_t queued = 0;
  std::uint32_t unchanged = 0;
  std::uint32_t deferred = 0;
  std::uint32_t uploaded = 0;
  std::uint32_t retried = 0;
  std::uint32_t rejected = 0;
  std::uint32_t invalid_count = 0;
  bool queried = false;
  std::optional<AgentErrorCode> error_code;

  friend bool operator==(const ReportingSourceResult&, const ReportingSourceResult&) = default;
};

struct ReportingOutcome {
  ReportingSourceResult catalogue;
  ReportingSourceResult purchases;
  ReportingSourceResult sales;
  ReportingSourceResult inventory;
  std::uint64_t sync_round = 0;
  bool catalogue_drained = false;

  friend bool operator==(const ReportingOutcome&, const ReportingOutcome&) = default;
};

// ---- Order review ------------------------------------------------------------------------------------------

struct OrderReviewStageCounters {
  std::uint32_t rows_read = 0;
  std::uint32_t new_events = 0;
  std::uint32_t unchanged = 0;
  std::uint32_t acknowledged = 0;
  std::uint32_t rescheduled = 0;
  std::uint32_t rejected = 0;
  std::uint32_t invalid_rows = 0;
  std::optional<AgentErrorCode> error_code;
  bool source_read = false;

  friend bool operator==(const OrderReviewStageCounters&, const OrderReviewStageCounters&) = default;
};

// The completed channel (a failed one is an AgentError in the round's result).
struct OrderReviewChannelResult {
  OrderReviewStageCounters station;
  OrderReviewStageCounters facts;
  // Platform values that no mapping matched, with the number of rows that carried each; at most 500, in
  // byte order of the value.
  std::map<std::string, std::uint32_t> unmapped_values;
  std::uint32_t unmapped_rows = 0;
  bool truncated = false;
  bool station_ready = false;
  bool facts_due = false;
  bool station_due = false;

  friend bool operator==(const OrderReviewChannelResult&, const OrderReviewChannelResult&) = default;
};

// ---- Customers ---------------------------------------------------------------------------------------------

struct CustomerSyncSummary {
  std::vector<ErpInvalidRowV1> invalid_rows;  // the key is the sourceCustomerId or "第 N 行"
  std::uint32_t rows_read = 0;
  std::uint32_t customers = 0;
  std::uint32_t invalid_row_count = 0;
  bool ran = true;

  friend bool operator==(const CustomerSyncSummary&, const CustomerSyncSummary&) = default;
};

}  // namespace brenvia::sync
