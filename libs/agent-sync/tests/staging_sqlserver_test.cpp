// The SQL Server side of the staging client against the TDS test server (tests/peers/tds_server): the real
// FreeTDS client end to end on 127.0.0.1. The batch write runs on the server's in-memory tables, so what a
// transaction commits or rolls back shows in the tables, and every statement is checked as it arrived,
// with the type each parameter was declared with.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "peers/tds_server.hpp"
#include "staging_database.hpp"

namespace brenvia::sync {
namespace {

using namespace std::chrono;
using test_peers::TdsServer;

// The login members spliced into every server script by start_server; connection_to must send the
// same user, database and password, which is how the cases passing "wrong" as the password get
// their authentication rejection.
constexpr const char* kLogin = R"("user": "stg_writer", "password": "s3cret", "database": "erp_staging")";

// 26 characters, digits and upper-case letters, as the cloud's export ids are.
std::string export_id(std::string_view tag) {
  // Pads with '0' up to 26 characters: "TYPED" gives "01SQLTYPED" (10 characters) followed by 16
  // zeros, and a tag longer than 21 characters would be cut by the resize.
  std::string id = "01SQL" + std::string(tag);
  id.resize(26, '0');
  return id;
}

// Wraps the login and the given members in one JSON object, so rest_of_script must be members such
// as `"tables": {}`, not a whole object. A failed start records a non-fatal expectation with the
// server's error and returns nullptr, which is why every caller follows with ASSERT_TRUE.
std::unique_ptr<TdsServer> start_server(const std::string& rest_of_script) {
  auto server = TdsServer::start(std::string("{") + kLogin + ", " + rest_of_script + "}");
  EXPECT_TRUE(server) << (server ? "" : server.error());
  return server ? std::move(*server) : nullptr;
}

// With no schema the expected statements name bare tables ("[bv_order]"); with "stg" they name
// "[stg].[bv_order]". The default password matches kLogin, so only an explicit other value is
// rejected.
StagingConnection connection_to(const TdsServer& server, std::optional<std::string> schema = std::nullopt,
                                std::string password = "s3cret") {
  StagingConnection connection;
  connection.host = "127.0.0.1";
  connection.port = server.port();
  connection.database_name = "erp_staging";
  connection.username = "stg_writer";
  connection.password.emplace(std::string_view(password));
  connection.schema_name = std::move(schema);
  connection.max_identifier_length = 128;
  connection.engine = ErpDatabaseType::SqlServer;
  return connection;
}

// The statements the server received, in order: a plain batch as its text; a parameterised one as its text,
// " <- " and each parameter as "@Pn <declared type>=<value as JSON>".
std::vector<std::string> statements(const TdsServer& server) {
  // Log lines that do not parse as JSON are skipped, as are requests of any kind other than
  // "batch" and "rpc", so only SQL the client actually sent is compared.
  std::vector<std::string> found;
  for (const std::string& line : server.log()) {
    auto request = json::parse_tree_l(line);
    if (!request) continue;
    // Assumes every parsed log line has a string "kind", and every batch or rpc request has "sql"
    // and "params"; the finds are dereferenced without a check.
    const std::string kind = *request->find("kind")->as_string();
    if (kind != "batch" && kind != "rpc") continue;
    std::string text = *request->find("sql")->as_string();
    if (kind == "rpc") {
      // A request without a "declared" object makes every parameter print as "<undeclared>", so a
      // missing declaration shows up in the compared text.
      const json::CanonicalTree* declared = request->find("declared");
      std::string separator = " <- ";
      for (const json::CanonicalTree& parameter : *request->find("params")->as_array()) {
        const std::string name = *parameter.find("name")->as_string();
        if (!name.starts_with("@P")) continue;  // the statement and its declarations
        const json::CanonicalTree* type = declared != nullptr ? declared->find(name) : nullptr;
        text += separator + name + " " + (type != nullptr ? *type->as_string() : "<undeclared>") + "=" +
                json::write_tree(*parameter.find("value")).value();
        // After the first parameter the separator becomes ", ", giving for example " <- @P1
        // nvarchar(4000)=\"...\", @P2 bigint=-2"; values go through write_tree, so text is quoted
        // and a null prints as null.
        separator = ", ";
      }
    }
    found.push_back(std::move(text));
  }
  return found;
}

// The wire types ("e7" nvarchar, "26" intn, ...) of the parameters of the last statement that contains `part`.
std::vector<std::string> wire_types_of(const TdsServer& server, std::string_view part) {
  // Requests without "sql" or "params" are passed over. The list is cleared on each request that
  // matches, so the last matching request wins; if none matches, the result is empty.
  std::vector<std::string> types;
  for (const std::string& line : server.log()) {
    auto request = json::parse_tree_l(line);
    const json::CanonicalTree* sql = request ? request->find("sql") : nullptr;
    const json::CanonicalTree* parameters = request ? request->find("params") : nullptr;
    if (sql == nullptr || parameters == nullptr || sql->as_string()->find(part) == std::string::npos) continue;
    types.clear();
    for (const json::CanonicalTree& parameter : *parameters->as_array()) {
      if (parameter.find("name")->as_string()->starts_with("@P")) types.push_back(*parameter.find("type")->as_string());
    }
  }
  return types;
}

// Reparses and rewrites the server's table dump so the comparison is made against write_tree's
// layout (the expected texts list keys in sorted order) rather than the server's raw spacing;
// unreadable output is returned with a marker so the mismatch message shows it.
std::string tables_of(const TdsServer& server) {
  auto tables = json::parse_tree_l(server.tables());
  return tables ? json::write_tree(*tables).value() : "<unreadable: " + server.tables() + ">";
}

// The texts with every "$ID" replaced by the export id.
std::vector<std::string> with_id(const std::string& id, std::vector<std::string> texts) {
  // Each search resumes just past the inserted id: with a 26-character id put in at position 0,
  // the next search starts at 26, so text inside the id is never searched again.
  for (std::string& text : texts) {
    for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + id.size())) {
      text.replace(at, 3, id);
    }
  }
  return texts;
}

