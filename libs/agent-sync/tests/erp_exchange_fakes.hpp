// Stand-ins for the ports of an exchange pass: a clock the test sets, and an authorizer, a staging cloud and a
// baseline store (over a real local store) that write every call into one shared log, in order; and SQL on the
// private MariaDB's staging database as its root.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-storage/sync_store.hpp"
#include "erp_context_fakes.hpp"
#include "agent-sync/erp_exchange.hpp"
#include "mariadb_fixture.hpp"

namespace brenvia::sync::test {

using cloud::CloudResult;
using cloud::ErpExportAckV1;
using cloud::ErpExportClaimResponseV1;
using cloud::StagingExchangeConfiguration;

using CallLog = std::vector<std::string>;

// A SyncClock whose two readings are plain fields that tests set between passes. Wall seconds and
// elapsed milliseconds move independently.
struct ManualClock final : SyncClock {
  std::int64_t unix_seconds = 1'796'000'000;  // 2026-11-30 08:53:20 at UTC+8
  // Elapsed milliseconds; the pass's due times are compared against and derived from this value.
  std::uint64_t millis = 0;
  std::int64_t now_unix_seconds() const override { return unix_seconds; }
  std::uint64_t elapsed_millis() const override { return millis; }
};

// An authorization record built by authorization() with the ERP_EXCHANGE capability; tests that
// need the capability missing call authorization() with another list.
inline cloud::MiddlewareDeviceAuthorizationV1 exchange_authorization() {
  return authorization({cloud::DeviceCapabilityV1::ERP_EXCHANGE});
}

// Logs "authorize" into the shared log and keeps every token it was given, so tests can check that
// the pass sent the trimmed token.
struct RecordingAuthorizer final : cloud::DeviceAuthorizer {
  explicit RecordingAuthorizer(CallLog& log) : log(log) {}
  CallLog& log;
  // Mutable because fetch_device_authorization is const.
  mutable std::vector<std::string> tokens;
  // By default it answers with exchange_authorization() inside a response whose flag is true;
  // tests swap this to return a refusal or another capability set.
  std::function<CloudResult<DeviceAuthorizationResponse>()> answer = [] {
    return CloudResult<DeviceAuthorizationResponse>(DeviceAuthorizationResponse{true, 0, "", exchange_authorization()});
  };
  CloudResult<DeviceAuthorizationResponse> fetch_device_authorization(std::string_view token) const override {
    log.emplace_back("authorize");
    tokens.emplace_back(token);
    return answer();
  }
};

// Claims are served from `claims` in order, then empty. A call named in `refuse` fails with its code.
struct FakeExchangeCloud final : cloud::StagingExchangeCloud {
  // Shares `log` with the authorizer and the baselines, so one vector records the order of every
  // port call.
  explicit FakeExchangeCloud(CallLog& log) : log(log) {}
  CallLog& log;
  // Must be set before a configuration fetch, since calling an empty std::function throws; the
  // fixture's SetUp sets it.
  std::function<StagingExchangeConfiguration()> configuration;
  // Mutable so the const claim method can pop from it.
  mutable std::deque<ErpExportClaimResponseV1> claims;
  // The reply to a results report; by default every result is accepted.
  std::function<ErpExportAckV1(const cloud::ErpExportResultsV1&)> results_ack = [](const cloud::ErpExportResultsV1& r) {
    // Every export id in the report goes into `accepted` and none into `ignored`.
    ErpExportAckV1 ack;
    for (const auto& result : r.results) ack.accepted.push_back(result.export_id);
    return ack;
  };
  // The first entry whose name matches the called method makes that call fail with its code.
  std::vector<std::pair<std::string, AgentErrorCode>> refuse;

  mutable std::vector<std::string> tokens;
  mutable std::vector<cloud::ErpExportDeliveryV1> deliveries;
  mutable std::vector<cloud::ErpExportResultsV1> result_reports;
  mutable std::vector<cloud::ErpExchangeHeartbeatV1> heartbeats;

