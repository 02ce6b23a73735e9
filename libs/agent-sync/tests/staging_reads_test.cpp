// The staging probe and the two read-backs against a private MariaDB: server facts and table columns,
// the ERP's results inside the window, the importer heartbeat, bad names and the call's deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "mariadb_fixture.hpp"
#include "silent_server.hpp"
#include "staging_database.hpp"

namespace brenvia::sync {
namespace {

using namespace std::chrono;
using test::shared_mariadb;

// The seven tables that make_staging_copy clones, each created LIKE its erp_staging original so
// keys and column types match.
constexpr std::string_view kStagingTables[] = {"bv_order",    "bv_order_detail",      "bv_return",       "bv_return_detail",
                                               "bv_customer", "bv_customer_document", "bv_erp_heartbeat"};

// Connects to the named database of the shared server. The optional schema is passed through, so a
// test can connect to one database and look into another.
StagingConnection connection_to(std::string database, std::optional<std::string> schema = std::nullopt) {
  return test::mariadb_staging_connection(*shared_mariadb(), std::move(database), std::move(schema));
}

// A failed ASSERT_TRUE here returns only from this helper, not from the calling test, which then
// goes on and fails on its own checks.
void run_as_root(const std::string& sql) {
  std::string output;
  ASSERT_TRUE(shared_mariadb()->run_sql(sql, &output)) << output;
}

// A database of its own with empty copies of the staging tables, so that a test sees only its rows.
void make_staging_copy(const std::string& database) {
  // CREATE DATABASE has no IF NOT EXISTS, so a name already taken fails the assertion in
  // run_as_root; each test uses a database name of its own.
  std::string sql = "CREATE DATABASE " + database + ";\n";
  for (const std::string_view table : kStagingTables) {
    sql += "CREATE TABLE " + database + "." + std::string(table) + " LIKE erp_staging." + std::string(table) + ";\n";
  }
  sql += "GRANT ALL PRIVILEGES ON " + database + ".* TO 'erp_reader'@'127.0.0.1';\n";
  run_as_root(sql);
}

// "YYYY-MM-DD HH:MM:SS" of the current time at UTC+8 moved by `offset`.
std::string utc8_text(seconds offset) {
  // Shifts the UTC instant by 8 hours, then reads it as if it were UTC. Because the day is taken
  // from the shifted moment, 20:00 UTC becomes 04:00 of the next day, with date and time rolling
  // over together.
  const auto moment = floor<seconds>(system_clock::now()) + hours(8) + offset;
  const auto day = floor<days>(moment);
  const year_month_day date(day);
  // The time of day, measured from the start of the shifted day.
  const hh_mm_ss clock(moment - day);
  char text[32];
  // The year and the clock fields go out as signed int, and the month and day as unsigned,
  // matching their %d and %u conversions.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// The exchange pass's window: the current time at UTC+8 less 30 days.
StagingLocalDateTime thirty_days_back() {
  // Reuses the UTC tick count as a local time, then adds the 8-hour offset and goes back 30 days,
  // at microsecond precision.
  return local_time<microseconds>(floor<microseconds>(system_clock::now()).time_since_epoch()) + hours(8) - days(30);
}

std::string id_of(std::string_view tag) {
  // Tags are upper-case so the padded id keeps the shape the export-result reader accepts.
  std::string id = "01RD" + std::string(tag);
  id.resize(26, '0');
  return id;
}

// Wraps a present value in single quotes as it stands; an absent value becomes the literal NULL.
std::string sql_text(const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "NULL"; }

std::string order_row(const std::string& id, const std::string& push_time, std::optional<std::string> processed,
                      std::optional<std::string> message = std::nullopt) {
  // Only the push time, processed time and error message vary; the other columns get fixed values
  // so each row is valid for the table.
  return "INSERT INTO bv_order (order_id, change_type, order_version, order_no, customer_name, order_time, "
         "total_amount, push_time, erp_process_time, erp_error_message) VALUES ('" + id + "', 'CREATE', 1, 'SO1', "
         "'北京仁和大药房', '2024-03-05 08:30:00', 1, '" + push_time + "', " + sql_text(processed) + ", " +
         sql_text(message) + ");\n";
}

std::string return_row(const std::string& id, const std::string& push_time, const std::string& processed) {
  return "INSERT INTO bv_return (return_id, return_no, return_type, order_no, platform_customer_id, customer_name, "
         "return_time, total_quantity, total_amount, push_time, erp_process_time) VALUES ('" + id + "', 'R1', "
         "'REFUND', 'SO1', 'P1', '上海华氏大药房', '2024-03-05 08:30:00', 1, 1, '" + push_time + "', '" + processed +
         "');\n";
}

std::string customer_row(const std::string& id, const std::string& push_time, const std::string& processed,
                         const std::string& assigned) {
  // The assigned customer id goes in as given, so padding such as "  C900 " can be checked as
  // trimmed on the way back.
  return "INSERT INTO bv_customer (profile_id, platform_customer_id, customer_version, change_type, "
         "customer_type_code, customer_type_name, customer_name, approved_by, approve_time, push_time, "
         "erp_process_time, erp_assigned_customer_id) VALUES ('" + id + "', 'P1', 1, 'UPSERT', 'PHARMACY', '药店', "
         "'广州采芝林', '审核员', '2024-03-05 08:30:00', '" + push_time + "', '" + processed + "', '" + assigned +
         "');\n";
}

std::string text_of(const cloud::ErpExportResult& r) {
  // Joins the four fields with '|' and writes '-' for an absent one, so a whole result compares as
  // one string.
  return r.export_id + "|" + r.erp_processed_at.value_or("-") + "|" + r.erp_error_message.value_or("-") + "|" +
         r.erp_customer_id.value_or("-");
}

std::vector<std::string> texts_of(const std::vector<cloud::ErpExportResult>& results) {
  std::vector<std::string> texts;
  for (const auto& result : results) texts.push_back(text_of(result));
  return texts;
}

// ---- Probe ------------------------------------------------------------------------------------------------

TEST(StagingProbe, ReportsTheServerAndTheExpectedTablesColumns) {
  ASSERT_TRUE(shared_mariadb());
  std::string version;
  // The raw VERSION() text, used below to check that the probe's product_version is a substring of
  // it.
  ASSERT_TRUE(shared_mariadb()->run_sql("SELECT VERSION()", &version));
  // The probe reports tables in this list's order, including bv_missing, which does not exist.
  const std::vector<std::string> expected{"bv_erp_heartbeat", "bv_missing", "bv_order"};
  auto probe = probe_staging_database(connection_to("erp_staging"), expected);
  ASSERT_TRUE(probe) << agent_error_code_text(probe.error().code);

  const StagingServerInfo& server = probe->server;
  EXPECT_EQ(server.product_name, "MariaDB");
  ASSERT_TRUE(server.product_version);
  EXPECT_NE(version.find(*server.product_version), std::string::npos) << version;
  // The major version is the part of product_version before its first dot.
  EXPECT_EQ(server.major_version, server.product_version->substr(0, server.product_version->find('.')));
  EXPECT_EQ(server.collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(server.charset, "utf8mb4");

  ASSERT_EQ(probe->tables.size(), 3u);
  const StagingTableInfo& heartbeat = probe->tables[0];
  EXPECT_EQ(heartbeat.name, "bv_erp_heartbeat");
  EXPECT_TRUE(heartbeat.exists);
  // importer_name, last_run_time and one more column, in ordinal position order.
  ASSERT_EQ(heartbeat.columns.size(), 3u);
  const StagingColumnInfo& name = heartbeat.columns[0];
  EXPECT_EQ(name.name, "importer_name");
  EXPECT_EQ(name.data_type, "varchar");
  EXPECT_EQ(name.max_length, 64);
  EXPECT_EQ(name.nullable, false);
  const StagingColumnInfo& last_run = heartbeat.columns[1];
  EXPECT_EQ(last_run.name, "last_run_time");
  EXPECT_EQ(last_run.data_type, "datetime");
  EXPECT_FALSE(last_run.max_length);  // no character length for a date-time
  EXPECT_EQ(last_run.nullable, true);

  EXPECT_EQ(probe->tables[1].name, "bv_missing");
  EXPECT_FALSE(probe->tables[1].exists);
  EXPECT_TRUE(probe->tables[1].columns.empty());

  const StagingTableInfo& order = probe->tables[2];
  EXPECT_TRUE(order.exists);
  // The probe reports all 19 columns of bv_order, from order_id through erp_error_message.
  ASSERT_EQ(order.columns.size(), 19u);
  EXPECT_EQ(order.columns.front().name, "order_id");  // ordinal order
  EXPECT_EQ(order.columns.back().name, "erp_error_message");
}

TEST(StagingProbe, SchemaSelectsTheDatabaseAndWideTablesAreCut) {
  ASSERT_TRUE(shared_mariadb());
  std::string columns;
  // Builds "c1 INT, c2 INT, ..., c250 INT", more columns than the probe's cap of 200.
  for (int i = 1; i <= 250; ++i) columns += (i > 1 ? ", c" : "c") + std::to_string(i) + " INT";
  run_as_root("CREATE DATABASE stg_probe_wide; CREATE TABLE stg_probe_wide.bv_wide (" + columns +
              "); GRANT SELECT ON stg_probe_wide.* TO 'erp_reader'@'127.0.0.1';");
  // Connected to erp_staging, looking into the configured schema.
  auto probe = probe_staging_database(connection_to("erp_staging", "stg_probe_wide"),
                                      std::vector<std::string>{"bv_wide", "bv_order"});
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->tables.size(), 2u);
  // Only the first 200 of the 250 columns come back: c1 through c200.
  ASSERT_EQ(probe->tables[0].columns.size(), 200u);
  EXPECT_EQ(probe->tables[0].columns.front().name, "c1");
  EXPECT_EQ(probe->tables[0].columns.back().name, "c200");
  EXPECT_FALSE(probe->tables[1].exists);  // bv_order lives in erp_staging, not in the schema
}

std::int64_t prepared_statements_run() {
  std::string output;
  // Reads the server-wide counter of executed prepared statements. The value follows the last tab
  // of the output, and -1 stands for output without a tab.
  EXPECT_TRUE(shared_mariadb()->run_sql("SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'", &output));
  const auto tab = output.rfind('\t');
  return tab == std::string::npos ? -1 : std::stoll(output.substr(tab + 1));
}

TEST(StagingProbe, EmptyExpectedListSendsOnlyTheServerQuery) {
  ASSERT_TRUE(shared_mariadb());
  const auto before = prepared_statements_run();
  auto probe = probe_staging_database(connection_to("erp_staging"), {});
  const auto between = prepared_statements_run();
  auto with_table = probe_staging_database(connection_to("erp_staging"), std::vector<std::string>{"bv_order"});
  const auto after = prepared_statements_run();
  ASSERT_TRUE(probe);
  ASSERT_TRUE(with_table);
  EXPECT_TRUE(probe->tables.empty());
  EXPECT_EQ(probe->server.product_name, "MariaDB");
  // With no expected tables the probe executes one prepared statement (the server query); one
  // table adds a second statement.
  EXPECT_EQ(between - before, 1);
  EXPECT_EQ(after - between, 2);
}

// ---- Export results ------------------------------------------------------------------------------------

TEST(StagingExportResults, ReadsSettledRowsInsideTheWindowTableByTableNewestFirst) {
  ASSERT_TRUE(shared_mariadb());
  make_staging_copy("stg_results");
  // Push times 29 days back fall inside the 30-day window, 31 days back fall outside it, and one
  // hour back is recent.
  const std::string day29 = utc8_text(-days(29)), day31 = utc8_text(-days(31)), hour1 = utc8_text(-hours(1));
  // NEW has a processed time with a fraction; OLD29 is unprocessed but carries an error message;
  // OLD31 is outside the window; OPEN has neither a processed time nor a message.
  run_as_root("USE stg_results;\n" +
              order_row(id_of("NEW"), hour1, "2026-01-02 03:04:05.123456") +
              order_row(id_of("OLD29"), day29, std::nullopt, "客户不存在") +
              order_row(id_of("OLD31"), day31, "2026-01-02 03:04:05") +
              order_row(id_of("OPEN"), hour1, std::nullopt) +
              return_row(id_of("RET"), hour1, "2026-01-03 00:00:00") +
              customer_row(id_of("CUS"), day29, "2026-01-04 10:00:00.5", "  C900 "));
  // Connected elsewhere (erp_sample holds no staging table): every statement names the schema.
  auto results = read_staging_export_results(connection_to("erp_sample", "stg_results"), kStagingResultTables,
                                             thirty_days_back(), 10000);
  ASSERT_TRUE(results) << agent_error_code_text(results.error().code);
  // The customer row comes first, then the order rows with the newest push first (NEW before
  // OLD29), then the return row. OLD31 and OPEN are absent. Fractions are cut ("10:00:00.5" gives
  // "10:00:00"), a T separates date and time, and "  C900 " is trimmed.
  EXPECT_EQ(texts_of(*results), (std::vector<std::string>{
                                    id_of("CUS") + "|2026-01-04T10:00:00|-|C900",
                                    id_of("NEW") + "|2026-01-02T03:04:05|-|-",
                                    id_of("OLD29") + "|-|客户不存在|-",
                                    // The row conversion writes a date-time at midnight as its date alone.
                                    id_of("RET") + "|2026-01-03|-|-",
                                }));
  // Without the schema the tables are looked for in the connection's database.
  auto unqualified = read_staging_export_results(connection_to("erp_sample"), kStagingResultTables,
                                                 thirty_days_back(), 10000);
  // Connected to erp_sample with no schema, the tables are not found and the read fails with
  // ERP_SQL_FAILED.
  ASSERT_FALSE(unqualified);
  EXPECT_EQ(unqualified.error().code, AgentErrorCode::ERP_SQL_FAILED);
  auto in_database = read_staging_export_results(connection_to("stg_results"), kStagingResultTables,
                                                 thirty_days_back(), 10000);
  // Connected straight to the copy, the same four results come back without a schema.
  ASSERT_TRUE(in_database);
  EXPECT_EQ(in_database->size(), 4u);
}

TEST(StagingExportResults, RawRowsCarryACustomerIdOnlyForCustomers) {
  ASSERT_TRUE(shared_mariadb());
  make_staging_copy("stg_raw");
  const std::string hour1 = utc8_text(-hours(1));
  run_as_root("USE stg_raw;\n" + order_row(id_of("RAWORD"), hour1, "2026-01-02 03:04:05") +
              customer_row(id_of("RAWCUS"), hour1, "2026-01-02 03:04:05", "C1"));
  // query_staging_export_results returns unconverted rows. It runs inside run_database_call with a
  // 10-second budget, no schema and a per-table limit of 10.
  auto rows = run_database_call(10, [&](const CallDeadline& deadline) {
    return query_staging_export_results(clone_staging_connection(connection_to("stg_raw")), std::nullopt,
                                        kStagingResultTables, thirty_days_back(), 10, deadline);
  });
  ASSERT_TRUE(rows);
  std::vector<std::string> texts;
  for (const auto& row : *rows) texts.push_back(json::write_tree(row).value());
  // The raw processed time keeps six fractional digits with a T separator, and order rows carry a
  // null customer id.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"erp_customer_id":"C1","erp_error_message":null,"erp_processed_at":"2026-01-02T03:04:05.000000","export_id":")" +
                           id_of("RAWCUS") + R"("})",
                       R"({"erp_customer_id":null,"erp_error_message":null,"erp_processed_at":"2026-01-02T03:04:05.000000","export_id":")" +
                           id_of("RAWORD") + R"("})"}));
}

