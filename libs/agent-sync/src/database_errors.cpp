/*
 * Turns the failures of either engine's client into AgentError codes, and builds the user-facing
 * messages for server errors and unreadable columns. MySQL and SQL Server share one classification
 * and differ only in which server error numbers mean rejected credentials. `connected` separates
 * failures during connection set-up from failures of a running statement.
 */
#include <string>

#include "agent-core/unicode.hpp"
#include "database_engines.hpp"

namespace brenvia::sync {
namespace {

// Texts shown to people: control characters become blanks, then the first 500 characters are kept.
std::string clean_database_text(std::string_view text) {
  // Control characters are replaced before truncation, so the 500-character limit counts the text
  // as shown. The text is cut by code points, so no multi-byte character is split.
  const std::string replaced = replace_control_characters(text);
  return std::string(truncate_code_points(replaced, 500));
}

AgentError classify(const DatabaseClientError& error, bool connected, bool authentication_number) {
  using Kind = DatabaseClientErrorKind;
  switch (error.kind) {
    // TLS failures and socket timeouts keep their own codes whether or not a connection was made.
    case Kind::tls:
      return AgentError::of(AgentErrorCode::ERP_DATABASE_TLS_FAILED);
    case Kind::io_timeout:
      return AgentError::of(AgentErrorCode::ERP_DATABASE_TIMEOUT);
    case Kind::server:
      // The authentication numbers are tested before `connected`, so rejected credentials map the
      // same way at any stage.
      if (authentication_number) return AgentError::of(AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED);
      // Only a server error on an open connection carries the server's number and text to the
      // user.
      if (connected) return database_returned_error(error.number, error.message);
      return AgentError::of(AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED);
    case Kind::io:
    case Kind::other:
      break;
  }
  // I/O and other client errors are told apart only by whether a connection was open.
  return AgentError::of(connected ? AgentErrorCode::ERP_SQL_FAILED : AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED);
}

}  // namespace

AgentError classify_mysql_error(const DatabaseClientError& error, bool connected) {
  return classify(error, connected, error.number == 1044 || error.number == 1045);
}

AgentError classify_sqlserver_error(const DatabaseClientError& error, bool connected) {
  return classify(error, connected, error.number == 18456);
}

AgentError database_returned_error(std::uint32_t number, std::string_view message) {
  // The message is trimmed first: 1054 with "  Unknown column  " gives "数据库返回 1054：Unknown
  // column".
  std::string text = "数据库返回 " + std::to_string(number) + "：" + std::string(trim_white_space(message));
  return AgentError::with_message(AgentErrorCode::ERP_SQL_FAILED, clean_database_text(text));
}

AgentError column_unreadable_error(std::string_view column) {
  // The message is cleaned after it is built, so control characters in the column name are
  // replaced too.
  std::string text = "列 " + std::string(column) + " 的值无法读取，请在 SQL 中转换类型";
  return AgentError::with_message(AgentErrorCode::ERP_SQL_FAILED, clean_database_text(text));
}

AgentError database_timeout_error() { return AgentError::of(AgentErrorCode::ERP_DATABASE_TIMEOUT); }

}  // namespace brenvia::sync
