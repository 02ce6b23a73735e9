// The staging helpers that touch no database: quoting, INSERT texts, parameters, failure texts, row readers,
// and the probe's reading of version texts and column rows.
#include <gtest/gtest.h>

#include <string>

#include "agent-json/tree.hpp"
#include "database_engines.hpp"
#include "staging_database.hpp"
#include "staging_probe.hpp"

namespace brenvia::sync {
namespace {

using Engine = ErpDatabaseType;

StagingRow three_column_row() {
  return StagingRow{"bv_order",
                    {{"a", StagingValue::of_text("x")}, {"b", StagingValue::of_integer(1)}, {"c", StagingValue::of_decimal("1.50")}}};
}

// Quoting differs per engine: brackets for SQL Server and backticks for MySQL. With a schema, the
// schema and the table are each quoted and joined by a dot. Column names stay unquoted.
// Placeholders follow the engine: @P1..@Pn numbered in column order for SQL Server, a bare ? each
// for MySQL.
TEST(StagingStatements, TablesAndInsertsPerEngineWithAndWithoutSchema) {
  EXPECT_EQ(quote_staging_table(Engine::SqlServer, std::nullopt, "bv_order"), "[bv_order]");
  EXPECT_EQ(quote_staging_table(Engine::MySql, std::nullopt, "bv_order"), "`bv_order`");
  EXPECT_EQ(build_insert_statement(Engine::SqlServer, std::string("s"), three_column_row()),
            "INSERT INTO [s].[bv_order] (a, b, c) VALUES (@P1, @P2, @P3)");
  EXPECT_EQ(build_insert_statement(Engine::MySql, std::string("s"), three_column_row()),
            "INSERT INTO `s`.`bv_order` (a, b, c) VALUES (?, ?, ?)");
}

TEST(StagingStatements, WellFormedIdentifiers) {
  // With the limit of 30 passed below, a name of exactly 30 characters is the longest one
  // accepted; the same name plus "b" is 31 and refused.
  const std::string longest(30, 'a');
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {{longest, true},  {"Stg_01", true}, {longest + "b", false}, {"", false},     {"a-b", false},
               {"a.b", false},   {"a b", false},   {"中间库", false},      {"a]b", false}, {"a`b", false}};
  // Only letters, digits and underscores pass. Refused: the empty name, a hyphen, a dot, a space,
  // non-ASCII characters, and either engine's quoting character. Streaming c.name labels the
  // failing case.
  for (const auto& c : cases) EXPECT_EQ(is_well_formed_identifier(c.name, 30), c.accepted) << c.name;
}

// A date-time keeps the DateTime kind, a null integer keeps the BigInt kind, and a decimal travels
// with the Text kind.
TEST(StagingStatements, SqlServerParametersKeepKindsAndDropSubSeconds) {
  using namespace std::chrono;
  // The 750 ms fraction shows that sub-seconds are cut, not rounded: 12:30:45.750 must give
  // "12:30:45", not "12:30:46".
  const auto moment = local_days(year(2024) / 3 / 5) + hours(12) + minutes(30) + seconds(45) + milliseconds(750);
  const auto date_time = staging_sqlserver_parameter(StagingValue::of_date_time(moment));
  EXPECT_EQ(date_time.kind, SqlServerParameter::Kind::DateTime);
  EXPECT_EQ(date_time.text, "2024-03-05T12:30:45");
  // 29 February of a leap year, written as a bare date with no time part.
  EXPECT_EQ(staging_sqlserver_parameter(StagingValue::of_date(year(2024) / 2 / 29)).text, "2024-02-29");
  // A typed null keeps its kind, so the parameter is still declared as BigInt, only without a
  // number.
  const auto null_integer = staging_sqlserver_parameter(StagingValue::of_integer(std::nullopt));
  EXPECT_EQ(null_integer.kind, SqlServerParameter::Kind::BigInt);
  EXPECT_FALSE(null_integer.number);
  EXPECT_EQ(staging_sqlserver_parameter(StagingValue::of_decimal("12.30")).kind, SqlServerParameter::Kind::Text);
}

// The text kept for a failed write: the server's own text, cut or replaced when unusable, or the
// code name for errors without server text.
TEST(StagingStatements, WriteFailureTexts) {
  const DatabaseClientError long_server{DatabaseClientErrorKind::server, 1406, std::string(1500, 'x')};
  // 1500 characters of server text come back cut to the first 1000.
  EXPECT_EQ(staging_error_message(Engine::MySql, long_server), std::string(1000, 'x'));
  const DatabaseClientError blank_server{DatabaseClientErrorKind::server, 50000, " \t\n "};
  // Server text made only of spaces, a tab and a newline counts as empty and gives the fixed
  // fallback text.
  EXPECT_EQ(staging_error_message(Engine::SqlServer, blank_server), "写入中间库失败");
  EXPECT_EQ(staging_error_message(Engine::MySql, DatabaseClientError{DatabaseClientErrorKind::io_timeout, 0, {}}),
            "ERP_DATABASE_TIMEOUT");
  EXPECT_EQ(staging_error_message(Engine::MySql, DatabaseClientError{DatabaseClientErrorKind::io, 0, {}}),
            "ERP_SQL_FAILED");
  // The SQL Server client hands out classified errors: the server's own text is taken back out of them.
  EXPECT_EQ(staging_error_message(database_returned_error(2627, "违反了 PRIMARY KEY 约束")), "违反了 PRIMARY KEY 约束");
  EXPECT_EQ(staging_error_message(AgentError::of(AgentErrorCode::ERP_SQL_FAILED)), "ERP_SQL_FAILED");
}

// Parses the JSON text into a row; value() assumes the text parses.
ErpRow row_of(std::string_view json_text) { return json::parse_tree_l(json_text).value(); }

TEST(StagingRowReaders, ExportResultRows) {
  // Twenty-six characters of digits and upper-case letters, the shape the reader accepts. The
  // refused cases below are this id one character short and this id lower-cased.
  const std::string id = "01HZX4K7Q8R9S0T1V2W3X4Y5Z6";
  // The processed time is cut to seconds ("08:30:00.1234567" gives "08:30:00"). The error message
  // keeps its surrounding spaces. The customer id is trimmed ("  C01  " gives "C01").
  auto full = read_export_result_row(row_of(R"({"export_id":")" + id +
                                            R"(","erp_processed_at":"2024-03-05 08:30:00.1234567","erp_error_message":"  库存不足 ","erp_customer_id":"  C01  "})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->export_id, id);
  EXPECT_EQ(full->erp_processed_at, "2024-03-05 08:30:00");
  EXPECT_EQ(full->erp_error_message, "  库存不足 ");
  EXPECT_EQ(full->erp_customer_id, "C01");

