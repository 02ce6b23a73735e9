// A sync round's surroundings for tests: the real context loading over the stand-in authorizer and
// configuration, a counting sync-run announcer, a real local store, and channel bodies that record what the
// round asked of them and answer as each test sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent-cloud/cloud_error.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/sync_round.hpp"
#include "erp_context_fakes.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::sync::test {

using cloud::CloudResult;
using cloud::ExternalDatabaseSyncRunV1;

// The syncRound every default announcement carries; recorded body lines show it as "run 41" and
// summaries echo it as sync_round.
inline constexpr std::uint64_t kAnnouncedRound = 41;

// Clock for rounds: the wall time is always the same instant and elapsed time is always zero, so
// nothing a round derives from time changes between runs or tests.
struct FixedClock final : SyncClock {
  std::int64_t now_unix_seconds() const override { return 1'700'000'000; }
  std::uint64_t elapsed_millis() const override { return 0; }
};

// Announces sync runs (each with syncRound 41 unless told otherwise); every other upload is a call no round
// makes itself, so it is only counted.
struct FakeUploads final : cloud::ErpUploadCloud {
  // Guards announcement_tokens and other_calls, because channels started on other threads may call
  // uploads at once; it is mutable because the overridden calls are const.
  mutable std::mutex mutex;
  mutable std::vector<std::string> announcement_tokens;
  mutable int other_calls = 0;
  // What create_sync_run answers. Tests replace it to make the announcement fail; the default
  // succeeds with round kAnnouncedRound.
  std::function<CloudResult<ExternalDatabaseSyncRunV1>()> answer = [] {
    return CloudResult<ExternalDatabaseSyncRunV1>(ExternalDatabaseSyncRunV1{kAnnouncedRound, {}});
  };

  // Records the token as it arrived, so tests can check it was trimmed, then answers; every call
  // counts as one announcement, whether the answer succeeds or fails.
  CloudResult<ExternalDatabaseSyncRunV1> create_sync_run(std::string_view token) const override {
    std::lock_guard guard(mutex);
    announcement_tokens.emplace_back(token);
    return answer();
  }
  // Each of these only counts and fails with BACKEND_UNAVAILABLE, so a test asserting other_calls
  // == 0 catches any use of them by a round.
  CloudResult<cloud::ProductBundleUploadResponseV1> upload_product_bundle_events(
      std::string_view, const cloud::ProductBundleUploadV1&) const override {
    return other();
  }
  CloudResult<cloud::ErpReportingBatchUploadResponseV1> upload_erp_reporting_events(
      std::string_view, const cloud::ErpReportingBatchUploadV1&) const override {
    return other();
  }
  CloudResult<cloud::ErpCustomerSyncBatchAckV1> upload_erp_customer_batch(
      std::string_view, const cloud::ErpCustomerSyncBatchV1&) const override {
    return other();
  }
  CloudResult<void> send_erp_heartbeat(std::string_view, const cloud::ErpHeartbeatV1&) const override {
    return other();
  }
  // Count of create_sync_run calls, taken under the lock, including refused ones.
  std::size_t announcements() const {
    std::lock_guard guard(mutex);
    return announcement_tokens.size();
  }

