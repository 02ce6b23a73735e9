// The MySQL back end against a private MariaDB: connection outcomes, the exact value texts of plain
// queries and of queries with parameters, row caps, and the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent-json/tree.hpp"
#include "agent-sync/erp_database.hpp"
#include "mariadb_fixture.hpp"
#include "silent_server.hpp"

namespace brenvia::sync {
namespace {

using test::mariadb_settings;
using test::shared_mariadb;
using test::SilentServer;

// Turns one row into its JSON text so whole rows can be compared as strings; the expected texts
// below list keys in byte order, not in SELECT order.
std::string json_of(const ErpRow& row) { return json::write_tree(row).value(); }

// One text per row, kept in the rows' order, so each comparison also checks the order that ORDER
// BY gave.
std::vector<std::string> json_of(const ErpRows& rows) {
  std::vector<std::string> texts;
  for (const auto& row : rows) texts.push_back(json_of(row));
  return texts;
}

// Runs query_rows inside run_database_call with a budget in whole seconds, 10 unless a test asks
// for less.
RowsResult run_query(const ErpConnectionSettings& settings, std::string_view sql, std::uint32_t seconds = 10) {
  return run_database_call(seconds, [&](const CallDeadline& deadline) { return query_rows(settings, sql, deadline); });
}

// The plain query reports what the server sent: decimals keep their scale (12.50, 0.0000),
// DATETIME reads as "2024-03-05 08:30:00", TIME may pass 24 hours and go negative ("-26:00:00"),
// and 18446744073709551615, the largest unsigned 64-bit value, stays exact as number text.
TEST(MySqlDatabase, PlainQueryKeepsTheServersTextsAndNumberTexts) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  const auto settings = mariadb_settings(*server);
  auto rows = run_query(settings,
                        "SELECT goods_code, goods_name, price, cost, stock, weight, ratio, enabled, created_at, "
                        "sale_date, shelf_time, barcode, photo, spec FROM goods ORDER BY goods_code");
  // On failure the error's message, if any, is printed with the assertion.
  ASSERT_TRUE(rows) << rows.error().message.value_or("");
  EXPECT_EQ(json_of(*rows),
            (std::vector<std::string>{
                R"({"barcode":6901234567890,"cost":8.1234,"created_at":"2024-03-05 08:30:00","enabled":1,"goods_code":"G001","goods_name":"阿莫西林胶囊","photo":null,"price":12.50,"ratio":1.5,"sale_date":"2024-03-05","shelf_time":"13:05:09","spec":"0.25g*24粒","stock":120,"weight":0.05})",
                R"({"barcode":null,"cost":null,"created_at":"2024-03-05 00:00:00","enabled":1,"goods_code":"G002","goods_name":"板蓝根颗粒","photo":null,"price":1.50,"ratio":100,"sale_date":null,"shelf_time":"-26:00:00","spec":"10g*20袋","stock":0,"weight":100})",
                R"({"barcode":18446744073709551615,"cost":0.0000,"created_at":"2023-12-31 23:59:59","enabled":0,"goods_code":"G003","goods_name":"维生素C片（维C）","photo":"plain","price":0.07,"ratio":null,"sale_date":"0987-01-02","shelf_time":null,"spec":null,"stock":-3,"weight":null})",
            }));
}

// Binding parameters gives typed values, and their texts differ from the plain query's: DATETIME
// gets a 'T' and six fraction digits, a midnight DATETIME shrinks to "2024-03-05", TIME gains
// ".000000", and weight 100 comes back as 100.0.
TEST(MySqlDatabase, QueryWithParametersGivesTypedValueTexts) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  const auto settings = mariadb_settings(*server);
  // The keys are deliberately out of order; the row order comes only from the query's ORDER BY.
  const std::vector<std::string> keys = {"G003", "G001", "G002"};
  auto rows = run_database_call(10, [&](const CallDeadline& deadline) {
    return query_rows_by_keys(settings,
                              "SELECT * FROM (SELECT goods_code, price, cost, stock, weight, ratio, created_at, "
                              "sale_date, shelf_time, barcode FROM goods) AS sync_source WHERE `goods_code` IN (?, ?, ?) "
                              "ORDER BY goods_code",
                              keys, deadline);
  });
  ASSERT_TRUE(rows) << rows.error().message.value_or("");
  EXPECT_EQ(json_of(*rows),
            (std::vector<std::string>{
                R"({"barcode":6901234567890,"cost":8.1234,"created_at":"2024-03-05T08:30:00.000000","goods_code":"G001","price":12.50,"ratio":1.5,"sale_date":"2024-03-05","shelf_time":"13:05:09.000000","stock":120,"weight":0.05})",
                R"({"barcode":null,"cost":null,"created_at":"2024-03-05","goods_code":"G002","price":1.50,"ratio":100,"sale_date":null,"shelf_time":"-26:00:00.000000","stock":0,"weight":100.0})",
                R"({"barcode":18446744073709551615,"cost":0.0000,"created_at":"2023-12-31T23:59:59.000000","goods_code":"G003","price":0.07,"ratio":null,"sale_date":"0987-01-02","shelf_time":null,"stock":-3,"weight":null})",
            }));
}

