// The SQL Server back end against the scripted TDS server (tests/peers/tds_server): the real FreeTDS client
// end to end on 127.0.0.1.
#include "sqlserver_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent-json/tree.hpp"
#include "peers/tds_server.hpp"

namespace brenvia::sync {
namespace {

using test_peers::TdsServer;

// One row set of every delivered type, and the texts it must become.
constexpr const char* kTypedColumns = R"js([
  {"name": "i", "type": "int"}, {"name": "big", "type": "bigint"}, {"name": "small", "type": "smallint"},
  {"name": "tiny", "type": "tinyint"}, {"name": "flag", "type": "bit"}, {"name": "price", "type": "decimal(10,2)"},
  {"name": "whole", "type": "decimal(18,0)"}, {"name": "amount", "type": "money"},
  {"name": "small_amount", "type": "smallmoney"}, {"name": "ratio", "type": "float"}, {"name": "weight", "type": "real"},
  {"name": "created", "type": "datetime"}, {"name": "minute", "type": "smalldatetime"},
  {"name": "name", "type": "nvarchar"}, {"name": "gbk_name", "type": "varchar(Chinese_PRC_CI_AS)"},
  {"name": "big5_name", "type": "varchar(Chinese_Taiwan_Stroke_CI_AS)"}, {"name": "blob", "type": "varbinary"},
  {"name": "id", "type": "uniqueidentifier"}, {"name": "d", "type": "date"}, {"name": "t", "type": "time(7)"},
  {"name": "d2", "type": "datetime2(2)"}, {"name": "dto", "type": "datetimeoffset(7)"},
  {"name": "empty", "type": "nvarchar"}])js";
// The first row holds one value per column, in kTypedColumns order. Decimal and money values are
// sent as strings so their exact digits reach the script. The second row is all nulls, so every
// type's null path is read as well.
constexpr const char* kTypedRows = R"([
  [12, -9000000000, -7, 255, true, "0.07", "100", "12.5", "100", 100, 1.5, "2024-03-05 08:30:00.003",
   "2024-03-05 23:59:00", "中文名称 ", "商品编码", "繁體", "00ff", "6F9619FF-8B86-D011-B42D-00C04FC964FF",
   "2024-03-05", "13:05:09.1234567", "2024-03-05 08:30:00.5", "2024-03-05 08:00:00 -210", ""],
  [null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,
   null, null, null, null, null]])";
// The expected text of the first row, with keys in sorted order. Some values change on the way.
// The datetime .003 becomes .003333 because datetime counts in 1/300-second ticks. time(7)
// .1234567 is cut to six digits, giving .123456. An offset of -210 minutes is written as -03:30.
// The GUID is lower-cased. float and smallmoney 100 become 100.0, while decimal keeps its scale
// (0.07). The trailing space in the name stays. The varbinary value becomes null, and the empty
// string stays "".
constexpr const char* kTypedFirstRow =
    R"({"amount":12.5,"big":-9000000000,"big5_name":"繁體","blob":null,"created":"2024-03-05T08:30:00.003333",)"
    R"("d":"2024-03-05","d2":"2024-03-05T08:30:00.500000","dto":"2024-03-05T08:00:00.000000-03:30","empty":"",)"
    R"("flag":true,"gbk_name":"商品编码","i":12,"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
    R"("minute":"2024-03-05T23:59:00.000000","name":"中文名称 ","price":0.07,"ratio":100.0,"small":-7,)"
    R"("small_amount":100.0,"t":"13:05:09.123456","tiny":255,"weight":1.5,"whole":100})";
// Every column, "empty" included, must come back as JSON null. This tells a NULL apart from the
// empty string in the first row.
constexpr const char* kTypedNullRow =
    R"({"amount":null,"big":null,"big5_name":null,"blob":null,"created":null,"d":null,"d2":null,"dto":null,)"
    R"("empty":null,"flag":null,"gbk_name":null,"i":null,"id":null,"minute":null,"name":null,"price":null,)"
    R"("ratio":null,"small":null,"small_amount":null,"t":null,"tiny":null,"weight":null,"whole":null})";