 private:
  // Shared failure for every upload except the announcement. Counting under the lock keeps
  // other_calls exact across channel threads, and the returned Failure converts into each caller's
  // CloudResult type.
  Failure<AgentError> other() const {
    std::lock_guard guard(mutex);
    ++other_calls;
    return fail(cloud::cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
};

// Order-review cloud that a round never calls outside the channel bodies; every call is counted
// atomically and refused, and the count feeds RoundFixture::port_calls.
struct UnusedOrderReviewCloud final : cloud::OrderReviewCloud {
  mutable std::atomic<int> calls = 0;
  CloudResult<cloud::OrderReviewPlatformMappingCatalogV1> fetch_order_review_platform_mappings(
      std::string_view) const override {
    return refuse();
  }
  CloudResult<cloud::OrderReviewStationCatalogUploadResponseV1> upload_order_review_station_catalog(
      std::string_view, const cloud::OrderReviewStationCatalogUploadV1&) const override {
    return refuse();
  }
  CloudResult<cloud::OrderReviewFactsBatchUploadResponseV1> upload_order_review_facts(
      std::string_view, const cloud::OrderReviewFactsBatchUploadV1&) const override {
    return refuse();
  }

 private:
  Failure<AgentError> refuse() const {
    ++calls;
    return fail(cloud::cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
};

// What the channel bodies were asked, one line per call ("product_channel run 41", "order_review facts",
// ...), and what they answer. A body's default answer is a completed summary that shows the run it got.
struct RecordingBodies {
  // Guards calls and tokens, since bodies of different channels may record from separate threads
  // at the same time.
  std::mutex mutex;
  // One line per body call, in call order; sorted_calls gives an order-independent copy.
  std::vector<std::string> calls;
  // The token each body received, exactly as it arrived; plan bodies record none.
  std::vector<std::string> tokens;

  // Plan answers: true means the channel has work, false means none and the channel stays not run,
  // a failure fails that channel. Tests swap them per case.
  std::function<Result<bool, AgentError>()> products_plan = [] { return Result<bool, AgentError>(true); };
  std::function<Result<bool, AgentError>()> reporting_plan = [] { return Result<bool, AgentError>(true); };
  // Hooks each channel body calls before answering; tests make them throw to drive faults or block
  // to hold a round open.
  std::function<void()> products_work = [] {};
  std::function<void()> reporting_work = [] {};
  std::function<void()> order_review_work = [] {};
  std::function<void()> customers_work = [] {};

  // Sorted copy taken under the lock, so comparisons do not depend on which channel thread
  // recorded first.
  std::vector<std::string> sorted_calls() {
    std::lock_guard guard(mutex);
    auto sorted = calls;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  // The lambdas capture this, so the recorder must outlive the table and must not move;
  // RoundFixture declares recorder before bodies so it is built first and destroyed last.
  SyncChannelBodies bodies() {
    SyncChannelBodies table;
    table.plan_products = [this](const ErpSyncContext&) {
      record("plan_products", "");
      return products_plan();
    };
    table.plan_reporting = [this](const ErpSyncContext&) {
      record("plan_reporting", "");
      return reporting_plan();
    };
    table.product_channel = [this](std::string_view token, const ErpSyncContext&, const ExternalDatabaseSyncRunV1& run,
                                   const SyncRoundPorts&) -> Result<ProductSyncSummary, AgentError> {
      // With the default announcement this records "product_channel run 41", and copying the run
      // into the summary lets tests see which run the channel worked under.
      record("product_channel run " + std::to_string(run.sync_round), token);
      products_work();
      ProductSyncSummary summary;
      summary.sync_round = run.sync_round;
      return summary;
    };
    table.product_kind = [this](std::string_view token, const ErpSyncContext&, const ExternalDatabaseSyncRunV1& run,
                                std::size_t kind, const SyncRoundPorts&) -> Result<ProductSyncSummary, AgentError> {
      // A manual product kind, e.g. kind 1 under run 41 records "product_kind 1 run 41".
      record("product_kind " + std::to_string(kind) + " run " + std::to_string(run.sync_round), token);
      products_work();
      ProductSyncSummary summary;
      summary.sync_round = run.sync_round;
      return summary;
    };
    table.reporting = [this](std::string_view token, const ErpSyncContext&, const ExternalDatabaseSyncRunV1& run,
                             std::optional<std::size_t> kind,
                             const SyncRoundPorts&) -> Result<ReportingOutcome, AgentError> {
      // An empty kind means the whole reporting channel, "reporting all run 41"; a manual sync of
      // kind 3 records "reporting 3 run 41".
      record("reporting " + (kind ? std::to_string(*kind) : std::string("all")) + " run " +
                 std::to_string(run.sync_round),
             token);
      reporting_work();
      ReportingOutcome outcome;
      outcome.sync_round = run.sync_round;
      return outcome;
    };
    table.order_review = [this](std::string_view token, bool facts_due, bool station_due,
                                const SyncRoundPorts&) -> Result<OrderReviewChannelResult, AgentError> {
      // Flags are appended in a fixed order: both due gives "order_review facts station", only
      // facts gives "order_review facts".
      record(std::string("order_review") + (facts_due ? " facts" : "") + (station_due ? " station" : ""), token);
      order_review_work();
      OrderReviewChannelResult result;
      result.facts_due = facts_due;
      result.station_due = station_due;
      return result;
    };
    // Unlike products and reporting, customers get no announced run.
    table.customers = [this](std::string_view token, const ErpSyncContext&,
                             const SyncRoundPorts&) -> Result<CustomerSyncSummary, AgentError> {
      record("customers", token);
      customers_work();
      CustomerSyncSummary summary;
      summary.rows_read = 7;
      return summary;
    };
    return table;
  }

 private:
  // Empty tokens are not kept, so the two plan bodies, recorded with "", add only to calls; a full
  // manual round therefore leaves exactly three tokens.
  void record(std::string call, std::string_view token) {
    std::lock_guard guard(mutex);
    calls.push_back(std::move(call));
    if (!token.empty()) tokens.emplace_back(token);
  }
};

// Everything a round needs, with a real local store in a temporary folder.
struct RoundFixture {
  // Members are built in declaration order: the folder, then the store file inside it, then
  // sync_store over *store, and recorder before bodies; reordering would use members before they
  // exist.
  test_peers::TempFolder folder{"brenvia-sync-round"};
  std::unique_ptr<storage::LocalStore> store = open_store(folder);
  // One LocalSyncStore fills three of the SyncRoundPorts slots in ports().
  storage::LocalSyncStore sync_store{*store};
  FakeAuthorizer authorizer;
  FakeConfigurationSource configuration;
  FakeUploads uploads;
  UnusedOrderReviewCloud review_cloud;
  FixedClock clock;
  RecordingBodies recorder;
  SyncChannelBodies bodies = recorder.bodies();
  // The lock run_sync_round takes for one round; because it is shared by every run on this
  // fixture, a second round started while one holds it reports AlreadyRunning.
  std::mutex round_lock;

  // A new port bundle per run, each part referring to this fixture's members, so the fixture must
  // outlive the round.
  SyncRoundPorts ports() {
    return SyncRoundPorts{authorizer, configuration, uploads,    review_cloud,
                          sync_store, sync_store,    sync_store, clock};
  }
  // Tests pass start_thread to count or fail thread starts; the default is an empty
  // ChannelThreadStarter.
  SyncRoundStatus run(DueChannels due, std::string_view token = "token-1",
                      const ChannelThreadStarter& start_thread = {}) {
    return run_sync_round(round_lock, token, due, ports(), bodies, start_thread);
  }
  // Every call a round can make itself, outside the channel bodies.
  std::size_t port_calls() const {
    // Zero means the round touched no port at all: no authorization, no configuration load, no
    // announcement, no other upload and no order-review call.
    return authorizer.tokens.size() + configuration.tokens.size() + uploads.announcements() +
           static_cast<std::size_t>(uploads.other_calls) + static_cast<std::size_t>(review_cloud.calls.load());
  }

 private:
  // Throws instead of returning null, so a store that cannot open fails the fixture's construction
  // rather than a later dereference.
  static std::unique_ptr<storage::LocalStore> open_store(const test_peers::TempFolder& folder) {
    auto opened = storage::LocalStore::open(folder.path() / "store.sqlite3");
    if (!opened) throw std::runtime_error("the test store does not open");
    return std::move(*opened);
  }
};

// The outcome of a round that ran (an empty one, and a test failure, otherwise).
inline SyncRoundOutcome ran(const SyncRoundStatus& status) {
  // get_if gives null for NoDueChannel or AlreadyRunning; the check records a test failure but
  // lets the test go on with a default outcome.
  const auto* outcome = std::get_if<SyncRoundOutcome>(&status);
  EXPECT_NE(outcome, nullptr) << "the round did not run";
  return outcome != nullptr ? *outcome : SyncRoundOutcome{};
}

// What a channel ended with, as one line: "not run", "failed CODE", "ran".
template <class Summary>
std::string shown(const ChannelResult<Summary>& channel) {
  // Not-run and error are checked first; every other alternative is a channel summary and shows as
  // "ran". An error with BACKEND_UNAVAILABLE shows as "failed BACKEND_UNAVAILABLE".
  if (std::holds_alternative<ChannelNotRun>(channel)) return "not run";
  if (const auto* error = std::get_if<AgentError>(&channel)) {
    return "failed " + std::string(agent_error_code_text(error->code));
  }
  return "ran";
}

}  // namespace brenvia::sync::test
