/*
 * Exercises ServiceEventRecorder through a fixture that opens a real diagnostics store in a
 * temporary folder. The fixture gives each recorder shared ServiceFlags, a store opener that can
 * be made to fail, and a clock that reads the fixture's now field. The tests check five things:
 * how each event sets the flags, which events become SERVICE rows, the fallback health log used
 * when the store cannot be opened, the size rule that restarts that log, and the daily pruning of
 * old rows.
 */
#include "host/service_events.hpp"

#include "agent-storage/diagnostic_events.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace brenvia::service {
namespace {

namespace fs = std::filesystem;

// Fixed clock value, so row timestamps, log lines and the pruning mark can be compared exactly.
constexpr std::int64_t kNow = 1'800'000'000;

class ServiceEvents : public ::testing::Test {
 protected:
  // Opens the same Service/diagnostics.sqlite3 the recorder is pointed at, so rows it writes can
  // be read back through store_; EXPECT is used because fatal gtest assertions cannot run in a
  // constructor.
  ServiceEvents() {
    fs::create_directories(folder_ / "Service");
    auto opened = storage::LocalStore::open(folder_ / "Service/diagnostics.sqlite3");
    EXPECT_TRUE(opened);
    if (opened) store_ = std::move(*opened);
  }
  ~ServiceEvents() override {
    store_.reset();
  }

  // With store_works false the opener fails with LOCAL_CONFIGURATION_FAILED, and its message later
  // appears as the reason in the health log; the clock lambda reads now at each call, so changing
  // now mid-test moves later timestamps.
  ServiceEventRecorder recorder(bool store_works = true) {
    return ServiceEventRecorder(
        flags,
        [this, store_works]() -> Result<storage::LocalStore*, AgentError> {
          if (!store_works) {
            return fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED,
                                                 "local storage error: unable to open database file"));
          }
          return store_.get();
        },
        folder_ / "Service", [this] { return now; });
  }

  std::vector<storage::DiagnosticEventRow> rows() {
    auto page = storage::query_diagnostic_events(*store_, {}, 1, 50);
    EXPECT_TRUE(page);
    // On a failed query an empty vector is returned, so size checks fail instead of reading a
    // missing page.
    return page ? page->rows : std::vector<storage::DiagnosticEventRow>{};
  }

  std::string health_log() {
    // Read in binary so expected lines are compared byte for byte.
    std::ifstream in(folder_ / "Service/service-health.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Inserts a SYNC row at the given time to act as a target for pruning.
  void add_old_event(std::int64_t at) {
    storage::DiagnosticEvent old;
    old.occurred_at_unix = at;
    old.module = "SYNC";
    old.stage = "QUEUE";
    old.result = "FAILED";
    ASSERT_TRUE(storage::record_diagnostic_event(*store_, old));
  }

  test_peers::TempFolder temp_{"brenvia-events"};
  fs::path folder_ = temp_.path();
  std::unique_ptr<storage::LocalStore> store_;
  ServiceFlags flags;
  std::int64_t now = kNow;
};

// Raising every flag before each case means a false result can only come from the event clearing
// it.
void set_all(ServiceFlags& flags) {
  flags.ready = true;
  flags.erp_sync = true;
  flags.shipping_print = true;
  flags.erp_exchange = true;
}

TEST_F(ServiceEvents, EventsMoveTheFlagsAlsoWithoutAStore) {
  struct Case {
    const char* event;
    bool ready;
    bool capabilities;
  };
  // stopped clears everything; configuration_required and the rejected and unavailable
  // authorizations keep ready but drop the three capabilities; the rest leave all four set.
  const Case cases[] = {
      {"service_started", true, true},
      {"service_health", true, true},
      {"service_stopped", false, false},
      {"service_configuration_required", true, false},
      {"service_authorization_restored", true, true},
      {"service_authorization_rejected", true, false},
      {"service_authorization_unavailable", true, false},
      {"service_start_error", true, true},
  };
  // Both passes expect the same flags, so flag changes do not depend on storage.
  for (bool store_works : {true, false}) {
    auto events = recorder(store_works);
    for (const auto& c : cases) {
      set_all(flags);
      events.on_service_event(c.event, "");
      EXPECT_EQ(flags.ready.load(), c.ready) << c.event;
      EXPECT_EQ(flags.erp_sync.load(), c.capabilities) << c.event;
      EXPECT_EQ(flags.shipping_print.load(), c.capabilities) << c.event;
      EXPECT_EQ(flags.erp_exchange.load(), c.capabilities) << c.event;
    }
  }
  // Starting from ready false shows that service_started actively raises ready, not just leaves it
  // set.
  flags.ready = false;
  recorder().on_service_event("service_started", "");
  EXPECT_TRUE(flags.ready.load());
}

TEST_F(ServiceEvents, CleanStopMovesEverythingOutOfTheWriteAheadLog) {
  auto events = recorder();
  // The rejected event writes a row, which leaves the write-ahead log non-empty.
  events.on_service_event("service_authorization_rejected", "AUTHORIZATION_REJECTED");
  const fs::path wal = folder_ / "Service/diagnostics.sqlite3-wal";
  ASSERT_TRUE(fs::exists(wal));
  ASSERT_GT(fs::file_size(wal), 0u);
  events.on_service_event("service_stopped", "");
  EXPECT_EQ(fs::file_size(wal), 0u);
  // The main file alone holds the row.
  const fs::path copy = folder_ / "copy.sqlite3";
  fs::copy_file(folder_ / "Service/diagnostics.sqlite3", copy);
  auto reopened = storage::LocalStore::open(copy);
  ASSERT_TRUE(reopened);
  auto page = storage::query_diagnostic_events(**reopened, {}, 1, 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 1u);
}

TEST_F(ServiceEvents, FailureEventsBecomeServiceRows) {
  auto events = recorder();
  // None of these events stores a row; only the four failure events below do.
  for (const char* quiet : {"service_started", "service_health", "service_stopped", "service_configuration_required",
                            "service_authorization_restored"}) {
    events.on_service_event(quiet, "");
  }
  events.on_service_event("service_authorization_rejected", "AUTHORIZATION_REJECTED");
  events.on_service_event("service_authorization_rejected", "credential directory missing");
  events.on_service_event("service_authorization_unavailable", "BACKEND_UNAVAILABLE");
  events.on_service_event("service_start_error", "StartServiceCtrlDispatcherW failed with Win32 1063");

  auto stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  auto expect_row = [&](std::size_t i, const char* stage, const char* result, const char* code, const char* detail) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].occurred_at_unix, kNow);
    EXPECT_EQ(stored[i].severity, 4);
    EXPECT_EQ(stored[i].module, "SERVICE");
    EXPECT_EQ(stored[i].stage, stage);
    EXPECT_EQ(stored[i].result, result);
    EXPECT_EQ(stored[i].error_code, code);
    EXPECT_EQ(stored[i].detail, detail);
  };
  expect_row(0, "AUTHORIZATION", "REJECTED", "AUTHORIZATION_REJECTED", "AUTHORIZATION_REJECTED");
  // A text that is no error code is kept as the detail under the local failure's code.
  expect_row(1, "AUTHORIZATION", "REJECTED", "LOCAL_CONFIGURATION_FAILED", "credential directory missing");
  expect_row(2, "AUTHORIZATION", "WAITING", "BACKEND_UNAVAILABLE", "BACKEND_UNAVAILABLE");
  expect_row(3, "HOST_ERROR", "FAILED", "SERVICE_HOST_ERROR", "StartServiceCtrlDispatcherW failed with Win32 1063");
  // With a working store nothing falls back to the health log.
  EXPECT_FALSE(fs::exists(folder_ / "Service/service-health.log"));
}

