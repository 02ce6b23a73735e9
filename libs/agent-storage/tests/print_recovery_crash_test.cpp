// A journal writer killed at an arbitrary moment leaves every row in its old or its new phase, never torn.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "agent-storage/print_recovery.hpp"
#include "peers/crash_child.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using Phase = PrintAttemptRecoveryPhaseV1;
// Five phases per attempt, matching the five steps reported for each attempt.
constexpr int kStepsPerAttempt = 5;

// The id depends only on n, so the parent can name any attempt the child wrote.
std::string attempt_id(std::int64_t n) {
  char id[32];
  std::snprintf(id, sizeof id, "crash-attempt-%08lld", static_cast<long long>(n));
  return id;
}

// The record is rebuilt from n and the phase alone, so the parent can compare a stored row whole.
// The job id n+1 is never 0, even for attempt 0. The non-ASCII printer name checks that multibyte
// text survives the kill.
PrintAttemptRecoveryRecordV1 record(std::int64_t n, Phase phase) {
  PrintAttemptRecoveryRecordV1 r;
  r.attempt_id = attempt_id(n);
  r.shipment_unique_id = "S" + std::to_string(n);
  r.parcel_unique_id = "P" + std::to_string(n);
  r.label_sha256 = std::string(64, 'c');
  r.printer_name = "打印机";
  r.phase = phase;
  r.updated_at_unix = n;
  if (phase == Phase::JOB_SUBMITTED || phase == Phase::COMPLETION_PENDING_SERVER || phase == Phase::COMPLETED) {
    r.spooler_job_id = static_cast<std::uint32_t>(n + 1);
  }
  return r;
}

// Attempt after attempt, each through its five phases; step 5n+k is attempt n in its k-th phase.
void journal_forever(const std::filesystem::path& file, auto report) {
  // On any failure the child exits with 2 instead of reporting a step that was not written.
  auto store = LocalStore::open(file);
  if (!store) ::_exit(2);
  const Phase path[] = {Phase::BEGIN_PENDING, Phase::READY_TO_SUBMIT, Phase::JOB_SUBMITTED,
                        Phase::COMPLETION_PENDING_SERVER, Phase::COMPLETED};
  for (std::int64_t n = 0;; ++n) {
    if (!create_print_recovery(**store, record(n, path[0]))) ::_exit(2);
    // A step is reported only after its write has returned, so every reported step was written
    // before the report.
    report(n * kStepsPerAttempt + 1);
    for (int k = 1; k < kStepsPerAttempt; ++k) {
      // Each move expects the previous phase, the same way a live writer would move the row.
      if (!transition_print_recovery(**store, path[k - 1], record(n, path[k]))) ::_exit(2);
      report(n * kStepsPerAttempt + k + 1);
    }
  }
}

// Maps a phase to its step within the attempt. COMPLETED falls to the default of 5.
std::int64_t step_of(Phase phase) {
  switch (phase) {
    case Phase::BEGIN_PENDING: return 1;
    case Phase::READY_TO_SUBMIT: return 2;
    case Phase::JOB_SUBMITTED: return 3;
    case Phase::COMPLETION_PENDING_SERVER: return 4;
    default: return 5;
  }
}

TEST(PrintRecoveryCrash, KilledWriterLeavesOldOrNewState) {
  // Three delays spread the kill over different points of the write loop.
  for (int delay_ms : {250, 400, 650}) {
    testing::TempFolder folder;
    const auto file = folder.path() / "diagnostics.sqlite3";
    const std::int64_t reported =
        test_peers::run_killed_child([&](auto report) { journal_forever(file, report); },
                                  std::chrono::milliseconds(delay_ms));

    auto store = LocalStore::open(file);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(testing::query_text(**store, "PRAGMA integrity_check"), "ok");
    const std::int64_t rows = testing::query_int(**store, "SELECT count(*) FROM print_recovery");
    std::int64_t durable = 0;
    // Attempts are numbered from 0, so rows = N means attempts 0..N-1 must all be present.
    for (std::int64_t n = 0; n < rows; ++n) {
      auto row = get_print_recovery(**store, attempt_id(n));
      ASSERT_TRUE(row) << row.error().message.value_or("");
      ASSERT_TRUE(row->has_value()) << attempt_id(n);
      // Every attempt but the last went all the way; each row is whole in the phase it shows.
      if (n + 1 < rows) {
        EXPECT_EQ((*row)->phase, Phase::COMPLETED);
      }
      EXPECT_EQ(**row, record(n, (*row)->phase));
      // Ends as the last row's step. For example, with 3 rows and the last in JOB_SUBMITTED it is
      // 2*5+3 = 13.
      durable = n * kStepsPerAttempt + step_of((*row)->phase);
    }
    // One step beyond the report is allowed: that write committed, but the kill came before its
    // report was made.
    EXPECT_TRUE(durable == reported || durable == reported + 1)
        << "durable step " << durable << ", last reported " << reported;
    auto incomplete = list_incomplete_print_recoveries(**store);
    ASSERT_TRUE(incomplete);
    // Only the last attempt can still be open.
    EXPECT_LE(incomplete->size(), 1u);
  }
}

}  // namespace
}  // namespace brenvia::storage
