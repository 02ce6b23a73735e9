// The two engine back ends behind the engine-neutral operations of erp_database.hpp, the wait of a client
// on its socket under a call's deadline, and the classification of client errors into AgentErrorCode.
// The MySQL side lives in mysql_*.cpp, the SQL Server side in sqlserver_*.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/descriptor_wait.hpp"
#include "agent-sync/erp_database.hpp"

namespace brenvia::sync {

// Waits until the client's socket `fd` is ready for `interest` or the call's deadline passes, whichever
// comes first; `extra` caps this one wait (e.g. a client's own timer) and gives nothing ready when it ran
// out first. Gives the readiness, ERP_DATABASE_TIMEOUT (empty message) once the deadline has passed, or
// `wait_failure` when the wait itself fails.
Result<platform::DescriptorReadiness, AgentError> wait_client_socket(
    const CallDeadline& deadline, int fd, platform::DescriptorInterest interest,
    std::optional<std::chrono::milliseconds> extra = std::nullopt,
    AgentErrorCode wait_failure = AgentErrorCode::ERP_SQL_FAILED);

// ---- The engine back ends behind the four operations of erp_database.hpp --------------------------------
RowsResult mysql_query_rows(const ErpConnectionSettings& settings, std::string_view sql, const CallDeadline& deadline);
StreamResult mysql_stream_rows(const ErpConnectionSettings& settings, std::string_view sql,
                               const CallDeadline& deadline, const RowSink& sink);
RowsResult mysql_query_rows_by_keys(const ErpConnectionSettings& settings, std::string_view sql,
                                    std::span<const std::string> keys, const CallDeadline& deadline);
RowsResult mysql_query_rows_limited(const ErpConnectionSettings& settings, std::string_view sql, std::uint64_t limit,
                                    const CallDeadline& deadline);
DatabaseResult mysql_probe_select_one(const ErpConnectionSettings& settings, const CallDeadline& deadline);

RowsResult sqlserver_query_rows(const ErpConnectionSettings& settings, std::string_view sql,
                                const CallDeadline& deadline);
StreamResult sqlserver_stream_rows(const ErpConnectionSettings& settings, std::string_view sql,
                                   const CallDeadline& deadline, const RowSink& sink);
RowsResult sqlserver_query_rows_by_keys(const ErpConnectionSettings& settings, std::string_view sql,
                                        std::span<const std::string> keys, const CallDeadline& deadline);
RowsResult sqlserver_query_rows_limited(const ErpConnectionSettings& settings, std::string_view sql,
                                        std::uint64_t limit, const CallDeadline& deadline);
DatabaseResult sqlserver_probe_select_one(const ErpConnectionSettings& settings, const CallDeadline& deadline);

// ---- Error classification -------------------------------------------------------------------------------

// ERP_DATABASE_TIMEOUT with an empty message.
AgentError database_timeout_error();

// A client failure in engine-neutral terms; each back end maps its client's errors into it.
enum class DatabaseClientErrorKind : std::uint8_t {
  io_timeout,  // the operating system's timed-out error on the socket
  io,          // any other I/O error (refused, reset, unreachable, name not resolved by the client)
  tls,         // TLS negotiation or record failure
  server,      // an error the server sent (MySQL error packet, TDS error token) with number and message
  other,       // driver, options, protocol, encoding, conversion and any other client error
};

struct DatabaseClientError {
  DatabaseClientErrorKind kind = DatabaseClientErrorKind::other;
  std::uint32_t number = 0;  // server errors only
  std::string message;       // server errors only
};

// MySQL: 1044 and 1045 are AUTHENTICATION_REJECTED.
AgentError classify_mysql_error(const DatabaseClientError& error, bool connected);
// SQL Server: 18456 is AUTHENTICATION_REJECTED.
AgentError classify_sqlserver_error(const DatabaseClientError& error, bool connected);
// ERP_SQL_FAILED with "数据库返回 <number>：<trimmed message>", cleaned (controls to blanks, 500 characters).
AgentError database_returned_error(std::uint32_t number, std::string_view message);
// ERP_SQL_FAILED with "列 <column> 的值无法读取，请在 SQL 中转换类型", cleaned the same way.
AgentError column_unreadable_error(std::string_view column);

}  // namespace brenvia::sync