// Builds the scripted server's configuration. It holds the only credentials and database the
// server accepts, a mode, and a list of entries. Each entry pairs a "match" text with result sets,
// an error, or "never" (no answer at all). Each test reaches an entry through the SQL text it
// sends. Besides "normal", the tests use the modes "require_tls", "silent_prelogin" and
// "silent_login".
std::string script(const std::string& mode = "normal") {
  return std::string(R"js({"user": "erp_reader", "password": "s3cret", "database": "erp", "mode": ")js") + mode +
         R"js(", "batches": [
    {"match": "SELECT 1", "results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]},
    {"match": "FROM typed", "results": [{"columns": )js" + kTypedColumns + R"js(, "rows": )js" + kTypedRows + R"js(}]},
    {"match": "FROM two_sets", "results": [
      {"columns": [{"name": "a", "type": "int"}], "rows": [[1], [2]]},
      {"columns": [{"name": "b", "type": "int"}], "rows": [[3]]}]},
    {"match": "FROM late_error", "results": [{"columns": [{"name": "a", "type": "int"}], "rows": [[1]]}],
     "error": {"number": 245, "message": "Conversion failed.\nline two", "class": 16}},
    {"match": "FROM missing", "error": {"number": 208, "message": "  Invalid object name 'missing'.  ", "class": 16}},
    {"match": "FROM goods WHERE", "results": [{"columns": [{"name": "code", "type": "nvarchar"}],
                                               "rows": [["A1"], ["编码2"]]}]},
    {"match": "FROM empty_set", "results": [{"columns": [{"name": "a", "type": "int"}], "rows": []}]},
    {"match": "FROM hang", "never": true}
  ]})js";
}

// Settings aimed at the scripted server, defaulting to the loopback host and the credentials the
// script accepts. Passing "" as the password gives an empty secret, which the "no password" case
// uses.
ErpConnectionSettings settings_for(std::uint16_t port, std::string password = "s3cret", std::string database = "erp",
                                   std::string host = "127.0.0.1") {
  ErpConnectionSettings settings;
  settings.host = std::move(host);
  settings.database_name = std::move(database);
  settings.username = "erp_reader";
  settings.password = SecretBuffer(std::string_view(password));
  settings.port = port;
  settings.database_type = ErpDatabaseType::SqlServer;
  return settings;
}

// Writes each row as canonical JSON so that whole rows compare as strings. A row that cannot be
// written shows as "<unwritable>", which makes the comparison fail visibly.
std::vector<std::string> texts_of(const ErpRows& rows) {
  std::vector<std::string> texts;
  for (const ErpRow& row : rows) {
    auto text = json::write_tree(row);
    texts.push_back(text ? *text : "<unwritable>");
  }
  return texts;
}

// The log entries of one kind ("login", "batch", "rpc").
std::vector<json::CanonicalTree> requests_of(const TdsServer& server, std::string_view kind) {
  // The server's log keeps growing across every test that shares it. The result keeps log order,
  // so callers take .back() for the request their own call made. Lines that do not parse are
  // skipped.
  std::vector<json::CanonicalTree> found;
  for (const std::string& line : server.log()) {
    auto tree = json::parse_tree_l(line);
    if (!tree) continue;
    const json::CanonicalTree* k = tree->find("kind");
    if (k != nullptr && k->as_string() != nullptr && *k->as_string() == kind) found.push_back(std::move(*tree));
  }
  return found;
}

std::string text_at(const json::CanonicalTree& tree, std::string_view key) {
  const json::CanonicalTree* value = tree.find(key);
  return value != nullptr && value->as_string() != nullptr ? *value->as_string() : std::string("<none>");
}

// One scripted server is shared by every TEST_F in this suite. It is started once before the first
// test and deleted after the last. Tests read its log, so they must look at the latest entries
// rather than counting them.
class SqlServerConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = TdsServer::start(script());
    ASSERT_TRUE(started) << started.error();
    // release() hands ownership to the static pointer, which TearDownTestSuite deletes. If start
    // fails, the assertion returns early and server_ stays null.
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Twenty seconds by default, which leaves the normal calls well within their deadline. The
  // timeout tests pass shorter values.
  static CallDeadline deadline(std::uint32_t seconds = 20) { return CallDeadline::after_seconds(seconds); }

  static TdsServer* server_;
};

