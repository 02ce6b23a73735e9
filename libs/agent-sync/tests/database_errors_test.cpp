/*
 * Checks how database client errors become agent errors for the MySQL and SQL Server engines, and
 * how database texts become messages. The classification depends on the error kind, on whether the
 * connection was already open, and on the server error number, which each engine reads by its own
 * numbering. Messages take the form "数据库返回 N：text", trimmed, with line breaks turned into spaces
 * and the whole cut to 500 code points.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent-core/unicode.hpp"
#include "database_engines.hpp"

namespace brenvia::sync {
namespace {

using Kind = DatabaseClientErrorKind;
using Code = AgentErrorCode;

// Read per row: TLS and timeout errors ignore the connected flag, io and other mean a failed
// connection before opening and failed SQL after, 1044 and 1045 count as refused logins only for
// MySQL and 18456 only for SQL Server, and 1046 before opening is a connection failure for both.
TEST(DatabaseErrors, ClassificationTable) {
  struct Case {
    DatabaseClientError error;
    bool connected;
    Code mysql;
    Code sqlserver;
  };
  const Case cases[] = {
      {{Kind::tls, 0, {}}, false, Code::ERP_DATABASE_TLS_FAILED, Code::ERP_DATABASE_TLS_FAILED},
      {{Kind::tls, 0, {}}, true, Code::ERP_DATABASE_TLS_FAILED, Code::ERP_DATABASE_TLS_FAILED},
      {{Kind::io_timeout, 0, {}}, false, Code::ERP_DATABASE_TIMEOUT, Code::ERP_DATABASE_TIMEOUT},
      {{Kind::io_timeout, 0, {}}, true, Code::ERP_DATABASE_TIMEOUT, Code::ERP_DATABASE_TIMEOUT},
      {{Kind::io, 0, {}}, false, Code::ERP_DATABASE_CONNECTION_FAILED, Code::ERP_DATABASE_CONNECTION_FAILED},
      {{Kind::io, 0, {}}, true, Code::ERP_SQL_FAILED, Code::ERP_SQL_FAILED},
      {{Kind::other, 0, {}}, false, Code::ERP_DATABASE_CONNECTION_FAILED, Code::ERP_DATABASE_CONNECTION_FAILED},
      {{Kind::other, 0, {}}, true, Code::ERP_SQL_FAILED, Code::ERP_SQL_FAILED},
      {{Kind::server, 1045, "Access denied"}, false, Code::ERP_DATABASE_AUTHENTICATION_REJECTED,
       Code::ERP_DATABASE_CONNECTION_FAILED},
      {{Kind::server, 1044, "Access denied"}, true, Code::ERP_DATABASE_AUTHENTICATION_REJECTED, Code::ERP_SQL_FAILED},
      {{Kind::server, 18456, "Login failed"}, false, Code::ERP_DATABASE_CONNECTION_FAILED,
       Code::ERP_DATABASE_AUTHENTICATION_REJECTED},
      {{Kind::server, 18456, "Login failed"}, true, Code::ERP_SQL_FAILED, Code::ERP_DATABASE_AUTHENTICATION_REJECTED},
      {{Kind::server, 1046, "No database"}, false, Code::ERP_DATABASE_CONNECTION_FAILED,
       Code::ERP_DATABASE_CONNECTION_FAILED},
  };
  for (const auto& c : cases) {
    const AgentError mysql = classify_mysql_error(c.error, c.connected);
    const AgentError sqlserver = classify_sqlserver_error(c.error, c.connected);
    EXPECT_EQ(mysql.code, c.mysql) << c.error.number << " connected " << c.connected;
    EXPECT_EQ(sqlserver.code, c.sqlserver) << c.error.number << " connected " << c.connected;
    // Only a server error on an open connection that is no login refusal carries a text.
    EXPECT_EQ(mysql.message.has_value(), mysql.code == Code::ERP_SQL_FAILED && c.error.kind == Kind::server);
    // No classification here sets a backend code or trace id.
    EXPECT_FALSE(mysql.backend_code.has_value());
    EXPECT_FALSE(mysql.trace_id.has_value());
  }
}

TEST(DatabaseErrors, ServerTextOnOpenConnection) {
  const AgentError error = classify_sqlserver_error({Kind::server, 208, "  Invalid object name 'x'.\n"}, true);
  EXPECT_EQ(error, AgentError::with_message(Code::ERP_SQL_FAILED, "数据库返回 208：Invalid object name 'x'."));
  EXPECT_EQ(database_returned_error(1046, "No database\nselected").message, "数据库返回 1046：No database selected");
}

// The 500-code-point limit includes the prefix, and with three-byte Chinese characters the cut
// still falls between code points, keeping the text valid UTF-8.
TEST(DatabaseErrors, TextsAreCutAtFiveHundredCharacters) {
  const std::string ascii(600, 'a');
  const auto cut = database_returned_error(1, ascii).message.value();
  EXPECT_EQ(count_code_points(cut), 500u);
  EXPECT_TRUE(cut.starts_with("数据库返回 1："));

  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "错";
  const auto cut_chinese = database_returned_error(1, chinese).message.value();
  EXPECT_EQ(count_code_points(cut_chinese), 500u);
  EXPECT_TRUE(is_valid_utf8(cut_chinese));
}

// The tab in the column name comes out as a space in the message.
TEST(DatabaseErrors, UnreadableColumnText) {
  EXPECT_EQ(column_unreadable_error("a\tb"),
            AgentError::with_message(Code::ERP_SQL_FAILED, "列 a b 的值无法读取，请在 SQL 中转换类型"));
}

}  // namespace
}  // namespace brenvia::sync