// Both keys travel as bound text, so neither the Chinese text nor the quote reaches the SQL
// itself.
TEST(MySqlDatabase, ChineseKeysAreBoundAsText) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  const auto settings = mariadb_settings(*server);
  // A key holding a quote stays a value: it matches nothing and changes no SQL.
  const std::vector<std::string> keys = {"北京仁和大药房", "x' OR '1'='1"};
  auto rows = run_database_call(10, [&](const CallDeadline& deadline) {
    return query_rows_by_keys(settings, "SELECT customer_id FROM customers WHERE customer_name IN (?, ?)", keys,
                              deadline);
  });
  ASSERT_TRUE(rows);
  // Exactly one customer matches, and only by the Chinese name.
  EXPECT_EQ(json_of(*rows), std::vector<std::string>{R"({"customer_id":"C01"})"});
}

// Expected counts are min(limit, 1000): 0 gives 0 rows, 11 gives 11, and 5000 gives 1000, the most
// this query can return here.
TEST(MySqlDatabase, LimitedQueryReadsAtMostTheLimit) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  const auto settings = mariadb_settings(*server);
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{11}, std::uint64_t{5000}}) {
    auto rows = run_database_call(10, [&](const CallDeadline& deadline) {
      return query_rows_limited(settings, "SELECT n FROM numbers ORDER BY n", limit, deadline);
    });
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), std::min<std::uint64_t>(limit, 1000)) << limit;
    // With limit 11 the last row is n = 11, so the cap keeps the first rows of the ordered result.
    if (limit == 11) {
      EXPECT_EQ(json_of(rows->back()), R"({"n":11})");
    }
  }
}

// DO evaluates its expression and returns no result set; the call still succeeds, with an empty
// row list.
TEST(MySqlDatabase, StatementWithoutResultSetGivesNoRows) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  auto rows = run_query(mariadb_settings(*server), "DO 1");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// Only row 500 holds the single byte from UNHEX('FF'), which is not valid text, and it fails the
// whole query even after 499 good rows; the message names the column by its alias.
TEST(MySqlDatabase, UnreadableValueFailsTheWholeQueryNamingTheColumn) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  auto rows = run_query(mariadb_settings(*server),
                        "SELECT n, IF(n = 500, UNHEX('FF'), 'ok') AS `bad\tname` FROM numbers ORDER BY n");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code, AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_EQ(rows.error().message, "列 bad name 的值无法读取，请在 SQL 中转换类型");
}

// An error on an open connection keeps the server's number (1146) and its text, where the table is
// qualified with the default database from mariadb_settings.
TEST(MySqlDatabase, ServerErrorOnOpenConnectionCarriesItsText) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  auto rows = run_query(mariadb_settings(*server), "SELECT * FROM missing_table");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code, AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_EQ(rows.error().message, "数据库返回 1146：Table 'erp_sample.missing_table' doesn't exist");
}