TdsServer* SqlServerConnectionTest::server_ = nullptr;

TEST_F(SqlServerConnectionTest, ConnectionTestLogsInWithTheSettingsAndRunsSelectOne) {
  // The probe opens a connection, runs SELECT 1 and closes. The checks below read what the server
  // logged for that single call.
  auto probed = sqlserver_probe_select_one(settings_for(server_->port()), deadline());
  ASSERT_TRUE(probed) << probed.error().message.value_or("");

  // Encryption is offered but not required (0): a server that supports it encrypts the login.
  const auto prelogins = requests_of(*server_, "prelogin");
  ASSERT_FALSE(prelogins.empty());
  const json::CanonicalTree* encryption = prelogins.back().find("encryption");
  ASSERT_TRUE(encryption != nullptr && encryption->as_number() != nullptr);
  EXPECT_EQ(encryption->as_number()->text, "0");

  const auto logins = requests_of(*server_, "login");
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(text_at(logins.back(), "user"), "erp_reader");
  EXPECT_EQ(text_at(logins.back(), "database"), "erp");
  // The login must carry the protocol version exactly as the server logs it, and an empty
  // application name.
  EXPECT_EQ(text_at(logins.back(), "tds_version"), "74000004");
  EXPECT_EQ(text_at(logins.back(), "app"), "");
  EXPECT_EQ(text_at(requests_of(*server_, "batch").back(), "sql"), "SELECT 1");
}

TEST_F(SqlServerConnectionTest, StreamedRowsAreTheSameRowsOneAtATime) {
  const ErpConnectionSettings settings = settings_for(server_->port());
  std::vector<std::string> streamed;
  // Keeps each row's text and returns success, so reading goes on to the next row.
  const RowSink keep = [&](ErpRow&& row) -> Result<void, AgentError> {
    streamed.push_back(json::write_tree(row).value_or("<unwritable>"));
    return {};
  };
  // The first set only; a later set is read and dropped.
  auto count = sqlserver_stream_rows(settings, "SELECT * FROM two_sets", deadline(), keep);
  ASSERT_TRUE(count) << count.error().message.value_or("");
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(streamed, (std::vector<std::string>{R"({"a":1})", R"({"a":2})"}));
  streamed.clear();
  ASSERT_TRUE(sqlserver_stream_rows(settings, "SELECT * FROM typed", deadline(), keep));
  EXPECT_EQ(streamed, (std::vector<std::string>{kTypedFirstRow, kTypedNullRow}));

  // A sink's error ends the read and is the read's error; a server error after the rows still fails it.
  const RowSink refuse = [](ErpRow&&) -> Result<void, AgentError> {
    // The sink's own error code must come back unchanged as the call's error, rather than being
    // replaced by a database code.
    return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  };
  auto refused = sqlserver_stream_rows(settings, "SELECT * FROM typed", deadline(), refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // The script sends one row and then error 245. The row may already have reached the sink, yet
  // the call still fails with ERP_SQL_FAILED.
  auto late = sqlserver_stream_rows(settings, "SELECT * FROM late_error", deadline(), keep);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, AgentErrorCode::ERP_SQL_FAILED);
}

TEST_F(SqlServerConnectionTest, OpeningFailuresAreClassified) {
  struct Case {
    const char* what;
    ErpConnectionSettings settings;
    AgentErrorCode code;
  };
  Case cases[] = {
      {"wrong password", settings_for(server_->port(), "wrong"), AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED},
      {"no password", settings_for(server_->port(), ""), AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED},
      // The server answers 4060 before 18456: the first error decides.
      {"unknown database", settings_for(server_->port(), "s3cret", "nope"),
       AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED},
      {"host naming an instance", settings_for(server_->port(), "s3cret", "erp", "127.0.0.1\\SQLEXPRESS"),
       AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED},
      {"unresolvable host", settings_for(server_->port(), "s3cret", "erp", "no-such-host.invalid"),
       AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED},
  };
  // Every opening failure is classified by code alone. No server text travels with it, unlike
  // errors on an open connection in ServerErrorsOnAnOpenConnectionCarryTheirText.
  for (Case& c : cases) {
    auto probed = sqlserver_probe_select_one(c.settings, deadline());
    ASSERT_FALSE(probed) << c.what;
    EXPECT_EQ(probed.error().code, c.code) << c.what;
    EXPECT_FALSE(probed.error().message.has_value()) << c.what;
  }
}