// The outcome every export that was committed, or skipped because its header already exists, is
// expected to report.
const StagingWriteOutcome kWritten = StagingWriteOutcome::ok();

// ---- Batch write ------------------------------------------------------------------------------------------

TEST(StagingSqlServerWrite, ExportIsWrittenInOneTransactionWithTypedParameters) {
  // An empty table set; with the "stg" schema the server keys committed rows as "stg.bv_customer".
  auto server = start_server(R"("tables": {})");
  ASSERT_TRUE(server);
  const std::string id = export_id("TYPED");
  // The 750 milliseconds are there to show they are dropped: the statement and the table both
  // carry "2024-03-05T12:30:45".
  const auto approved = local_days(year(2024) / 3 / 5) + hours(12) + minutes(30) + seconds(45) + milliseconds(750);
  // The header table and key column name the lock probe; the expected statements show a probe on
  // bv_customer by profile_id and none on the document table.
  ValidatedStagingExport customer{id, {}, "bv_customer", "profile_id"};
  // The header row mixes a negative integer, non-ASCII text and a null text, so each value kind
  // appears in one INSERT.
  customer.rows.push_back(StagingRow{"bv_customer",
                                     {{"profile_id", StagingValue::of_text(id)},
                                      {"customer_version", StagingValue::of_integer(-2)},
                                      {"customer_name", StagingValue::of_text("北京仁和大药房")},
                                      {"credit_code", StagingValue::of_text(std::nullopt)},
                                      {"approve_time", StagingValue::of_date_time(approved)}}});
  // The detail row has a null date and a null integer; the expectations below show they are still
  // declared date and bigint.
  customer.rows.push_back(StagingRow{"bv_customer_document",
                                     {{"profile_id", StagingValue::of_text(id)},
                                      {"issue_date", StagingValue::of_date(year(2023) / 12 / 31)},
                                      {"valid_until", StagingValue::of_date(std::nullopt)},
                                      {"is_long_term", StagingValue::of_integer(std::nullopt)}}});

  // The schema "stg" reaches every statement as "[stg].".
  auto outcomes = write_staging_batch(connection_to(*server, "stg"), std::vector{customer});
  ASSERT_TRUE(outcomes) << outcomes.error().error.message.value_or("");
  // One outcome per export, in the order the exports were given.
  EXPECT_EQ(*outcomes, std::vector{kWritten});

  // Expected order within one transaction: the locking probe of the header, then one INSERT per
  // row in row order, then the commit.
  EXPECT_EQ(statements(*server),
            with_id(id, {"BEGIN TRANSACTION",
                         R"(SELECT 1 FROM [stg].[bv_customer] WITH (UPDLOCK, HOLDLOCK) WHERE profile_id = @P1 <- )"
                         R"(@P1 nvarchar(4000)="$ID")",
                         // The sub-second part of a date-time is never sent; a null keeps its column's type.
                         R"(INSERT INTO [stg].[bv_customer] (profile_id, customer_version, customer_name, )"
                         R"(credit_code, approve_time) VALUES (@P1, @P2, @P3, @P4, @P5) <- @P1 nvarchar(4000)="$ID", )"
                         R"(@P2 bigint=-2, @P3 nvarchar(4000)="北京仁和大药房", @P4 nvarchar(4000)=null, )"
                         R"(@P5 datetime2(0)="2024-03-05T12:30:45")",
                         R"(INSERT INTO [stg].[bv_customer_document] (profile_id, issue_date, valid_until, )"
                         R"(is_long_term) VALUES (@P1, @P2, @P3, @P4) <- @P1 nvarchar(4000)="$ID", )"
                         R"(@P2 date="2023-12-31", @P3 date=null, @P4 bigint=null)",
                         "COMMIT TRANSACTION"}));
  // Integers travel as 64-bit integers, everything else as Unicode text that the server converts to the
  // declared type.
  EXPECT_EQ(wire_types_of(*server, "INSERT INTO [stg].[bv_customer_document]"),
            (std::vector<std::string>{"e7", "e7", "e7", "26"}));
  // The rows are in the tables, so the commit took effect; nulls are stored as nulls and the
  // date-time has no fraction.
  EXPECT_EQ(tables_of(*server),
            with_id(id, {R"({"stg.bv_customer":[{"approve_time":"2024-03-05T12:30:45","credit_code":null,)"
                         R"("customer_name":"北京仁和大药房","customer_version":-2,"profile_id":"$ID"}],)"
                         R"("stg.bv_customer_document":[{"is_long_term":null,"issue_date":"2023-12-31",)"
                         R"("profile_id":"$ID","valid_until":null}]})"})
                .front());
}

