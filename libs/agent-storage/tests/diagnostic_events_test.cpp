/*
 * Tests diagnostic event storage. record_diagnostic_event is checked for field validation, for
 * storing only errors and for redacting the detail. query_diagnostic_events is checked for
 * ordering, filters, paging and refused filters, and redact_diagnostic_text for fixed examples.
 * prune_diagnostic_events is compared with a naive one-row-at-a-time reference on copies of one
 * random fixture. StoreTest supplies store(); DiagnosticQueryTest adds five rows inserted directly
 * with SQL.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent-storage/diagnostic_events.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::RawDatabase;
using testing::StoreTest;
using testing::TempFolder;

// Builds the smallest event that passes the checks. Severity stays at its default, which the first
// test reads back as 4.
DiagnosticEvent error_event(std::int64_t at, std::string module = "SYNC", std::string result = "FAILED") {
  DiagnosticEvent e;
  e.occurred_at_unix = at;
  e.module = std::move(module);
  e.stage = "ROUND";
  e.result = std::move(result);
  return e;
}

TEST_F(StoreTest, RecordValidatesStoresOnlyErrorsAndRedactsTheDetail) {
  DiagnosticEvent warning = error_event(1, "sync");
  warning.severity = 3;
  EXPECT_TRUE(record_diagnostic_event(store(), warning).has_value());  // not checked, not stored
  // The call succeeded, yet the table is still empty: an event of severity 3 is neither checked
  // nor written.
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM diagnostic_events"), 0);

  struct Case {
    void (*change)(DiagnosticEvent&);
    const char* field;
  };
  // Each case changes one field of a valid event, and the error must name that field. The limits
  // are bracketed: a module of 65 characters fails while 64 passes below; a correlation id of 97
  // fails while 96 passes.
  const Case cases[] = {
      {[](DiagnosticEvent& e) { e.module = "sync"; }, "module"},
      {[](DiagnosticEvent& e) { e.module = std::string(65, 'A'); }, "module"},
      {[](DiagnosticEvent& e) { e.stage = "SYNC-1"; }, "stage"},
      {[](DiagnosticEvent& e) { e.result = ""; }, "result"},
      {[](DiagnosticEvent& e) { e.error_code = "x"; }, "error_code"},
      {[](DiagnosticEvent& e) { e.correlation_id = std::string(97, 'c'); }, "correlation_id"},
      {[](DiagnosticEvent& e) { e.correlation_id = "a b"; }, "correlation_id"},
      {[](DiagnosticEvent& e) { e.duration_ms = -1; }, "duration_ms"},
      {[](DiagnosticEvent& e) { e.occurred_at_unix = -1; }, "occurred_at_unix"},
  };
  for (const Case& c : cases) {
    DiagnosticEvent e = error_event(1);
    c.change(e);
    auto refused = record_diagnostic_event(store(), e);
    ASSERT_FALSE(refused.has_value()) << c.field;
    EXPECT_EQ(refused.error().field(), c.field);
  }

  // Boundary values that must pass: a module of 64 characters, a correlation id of 96 characters
  // and a duration of zero.
  DiagnosticEvent full = error_event(5);
  full.module = std::string(64, 'M');
  full.error_code = "ERP_SQL_FAILED";
  full.duration_ms = 0;
  full.correlation_id = std::string(96, 'c');
  full.detail = "  login  password: hunter2 now ";
  ASSERT_TRUE(record_diagnostic_event(store(), full).has_value());
  ASSERT_TRUE(record_diagnostic_event(store(), error_event(6)).has_value());
  auto page = query_diagnostic_events(store(), {}, 1, 50);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->rows.size(), 2u);
  // rows[0] is the event at time 5, since older rows come first. Runs of whitespace collapse, the
  // ends are trimmed, and the password value is replaced.
  EXPECT_EQ(page->rows[0].detail, "login password=[REDACTED] now");
  EXPECT_EQ(page->rows[0].duration_ms, 0);
  EXPECT_EQ(page->rows[0].severity, 4);
  // An event without detail reads back with no detail, not with an empty string.
  EXPECT_FALSE(page->rows[1].detail.has_value());
}

class DiagnosticQueryTest : public StoreTest {
 protected:
  // Ids 1 and 2 share time 100, so ordering ties by id can be tested.
  void SetUp() override {
    StoreTest::SetUp();
    // Rows written as other writers and older files leave them: mixed case, every severity.
    testing::exec(store(),
                  "INSERT INTO diagnostic_events(id, occurred_at_unix, severity, module, stage, result, correlation_id) "
                  "VALUES (1, 100, 0, 'sync', 'A', 'applied', 'abc-1'), (2, 100, 1, 'SYNC', 'B', 'ERROR', 'abc-2'),"
                  "(3, 50, 2, 'SERVICE', 'C', 'weird', 'xyz'), (4, 200, 3, 'SHIPPING', 'D', 'Completed', NULL),"
                  "(5, 300, 4, 'STORAGE', 'E', 'REJECTED', 'abc')");
  }
  // Returns the matching ids in result order. On failure it records a test failure and returns an
  // empty list.
  std::vector<std::int64_t> ids(const DiagnosticEventFilter& filter, std::uint32_t page = 1, std::uint32_t size = 50) {
    auto result = query_diagnostic_events(store(), filter, page, size);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    std::vector<std::int64_t> out;
    if (result) {
      for (const auto& row : result->rows) out.push_back(row.id);
    }
    return out;
  }
};

TEST_F(DiagnosticQueryTest, FiltersMatchTheirRows) {
  using V = std::vector<std::int64_t>;
  auto with = [](auto set) {
    DiagnosticEventFilter f;
    set(f);
    return f;
  };
  EXPECT_EQ(ids({}), (V{3, 1, 2, 4, 5}));  // oldest first, equal times by id
  // DEBUG selects severities 0 and 1 here, which are rows 1 and 2.
  EXPECT_EQ(ids(with([](auto& f) { f.level = "DEBUG"; })), (V{1, 2}));
  // The module filter matches 'sync' and 'SYNC' alike, although a lowercase filter is refused
  // below.
  EXPECT_EQ(ids(with([](auto& f) { f.module = "SYNC"; })), (V{1, 2}));
  // Results are grouped: SUCCESS covers 'applied' and 'Completed', FAILED covers 'ERROR' and
  // 'REJECTED', and the unmatched 'weird' counts as UNKNOWN.
  EXPECT_EQ(ids(with([](auto& f) { f.result = "SUCCESS"; })), (V{1, 4}));
  EXPECT_EQ(ids(with([](auto& f) { f.result = "FAILED"; })), (V{2, 5}));
  EXPECT_EQ(ids(with([](auto& f) { f.result = "UNKNOWN"; })), (V{3}));
  // Without a wildcard the correlation must match exactly, so 'abc-1' is excluded. The "***"
  // suffix turns it into a prefix match on abc; 'xyz' and the NULL row stay out.
  EXPECT_EQ(ids(with([](auto& f) { f.correlation = "abc"; })), (V{5}));
  EXPECT_EQ(ids(with([](auto& f) { f.correlation = "abc***"; })), (V{1, 2, 5}));
  // Both bounds are inclusive: times 100, 100 and 200 match.
  EXPECT_EQ(ids(with([](auto& f) {
              f.from_unix = 100;
              f.to_unix = 200;
            })),
            (V{1, 2, 4}));
  EXPECT_EQ(ids(with([](auto& f) { f.to_unix = -5; })), V{});  // a single bound is not range-checked
  // Page 2 of size 2 over the order 3, 1, 2, 4, 5 holds rows 2 and 4. total counts every match,
  // not just the page.
  auto page = query_diagnostic_events(store(), {}, 2, 2);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 5u);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0].id, 2);
}

// Page number 0, size 0 and size 51 are refused. A span of 1,296,001 seconds is refused while
// 1,296,000 passes. Reversed and negative ranges are refused, as are correlations "ab", "*" and "a
// b c", and a lowercase module.
TEST_F(DiagnosticQueryTest, RefusedFiltersNameTheirField) {
  struct Case {
    DiagnosticEventFilter filter;
    std::uint32_t page, size;
    const char* field;
  };
  auto range = [](std::int64_t from, std::int64_t to) {
    DiagnosticEventFilter f;
    f.from_unix = from;
    f.to_unix = to;
    return f;
  };
  auto correlation = [](const char* c) {
    DiagnosticEventFilter f;
    f.correlation = c;
    return f;
  };
  DiagnosticEventFilter bad_module;
  bad_module.module = "sync";
  const Case cases[] = {
      {{}, 0, 10, "diagnostic_page"},         {{}, 1, 0, "diagnostic_page"},
      {{}, 1, 51, "diagnostic_page"},         {range(0, 1'296'001), 1, 10, "diagnostic_range"},
      {range(10, 9), 1, 10, "diagnostic_range"}, {range(-1, 5), 1, 10, "diagnostic_range"},
      {correlation("ab"), 1, 10, "correlation_id"}, {correlation("*"), 1, 10, "correlation_id"},
      {correlation("a b c"), 1, 10, "correlation_id"}, {bad_module, 1, 10, "diagnostic_filter"},
  };
  for (const Case& c : cases) {
    auto refused = query_diagnostic_events(store(), c.filter, c.page, c.size);
    ASSERT_FALSE(refused.has_value()) << c.field;
    EXPECT_EQ(refused.error().field(), c.field);
  }
  EXPECT_TRUE(query_diagnostic_events(store(), range(0, 1'296'000), 1, 50).has_value());
}

TEST(DiagnosticRedaction, Examples) {
  struct Case {
    std::string in;
    std::string out;
  };
  // 200 three-byte characters make 600 bytes, more than the cut keeps.
  std::string chinese(200, ' ');
  chinese.clear();
  for (int i = 0; i < 200; ++i) chinese += "错";  // 600 bytes
  // Keyword matches are whole names ("tokens" and "mytoken" stay), and a phone number with dashes
  // is redacted while one with spaces is not.
  const Case cases[] = {
      {"  a \n\t b ", "a b"},
      {"SELECT\n*", "[SQL REDACTED]"},
      {"preselect x", "[SQL REDACTED]"},
      {"we select", "we select"},
      {"password: s3cret more", "password=[REDACTED] more"},
      {"Authorization: Bearer abc.def", "Authorization=[REDACTED]"},
      {"Bearer abc more", "Bearer [REDACTED] more"},
      {"token=abc;rest", "token=[REDACTED];rest"},
      {"x ApI_KeY = 'k' y", "x ApI_KeY=[REDACTED]'k' y"},
      {"tokens=abc", "tokens=abc"},
      {"mytoken=abc", "mytoken=abc"},
      {"call 138-1234-5678", "call [PHONE REDACTED]"},
      {"call 138 1234 5678", "call 138 1234 5678"},
      {"id 123456", "id 123456"},
      {"+86(138)12345678", "+[PHONE REDACTED]"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_diagnostic_text(c.in), c.out) << c.in;
  std::string cut = redact_diagnostic_text(chinese);
  EXPECT_EQ(cut.size(), 510u);  // 170 whole characters: 512 would split one
}

// The one-row-at-a-time rule, run on a copy of the fixture.
void naive_prune(RawDatabase& db, std::int64_t older_than, std::int64_t max_bytes) {
  db.exec("BEGIN IMMEDIATE");
  db.exec("DELETE FROM diagnostic_events WHERE occurred_at_unix < " + std::to_string(older_than));
  for (;;) {
    std::int64_t estimate = db.query_int(
        "SELECT COALESCE(SUM(length(module) + length(stage) + length(result) +COALESCE(length(error_code), 0) + "
        "COALESCE(length(correlation_id), 0) +COALESCE(length(detail), 0) + 64), 0) FROM diagnostic_events");
    if (estimate <= max_bytes) break;
    std::int64_t victim =
        db.query_int("SELECT id FROM diagnostic_events ORDER BY severity ASC, occurred_at_unix ASC, id ASC LIMIT 1");
    if (victim < 0) break;
    db.exec("DELETE FROM diagnostic_events WHERE id = " + std::to_string(victim));
  }
  db.exec("COMMIT");
}

// Remaining ids in ascending order, comma-separated; an empty table gives an empty string, because
// group_concat returns NULL.
std::string remaining_ids(RawDatabase& db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.raw(), "SELECT group_concat(id) FROM (SELECT id FROM diagnostic_events ORDER BY id)", -1,
                     &stmt, nullptr);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

// The fixed seed 7 makes the 400-row fixture the same on every run. Sixty distinct times force
// ties that are broken by id. The multibyte text in detail makes SQLite's length() count
// characters rather than bytes.
TEST(DiagnosticPrune, DeletesTheSameRowsAsTheOneAtATimeRule) {
  TempFolder folder;
  const auto original = folder.path() / "fixture.sqlite3";
  {
    auto store = LocalStore::open(original);
    ASSERT_TRUE(store.has_value());
    std::mt19937 random(7);
    std::string values;
    for (int id = 1; id <= 400; ++id) {
      int severity = static_cast<int>(random() % 5);
      int at = static_cast<int>(random() % 60);  // many equal times
      std::string detail = random() % 3 == 0 ? "NULL" : "'" + std::string(random() % 90, 'd') + "订单'";
      values += (values.empty() ? "" : ",") + std::string("(") + std::to_string(id) + "," + std::to_string(at) + "," +
                std::to_string(severity) + ",'M','S','R'," + (random() % 2 ? "'EC'" : "NULL") + ",NULL," + detail + ")";
    }
    testing::exec(**store, "INSERT INTO diagnostic_events(id, occurred_at_unix, severity, module, stage, result, "
                           "error_code, correlation_id, detail) VALUES " + values);
  }
  struct Case {
    std::int64_t older_than, max_bytes;
    std::uint32_t batch;
  };
  // Batch sizes from 1 to 3000 show that batching never changes which rows go. With max_bytes 0
  // every row is deleted, since each row counts at least 64.
  const Case cases[] = {{0, 1'000'000, 7}, {10, 20'000, 7}, {0, 12'345, 1}, {30, 0, 50}, {0, 5'000, 3000}};
  for (const Case& c : cases) {
    // Names come from max_bytes, which differs in each case, so no copy overwrites another.
    const auto mine = folder.path() / ("mine-" + std::to_string(c.max_bytes) + ".sqlite3");
    const auto theirs = folder.path() / ("naive-" + std::to_string(c.max_bytes) + ".sqlite3");
    std::filesystem::copy_file(original, mine);
    std::filesystem::copy_file(original, theirs);
    std::uint64_t deleted = 0;
    {
      // The store is closed at the end of this block, before RawDatabase opens the same file.
      auto store = LocalStore::open(mine);
      ASSERT_TRUE(store.has_value());
      auto pruned = prune_diagnostic_events(**store, c.older_than, c.max_bytes, DiagnosticPruneOptions{c.batch});
      ASSERT_TRUE(pruned.has_value()) << pruned.error().display();
      deleted = *pruned;
    }
    RawDatabase a(mine);
    RawDatabase b(theirs);
    naive_prune(b, c.older_than, c.max_bytes);
    EXPECT_EQ(remaining_ids(a), remaining_ids(b)) << c.max_bytes;
    // The returned count must equal the rows that actually disappeared.
    EXPECT_EQ(deleted, 400u - static_cast<std::uint64_t>(a.query_int("SELECT COUNT(*) FROM diagnostic_events")));
  }
}

TEST_F(StoreTest, PruneEdgesAndChecks) {
  EXPECT_EQ(prune_diagnostic_events(store(), 0, 0).value(), 0u);  // empty table
  ASSERT_TRUE(record_diagnostic_event(store(), error_event(100)).has_value());
  // The event at 100 is newer than the cutoff 50, and its estimate is 4 + 5 + 6 + 64 = 79 bytes,
  // under 1,000, so nothing goes.
  EXPECT_EQ(prune_diagnostic_events(store(), 50, 1'000).value(), 0u);
  EXPECT_EQ(prune_diagnostic_events(store(), -1, 0).error().field(), "older_than_unix");
  EXPECT_EQ(prune_diagnostic_events(store(), 0, -1).error().field(), "max_bytes");
}

// The keyset query of one prune batch must seek the diagnostic_prune_order index and never sort
// into a temporary B-tree.
TEST_F(StoreTest, PruneUsesItsIndexInsteadOfSortingTheTable) {
  std::string plan = testing::query_plan(store(),
                                         "SELECT id FROM diagnostic_events WHERE (severity, occurred_at_unix, id) > "
                                         "(?1, ?2, ?3) ORDER BY severity ASC, occurred_at_unix ASC, id ASC LIMIT ?4");
  EXPECT_NE(plan.find("diagnostic_prune_order"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace brenvia::storage
