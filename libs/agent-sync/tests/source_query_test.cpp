/*
 * Tests the checks on configured source SQL, the statements built around an accepted query, and
 * the query runners. validate_source_query and validate_key_lookup_query decide from the statement
 * text, object type, target field and enabled flag whether a source may run. prepare_source_sql,
 * since_date_statement, key_lookup_statement and quote_identifier wrap the query in a derived
 * table with dialect quoting and placeholders. The runners refuse with ERP_CONFIGURATION_MISSING
 * before connecting, then are run, whole and streamed, against a shared MariaDB server.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "agent-sync/source_query.hpp"
#include "mariadb_fixture.hpp"

namespace brenvia::sync {
namespace {

using namespace std::chrono_literals;

// Defaults give an enabled ProductPrice source keyed by sourceGoodsCode, so each case changes only
// the SQL, type, target field or enabled flag it is about.
ErpSourceConfiguration source(std::string sql, std::string object_type = "ProductPrice",
                              std::string target_field = "sourceGoodsCode", bool enabled = true) {
  ErpSourceConfiguration s;
  s.key = "productPrice";
  s.enabled = enabled;
  s.source_name = "电商价格";
  s.object_type = std::move(object_type);
  s.command_text = std::move(sql);
  s.target_field = std::move(target_field);
  return s;
}

// The cases show what the full check keeps: one trailing run of semicolons is allowed but a spaced
// second one or a semicolon inside a literal is not. A tab straight after the leading select is
// refused, while one later in the text is accepted. A nolock hint is accepted or refused by object
// type, and the read-uncommitted comment is accepted only in its spaced form.
TEST(SourceQuery, FullCheck) {
  struct Case {
    std::string sql;
    const char* object_type;
    bool accepted;
  };
  const std::string start = "select a from t where x = '";
  // The last three cases build statements of 65536 bytes (accepted) and 65537 bytes (refused),
  // then the first padded with two spaces each side (accepted), so the surrounding spaces do not
  // count toward the limit.
  const std::vector<Case> cases = {
      {"SELECT a FROM t;", "ProductPrice", true},
      {"select a from t;;", "ProductPrice", true},
      {"select 1; select 2", "ProductPrice", false},
      {"select 1 ; ;", "ProductPrice", false},
      {"select a from t where b = ';'", "ProductPrice", false},
      {"\n  Select a\nfrom t", "ProductPrice", true},
      {"select\ta from t", "ProductPrice", false},
      {"select", "ProductPrice", false},
      {"select\r\na from t", "ProductPrice", true},
      {"with x as (select 1) select * from x", "ProductPrice", true},
      {"(select 1)", "ProductPrice", false},
      {"exec p", "ProductPrice", false},
      {"select a from xxx(表名)", "ProductPrice", false},
      {"select a from t -- 复核完成时间字段", "ProductPrice", false},
      {"select a from XXX(表名)", "ProductPrice", false},
      {"select * from stock with (nolock)", "ProductStockSnapshot", false},
      {"select * from stock with (nolock)", "ProductPrice", true},
      {"select * from stock -- readuncommitted", "ErpCustomer", false},
      {"select * from stock -- READ  UNCOMMITTED", "ErpCustomer", true},
      {"select a from t", "SomethingElse", false},
      {std::string("select a\x01 from t"), "ProductPrice", false},
      {"select a\tfrom t", "ProductPrice", true},
      {"", "ProductPrice", false},
      {start + std::string(65536 - start.size() - 1, 'x') + "'", "ProductPrice", true},
      {start + std::string(65536 - start.size(), 'x') + "'", "ProductPrice", false},
      {"  " + start + std::string(65536 - start.size() - 1, 'x') + "'  ", "ProductPrice", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_source_query(source(c.sql, c.object_type)).has_value(), c.accepted) << c.sql.substr(0, 60);
  }
  // A disabled source fails even with a statement the cases above accept.
  EXPECT_FALSE(validate_source_query(source("select a from t", "ProductPrice", "sourceGoodsCode", false)));
}

// The lookup check is looser about the start: both a tab after select and "selectx" pass. It still
// refuses a target field other than the source's key, the nolock hint for ProductStockSnapshot
// (though not for ErpInventorySnapshot), a CJK column name and a disabled source.
TEST(SourceQuery, LookupCheck) {
  EXPECT_TRUE(validate_key_lookup_query(source("select\ta from t")));
  EXPECT_TRUE(validate_key_lookup_query(source("  selectx")));
  EXPECT_FALSE(validate_key_lookup_query(source("select a from t", "ProductPrice", "sourceOrderRef")));
  EXPECT_FALSE(validate_key_lookup_query(source("select a from t with (nolock)", "ProductStockSnapshot")));
  EXPECT_TRUE(validate_key_lookup_query(source("select a from t with (nolock)", "ErpInventorySnapshot")));
  EXPECT_FALSE(validate_key_lookup_query(source("select 外部商品ID字段 from t")));
  EXPECT_FALSE(validate_key_lookup_query(source("select a from t", "ProductPrice", "sourceGoodsCode", false)));
}

TEST(SourceQuery, Wrapping) {
  // Outer spaces are trimmed and the trailing "; ;" becomes a single semicolon.
  EXPECT_EQ(prepare_source_sql("  select a from t ; ;  "), "select a from t ;");
  EXPECT_EQ(since_date_statement(ErpDatabaseType::SqlServer, "select a from t", "purchaseDate",
                                 std::chrono::year_month_day{2024y, std::chrono::March, 5d}),
            "SELECT * FROM (select a from t) AS sync_source WHERE [purchaseDate] >= '2024-03-05'");
  // The year is zero-padded to four digits: year 987 is written 0987.
  EXPECT_EQ(since_date_statement(ErpDatabaseType::MySql, "select a from t", "salesDate",
                                 std::chrono::year_month_day{std::chrono::year{987}, std::chrono::January, 2d}),
            "SELECT * FROM (select a from t) AS sync_source WHERE `salesDate` >= '0987-01-02'");
  // One placeholder per key: SQL Server numbers them @P1 to @P3, MySQL uses a plain ? each.
  EXPECT_EQ(key_lookup_statement(ErpDatabaseType::SqlServer, "select a from t", "sourceGoodsCode", 3),
            "SELECT * FROM (select a from t) AS sync_source WHERE [sourceGoodsCode] IN (@P1, @P2, @P3)");
  EXPECT_EQ(key_lookup_statement(ErpDatabaseType::MySql, "select a from t", "sourceGoodsCode", 3),
            "SELECT * FROM (select a from t) AS sync_source WHERE `sourceGoodsCode` IN (?, ?, ?)");
  // A quote character inside a name cannot close the quoting.
  EXPECT_EQ(quote_identifier(ErpDatabaseType::SqlServer, "a]b"), "[a]]b]");
  EXPECT_EQ(quote_identifier(ErpDatabaseType::MySql, "a`b"), "`a``b`");
}

// Settings that no call may ever use: refusals happen before any connection.
ErpConnectionSettings unreachable() {
  ErpConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.database_name = "none";
  settings.username = "none";
  // Port 1 on the local host is expected to refuse, so a call that passes every check ends in
  // ERP_DATABASE_CONNECTION_FAILED, as the last expectation of the refusal test shows.
  settings.port = 1;
  settings.database_type = ErpDatabaseType::MySql;
  return settings;
}

// Every refusal below has the same error: a disabled source in each of the four forms, then bad
// key lists and a query the key form does not accept.
TEST(SourceQuery, RefusalsComeBeforeAnyConnection) {
  const auto settings = unreachable();
  const AgentError refused = AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING);
  const auto disabled = source("select a from t", "ProductPrice", "sourceGoodsCode", false);
  EXPECT_EQ(run_source_query(settings, 5, disabled).error(), refused);
  EXPECT_EQ(run_source_query_limited(settings, 5, disabled).error(), refused);
  EXPECT_EQ(run_source_query_since_date(settings, 5, disabled, "salesDate",
                                        std::chrono::year_month_day{2024y, std::chrono::March, 5d})
                .error(),
            refused);
  const std::vector<std::string> one = {"k"};
  EXPECT_EQ(run_source_query_for_keys(settings, 5, disabled, one).error(), refused);
  const auto enabled = source("select a from t");
  // An empty key list and 201 keys are both refused; 200 keys run in the MariaDB test.
  EXPECT_EQ(run_source_query_for_keys(settings, 5, enabled, {}).error(), refused);
  EXPECT_EQ(run_source_query_for_keys(settings, 5, enabled, std::vector<std::string>(201, "k")).error(), refused);
  // Accepted by the lookup check, refused by the key form's own start rule.
  EXPECT_EQ(run_source_query_for_keys(settings, 5, source("select\ta from t"), one).error(), refused);
  // Passing every check, the call reaches the (closed) port.
  EXPECT_EQ(run_source_query_for_keys(settings, 5, enabled, one).error().code,
            AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED);
}

TEST(SourceQuery, FormsAgainstMariaDb) {
  auto* server = test::shared_mariadb();
  ASSERT_NE(server, nullptr);
  const auto settings = test::mariadb_settings(*server);
  const auto numbers = source("SELECT n AS sourceGoodsCode, n FROM numbers ORDER BY n;");

  // The numbers table yields 1000 rows from the whole form, while the limited form stops at 11.
  auto all = run_source_query(settings, 10, numbers);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1000u);

  auto limited = run_source_query_limited(settings, 10, numbers);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 11u);

  std::vector<std::string> keys;
  // Keys 3, 6, up to 600: 200 keys, the largest list accepted, each matching one row.
  for (int i = 1; i <= 200; ++i) keys.push_back(std::to_string(i * 3));
  auto by_keys = run_source_query_for_keys(settings, 10, numbers, keys);
  ASSERT_TRUE(by_keys) << by_keys.error().message.value_or("");
  EXPECT_EQ(by_keys->size(), 200u);

  // Only the goods row dated on or after 2024-03-05 comes back, with its columns in the order the
  // write expects.
  auto since = run_source_query_since_date(
      settings, 10, source("select goods_code, sale_date as salesDate from goods"), "salesDate",
      std::chrono::year_month_day{2024y, std::chrono::March, 5d});
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ(json::write_tree(since->front()).value(), R"({"goods_code":"G001","salesDate":"2024-03-05"})");
}

// Checks that the streaming forms yield the same rows as the whole forms. It also checks that a
// sink's failure is returned as it is.
TEST(SourceQuery, StreamedFormsAgainstMariaDb) {
  auto* server = test::shared_mariadb();
  ASSERT_NE(server, nullptr);
  const auto settings = test::mariadb_settings(*server);
  const auto numbers = source("SELECT n AS sourceGoodsCode, n FROM numbers ORDER BY n;");

  // The same rows as the whole form, in order, none kept by the read.
  auto whole = run_source_query(settings, 10, numbers);
  ASSERT_TRUE(whole);
  ErpRows streamed;
  // The count returned is the number of rows passed to the sink.
  auto count = for_each_source_row(settings, 10, numbers, [&](ErpRow&& row) -> Result<void, AgentError> {
    streamed.push_back(std::move(row));
    return {};
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1000u);
  EXPECT_EQ(streamed, *whole);

  // A sink that refuses stops the read at once; the connection is dropped with the rest unread.
  std::size_t seen = 0;
  auto stopped = for_each_source_row(settings, 10, numbers, [&](ErpRow&&) -> Result<void, AgentError> {
    // On the third row the sink fails; that error code, ERP_SQL_FAILED, comes back unchanged and
    // no fourth row is offered.
    if (++seen == 3) return fail(AgentError::of(AgentErrorCode::ERP_SQL_FAILED));
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_EQ(seen, 3u);

  auto since = for_each_source_row_since_date(
      settings, 10, source("select goods_code, sale_date as salesDate from goods"), "salesDate",
      std::chrono::year_month_day{2024y, std::chrono::March, 5d}, [&](ErpRow&& row) -> Result<void, AgentError> {
        EXPECT_EQ(json::write_tree(row).value(), R"({"goods_code":"G001","salesDate":"2024-03-05"})");
        return {};
      });
  ASSERT_TRUE(since);
  EXPECT_EQ(*since, 1u);
  // A statement the configured-SQL check refuses never reaches the server.
  EXPECT_EQ(for_each_source_row(settings, 10, source("DELETE FROM numbers"), [](ErpRow&&) -> Result<void, AgentError> {
              return {};
            }).error().code,
            AgentErrorCode::ERP_CONFIGURATION_MISSING);
}

}  // namespace
}  // namespace brenvia::sync