TEST(StagingExportResults, LimitAppliesToEachTable) {
  ASSERT_TRUE(shared_mariadb());
  make_staging_copy("stg_limit");
  std::string sql = "USE stg_limit;\n";
  for (int i = 1; i <= 3; ++i) {
    sql += order_row(id_of("LIM" + std::to_string(i)), utc8_text(-hours(i)), "2026-01-02 03:04:05");
  }
  sql += return_row(id_of("LIMRET"), utc8_text(-hours(1)), "2026-01-02 03:04:05");
  sql += customer_row(id_of("LIMCUS"), utc8_text(-hours(1)), "2026-01-02 03:04:05", "C1");
  run_as_root(sql);
  // The limit 2 caps each table on its own. Orders keep LIM1 and LIM2, the two newest pushes, and
  // drop LIM3 from three hours back, while the customer and return rows still come through.
  auto results = read_staging_export_results(connection_to("stg_limit"), kStagingResultTables, thirty_days_back(), 2);
  ASSERT_TRUE(results);
  std::vector<std::string> ids;
  for (const auto& result : *results) ids.push_back(result.export_id);
  EXPECT_EQ(ids, (std::vector<std::string>{id_of("LIMCUS"), id_of("LIM1"), id_of("LIM2"), id_of("LIMRET")}));
}