// A small order export: the header and `lines` detail lines.
ValidatedStagingExport order(const std::string& id, int lines = 1) {
  // The header row is keyed by order_id with a decimal total; detail lines are numbered from 1,
  // and lines = 0 gives the header alone.
  ValidatedStagingExport item{id, {}, "bv_order", "order_id"};
  item.rows.push_back(StagingRow{
      "bv_order", {{"order_id", StagingValue::of_text(id)}, {"total_amount", StagingValue::of_decimal("25.50")}}});
  for (int line = 1; line <= lines; ++line) {
    item.rows.push_back(StagingRow{
        "bv_order_detail", {{"order_id", StagingValue::of_text(id)}, {"line_no", StagingValue::of_integer(line)}}});
  }
  return item;
}

// The statements of one export of order(id) without a schema.
std::string probe_of(const std::string& id) {
  // Expected texts for an order sent with no schema; they must match the client's wording
  // character for character.
  return "SELECT 1 FROM [bv_order] WITH (UPDLOCK, HOLDLOCK) WHERE order_id = @P1 <- @P1 nvarchar(4000)=\"" + id + "\"";
}
std::string header_of(const std::string& id) {
  // A decimal travels as its text.
  return "INSERT INTO [bv_order] (order_id, total_amount) VALUES (@P1, @P2) <- @P1 nvarchar(4000)=\"" + id +
         "\", @P2 nvarchar(4000)=\"25.50\"";
}
std::string line_of(const std::string& id, int line) {
  return "INSERT INTO [bv_order_detail] (order_id, line_no) VALUES (@P1, @P2) <- @P1 nvarchar(4000)=\"" + id +
         "\", @P2 bigint=" + std::to_string(line);
}
// The roll-back is guarded by @@TRANCOUNT, so on the server it does nothing when no transaction is
// open.
const std::string kBegin = "BEGIN TRANSACTION";
const std::string kCommit = "COMMIT TRANSACTION";
const std::string kRollback = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";

// A complete export of order(id) with its single default detail line; order(id, 2) would send two
// line_of statements.
std::vector<std::string> written_order(const std::string& id) {
  return {kBegin, probe_of(id), header_of(id), line_of(id, 1), kCommit};
}

// Concatenates the parts in the order given, so expected sequences read export by export.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The stored export's probe finds its row, so it is committed with no inserts and its two new
// detail lines are never sent; the fresh export's second copy is likewise only probed, since the
// first copy committed before it.
TEST(StagingSqlServerWrite, ExportWhoseHeaderExistsIsSkippedAndCountsAsWritten) {
  const std::string stored = export_id("STORED"), fresh = export_id("FRESH");
  // The seeded header has a total of 1.00; the table check below shows it is not overwritten with
  // 25.50.
  auto server = start_server(R"("tables": {"bv_order": [{"order_id": ")" + stored + R"(", "total_amount": "1.00"}]})");
  ASSERT_TRUE(server);
  // The stored export comes again with other detail lines; the fresh one comes twice in the batch.
  auto outcomes =
      write_staging_batch(connection_to(*server), std::vector{order(stored, 2), order(fresh), order(fresh)});
  ASSERT_TRUE(outcomes) << outcomes.error().error.message.value_or("");
  // A skipped export reports the same outcome as a written one.
  EXPECT_EQ(*outcomes, (std::vector{kWritten, kWritten, kWritten}));
  EXPECT_EQ(statements(*server),
            joined({{kBegin, probe_of(stored), kCommit}, written_order(fresh), {kBegin, probe_of(fresh), kCommit}}));
  // Only the fresh export's header and single detail line were added, once.
  EXPECT_EQ(tables_of(*server),
            R"({"bv_order":[{"order_id":")" + stored + R"(","total_amount":"1.00"},{"order_id":")" + fresh +
                R"(","total_amount":"25.50"}],"bv_order_detail":[{"line_no":1,"order_id":")" + fresh + R"("}]})");
}