TEST(SqlServerConnectionStandaloneTest, ClosedPortIsConnectionFailed) {
  std::uint16_t port = 0;
  {
    // A server is started only to obtain a port. It is destroyed at the end of the block, so the
    // probe dials a port with no listener.
    auto server = TdsServer::start(script());
    ASSERT_TRUE(server) << server.error();
    port = (*server)->port();
  }  // the server is gone: nothing listens there any more
  auto probed = sqlserver_probe_select_one(settings_for(port), CallDeadline::after_seconds(10));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().code, AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED);
}

// db-lib reports a failed TLS negotiation only as "connection failed", without a number of its own, so it
// cannot be told apart from other failures to connect.
TEST(SqlServerConnectionStandaloneTest, FailedTlsNegotiationIsAConnectionFailure) {
  // In this mode the script insists on TLS. The negotiation fails before any login is sent, and
  // the final check confirms that from the log.
  auto server = TdsServer::start(script("require_tls"));
  ASSERT_TRUE(server) << server.error();
  auto probed = sqlserver_probe_select_one(settings_for((*server)->port()), CallDeadline::after_seconds(10));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().code, AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED);
  EXPECT_TRUE(requests_of(**server, "login").empty()) << "no login may travel after a failed negotiation";
}

TEST_F(SqlServerConnectionTest, TypedValuesAndChineseCollationsArriveAsTheirTexts) {
  // Collecting every row must give the same texts as streaming them one by one, null row included.
  auto rows = sqlserver_query_rows(settings_for(server_->port()), "SELECT * FROM typed", deadline());
  ASSERT_TRUE(rows) << rows.error().message.value_or("");
  EXPECT_EQ(texts_of(*rows), (std::vector<std::string>{kTypedFirstRow, kTypedNullRow}));
}

