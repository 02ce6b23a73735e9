// One ERP sync round: which channels are due, the ports and channel bodies it works through, and what it
// reports: whether it ran, and per channel (products, ERP reporting, customers, order review) whether the
// channel did not run, failed as a whole, or completed with its summary. The scheduler thread runs rounds;
// the monitoring and the scheduler's events read the outcome.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/erp_upload_records.hpp"
#include "agent-cloud/erp_uploads.hpp"
#include "agent-cloud/order_review_cloud.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/sync_clock.hpp"
#include "agent-sync/sync_schedule.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

struct ChannelNotRun {
  friend bool operator==(const ChannelNotRun&, const ChannelNotRun&) = default;
};
// Not run, failed as a whole, or ran with its summary.
template <class Summary>
using ChannelResult = std::variant<ChannelNotRun, AgentError, Summary>;

struct SyncRoundOutcome {
  // The round's own code: a context load rejected as AUTHORIZATION_REJECTED, any failed authorization check of
  // an order-review-only round, or any failed context load of a one-source sync. None otherwise.
  std::optional<AgentErrorCode> authorization_code;
  ChannelResult<ProductSyncSummary> products;
  ChannelResult<ReportingOutcome> reporting;
  ChannelResult<CustomerSyncSummary> customers;
  ChannelResult<OrderReviewChannelResult> order_review;

  // The one code that stands for the whole round: the round's own code, else the first channel code in the
  // order products, reporting, customers, order review; none when all are none.
  std::optional<AgentErrorCode> overall_error_code() const;
  // One channel alone (none when it did not run). A failed channel gives its error's code; a completed one the
  // first code its summary holds, else ERP_ROW_INVALID for invalid rows, else ERP_SYNC_REJECTED for rejected
  // items. Reporting counts its invalid rows as ERP_SYNC_REJECTED.
  std::optional<AgentErrorCode> products_error_code() const;
  std::optional<AgentErrorCode> reporting_error_code() const;
  std::optional<AgentErrorCode> customers_error_code() const;
  std::optional<AgentErrorCode> order_review_error_code() const;

  // Ran, no round code, every channel not run but that of source kind `kind` (0-2 products, 3-6 reporting,
  // 7-8 order review, 9 and above customers), which failed with `error`.
  static SyncRoundOutcome from_source_failure(std::size_t kind, AgentError error);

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

// AGENT_INTERNAL_ERROR for work that ended in an uncaught fault: "中间件内部错误：" followed by the fault's text
// (an exception's what(), or a thrown string), else "未知原因"; control characters blanked, malformed UTF-8
// shown as U+FFFD, at most 500 characters in all.
AgentError internal_error_from_fault(std::exception_ptr fault);

// ---- Running a round -------------------------------------------------------------------------------------

// What is due, as the scheduler builds it. Top byte 2: a full manual sync (every scheduled channel due);
// top byte 3: a one-source manual sync of the ErpSourceKind number in the low byte; any other top byte: a
// scheduled round whose bits are those of SyncSchedule::tick (the station-catalogue bit 24 is the top byte's
// lowest, so such a round has top byte 0 or 1).
using DueChannels = std::uint32_t;
inline constexpr DueChannels kFullManualSync = 2u << 24;
constexpr DueChannels one_source_manual_sync(std::uint8_t source_kind) noexcept {
  return (3u << 24) | source_kind;
}

// The interfaces a round works through; built and owned by the caller, they outlive the round and are used
// from several channel threads at once.
struct SyncRoundPorts {
  const cloud::DeviceAuthorizer& authorizer;
  const cloud::ErpConfigurationSource& configuration;
  // Sync-run announcements, product, reporting and customer uploads.
  const cloud::ErpUploadCloud& uploads;
  const cloud::OrderReviewCloud& order_review_cloud;
  storage::ProductSyncStore& product_store;
  storage::ReportingSyncStore& reporting_store;
  storage::OrderReviewSyncStore& order_review_store;
  const SyncClock& clock;
};

// The work of each channel, handed in so the round's own logic (due channels, shared preparation, threads,
// faults, codes) stands apart from it. Each member is called at most once per round, from the round's thread
// (plans) or from its channel's thread; a token is passed as it came, each body trims it itself.
struct SyncChannelBodies {
  using Token = std::string_view;
  using SyncRun = cloud::ExternalDatabaseSyncRunV1;

  // Whether the configured sources give the products (reporting) channel any work.
  std::function<Result<bool, AgentError>(const ErpSyncContext&)> plan_products;
  std::function<Result<bool, AgentError>(const ErpSyncContext&)> plan_reporting;
  // Every planned product kind under the announced run.
  std::function<Result<ProductSyncSummary, AgentError>(Token, const ErpSyncContext&, const SyncRun&,
                                                       const SyncRoundPorts&)>
      product_channel;
  // One product kind (source kind 0 productInfo, 1 productStock, 2 productPrice).
  std::function<Result<ProductSyncSummary, AgentError>(Token, const ErpSyncContext&, const SyncRun&,
                                                       std::size_t source_kind, const SyncRoundPorts&)>
      product_kind;
  // All reporting kinds, or the one source kind (3-6) given.
  std::function<Result<ReportingOutcome, AgentError>(Token, const ErpSyncContext&, const SyncRun&,
                                                     std::optional<std::size_t> source_kind, const SyncRoundPorts&)>
      reporting;
  // Loads its own context; runs the review facts and/or the station catalogue.
  std::function<Result<OrderReviewChannelResult, AgentError>(Token, bool facts_due, bool station_catalog_due,
                                                             const SyncRoundPorts&)>
      order_review;
  std::function<Result<CustomerSyncSummary, AgentError>(Token, const ErpSyncContext&, const SyncRoundPorts&)>
      customers;
};

// The real channel work: products, reporting, order review and customers.
SyncChannelBodies real_sync_channel_bodies();

// Starts one channel thread; std::thread itself when empty. It may throw (std::system_error when the system
// has no thread to give): the channel then fails with AGENT_INTERNAL_ERROR and the others go on.
using ChannelThreadStarter = std::function<std::thread(std::function<void()>)>;

// One round. Only tries `round_lock` (held by another round: AlreadyRunning at once, nothing called); a
// scheduled round with no due bit is NoDueChannel. Otherwise it runs the due channels, each on a thread of its
// own, waits for all of them and returns their results; no fault leaves it, and the lock is free again on every
// way out.
SyncRoundStatus run_sync_round(std::mutex& round_lock, std::string_view token, DueChannels due,
                               const SyncRoundPorts& ports, const SyncChannelBodies& bodies,
                               const ChannelThreadStarter& start_thread = {});

}  // namespace brenvia::sync