// One statement of the second of three exports fails: that export alone fails, with the server's text, and
// the exports before and after it are written.
TEST(StagingSqlServerWrite, FailureOfOneStatementFailsOnlyItsExport) {
  // when_second limits each scripted error to statements whose @P1 is the second export's id, so
  // the first and third exports pass through untouched.
  const std::string first = export_id("ONE"), second = export_id("TWO"), third = export_id("THREE");
  const std::string when_second = R"("when": {"@P1": ")" + second + R"("})";
  const std::string truncated =
      "String or binary data would be truncated in table 'erp_staging.dbo.bv_order_detail', "
      "column 'line_no'.";
  struct Case {
    const char* what;
    std::string entries;            // script entries that make the second export's statement fail
    std::string message;            // the second export's outcome
    std::vector<std::string> sent;  // what the second export sent
  };
  // Each case fails the second export at a different step. In the begin and commit cases the first
  // export's BEGIN or COMMIT passes, as its written outcome shows, and the next one fails. The
  // long text case shows the outcome's message cut from 1500 characters to 1000. Unlike the
  // probe's error below, the message is the server's text alone, with no number prefix.
  const Case cases[] = {
      // Nothing follows a failed begin: no transaction is open.
      {"begin",
       R"({"exact": "BEGIN TRANSACTION", "skip": 1, "times": 1,
                    "error": {"number": 3960, "message": "Snapshot isolation transaction aborted."}})",
       "Snapshot isolation transaction aborted.",
       {kBegin}},
      {"lock probe",
       R"({"match": "UPDLOCK", )" + when_second + R"(,
                         "error": {"number": 1222, "message": "Lock request time out period exceeded."}})",
       "Lock request time out period exceeded.",
       {kBegin, probe_of(second), kRollback}},
      // The header row already inserted goes with the roll-back.
      {"detail insert",
       R"({"match": "INSERT INTO [bv_order_detail]", )" + when_second + R"(, "error": {"number": 2628, "message": ")" +
           truncated + R"("}})",
       truncated,
       {kBegin, probe_of(second), header_of(second), line_of(second, 1), kRollback}},
      {"long server text",
       R"({"match": "INSERT INTO [bv_order]", )" + when_second + R"(, "error": {"number": 50000, "message": ")" +
           std::string(1500, 'x') + R"("}})",
       std::string(1000, 'x'),
       {kBegin, probe_of(second), header_of(second), kRollback}},
      // A failed roll-back is ignored; the export keeps the insert's text.
      {"roll-back after a failed insert",
       R"({"match": "INSERT INTO [bv_order_detail]", )" + when_second + R"(, "error": {"number": 2628, "message": ")" +
           truncated + R"("}}, {"match": "ROLLBACK", "error": {"number": 3903, "message": "no transaction"}})",
       truncated,
       {kBegin, probe_of(second), header_of(second), line_of(second, 1), kRollback}},
      {"commit",
       R"({"exact": "COMMIT TRANSACTION", "skip": 1, "times": 1,
                     "error": {"number": 9002, "message": "The transaction log for database 'erp_staging' is full."}})",
       "The transaction log for database 'erp_staging' is full.",
       // A roll-back follows the refused COMMIT, so no transaction stays open under the next export.
       {kBegin, probe_of(second), header_of(second), line_of(second, 1), kCommit, kRollback}},
  };
  // A fresh server for each case, so scripted errors and committed rows never carry over between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "batches" is the list of scripted answers; statements that match none of them run against
    // the in-memory tables.
    auto server = start_server(R"("tables": {}, "batches": [)" + c.entries + "]");
    ASSERT_TRUE(server);
    auto outcomes = write_staging_batch(connection_to(*server), std::vector{order(first), order(second), order(third)});
    ASSERT_TRUE(outcomes) << outcomes.error().error.message.value_or("");
    // The failure is reported in the second export's outcome; the call as a whole still succeeds
    // and the third export goes on.
    EXPECT_EQ(*outcomes, (std::vector{kWritten, StagingWriteOutcome::failed(c.message), kWritten}));
    EXPECT_EQ(statements(*server), joined({written_order(first), c.sent, written_order(third)}));
    // Nothing of the second export is left in the tables.
    EXPECT_EQ(tables_of(*server).find(second), std::string::npos) << tables_of(*server);
    EXPECT_NE(tables_of(*server).find(third), std::string::npos) << tables_of(*server);
  }
}

