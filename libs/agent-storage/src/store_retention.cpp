/*
 * Deletes settled rows older than a retention span from four queues in bounded batches. It
 * combines this with diagnostic-event pruning into a daily maintenance pass that reports how many
 * rows each step removed.
 */
#include "agent-storage/store_retention.hpp"

#include <string_view>

#include "agent-storage/diagnostic_events.hpp"
#include "row_plumbing.hpp"

namespace brenvia::storage {

namespace {

// Each statement deletes at most ?2 rows settled before ?1; the partial indexes made beside the schema keep
// them from scanning pending rows.
constexpr std::string_view kProductBundles =
    "DELETE FROM sync_queue WHERE id IN (SELECT id FROM sync_queue WHERE state <> 0 AND updated_at_unix < ?1 "
    "LIMIT ?2)";
constexpr std::string_view kReportingEvents =
    "DELETE FROM erp_reporting_queue WHERE id IN (SELECT id FROM erp_reporting_queue WHERE state <> 0 AND "
    "updated_at_unix < ?1 LIMIT ?2)";
constexpr std::string_view kPrintAttempts =
    "DELETE FROM print_recovery WHERE attempt_id IN (SELECT attempt_id FROM print_recovery WHERE phase IN "
    "('COMPLETED', 'ABORTED', 'RESULT_UNKNOWN') AND updated_at_unix < ?1 LIMIT ?2)";
constexpr std::string_view kShippingFailures =
    "DELETE FROM shipping_failure_outbox WHERE rowid IN (SELECT rowid FROM shipping_failure_outbox WHERE state <> "
    "0 AND updated_at_unix < ?1 LIMIT ?2)";

}  // namespace

StorageResult<RetentionReport> prune_settled_rows(LocalStore& store, std::int64_t now_unix, RetentionOptions options) {
  // A row counts as old once last updated before now minus the retention span; with now at
  // 1,000,000 and a span of 86,400 seconds, rows updated before 913,600 are deleted.
  const std::int64_t cutoff = now_unix - kSettledRetentionSeconds;
  // A batch size of zero becomes one, since LIMIT 0 would delete nothing.
  const std::uint32_t batch = options.batch_rows == 0 ? 1 : options.batch_rows;
  RetentionReport report;
  struct Pass {
    std::string_view sql;
    // Points at the report field that receives this pass's count, so one loop fills all four.
    std::uint64_t RetentionReport::*count;
  };
  for (const Pass& pass : {Pass{kProductBundles, &RetentionReport::product_bundles},
                           Pass{kReportingEvents, &RetentionReport::reporting_events},
                           Pass{kPrintAttempts, &RetentionReport::print_attempts},
                           Pass{kShippingFailures, &RetentionReport::shipping_failures}}) {
    // The passes run in the listed order. A failure returns at once, so later tables are not
    // pruned and counts from earlier passes are not returned.
    auto deleted = detail::delete_in_batches(store, pass.sql, cutoff, batch);
    if (!deleted) return fail(std::move(deleted).error());
    report.*pass.count = *deleted;
  }
  return report;
}

StorageResult<DailyMaintenanceReport> run_daily_store_maintenance(LocalStore& store, std::int64_t now_unix) {
  DailyMaintenanceReport report;
  // Diagnostics are pruned by both age and byte limit before the settled rows, and the settled
  // pass uses default options.
  auto diagnostics = prune_diagnostic_events(store, now_unix - kDiagnosticMaxAgeSeconds, kDiagnosticMaxBytes);
  if (!diagnostics) return fail(std::move(diagnostics).error());
  report.diagnostic_events = *diagnostics;
  auto settled = prune_settled_rows(store, now_unix);
  if (!settled) return fail(std::move(settled).error());
  report.settled = *settled;
  return report;
}

}  // namespace brenvia::storage