// Each probe gets a 5-second budget but must end within 4 s, so every outcome is decided by the
// server's answer, not by the clock.
TEST(MySqlDatabase, ConnectionTestOutcomes) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* what;
    ErpConnectionSettings settings;
    std::optional<AgentErrorCode> code;
  };
  std::vector<Case> cases;
  cases.push_back({"success", mariadb_settings(*server), std::nullopt});
  // erp_nopass logs in with no password at all, so a missing password is not an error in itself.
  cases.push_back({"user without password", mariadb_settings(*server, std::nullopt, "erp_sample", "erp_nopass"),
                   std::nullopt});
  cases.push_back({"wrong password", mariadb_settings(*server, std::string("wrong")),
                   AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED});
  // The regular user without its password is rejected as an authentication failure, not as a
  // connection failure.
  cases.push_back({"no password given", mariadb_settings(*server, std::nullopt),
                   AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED});
  const std::string password(testing::MariaDbServer::kPassword);
  // The server answers 1049 (unknown database) only to a user who may see every database; to others it
  // answers 1044 (access denied to that database).
  cases.push_back({"unknown database", mariadb_settings(*server, password, "no_such_db", "erp_admin"),
                   AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED});
  cases.push_back({"database without rights", mariadb_settings(*server, password, "no_such_db"),
                   AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED});
  auto closed_port = mariadb_settings(*server);
  closed_port.port = 1;  // nothing listens on port 1 of the loopback
  cases.push_back({"closed port", std::move(closed_port), AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED});
  for (auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto result = run_database_call(5, [&](const CallDeadline& deadline) {
      return probe_database_select_one(c.settings, deadline);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.what;
    if (c.code) {
      ASSERT_FALSE(result) << c.what;
      // The whole error is compared with the one AgentError::of builds from the code, so these
      // failures carry nothing beyond what that gives.
      EXPECT_EQ(result.error(), AgentError::of(*c.code)) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what << ": " << (result ? "" : result.error().message.value_or(""));
    }
  }
}

// With a one-second budget the probe must fail with ERP_DATABASE_TIMEOUT no earlier than 990 ms
// and before 3 s.
TEST(MySqlDatabase, SilentServerTimesOutAtTheDeadline) {
  SilentServer silent;
  // No MariaDbServer is involved here, so the settings are filled in by hand, with no password.
  ErpConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.database_name = "erp";
  settings.username = "erp";
  settings.port = silent.port();
  settings.database_type = ErpDatabaseType::MySql;
  const auto started = std::chrono::steady_clock::now();
  auto result = run_database_call(1, [&](const CallDeadline& deadline) {
    return probe_database_select_one(settings, deadline);
  });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::of(AgentErrorCode::ERP_DATABASE_TIMEOUT));
  EXPECT_GE(elapsed, std::chrono::milliseconds(990));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// SLEEP(5) outlasts the one-second budget given to this call.
TEST(MySqlDatabase, QueryStillRunningAtTheDeadlineTimesOut) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  const auto settings = mariadb_settings(*server);
  auto rows = run_query(settings, "SELECT SLEEP(5) AS s", 1);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), AgentError::of(AgentErrorCode::ERP_DATABASE_TIMEOUT));
  // The abandoned connection took nothing with it: the next call on the same server works.
  auto again = run_query(settings, "SELECT 1 AS one");
  ASSERT_TRUE(again);
  EXPECT_EQ(json_of(*again), std::vector<std::string>{R"({"one":1})"});
}

// The deadline guards the server, not our handling of the rows: a sink that has used up the whole time-out
// before the server pauses mid-result does not end a read whose server then answers in time, and a server that
// falls silent past the time-out still does.
TEST(MySqlDatabase, StreamedReadChargesOnlyTheServersTimeToTheDeadline) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  const auto settings = mariadb_settings(*server);
  using std::chrono::milliseconds;
  // Twenty rows of 20,000 bytes, so the server sends them as they come; at row 10 it sleeps for `pause`
  // (NOW(6) is the statement's start, SYSDATE(6) the moment the row is made).
  const auto sql_pausing = [](const std::string& pause) {
    // GREATEST(0, …) keeps the argument to SLEEP from going negative when row 10 is produced after
    // the 0.9 s mark has already passed.
    return "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 20) "
           "SELECT n, REPEAT('x', 20000) AS filler, IF(n = 10, SLEEP(" + pause + "), 0) AS paused FROM s";
  };
  const struct {
    const char* what;
    std::string sql;
    milliseconds per_row;  // for each of the nine rows before the pause
    bool completes;
  } cases[] = {
      // The sink spends 720 ms of a 500 ms time-out; the server then keeps the client waiting until 900 ms
      // after the statement began.
      {"slow sink, then a short pause",
       sql_pausing("GREATEST(0, 0.9 - TIMESTAMPDIFF(MICROSECOND, NOW(6), SYSDATE(6)) / 1000000)"), milliseconds(80),
       true},
      {"server silent past the time-out", sql_pausing("1.5"), milliseconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t seen = 0;
    const auto started = std::chrono::steady_clock::now();
    // The deadline is fixed at start + 500 ms, so time spent in the sink does pass on the clock.
    const CallDeadline deadline(started + milliseconds(500));
    auto read = stream_rows(settings, c.sql, deadline, [&](ErpRow&&) -> Result<void, AgentError> {
      // Only rows 1 to 9 sleep in the sink; from row 10 on it returns at once, so the first case
      // spends 9 × 80 = 720 ms there.
      if (++seen < 10) std::this_thread::sleep_for(c.per_row);
      return {};
    });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (c.completes) {
      ASSERT_TRUE(read) << agent_error_code_text(read.error().code);
      // All twenty rows arrived even though the deadline had passed during the sink's sleeps.
      EXPECT_EQ(*read, 20u);
      // Elapsed time above 500 ms proves the read outlived its deadline and still succeeded.
      EXPECT_GT(elapsed, milliseconds(500));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), AgentError::of(AgentErrorCode::ERP_DATABASE_TIMEOUT));
      // The time-out comes while the server sleeps before sending row 10, so the sink sees at most
      // nine rows.
      EXPECT_LT(seen, 10u);
      // The read ends before the 1.5 s sleep does, so the deadline, not the end of the sleep,
      // stopped it.
      EXPECT_LT(elapsed, milliseconds(1500));
    }
  }
}

}  // namespace
}  // namespace brenvia::sync