  // A numeric processed time is kept as its digits in text, and whitespace-only message and
  // customer id read as absent.
  auto numeric = read_export_result_row(row_of(R"({"export_id":")" + id +
                                               R"(","erp_processed_at":20240305,"erp_error_message":"   ","erp_customer_id":" "})"));
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->erp_processed_at, "20240305");
  EXPECT_FALSE(numeric->erp_error_message);
  EXPECT_FALSE(numeric->erp_customer_id);

  // Only export_id is present, so a missing processed time and customer id do not refuse the row;
  // the 1500-character message is cut to 1000.
  auto long_message = read_export_result_row(
      row_of(R"({"export_id":")" + id + R"(","erp_error_message":")" + std::string(1500, 'm') + "\"}"));
  ASSERT_TRUE(long_message);
  EXPECT_EQ(long_message->erp_error_message->size(), 1000u);

  // Refused ids: 25 characters, lower case, null and missing. Each refusal carries ERP_ROW_INVALID
  // with no message text.
  for (const std::string bad : {R"({"export_id":"01HZX4K7Q8R9S0T1V2W3X4Y5Z"})", R"({"export_id":"01hzx4k7q8r9s0t1v2w3x4y5z6"})",
                                R"({"export_id":null})", R"({})"}) {
    auto refused = read_export_result_row(row_of(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, AgentErrorCode::ERP_ROW_INVALID);
    EXPECT_FALSE(refused.error().message);
  }
}

