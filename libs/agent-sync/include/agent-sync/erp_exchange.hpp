// One pass of the staging exchange (中间库): confirm the device may use the exchange, refresh the staging
// configuration when needed, every 60 s read the ERP's results back and report the changed ones with the
// exchange heartbeat, and every 60 s (or at once when the cloud says so) claim exports, validate them,
// write them into the staging tables and report which were delivered and which failed.
//
// The pass owns no thread, lock or connection: the delivery thread keeps the ExchangeState between passes
// and lends the ports. It never sleeps and never retries within itself; a failed step ends the step (or the
// pass) and is tried again when next due. Only error codes leave the pass, never messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/staging_exchange.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/staging_call_timeout.hpp"
#include "agent-sync/sync_clock.hpp"

namespace brenvia::sync {

inline constexpr std::uint64_t kExchangeResultsPeriodMs = 60'000;
inline constexpr std::uint64_t kExchangeClaimPeriodMs = 60'000;
inline constexpr std::uint32_t kExchangeClaimsPerPass = 5;
inline constexpr std::uint32_t kExchangeClaimMaxCount = 20;
inline constexpr std::size_t kExchangeResultsPerReport = 500;
inline constexpr std::uint64_t kExchangeResultRowLimit = 10'000;
inline constexpr std::int64_t kExchangeReadBackWindowSeconds = 30 * 86'400;
inline constexpr std::string_view kExportResultObjectType = "ErpExportResult";

// The staging drivers this build writes with, as the heartbeat and the connection test name them.
inline std::vector<std::string> supported_staging_drivers() { return {"sqlserver", "mysql"}; }

// Kept by the delivery thread between passes; a reset is a fresh value.
struct ExchangeState {
  std::optional<cloud::StagingExchangeConfiguration> configuration;
  std::uint64_t results_due_ms = 0;
  std::uint64_t exchange_due_ms = 0;
  bool exchange_requested = false;
};

// From the machine heartbeat's hints.
struct ExchangeWakeHint {
  std::optional<std::uint64_t> staging_configuration_version;
  bool exports_pending = false;
};

// Lent for one pass.
struct ErpExchangePorts {
  const cloud::DeviceAuthorizer& authorizer;
  const cloud::StagingExchangeCloud& cloud;
  storage::ExchangeBaselineStore& baselines;
  const SyncClock& clock;
  // The deadline of each staging database call of the pass (tests shorten it).
  std::uint32_t staging_timeout_seconds = kStagingCallTimeoutSeconds;
};

// Counters saturate at 4294967295.
struct ExchangeOutcome {
  std::uint32_t delivered = 0;
  std::uint32_t failed = 0;
  std::uint32_t results_reported = 0;
  std::optional<AgentErrorCode> error_code;

  friend bool operator==(const ExchangeOutcome&, const ExchangeOutcome&) = default;
};

ExchangeOutcome run_erp_exchange(ExchangeState& state, std::string_view token, const ExchangeWakeHint& hint,
                                 const ErpExchangePorts& ports);

// Token trimmed, 1 to 8192 bytes without controls (CONFIGURATION_MISSING), authorization fetched and
// accepted, ERP_EXCHANGE among the capabilities (AUTHORIZATION_REJECTED). Errors carry only their code.
Result<cloud::MiddlewareDeviceAuthorizationV1, AgentError> check_erp_exchange_authorization(
    std::string_view token, const cloud::DeviceAuthorizer& authorizer);

// SHA-256 (64 lower-case hex digits) of {"erpCustomerId","erpErrorMessage","erpProcessedAt"} written
// compact in that order, nulls for absent values; the export id is not part of it.
Result<std::string, AgentError> export_result_hash(const cloud::ErpExportResult& result);

// The failure text of a whole batch write that failed with `code`: the code's Chinese message without its
// final "。", then "（", the code's wire text and "）".
std::string staging_batch_failure_text(AgentErrorCode code);
// The Chinese message for a staging database failure (shared with the staging connection test).
std::string_view staging_failure_message(AgentErrorCode code) noexcept;

}  // namespace brenvia::sync
