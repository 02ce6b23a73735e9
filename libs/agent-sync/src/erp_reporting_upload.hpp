// The upload of the reporting queue: due rows of one kind to the cloud in batches of at most 200, each row
// settled by the cloud's answer for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent-cloud/erp_uploads.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/erp_database.hpp"
#include "agent-sync/sync_clock.hpp"
#include "agent-sync/sync_summaries.hpp"
#include "agent-sync/upload_baseline.hpp"

namespace brenvia::sync::reporting {

inline constexpr std::uint32_t kUploadBatchLimit = 200;

// What one run of the channel shares.
struct ReportingContext {
  std::string device_token;  // trimmed
  std::string source_id;
  std::string client_id;
  const ErpConnectionSettings* database = nullptr;
  const cloud::ErpUploadCloud* uploader = nullptr;
  storage::ReportingSyncStore* store = nullptr;
  const SyncClock* clock = nullptr;
  std::uint64_t sync_round = 0;
  std::chrono::year_month_day since{};
  std::uint32_t command_timeout_seconds = 0;
  bool one_source = false;
};

// A stored payload read back; LOCAL_CONFIGURATION_FAILED when it is not JSON.
Result<json::CanonicalTree, AgentError> parse_reporting_payload(std::string_view text);

// now + 30 s * 2^min(attempts, 7), at most 3600 s, the sum held at the largest signed 64-bit value.
std::int64_t reporting_retry_at(std::int64_t now_unix, std::uint32_t attempts_before);

// Drains the due rows of the kind. AUTHORIZATION_REJECTED, an answer that does not match its batch
// (INVALID_SERVER_RESPONSE, nothing settled) and store failures (LOCAL_CONFIGURATION_FAILED) are returned; any
// other upload failure reschedules the batch, sets the result's code and ends the upload without error. Answered
// batches are settled about 1,000 rows per store transaction, and always before the upload returns.
Result<void, AgentError> upload_reporting_batches(const ReportingContext& context, ReportingRecordKind kind,
                                                  ReportingSourceResult& result);

}  // namespace brenvia::sync::reporting
