// The ERP reporting channel: the product catalogue, purchases, sales and the current inventory read from the
// ERP, turned into reporting records, compared with what the cloud last confirmed (the upload baseline), the
// changed ones queued in the local store and the due queue rows uploaded in batches of at most 200.
//
// Purchases, sales and inventory refer to catalogue items, so they run only once the catalogue queue has
// drained: nothing of it still pending or rescheduled. A catalogue item the cloud refused for good does not
// hold them back: its refused content is remembered, not offered again while it is unchanged (still counted
// as rejected, so the channel reports PARTIAL), and sent again once it changes or in a manual run of the
// catalogue alone.
//
// Rows are streamed from the database into conversion, hashing and queueing: per record only its key and a
// content digest stay in memory, and the events of a read wait in a temporary spool until the read has
// succeeded, so a read that fails or passes the 1,000,000-row cap changes neither queue nor baselines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent-cloud/erp_upload_records.hpp"
#include "agent-cloud/erp_uploads.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/sync_clock.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

// The four configured sources of the channel, pointing into the configuration.
struct ReportingSources {
  const ErpSourceConfiguration* catalogue = nullptr;
  const ErpSourceConfiguration* purchases = nullptr;
  const ErpSourceConfiguration* sales = nullptr;
  const ErpSourceConfiguration* inventory = nullptr;
};

// The first entry of each key; ERP_CONFIGURATION_MISSING for a missing key, INVALID_SERVER_RESPONSE for another
// objectType or targetField (keys taken in the order above, the first problem decides).
Result<ReportingSources, AgentError> resolve_reporting_sources(const ErpSyncConfiguration& configuration);

// Enabled and with SQL that is not blank.
bool reporting_source_active(const ErpSourceConfiguration& source);

// Whether a round's reporting channel has work: false when the catalogue source is not active; the error of
// the sources, of missing database settings or of the first active source's SQL check otherwise.
Result<bool, AgentError> check_reporting_due(const ErpSyncContext& context);

// The first date purchases and sales are read from: today at UTC+8, `query_months` months back (1 to 24, else
// 3), the day kept but at most the target month's last day.
std::chrono::year_month_day reporting_since_date(std::int64_t now_unix, std::optional<std::uint32_t> query_months);

// Runs the channel. `source_kind` is the index of one reporting source kind (3 catalogue, 4 purchases, 5 sales,
// 6 inventory) for a manual run of that source alone, or none for the round's run over all four.
Result<ReportingOutcome, AgentError> run_reporting(std::string_view device_token, const ErpSyncContext& context,
                                                   const cloud::ExternalDatabaseSyncRunV1& sync_run,
                                                   std::optional<std::size_t> source_kind,
                                                   const cloud::ErpUploadCloud& uploader,
                                                   storage::ReportingSyncStore& store, const SyncClock& clock);

// The reporting channel's code for the round: the first source code (catalogue, purchases, sales, inventory),
// else ERP_SYNC_REJECTED when a source has rejected queue rows or invalid rows, else none.
std::optional<AgentErrorCode> reporting_outcome_code(const ReportingOutcome& outcome);

}  // namespace brenvia::sync