// The server stops answering in the middle of the second export. The call ends at its deadline; only the
// first export, committed before, is settled; the second (whose commit may or may not have happened) and
// the third are left unreported for the idempotent write to settle on a later delivery.
TEST(StagingSqlServerWrite, ServerThatStopsAnsweringEndsTheCallWithTheCommittedExportsSettled) {
  const std::string first = export_id("DONE"), second = export_id("HUNG"), third = export_id("LATER");
  struct Case {
    const char* what;
    std::string entry;
  };
  // "never" makes the server leave that statement unanswered; "skip": 1 lets the first export's
  // COMMIT through, so the hang hits the second.
  const Case cases[] = {
      {"at the lock probe", R"({"match": "UPDLOCK", "when": {"@P1": ")" + second + R"("}, "never": true})"},
      {"at the commit", R"({"exact": "COMMIT TRANSACTION", "skip": 1, "never": true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = start_server(R"("tables": {}, "batches": [)" + c.entry + "]");
    ASSERT_TRUE(server);
    // Wall-clock start, to check that the call waited out its limit rather than failing at once.
    const auto started = steady_clock::now();
    // With 2 passed as the limit, the call is expected to take at least two seconds before it
    // gives up.
    auto outcomes =
        write_staging_batch(connection_to(*server), std::vector{order(first), order(second), order(third)}, 2);
    EXPECT_GE(steady_clock::now() - started, seconds(2));
    // A timeout fails the whole call; the error carries no message, only the code and the outcomes
    // already settled.
    ASSERT_FALSE(outcomes);
    EXPECT_EQ(outcomes.error().error.code, AgentErrorCode::ERP_DATABASE_TIMEOUT);
    EXPECT_FALSE(outcomes.error().error.message);
    // Only the first export, committed before the hang, is reported.
    EXPECT_EQ(outcomes.error().settled, std::vector{kWritten});
    // The third export was never sent: no table row and no statement carries its id.
    EXPECT_EQ(tables_of(*server).find(third), std::string::npos);
    for (const std::string& sent : statements(*server)) EXPECT_EQ(sent.find(third), std::string::npos) << sent;
  }
}

// The connection is lost while the second export's COMMIT is under way: the server may have committed it or
// not, so it is not reported, and the call ends with the first export settled.
TEST(StagingSqlServerWrite, ConnectionLostAtACommitLeavesThatExportUnreported) {
  // The server hangs up on the second COMMIT, after the first export's COMMIT has gone through.
  auto server =
      start_server(R"("tables": {}, "batches": [{"exact": "COMMIT TRANSACTION", "skip": 1, "hang_up": true}])");
  ASSERT_TRUE(server);
  const std::string first = export_id("KEPT"), second = export_id("LOST");
  // The second export appears twice; the statements show the repeat is never sent once the
  // connection is gone.
  auto outcomes = write_staging_batch(connection_to(*server), std::vector{order(first), order(second), order(second)});
  ASSERT_FALSE(outcomes);
  // A lost connection fails the call as ERP_SQL_FAILED, where a server that stops answering gives
  // ERP_DATABASE_TIMEOUT.
  EXPECT_EQ(outcomes.error().error.code, AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_EQ(outcomes.error().settled, std::vector{kWritten});
  EXPECT_EQ(statements(*server), joined({written_order(first), written_order(second)}));
}

TEST(StagingSqlServerWrite, WholeCallFailuresAndTheEmptyBatch) {
  auto server = start_server(R"("tables": {})");
  ASSERT_TRUE(server);
  const std::vector exports{order(export_id("WHOLE"))};

  // A rejected login fails the whole call with nothing settled.
  auto rejected = write_staging_batch(connection_to(*server, std::nullopt, "wrong"), exports);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().error.code, AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED);
  EXPECT_TRUE(rejected.error().settled.empty());

  // A schema that could change the statements is refused before anything is opened.
  auto refused = write_staging_batch(connection_to(*server, "stg].[bv_order"), exports);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.code, AgentErrorCode::INVALID_SERVER_RESPONSE);
  EXPECT_FALSE(refused.error().error.message);
  EXPECT_TRUE(statements(*server).empty());

  // An empty batch succeeds with no outcomes and sends no statement, not even BEGIN, and the
  // tables stay "{}".
  auto empty = write_staging_batch(connection_to(*server), std::span<const ValidatedStagingExport>());
  ASSERT_TRUE(empty) << empty.error().error.message.value_or("");
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(statements(*server).empty());
  EXPECT_EQ(tables_of(*server), "{}");
}