TEST(StagingRowReaders, ImporterRows) {
  // The run time loses its fraction ("08:30:00.500000" gives "08:30:00") and a null message reads
  // as absent.
  auto read = read_importer_row(
      row_of(R"({"importer_name":"订单导入","last_run_at":"2024-03-05 08:30:00.500000","last_message":null})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->importer_name, "订单导入");
  EXPECT_EQ(read->last_run_at, "2024-03-05 08:30:00");
  EXPECT_FALSE(read->last_message);
  // Refused rows: a missing run time, a blank name with an unreadable run time, and a missing
  // name.
  for (const std::string bad : {R"({"importer_name":"a"})", R"({"importer_name":"  ","last_run_at":"x"})",
                                R"({"last_run_at":"2024-03-05"})"}) {
    auto refused = read_importer_row(row_of(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, AgentErrorCode::ERP_ROW_INVALID);
  }
}

TEST(StagingProbeHelpers, MajorVersions) {
  struct Case {
    std::optional<std::string> version;
    std::optional<std::string> major;
  } cases[] = {{"10.11.6-MariaDB", "10"},       {"8.0.36", "8"},  {"16.0.1000.6", "16"}, {"11-beta", "11"},
               {"5.7.44-log", "5"},             {"17", "17"},     {".5.1", std::nullopt}, {"-1", std::nullopt},
               {"", std::nullopt},              {std::nullopt, std::nullopt}};
  // The major version is the leading digits up to the first dot or hyphen, e.g. "10.11.6-MariaDB"
  // gives "10" and "11-beta" gives "11". Text not starting with a digit (".5.1", "-1"), empty text
  // and an absent version give none.
  for (const auto& c : cases) EXPECT_EQ(major_version_of(c.version), c.major) << c.version.value_or("(absent)");
}

TEST(StagingProbeHelpers, ColumnRows) {
  struct Case {
    std::string row;
    std::optional<std::int64_t> max_length;
    std::optional<bool> nullable;
  } readable[] = {
      {R"({"column_name":"a","data_type":"varchar","max_length":26,"is_nullable":"NO"})", 26, false},
      {R"({"column_name":"a","data_type":"nvarchar","max_length":-1,"is_nullable":"YES"})", -1, true},
      {R"({"column_name":"a","data_type":"int","max_length":null,"is_nullable":"yes"})", std::nullopt, false},
      {R"({"column_name":"a","data_type":"text","max_length":4294967295})", 4294967295, std::nullopt},
      {R"({"column_name":"a","data_type":"x","max_length":18446744073709551615,"is_nullable":"YES"})", std::nullopt,
       true},
      {R"({"column_name":"a","data_type":"x","max_length":"26","is_nullable":null})", std::nullopt, std::nullopt},
      {R"({"column_name":"a","data_type":"x","max_length":2.5})", std::nullopt, std::nullopt},
  };
  // max_length is kept only when it is a JSON integer that fits in int64: -1 and 4294967295 stay,
  // 18446744073709551615 (above the int64 range) does not, and neither do "26" or 2.5. nullable is
  // true only for exactly "YES" ("yes" and "NO" give false) and absent when missing or null.
  for (const auto& c : readable) {
    auto column = read_column_row(row_of(c.row));
    ASSERT_TRUE(column) << c.row;
    EXPECT_EQ(column->name, "a");
    EXPECT_EQ(column->max_length, c.max_length) << c.row;
    EXPECT_EQ(column->nullable, c.nullable) << c.row;
  }
  // A row is refused when its name is missing or not a string, or its type is null.
  for (const std::string unreadable : {R"({"data_type":"int"})", R"({"column_name":"a","data_type":null})",
                                       R"({"column_name":true,"data_type":"int"})"}) {
    EXPECT_FALSE(read_column_row(row_of(unreadable))) << unreadable;
  }
  // Names and types are cut by characters, never inside one.
  std::string long_name;
  for (int i = 0; i < 130; ++i) long_name += "列";
  auto cut = read_column_row(row_of(R"({"column_name":")" + long_name + R"(","data_type":")" + std::string(70, 't') +
                                    "\"}"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->name, long_name.substr(0, 128 * std::string("列").size()));
  EXPECT_EQ(cut->data_type, std::string(64, 't'));
}

// Server rows match expected names without regard to case, and results come in the expected list's
// order. Each table keeps at most 200 columns, the first in row order (c0..c199 of 250). Rows
// without a readable column name are dropped, and a table left without columns counts as missing,
// as does one with no rows.
TEST(StagingProbeHelpers, ColumnsGroupedUnderTheExpectedNames) {
  ErpRows rows;
  const auto column = [](std::string table, std::string name) {
    return row_of(R"({"table_name":")" + table + R"(","column_name":")" + name + R"(","data_type":"int"})");
  };
  rows.push_back(column("BV_ORDER", "order_id"));
  rows.push_back(row_of(R"({"table_name":"bv_broken","data_type":"int"})"));  // no column name
  rows.push_back(column("bv_order", "order_no"));
  for (int i = 0; i < 250; ++i) rows.push_back(column("bv_wide", "c" + std::to_string(i)));

  const std::vector<std::string> expected{"bv_wide", "Bv_Order", "bv_broken", "bv_none"};
  const auto tables = staging::group_table_columns(expected, rows);
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables[0].columns.size(), 200u);
  EXPECT_EQ(tables[0].columns.back().name, "c199");
  EXPECT_EQ(tables[1].name, "Bv_Order");  // the expected spelling, whatever the server's
  ASSERT_EQ(tables[1].columns.size(), 2u);
  EXPECT_EQ(tables[1].columns[0].name, "order_id");
  EXPECT_EQ(tables[1].columns[1].name, "order_no");
  EXPECT_TRUE(tables[1].exists);
  EXPECT_FALSE(tables[2].exists);  // rows, but none readable
  EXPECT_FALSE(tables[3].exists);
  EXPECT_TRUE(tables[3].columns.empty());
}

}  // namespace
}  // namespace brenvia::sync
