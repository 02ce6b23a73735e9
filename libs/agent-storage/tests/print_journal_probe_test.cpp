/*
 * Tests the probe that opens a store file by path and reports whether print_recovery holds any row
 * whose phase is not COMPLETED, ABORTED or RESULT_UNKNOWN. The probe reads while the fixture's own
 * store stays open on the same file. It returns an error for a file that does not exist (and does
 * not create it), for a database without the table, and for a file locked past the busy time-out.
 */
#include "agent-storage/print_journal_probe.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store_test_support.hpp"

namespace brenvia::storage::testing {
namespace {

using namespace std::chrono_literals;

class PrintJournalProbeTest : public StoreTest {
 protected:
  // Writes a bare journal row through the fixture's store, with fact "{}" and time 1. The probe
  // reads only the phase column.
  void put(std::string_view id, std::string_view phase) {
    exec(store(), "INSERT INTO print_recovery(attempt_id, phase, fact_json, updated_at_unix) VALUES('" +
                      std::string(id) + "', '" + std::string(phase) + "', '{}', 1)");
  }
};

TEST_F(PrintJournalProbeTest, OnlyFinalPhasesCountAsFinished) {
  EXPECT_FALSE(*has_unfinished_print_attempts(database_file()));
  // Each final phase gets its own row, keyed by the phase name.
  for (const char* phase : {"COMPLETED", "ABORTED", "RESULT_UNKNOWN"}) put(phase, phase);
  EXPECT_FALSE(*has_unfinished_print_attempts(database_file()));
  for (const char* phase : {"BEGIN_PENDING", "READY_TO_SUBMIT", "JOB_SUBMITTED", "COMPLETION_PENDING_SERVER", "ABORT_PENDING"}) {
    SCOPED_TRACE(phase);
    // One unfinished row exists per pass. It is deleted afterwards, so each phase is judged on its
    // own against the three final rows.
    put("open", phase);
    // Read while the service holds the store open.
    EXPECT_TRUE(*has_unfinished_print_attempts(database_file()));
    exec(store(), "DELETE FROM print_recovery WHERE attempt_id = 'open'");
  }
}

TEST_F(PrintJournalProbeTest, UnreadableStoresAreErrors) {
  EXPECT_FALSE(has_unfinished_print_attempts(folder_.path() / "absent.sqlite3"));  // never created
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "absent.sqlite3"));
  {
    RawDatabase other(folder_.path() / "other.sqlite3");
    other.exec("CREATE TABLE unrelated(x)");
  }
  EXPECT_FALSE(has_unfinished_print_attempts(folder_.path() / "other.sqlite3"));

  // A writer that holds the file exclusively beyond the busy time-out.
  const auto locked = folder_.path() / "locked.sqlite3";
  RawDatabase locker(locked);
  locker.exec("CREATE TABLE print_recovery(attempt_id TEXT PRIMARY KEY, phase TEXT NOT NULL, fact_json TEXT NOT NULL, "
              "updated_at_unix INTEGER NOT NULL)");
  // With the table present but empty, the probe answers false rather than failing.
  EXPECT_FALSE(*has_unfinished_print_attempts(locked));
  // The open exclusive transaction blocks readers until the ROLLBACK below.
  locker.exec("BEGIN EXCLUSIVE; INSERT INTO print_recovery VALUES('x', 'COMPLETED', '{}', 1)");
  auto busy = has_unfinished_print_attempts(locked, 50ms);
  ASSERT_FALSE(busy);
  // Masking with 0xff drops the extended result bits and leaves the primary code SQLITE_BUSY.
  EXPECT_EQ(busy.error().sqlite_code() & 0xff, SQLITE_BUSY);
  locker.exec("ROLLBACK");
}

}  // namespace
}  // namespace brenvia::storage::testing