// Every precision 1-38 at scale 0 and at its largest scale, both signs, each with values of the full digit
// count: the client hands a decimal over with a magnitude whose byte count follows the precision, and a
// count off by one reads another number (decimal(5,2) 123.45 once arrived as 0.48).
TEST(SqlServerDecimalTest, EveryPrecisionAndScaleArrivesAsItsExactText) {
  struct Column {
    std::string name;
    std::string type;
    std::vector<std::string> texts;  // one per row, as sent and as it must arrive
  };
  // A string of 38 nines and a string of 38 different neighbouring digits, cut to the precision
  // below. For precision 3 this gives "999", "123" and "100".
  const std::string nines(38, '9');
  const std::string mixed = "12345678901234567890123456789012345678";
  std::vector<Column> columns;
  for (int precision = 1; precision <= 38; ++precision) {
    const auto p = static_cast<std::size_t>(precision);
    // The largest value, one with every digit different from its neighbours, and the smallest of full
    // length (low bytes zero).
    const std::string digit_sets[] = {nines.substr(0, p), mixed.substr(0, p), "1" + std::string(p - 1, '0')};
    // Two scales per precision. At scale == precision every digit is fractional, so the text
    // becomes "0." plus the digits, for example decimal(3,3) "0.100". 38 precisions times 2 scales
    // gives 76 columns.
    for (const int scale : {0, precision}) {
      Column column{"p" + std::to_string(precision) + "s" + std::to_string(scale),
                    "decimal(" + std::to_string(precision) + "," + std::to_string(scale) + ")", {}};
      for (const std::string& digits : digit_sets) {
        const std::string text = scale == 0 ? digits : "0." + digits;
        column.texts.push_back(text);
        column.texts.push_back("-" + text);
      }
      columns.push_back(std::move(column));
    }
  }
  // Each column holds three digit sets, each in both signs, so there are six rows. Every column
  // has the same count, so the first one gives it.
  const std::size_t row_count = columns.front().texts.size();
  std::string column_json;
  for (const Column& column : columns) {
    if (!column_json.empty()) column_json += ", ";
    column_json += R"({"name": ")" + column.name + R"(", "type": ")" + column.type + R"("})";
  }
  std::string row_json;
  for (std::size_t r = 0; r < row_count; ++r) {
    row_json += r == 0 ? "[" : ", [";
    // Values are sent as quoted strings so that the script gets the exact digits. Row r takes the
    // r-th text of every column.
    for (std::size_t c = 0; c < columns.size(); ++c) row_json += (c == 0 ? "\"" : ", \"") + columns[c].texts[r] + "\"";
    row_json += "]";
  }
  auto server = TdsServer::start(R"({"user": "erp_reader", "password": "s3cret", "database": "erp", "batches": [
      {"match": "FROM decimals", "results": [{"columns": [)" + column_json + R"(], "rows": [)" + row_json + "]}]}]}");
  ASSERT_TRUE(server) << server.error();

  auto rows = sqlserver_query_rows(settings_for((*server)->port()), "SELECT * FROM decimals",
                                   CallDeadline::after_seconds(20));
  ASSERT_TRUE(rows) << rows.error().message.value_or("");
  ASSERT_EQ(rows->size(), row_count);
  for (std::size_t r = 0; r < row_count; ++r) {
    const ErpRow row = (*rows)[r];
    for (const Column& column : columns) {
      const json::CanonicalTree* value = row.find(column.name);
      ASSERT_NE(value, nullptr) << column.name;
      auto text = json::write_tree(*value);
      // Writing the value back must reproduce the sent text exactly, including trailing zeros such
      // as "0.100" and the minus sign.
      EXPECT_EQ(text.value_or("<unwritable>"), column.texts[r]) << column.type << " row " << r;
    }
  }
}

TEST_F(SqlServerConnectionTest, FirstResultSetIsTakenAndAnEmptyBatchGivesNoRows) {
  // The batch holds two statements, and only the first result set's rows are returned.
  auto two = sqlserver_query_rows(settings_for(server_->port()), "SELECT a FROM two_sets; SELECT b FROM x",
                                  deadline());
  ASSERT_TRUE(two) << two.error().message.value_or("");
  EXPECT_EQ(texts_of(*two), (std::vector<std::string>{R"({"a":1})", R"({"a":2})"}));

  auto empty_set = sqlserver_query_rows(settings_for(server_->port()), "SELECT a FROM empty_set", deadline());
  // An empty result set is a success with no rows, not an error.
  ASSERT_TRUE(empty_set);
  EXPECT_TRUE(empty_set->empty());

  // No entry matches: the server answers with a bare DONE, no result set.
  auto nothing = sqlserver_query_rows(settings_for(server_->port()), "UPDATE t SET a = 1", deadline());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(SqlServerConnectionTest, ServerErrorsOnAnOpenConnectionCarryTheirText) {
  auto missing = sqlserver_query_rows(settings_for(server_->port()), "SELECT * FROM missing", deadline());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, AgentErrorCode::ERP_SQL_FAILED);
  // The message is a fixed prefix, the error number, and the server's text with its surrounding
  // spaces trimmed. The script sends that text with two spaces on each side.
  EXPECT_EQ(missing.error().message, "数据库返回 208：Invalid object name 'missing'.");

  // An error after the first result set still fails the call; the line feed shows as a blank.
  auto late = sqlserver_query_rows(settings_for(server_->port()), "SELECT a FROM late_error", deadline());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_EQ(late.error().message, "数据库返回 245：Conversion failed. line two");
}

