// What one ERP sync round reports: whether it ran, and per channel (products, ERP reporting, customers,
// order review) whether the channel did not run, failed as a whole, or ran with its per-stream summaries.
// The round runner, the monitoring and the scheduler's events read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-storage/erp_source_observation.hpp"

namespace brenvia::sync {

// What a channel that ran reports about one source stream.
struct StreamSummary {
  bool polled = false;
  std::optional<AgentErrorCode> code;
  std::optional<std::string> detail;  // the failure text (the SQL error)
  std::vector<storage::ErpInvalidRowV1> invalid_rows;
  std::uint32_t invalid_row_count = 0;
  std::uint32_t failed_uploads = 0;
  std::uint32_t rejected_items = 0;
  std::uint32_t uploaded_items = 0;

  friend bool operator==(const StreamSummary&, const StreamSummary&) = default;
};

struct ProductsSummary {
  std::array<StreamSummary, 3> streams;  // productInfo, productPrice, productStock
  friend bool operator==(const ProductsSummary&, const ProductsSummary&) = default;
};
struct ReportingSummary {
  std::array<StreamSummary, 4> sources;  // erpProductInfo, erpPurchase, erpSales, erpInventory
  friend bool operator==(const ReportingSummary&, const ReportingSummary&) = default;
};
struct CustomerSummary {
  bool polled = false;
  std::vector<storage::ErpInvalidRowV1> invalid_rows;
  std::uint32_t invalid_row_count = 0;
  std::uint32_t uploaded = 0;
  friend bool operator==(const CustomerSummary&, const CustomerSummary&) = default;
};
struct OrderReviewSummary {
  StreamSummary station;  // orderReviewStation
  StreamSummary review;   // orderReview
  friend bool operator==(const OrderReviewSummary&, const OrderReviewSummary&) = default;
};

struct ChannelNotRun {
  friend bool operator==(const ChannelNotRun&, const ChannelNotRun&) = default;
};
// Not run, failed as a whole, or ran with its summary.
template <class Summary>
using ChannelResult = std::variant<ChannelNotRun, AgentError, Summary>;

struct SyncRoundOutcome {
  std::optional<AgentErrorCode> authorization_code;
  ChannelResult<ProductsSummary> products;
  ChannelResult<ReportingSummary> reporting;
  ChannelResult<CustomerSummary> customers;
  ChannelResult<OrderReviewSummary> order_review;

  friend bool operator==(const SyncRoundOutcome&, const SyncRoundOutcome&) = default;
};

struct NoDueChannel {
  friend bool operator==(const NoDueChannel&, const NoDueChannel&) = default;
};
struct AlreadyRunning {
  friend bool operator==(const AlreadyRunning&, const AlreadyRunning&) = default;
};
using SyncRoundStatus = std::variant<NoDueChannel, AlreadyRunning, SyncRoundOutcome>;

// A ran status in which only the channel of source kind `kind` (0-2 products, 3-6 reporting, 7-8 order
// review, 9-10 customers) holds `error`; every other channel did not run. For a manual one-source sync cut
// short by an internal fault, so the error shows under the channel the source belongs to.
SyncRoundStatus failed_source_round_outcome(std::size_t kind, AgentError error);

}  // namespace brenvia::sync