// ---- Probe and reads --------------------------------------------------------------------------------------

constexpr const char* kServerQuery =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(128)) AS product_version, "
    "CAST(DATABASEPROPERTYEX(DB_NAME(), 'Collation') AS NVARCHAR(128)) AS collation";
// COALESCE(@P1, SCHEMA_NAME()) makes a null schema parameter fall back to the login's default
// schema; the three placeholders are filled with the three names in kExpectedTables.
constexpr const char* kColumnQuery =
    "SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name, DATA_TYPE AS data_type, CHARACTER_MAXIMUM_LENGTH "
    "AS max_length, IS_NULLABLE AS is_nullable FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = COALESCE(@P1, "
    "SCHEMA_NAME()) AND TABLE_NAME IN (@P2, @P3, @P4) ORDER BY TABLE_NAME, ORDINAL_POSITION";

// Script entries answering the two catalogue queries as SQL Server's catalogue would.
std::string catalogue_entries(const std::string& server_rows, const std::string& column_answer) {
  // The "exact" entries answer only when the client's text equals kServerQuery or kColumnQuery.
  // server_rows is the row array for the version query; column_answer is a "results" or "error"
  // member for the column query.
  return std::string(R"({"exact": ")") + kServerQuery + R"(", "results": [{"columns": [
             {"name": "product_version", "type": "nvarchar"}, {"name": "collation", "type": "nvarchar"}],
             "rows": )" +
         server_rows + R"(}]}, {"exact": ")" + kColumnQuery + R"(", )" + column_answer + "}";
}

// The rows include an upper-case table name, a length of -1 and a row whose column name is null,
// so each of those answers is exercised.
constexpr const char* kCatalogueColumns = R"("results": [{"columns": [
    {"name": "table_name", "type": "nvarchar"}, {"name": "column_name", "type": "nvarchar"},
    {"name": "data_type", "type": "nvarchar"}, {"name": "max_length", "type": "int"},
    {"name": "is_nullable", "type": "varchar"}], "rows": [
    ["BV_ORDER", "order_id", "nvarchar", 26, "NO"], ["BV_ORDER", "remark", "nvarchar", -1, "YES"],
    ["BV_ORDER", "order_time", "datetime2", null, "NO"], ["bv_return", null, "int", null, "YES"]]}])";

// The order of this list is the order the probe is expected to report tables in.
const std::vector<std::string> kExpectedTables = {"bv_order", "bv_customer", "bv_return"};

// Serialises a record with to_json and throws away the error case, so a failed conversion surfaces
// as a test failure.
std::string json_of(const auto& record) { return json::to_json(record).value(); }

TEST(StagingSqlServerProbe, ReportsTheServerAndTheExpectedTablesColumns) {
  // The same answers serve both runs; only the schema parameter of the column query differs.
  for (const std::optional<std::string>& schema : {std::optional<std::string>(), std::optional<std::string>("stg")}) {
    SCOPED_TRACE(schema.value_or("no schema"));
    auto server = start_server(R"("batches": [)" +
                               catalogue_entries(R"([["16.0.1000.6", "Chinese_PRC_CI_AS"]])", kCatalogueColumns) + "]");
    ASSERT_TRUE(server);
    auto probed = probe_staging_database(connection_to(*server, schema), kExpectedTables);
    ASSERT_TRUE(probed) << probed.error().message.value_or("");
    // The product name is fixed, and the major version is the part of "16.0.1000.6" before the
    // first dot, "16"; charset is null here.
    EXPECT_EQ(json_of(probed->server), R"({"productName":"Microsoft SQL Server","productVersion":"16.0.1000.6",)"
                                       R"("majorVersion":"16","collation":"Chinese_PRC_CI_AS","charset":null})");
    // One entry per expected table, in the given order, including tables the catalogue does not
    // report.
    ASSERT_EQ(probed->tables.size(), 3u);
    // The server's upper-case spelling matches; -1 (a MAX type) is kept; a row without a column name is
    // no column, so that table does not exist.
    EXPECT_EQ(json_of(probed->tables[0]),
              R"({"name":"bv_order","exists":true,"columns":[)"
              R"({"name":"order_id","dataType":"nvarchar","maxLength":26,"nullable":false},)"
              R"({"name":"remark","dataType":"nvarchar","maxLength":-1,"nullable":true},)"
              R"({"name":"order_time","dataType":"datetime2","maxLength":null,"nullable":false}]})");
    EXPECT_EQ(json_of(probed->tables[1]), R"({"name":"bv_customer","exists":false,"columns":[]})");
    EXPECT_EQ(json_of(probed->tables[2]), R"({"name":"bv_return","exists":false,"columns":[]})");
    // The names travel as parameters; without a schema a typed NULL lets the server use the login's own.
    const std::string schema_parameter = schema ? "\"" + *schema + "\"" : "null";
    // The version query is a plain batch; the column query is parameterised, with a null schema
    // sent as a typed nvarchar null.
    EXPECT_EQ(statements(*server),
              (std::vector<std::string>{kServerQuery,
                                        std::string(kColumnQuery) + " <- @P1 nvarchar(4000)=" + schema_parameter +
                                            R"(, @P2 nvarchar(4000)="bv_order", )"
                                            R"(@P3 nvarchar(4000)="bv_customer", @P4 nvarchar(4000)="bv_return")"}));
  }
}