TEST_F(SqlServerConnectionTest, LimitedQueryPrefixesRowCount) {
  // The limit is not applied to the result locally. It travels as a SET ROWCOUNT prefix on its own
  // line, and the script's two rows come back as they are.
  auto rows = sqlserver_query_rows_limited(settings_for(server_->port()), "SELECT a FROM two_sets", 11, deadline());
  ASSERT_TRUE(rows) << rows.error().message.value_or("");
  EXPECT_EQ(rows->size(), 2U);
  EXPECT_EQ(text_at(requests_of(*server_, "batch").back(), "sql"), "SET ROWCOUNT 11;\nSELECT a FROM two_sets");
}

TEST_F(SqlServerConnectionTest, KeysTravelAsUnicodeTextParametersInOrder) {
  // The third key is 4001 characters long, one past the nvarchar(4000) limit. That makes its
  // declaration nvarchar(max).
  const std::vector<std::string> keys = {"A1", "编码2", std::string(4001, 'k')};
  auto rows = sqlserver_query_rows_by_keys(settings_for(server_->port()),
                                           "SELECT code FROM goods WHERE code IN (@P1, @P2, @P3)", keys, deadline());
  ASSERT_TRUE(rows) << rows.error().message.value_or("");
  EXPECT_EQ(texts_of(*rows), (std::vector<std::string>{R"({"code":"A1"})", R"({"code":"编码2"})"}));

  const auto rpcs = requests_of(*server_, "rpc");
  ASSERT_FALSE(rpcs.empty());
  const json::CanonicalTree* params = rpcs.back().find("params");
  ASSERT_NE(params, nullptr);
  ASSERT_NE(params->as_array(), nullptr);
  const auto& list = *params->as_array();
  // The RPC carries the statement, the declaration list, and then one value per key in order,
  // which makes five entries.
  ASSERT_EQ(list.size(), 5U);
  EXPECT_EQ(text_at(list[0], "value"), "SELECT code FROM goods WHERE code IN (@P1, @P2, @P3)");
  EXPECT_EQ(text_at(list[1], "value"), "@P1 nvarchar(4000), @P2 nvarchar(4000), @P3 nvarchar(max)");
  EXPECT_EQ(text_at(list[2], "value"), "A1");
  EXPECT_EQ(text_at(list[3], "value"), "编码2");
  EXPECT_EQ(text_at(list[4], "value"), keys[2]);
  // Up to 4000 characters as nvarchar on the wire; the client sends a longer ASCII text as varchar, which
  // the server converts to the declared nvarchar(max).
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(text_at(list[i], "type"), "e7") << i;
}

TEST_F(SqlServerConnectionTest, QueryThatNeverAnswersTimesOutAtTheDeadline) {
  const auto started = std::chrono::steady_clock::now();
  // A two-second deadline against an entry that never answers.
  auto rows = sqlserver_query_rows(settings_for(server_->port()), "SELECT * FROM hang", deadline(2));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code, AgentErrorCode::ERP_DATABASE_TIMEOUT);
  EXPECT_FALSE(rows.error().message.has_value());
  // Checking took >= 2 s shows the call waited out its deadline instead of failing early. The
  // timeout carries no message.
  EXPECT_GE(took, std::chrono::seconds(2));
}