TEST(StagingExportResults, AnUnreadableRowFailsTheWholeRead) {
  ASSERT_TRUE(shared_mariadb());
  make_staging_copy("stg_badrow");
  const std::string hour1 = utc8_text(-hours(1));
  run_as_root("USE stg_badrow;\n" + order_row(id_of("GOOD"), hour1, "2026-01-02 03:04:05") +
              order_row("01rdlower0000000000000000", hour1, "2026-01-02 03:04:05"));
  auto results = read_staging_export_results(connection_to("stg_badrow"), kStagingResultTables, thirty_days_back(),
                                             10000);
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error(), AgentError::of(AgentErrorCode::ERP_ROW_INVALID));
}

// ---- Importer heartbeat --------------------------------------------------------------------------------

TEST(StagingImporterHeartbeat, FirstFiftyByNameWithoutFractionalSeconds) {
  ASSERT_TRUE(shared_mariadb());
  make_staging_copy("stg_importers");
  std::string sql = "USE stg_importers;\n";
  // Rows go in from imp60 down to imp01, so the result's order by name differs from insertion
  // order.
  for (int i = 60; i >= 1; --i) {
    char name[16];
    // Zero-padding keeps name order and number order the same; i % 10 gives the last digit of the
    // seconds, so imp01 runs at 08:00:01.250000.
    std::snprintf(name, sizeof name, "imp%02d", i);
    sql += "INSERT INTO bv_erp_heartbeat VALUES ('" + std::string(name) + "', '2026-12-01 08:00:0" +
           std::to_string(i % 10) + ".250000', " + (i == 1 ? "'导入完成'" : "NULL") + ");\n";
  }
  run_as_root(sql);
  auto importers = read_staging_importer_heartbeat(connection_to("erp_staging", "stg_importers"));
  ASSERT_TRUE(importers) << agent_error_code_text(importers.error().code);
  // Only the first 50 names by order come back (imp01 to imp50). The fraction is cut and a T
  // separates date and time; only imp01 has a message.
  ASSERT_EQ(importers->size(), 50u);
  EXPECT_EQ(importers->front().importer_name, "imp01");
  EXPECT_EQ(importers->front().last_run_at, "2026-12-01T08:00:01");
  EXPECT_EQ(importers->front().last_message, "导入完成");
  EXPECT_EQ(importers->back().importer_name, "imp50");
  EXPECT_FALSE(importers->back().last_message);
}

