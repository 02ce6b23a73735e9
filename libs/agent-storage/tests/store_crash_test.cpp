#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent-storage/erp_reporting_queue.hpp"
#include "agent-storage/upload_baseline.hpp"
#include "peers/crash_child.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::RawDatabase;
using testing::TempFolder;

constexpr int kKeys = 200;

std::string hash_of_round(int round) {
  std::string digits = std::to_string(round);
  return std::string(64 - digits.size(), '0') + digits;
}

// Writes in a loop until killed: every round replaces the whole baseline with one hash and queues one new
// version of every reporting record, each in one transaction. Each committed round is reported to the parent.
[[noreturn]] void writer(const std::filesystem::path& file, int first_round, const test_peers::StepPipe& progress) {
  auto store = LocalStore::open(file);
  if (!store) _exit(2);
  for (int round = first_round;; ++round) {
    std::vector<UploadBaselineEntry> rows;
    std::vector<ErpReportingEventInput> events;
    for (int k = 0; k < kKeys; ++k) {
      rows.push_back({"ErpSalesRecord", "key-" + std::to_string(k), hash_of_round(round), round});
      events.push_back({"c", "r" + std::to_string(round) + "-" + std::to_string(k), "key-" + std::to_string(k), "t",
                        "{\"round\":" + std::to_string(round) + "}", round, ErpReportingEventType::ErpSalesRecord});
    }
    if (!upsert_upload_baseline(**store, "src", rows)) _exit(3);
    if (!enqueue_erp_reporting_events(**store, "src", events)) _exit(4);
    progress.report(round);
  }
}

TEST(StoreCrash, KilledWriterLeavesEitherTheOldOrTheNewStateNeverATornOne) {
  TempFolder folder;
  const auto file = folder.path() / "diagnostics.sqlite3";
  int first_round = 1;
  for (int kill = 0; kill < 6; ++kill) {
    test_peers::StepPipe progress;
    const pid_t child = test_peers::fork_child([&]() -> int {
      progress.child_side();
      writer(file, first_round, progress);
    });
    ASSERT_GE(child, 0);
    // Let a round or two commit, then kill somewhere inside the next one.
    for (int round = 0; round < 1 + kill % 2; ++round) ASSERT_TRUE(progress.next().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kill));
    const int ended = test_peers::kill_child(child);
    ASSERT_EQ(ended, 128 + SIGKILL) << "writer stopped on its own with " << ended;

    auto reopened = LocalStore::open(file);  // recovers the write-ahead log
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    LocalStore& store = **reopened;
    EXPECT_EQ(testing::query_text(store, "PRAGMA integrity_check").value_or(""), "ok");
    // The baseline is whole: either empty or every key with one round's hash.
    std::int64_t rows = testing::query_int(store, "SELECT COUNT(*) FROM upload_baseline");
    EXPECT_TRUE(rows == 0 || rows == kKeys) << rows;
    EXPECT_LE(testing::query_int(store, "SELECT COUNT(DISTINCT content_hash) FROM upload_baseline"), 1);
    // Every reporting batch landed whole, and each record has exactly one pending version.
    std::int64_t events = testing::query_int(store, "SELECT COUNT(*) FROM erp_reporting_queue");
    EXPECT_EQ(events % kKeys, 0) << events;
    EXPECT_EQ(testing::query_int(store, "SELECT COUNT(*) FROM (SELECT source_primary_key FROM erp_reporting_queue "
                                        "WHERE state = 0 GROUP BY source_primary_key HAVING COUNT(*) <> 1)"),
              0);
    std::int64_t last_round = testing::query_int(store, "SELECT COALESCE(MAX(sync_round), 0) FROM erp_reporting_queue");
    first_round = static_cast<int>(last_round) + 1;
  }
  EXPECT_GT(first_round, 6);  // every writer committed at least one round before it was killed
}

}  // namespace
}  // namespace brenvia::storage