TEST(StagingSqlServerProbe, EdgeAnswersAndFailures) {
  // The server query gives no row: only the product name is known. No expected table: one query only.
  {
    // An empty row array for the version query; the column answer is scripted but goes unused
    // here.
    auto server = start_server(R"("batches": [)" + catalogue_entries("[]", kCatalogueColumns) + "]");
    ASSERT_TRUE(server);
    // With no expected table the column query is never sent, as the single statement below shows.
    auto probed = probe_staging_database(connection_to(*server), std::vector<std::string>());
    ASSERT_TRUE(probed) << probed.error().message.value_or("");
    EXPECT_EQ(json_of(probed->server), R"({"productName":"Microsoft SQL Server","productVersion":null,)"
                                       R"("majorVersion":null,"collation":null,"charset":null})");
    EXPECT_TRUE(probed->tables.empty());
    EXPECT_EQ(statements(*server), std::vector<std::string>{kServerQuery});
  }
  struct Case {
    const char* what;
    std::string column_answer;
    std::string password;
    AgentErrorCode code;
    std::optional<std::string> message;
  };
  // A refused column query fails the probe as ERP_SQL_FAILED with a message built from the
  // server's error number and text; a rejected login carries no message.
  const Case cases[] = {
      {"column query refused",
       R"("error": {"number": 229, "message": "The SELECT permission was denied on the object 'COLUMNS'."})", "s3cret",
       AgentErrorCode::ERP_SQL_FAILED, "数据库返回 229：The SELECT permission was denied on the object 'COLUMNS'."},
      {"wrong password", kCatalogueColumns, "wrong", AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The collation "x" is never checked, since both cases fail before a result is returned.
    auto server =
        start_server(R"("batches": [)" + catalogue_entries(R"([["16.0.1000.6", "x"]])", c.column_answer) + "]");
    ASSERT_TRUE(server);
    auto probed = probe_staging_database(connection_to(*server, std::nullopt, c.password), kExpectedTables);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().code, c.code);
    EXPECT_EQ(probed.error().message, c.message);
  }
}