TEST(StagingImporterHeartbeat, MissingTableOrRunTimeFailsTheRead) {
  ASSERT_TRUE(shared_mariadb());
  // erp_sample has no heartbeat table, so the read fails with ERP_SQL_FAILED rather than returning
  // an empty list.
  auto missing = read_staging_importer_heartbeat(connection_to("erp_sample"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, AgentErrorCode::ERP_SQL_FAILED);

  make_staging_copy("stg_norun");
  // Row 'b' has a NULL run time, which fails the whole read even though row 'a' is complete.
  run_as_root("INSERT INTO stg_norun.bv_erp_heartbeat VALUES ('a', '2026-12-01 08:00:00', NULL), ('b', NULL, 'x');");
  auto no_run = read_staging_importer_heartbeat(connection_to("stg_norun"));
  ASSERT_FALSE(no_run);
  EXPECT_EQ(no_run.error(), AgentError::of(AgentErrorCode::ERP_ROW_INVALID));
}

// ---- Entry points: names and the deadline ---------------------------------------------------------------

TEST(StagingEntryPoints, BadNamesOpenNothing) {
  // Port 1 of the loopback has no listener: any attempt to connect would end in a connection failure.
  ASSERT_TRUE(shared_mariadb());
  StagingConnection closed = connection_to("erp_staging");
  closed.port = 1;
  // With a limit of 16, the 20-character schema below is refused for length alone.
  closed.max_identifier_length = 16;
  const AgentError bad_name = AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE);
  const std::vector<std::string> tables{"bv_order"};

  // A quote with a semicolon, the empty name, a dot and an over-long name are each refused by all
  // three entry points with INVALID_SERVER_RESPONSE. Because port 1 would give a connection
  // failure, the result shows that no connection was attempted.
  for (const std::string schema : {"stg`; DROP TABLE bv_order; --", "", "a.b", "schema_longer_than16"}) {
    closed.schema_name = schema;
    auto probe = probe_staging_database(closed, tables);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error(), bad_name) << schema;
    auto results = read_staging_export_results(closed, kStagingResultTables, thirty_days_back(), 10);
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error(), bad_name) << schema;
    auto importers = read_staging_importer_heartbeat(closed);
    ASSERT_FALSE(importers);
    EXPECT_EQ(importers.error(), bad_name) << schema;
  }
  closed.schema_name.reset();
  // One bad expected table name, here one containing a space, refuses the whole probe.
  auto bad_table = probe_staging_database(closed, std::vector<std::string>{"bv_order", "bv order"});
  ASSERT_FALSE(bad_table);
  EXPECT_EQ(bad_table.error(), bad_name);
  // With good names the same connection is really tried.
  auto tried = probe_staging_database(closed, tables);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().code, AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED);
}

