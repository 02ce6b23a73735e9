// Retention of settled rows and the store's daily maintenance.
//
// Settled rows of the product-bundle queue, the ERP reporting queue, the print-attempt journal (final phases)
// and the shipping-failure outbox (closed rows) are deleted once they were settled more than 30 days ago, so the
// file does not grow for as long as the machine runs. What stays, because a reader relies on it:
// - every pending row, and every journal attempt that is not final (the updater and the restart recovery read
//   them);
// - the order-review queue whole: its settled rows are the channel's change detection (an event id with its
//   payload hash); deleting them would upload again every fact the ERP still returns;
// - the upload baseline, the platform-mapping cache, the checkpoint and the ERP sync outbox, which hold no
//   settled history (their rows are replaced or removed by their own operations).
#pragma once

#include <cstdint>

#include "agent-storage/local_store.hpp"
#include "agent-storage/storage_error.hpp"

namespace brenvia::storage {

inline constexpr std::int64_t kSettledRetentionSeconds = 30 * 86'400;

struct RetentionOptions {
  std::uint32_t batch_rows = 2000;  // rows per statement; the store lock is released between batches
};

struct RetentionReport {
  std::uint64_t product_bundles = 0;
  std::uint64_t reporting_events = 0;
  std::uint64_t print_attempts = 0;
  std::uint64_t shipping_failures = 0;
  std::uint64_t total() const noexcept {
    return product_bundles + reporting_events + print_attempts + shipping_failures;
  }
};

// Deletes the rows settled before `now_unix` - 30 days, in bounded batches.
StorageResult<RetentionReport> prune_settled_rows(LocalStore& store, std::int64_t now_unix,
                                                  RetentionOptions options = {});

struct DailyMaintenanceReport {
  std::uint64_t diagnostic_events = 0;
  RetentionReport settled;
};

// The once-a-day pass: the diagnostic prune (older than 15 days, then within 300 MiB), then the retention of
// settled rows. The first failure ends it.
StorageResult<DailyMaintenanceReport> run_daily_store_maintenance(LocalStore& store, std::int64_t now_unix);

}  // namespace brenvia::storage