TEST(StagingSqlServerReads, ExportResultsAreReadTableByTableSinceTheGivenTime) {
  const std::string customer = export_id("CUST"), order_ok = export_id("ORDOK"), order_bad = export_id("ORDBAD");
  // The processed-at column is datetime2(7), so a value can carry seven fractional digits.
  const std::string columns = R"js("columns": [{"name": "export_id", "type": "nvarchar"},
      {"name": "erp_processed_at", "type": "datetime2(7)"}, {"name": "erp_error_message", "type": "nvarchar"},
      {"name": "erp_customer_id", "type": "nvarchar"}])js";
  // Each answer matches on "FROM [stg].[table] " with a trailing space, so the bv_order answer
  // cannot also match a longer table name such as bv_order_detail.
  auto server = start_server(
      R"("batches": [{"match": "FROM [stg].[bv_customer] ", "results": [{)" + columns + R"(, "rows": [[")" + customer +
      R"(", "2024-03-05 09:00:00.1234567", null, " C-001 "]]}]}, {"match": "FROM [stg].[bv_order] ", "results": [{)" +
      columns + R"(, "rows": [[")" + order_ok + R"(", "2024-03-05 10:00:00", "  ", null], [")" + order_bad +
      R"(", null, "库存不足", null]]}]}, {"match": "FROM [stg].[bv_return] ", "results": [{)" + columns +
      R"(, "rows": []}]}])");
  ASSERT_TRUE(server);
  // A whole-second time, sent as the only parameter of each read.
  const StagingLocalDateTime since = local_days(year(2024) / 2 / 4) + hours(8) + minutes(5) + seconds(6);
  // The 10000 passed here reaches each statement as TOP 10000.
  auto results = read_staging_export_results(connection_to(*server, "stg"), kStagingResultTables, since, 10000);
  ASSERT_TRUE(results) << results.error().message.value_or("");
  std::vector<std::string> texts;
  for (const auto& result : *results) texts.push_back(json_of(result));
  // Results come table by table in statement order. "09:00:00.1234567" loses its fraction, " C-001
  // " is trimmed to "C-001", and a blank error message "  " becomes null.
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                R"({"exportId":")" + customer +
                    R"(","erpProcessedAt":"2024-03-05T09:00:00","erpErrorMessage":null,"erpCustomerId":"C-001"})",
                R"({"exportId":")" + order_ok +
                    R"(","erpProcessedAt":"2024-03-05T10:00:00","erpErrorMessage":null,"erpCustomerId":null})",
                R"({"exportId":")" + order_bad +
                    R"(","erpProcessedAt":null,"erpErrorMessage":"库存不足","erpCustomerId":null})"}));
  // The since time travels as datetime2(0), without any fraction.
  const std::string since_parameter = R"( <- @P1 datetime2(0)="2024-02-04T08:05:06")";
  // Builds one table's read: the key column is renamed export_id, and only the customer table
  // selects a real erp_assigned_customer_id, while the others select NULL. Rows count only once
  // processed or failed, newest push first.
  auto statement = [&](const char* table, const char* key, const char* customer_id) {
    return std::string("SELECT TOP 10000 ") + key +
           " AS export_id, erp_process_time AS erp_processed_at, "
           "erp_error_message, " +
           customer_id + " AS erp_customer_id FROM [stg].[" + table +
           "] WHERE push_time >= @P1 AND (erp_process_time IS NOT NULL OR erp_error_message IS NOT NULL) "
           "ORDER BY push_time DESC" +
           since_parameter;
  };
  // One statement per table, in the order the results were expected.
  EXPECT_EQ(statements(*server),
            (std::vector<std::string>{statement("bv_customer", "profile_id", "erp_assigned_customer_id"),
                                      statement("bv_order", "order_id", "NULL"),
                                      statement("bv_return", "return_id", "NULL")}));
}

TEST(StagingSqlServerReads, ImporterHeartbeatAndItsFailures) {
  const std::string columns = R"("columns": [{"name": "importer_name", "type": "nvarchar"},
      {"name": "last_run_at", "type": "datetime"}, {"name": "last_message", "type": "nvarchar"}])";
  // The .003 seconds in the first run time are dropped in the result; a null last message is
  // allowed.
  auto server = start_server(
      R"("batches": [{"match": "FROM [bv_erp_heartbeat]", "results": [{)" + columns +
      R"(, "rows": [["订单导入", "2024-03-05 08:30:00.003", "导入 12 单"], ["客户导入", "2024-03-05 08:31:00", null]]}]}])");
  ASSERT_TRUE(server);
  // No schema is given, so the statement names the bare table.
  auto importers = read_staging_importer_heartbeat(connection_to(*server));
  ASSERT_TRUE(importers) << importers.error().message.value_or("");
  std::vector<std::string> texts;
  for (const auto& importer : *importers) texts.push_back(json_of(importer));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"importerName":"订单导入","lastRunAt":"2024-03-05T08:30:00","lastMessage":"导入 12 单"})",
                       R"({"importerName":"客户导入","lastRunAt":"2024-03-05T08:31:00","lastMessage":null})"}));
  // The read is a plain batch with no parameters, limited to 50 rows and ordered by importer name.
  EXPECT_EQ(statements(*server),
            std::vector<std::string>{"SELECT TOP 50 importer_name, last_run_time AS last_run_at, "
                                     "last_message FROM [bv_erp_heartbeat] ORDER BY importer_name"});

  struct Case {
    const char* what;
    std::string answer;
    AgentErrorCode code;
  };
  // A missing table fails as ERP_SQL_FAILED; a row without its run time fails the whole read as
  // ERP_ROW_INVALID, though a null message alone is accepted above.
  const Case cases[] = {
      {"no heartbeat table", R"("error": {"number": 208, "message": "Invalid object name 'bv_erp_heartbeat'."})",
       AgentErrorCode::ERP_SQL_FAILED},
      {"a row without its run time", R"("results": [{)" + columns + R"(, "rows": [["订单导入", null, null]]}])",
       AgentErrorCode::ERP_ROW_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate server per case, with one answer for the heartbeat read.
    auto failing = start_server(R"("batches": [{"match": "FROM [bv_erp_heartbeat]", )" + c.answer + "}]");
    ASSERT_TRUE(failing);
    auto read = read_staging_importer_heartbeat(connection_to(*failing));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, c.code);
  }
}

}  // namespace
}  // namespace brenvia::sync