TEST_F(ServiceEvents, WithoutAStoreEachRecordedEventIsOneFallbackLine) {
  // started and stopped write no lines, and the store failure line comes first, so five lines are
  // expected here.
  auto events = recorder(false);
  events.on_service_event("service_started", "");
  events.on_service_event("service_stopped", "");
  events.on_service_event("service_authorization_unavailable", "BACKEND_UNAVAILABLE");
  events.on_service_event("service_authorization_rejected", "credential directory missing");
  now = -5;  // a clock before 1970 writes 0
  events.on_service_event("service_start_error", "x");
  events.record_machine_control_event("attempt-1", "P1", {true, true});
  // The store's refusal is told once, at start, with its reason; later lines carry only their stage.
  EXPECT_EQ(health_log(),
            "unix_seconds=1800000000 event=STORE_OPEN result=DIAGNOSTICS_UNAVAILABLE "
            "reason=local storage error: unable to open database file\n"
            "unix_seconds=1800000000 event=AUTHORIZATION result=DIAGNOSTICS_UNAVAILABLE\n"
            "unix_seconds=1800000000 event=AUTHORIZATION result=DIAGNOSTICS_UNAVAILABLE\n"
            "unix_seconds=0 event=HOST_ERROR result=DIAGNOSTICS_UNAVAILABLE\n"
            "unix_seconds=0 event=PDF_RENDER result=DIAGNOSTICS_UNAVAILABLE\n");
  // With no store, pruning never runs and the mark stays at 0.
  EXPECT_EQ(events.pruning_mark(), 0);
}

TEST_F(ServiceEvents, FallbackLogIsStartedAfreshOnlyAboveOneMebibyte) {
  const fs::path log = folder_ / "Service/service-health.log";
  // A file exactly at kHealthLogLimitBytes is appended to and grows by one line; one byte more and
  // it is restarted, leaving only the new line.
  for (std::uintmax_t size : {kHealthLogLimitBytes, kHealthLogLimitBytes + 1}) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    ASSERT_TRUE(recorder().append_service_health_log("AUTHORIZATION"));
    const std::string line = "unix_seconds=1800000000 event=AUTHORIZATION result=DIAGNOSTICS_UNAVAILABLE\n";
    EXPECT_EQ(fs::file_size(log), size == kHealthLogLimitBytes ? size + line.size() : line.size());
  }
}

TEST_F(ServiceEvents, PruningRunsAtStartThenOncePerDay) {
  auto events = recorder();
  // A row dated sixteen days before kNow is removed by the prune that runs on service_started, and
  // the mark is set to kNow.
  add_old_event(kNow - 16 * 86400);
  events.on_service_event("service_started", "");
  EXPECT_EQ(events.pruning_mark(), kNow);
  EXPECT_TRUE(rows().empty());

  add_old_event(kNow - 16 * 86400);
  // One second short of a day after the mark, no prune runs, so the old row stays.
  now = kNow + 86399;
  events.on_service_event("service_health", "");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(events.pruning_mark(), kNow);

  // At exactly one day after the mark, pruning runs again and the mark moves forward to kNow +
  // 86400.
  now = kNow + 86400;
  events.on_service_event("service_health", "");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(events.pruning_mark(), kNow + 86400);

  // A stored failure event carries the check as well.
  add_old_event(kNow - 16 * 86400);
  // Two days after kNow the failure event prunes the old row and then stores its own, so the
  // single remaining row is HOST_ERROR.
  now = kNow + 2 * 86400;
  events.on_service_event("service_start_error", "x");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].stage, "HOST_ERROR");
}

}  // namespace
}  // namespace brenvia::service