TEST(StagingEntryPoints, SilentServerTimesOutAtTheDeadline) {
  // Connecting goes to the port of this SilentServer, so each call runs until its one-second
  // deadline.
  test::SilentServer silent;
  ASSERT_TRUE(shared_mariadb());
  StagingConnection connection = connection_to("erp_staging");
  connection.port = silent.port();
  const AgentError timed_out = AgentError::of(AgentErrorCode::ERP_DATABASE_TIMEOUT);
  const auto started = steady_clock::now();
  auto probe = probe_staging_database(connection, std::vector<std::string>{"bv_order"}, 1);
  auto results = read_staging_export_results(connection, kStagingResultTables, thirty_days_back(), 10, 1);
  auto importers = read_staging_importer_heartbeat(connection, 1);
  const auto took = steady_clock::now() - started;
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), timed_out);
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error(), timed_out);
  ASSERT_FALSE(importers);
  EXPECT_EQ(importers.error(), timed_out);
  // Three calls with one-second deadlines each take close to a full second, giving at least 2970
  // ms with 30 ms of slack; the upper bound of 9 seconds catches calls that do not stop at their
  // deadline.
  EXPECT_GE(took, milliseconds(2970));
  EXPECT_LT(took, seconds(9));
}

}  // namespace
}  // namespace brenvia::sync