// The client's handlers are process-wide: each thread's call must keep its own deadline and errors.
TEST_F(SqlServerConnectionTest, ConcurrentCallsKeepTheirOwnDeadlinesAndErrors) {
  // Both results start as successes. The later ASSERT_FALSE checks can then only pass if each
  // thread stored its own failure.
  Result<ErpRows, AgentError> hanging = ErpRows{};
  Result<ErpRows, AgentError> refused = ErpRows{};
  std::thread slow([&] {
    hanging = sqlserver_query_rows(settings_for(server_->port()), "SELECT * FROM hang", deadline(3));
  });
  std::thread bad([&] {
    refused = sqlserver_query_rows(settings_for(server_->port(), "wrong"), "SELECT 1", deadline(3));
  });
  // The pause lets the hanging query and the rejected login start before the timed loop begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both are waiting on the server now
  const auto started = std::chrono::steady_clock::now();
  std::vector<Result<ErpRows, AgentError>> typed;
  for (int i = 0; i < 5; ++i) {
    typed.push_back(sqlserver_query_rows(settings_for(server_->port()), "SELECT * FROM typed", deadline(3)));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  slow.join();
  bad.join();
  // Five full queries must finish in under two seconds, while the hanging call is still blocked
  // for three.
  EXPECT_LT(took, std::chrono::seconds(2)) << "a waiting call must not hold up the others";
  ASSERT_FALSE(hanging);
  EXPECT_EQ(hanging.error().code, AgentErrorCode::ERP_DATABASE_TIMEOUT);
  ASSERT_FALSE(refused);
  // The wrong password must come back as its own rejection. A timeout or error from the other
  // thread must not take its place.
  EXPECT_EQ(refused.error().code, AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED);
  for (const auto& rows : typed) {
    ASSERT_TRUE(rows) << rows.error().message.value_or("");
    EXPECT_EQ(texts_of(*rows).front(), kTypedFirstRow);
  }
}

TEST(SqlServerConnectionStandaloneTest, LoginThatNeverAnswersTimesOutAtTheDeadline) {
  // The server falls silent at two points: before answering the prelogin, and after the login.
  // Each must end as a timeout at the two-second deadline, with no message.
  for (const char* mode : {"silent_prelogin", "silent_login"}) {
    auto server = TdsServer::start(script(mode));
    ASSERT_TRUE(server) << server.error();
    const auto started = std::chrono::steady_clock::now();
    auto probed = sqlserver_probe_select_one(settings_for((*server)->port()), CallDeadline::after_seconds(2));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(probed) << mode;
    EXPECT_EQ(probed.error().code, AgentErrorCode::ERP_DATABASE_TIMEOUT) << mode;
    EXPECT_FALSE(probed.error().message.has_value()) << mode;
    EXPECT_GE(took, std::chrono::seconds(2)) << mode;
  }
}

TEST_F(SqlServerConnectionTest, TypedParametersAreDeclaredWithTheirSqlTypes) {
  const std::vector<SqlServerParameter> parameters = {
      SqlServerParameter::of_text("订单"), SqlServerParameter::of_bigint(-42), SqlServerParameter::of_date("2024-03-05"),
      SqlServerParameter::of_datetime("2024-03-05T08:30:00"), SqlServerParameter::of_text(std::nullopt),
      SqlServerParameter::of_bigint(std::nullopt)};
  // A text becomes nvarchar(4000) and a datetime becomes datetime2(0). A null value keeps its
  // declared type, as @P5 and @P6 show.
  EXPECT_EQ(sqlserver_parameter_declarations(parameters),
            "@P1 nvarchar(4000), @P2 bigint, @P3 date, @P4 datetime2(0), @P5 nvarchar(4000), @P6 bigint");

  // The connection is opened, used for one execute and closed directly, without the one-shot
  // helpers.
  auto connection = SqlServerConnection::open(settings_for(server_->port()), deadline());
  ASSERT_TRUE(connection) << connection.error().message.value_or("");
  auto sets = connection->execute("INSERT INTO bv_order VALUES (@P1, @P2, @P3, @P4, @P5, @P6)", parameters);
  ASSERT_TRUE(sets) << sets.error().message.value_or("");
  connection->close();

  const auto rpcs = requests_of(*server_, "rpc");
  ASSERT_FALSE(rpcs.empty());
  auto written = json::write_tree(*rpcs.back().find("params"));
  ASSERT_TRUE(written);
  // The log records each parameter's wire type. The null values must still be sent with the types
  // of their declarations (e7 and 26).
  EXPECT_NE(written->find(R"({"name":"@P1","type":"e7","value":"订单"})"), std::string::npos) << *written;
  EXPECT_NE(written->find(R"({"name":"@P2","type":"26","value":-42})"), std::string::npos) << *written;
  EXPECT_NE(written->find(R"({"name":"@P5","type":"e7","value":null})"), std::string::npos) << *written;
  EXPECT_NE(written->find(R"({"name":"@P6","type":"26","value":null})"), std::string::npos) << *written;
}

}  // namespace
}  // namespace brenvia::sync