  // The call is logged before the refusal check, so a refused call still appears as the log's last
  // entry.
  CloudResult<StagingExchangeConfiguration> get_staging_configuration(std::string_view token) const override {
    if (auto refused = call("get_staging_configuration", token)) return fail(*refused);
    return configuration();
  }
  // Not part of an exchange pass: it logs the call, ignores `refuse` and always fails.
  CloudResult<StagingExchangeConfiguration> get_staging_connection_test(std::string_view token,
                                                                        std::string_view) const override {
    call("get_staging_connection_test", token);
    return fail(AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  }
  // Like the connection test, this always fails with BACKEND_REQUEST_REJECTED.
  CloudResult<void> post_staging_connection_test_result(std::string_view token, std::string_view,
                                                        const cloud::StagingConnectionTestResultV1&) const override {
    call("post_staging_connection_test_result", token);
    return fail(AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  }
  CloudResult<ErpExportClaimResponseV1> claim_erp_exports(std::string_view token,
                                                          std::uint32_t max_count) const override {
    if (auto refused = call("claim_erp_exports", token)) return fail(*refused);
    // Every test's pass is expected to claim at most 20 exports.
    EXPECT_EQ(max_count, 20u);
    // Once the queue is used up, each claim returns no items, which ends the claim cycle.
    if (claims.empty()) return ErpExportClaimResponseV1{{}, std::nullopt, "now"};
    ErpExportClaimResponseV1 claim = std::move(claims.front());
    claims.pop_front();
    return claim;
  }
  CloudResult<ErpExportAckV1> report_erp_exports_delivered(std::string_view token,
                                                           const cloud::ErpExportDeliveryV1& delivery) const override {
    // The delivery is recorded before the refusal check, so tests can inspect what a refused
    // report would have sent.
    deliveries.push_back(delivery);
    if (auto refused = call("report_erp_exports_delivered", token)) return fail(*refused);
    // An empty acknowledgement: nothing accepted and nothing ignored.
    return ErpExportAckV1{};
  }
  CloudResult<ErpExportAckV1> report_erp_export_results(std::string_view token,
                                                        const cloud::ErpExportResultsV1& results) const override {
    // Recorded before the refusal check, as with deliveries.
    result_reports.push_back(results);
    if (auto refused = call("report_erp_export_results", token)) return fail(*refused);
    return results_ack(results);
  }
  // Records the heartbeat, then answers READY with the driver supported unless refused.
  CloudResult<cloud::ErpExchangeHeartbeatResponseV1> send_erp_exchange_heartbeat(
      std::string_view token, const cloud::ErpExchangeHeartbeatV1& heartbeat) const override {
    heartbeats.push_back(heartbeat);
    if (auto refused = call("send_erp_exchange_heartbeat", token)) return fail(*refused);
    return cloud::ErpExchangeHeartbeatResponseV1{"now", "READY", true};
  }

 private:
  // Logs the name and token, then returns the code of the first matching `refuse` entry, or
  // nothing.
  std::optional<AgentError> call(const std::string& name, std::string_view token) const {
    log.push_back(name);
    tokens.emplace_back(token);
    for (const auto& [refused_name, code] : refuse) {
      if (refused_name == name) return AgentError::of(code);
    }
    return std::nullopt;
  }
};

// The real baselines of a local store, every call logged; `broken` makes every call fail as the store would.
struct RecordingBaselines final : storage::ExchangeBaselineStore {
  // Wraps a real baseline store, so results passes persist real baselines while each call is
  // logged.
  RecordingBaselines(CallLog& log, storage::ExchangeBaselineStore& store) : log(log), store(store) {}
  CallLog& log;
  storage::ExchangeBaselineStore& store;
  // When true, every method fails with LOCAL_CONFIGURATION_FAILED before it reaches the real
  // store.
  bool broken = false;

  // Each method logs its name even when `broken` makes it fail.
  storage::SyncResult<std::vector<storage::UploadBaselineEntry>> load_baselines(
      std::string_view source_id, std::string_view object_type) override {
    if (auto refused = call("load_baselines")) return fail(*refused);
    return store.load_baselines(source_id, object_type);
  }
  storage::SyncResult<void> upsert_baseline(std::string_view source_id,
                                            std::span<const storage::UploadBaselineEntry> entries) override {
    if (auto refused = call("upsert_baseline")) return fail(*refused);
    return store.upsert_baseline(source_id, entries);
  }
  storage::SyncResult<void> delete_baseline(std::string_view source_id, std::string_view object_type,
                                            std::span<const std::string> keys) override {
    if (auto refused = call("delete_baseline")) return fail(*refused);
    return store.delete_baseline(source_id, object_type, keys);
  }
  storage::SyncResult<void> reconcile_baselines(std::string_view source_id, std::string_view object_type,
                                                std::span<const std::string> keep_keys) override {
    if (auto refused = call("reconcile_baselines")) return fail(*refused);
    return store.reconcile_baselines(source_id, object_type, keep_keys);
  }

 private:
  // Logs first, so a broken store still shows which call failed.
  std::optional<AgentError> call(const char* name) {
    log.emplace_back(name);
    if (broken) return AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
    return std::nullopt;
  }
};

// Runs `sql` in erp_staging through the shared server's run_sql. A failure is recorded as a gtest
// failure and also returned as false; `output` gets the client's text either way.
inline bool staging_sql(const std::string& sql, std::string* output = nullptr) {
  std::string out;
  const bool ran = shared_mariadb()->run_sql("USE erp_staging; " + sql, &out);
  EXPECT_TRUE(ran) << out;
  if (output) *output = out;
  return ran;
}

// The client's --batch output without its header line.
inline std::string staging_value(const std::string& sql) {
  // For example, output "n\n1\n" becomes "1". Several rows stay joined by newlines, and an output
  // with no newline gives "".
  std::string out;
  staging_sql(sql, &out);
  const auto line = out.find('\n');
  out = line == std::string::npos ? "" : out.substr(line + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Empties every staging table, so that read-backs see only what the test put there.
inline bool clear_staging_tables() {
  // Detail rows are deleted before their headers, then customers and the importer heartbeat rows.
  return staging_sql(
      "DELETE FROM bv_order_detail; DELETE FROM bv_order; DELETE FROM bv_return_detail; DELETE FROM bv_return; "
      "DELETE FROM bv_customer_document; DELETE FROM bv_customer; DELETE FROM bv_erp_heartbeat;");
}

}  // namespace brenvia::sync::test
