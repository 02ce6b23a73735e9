// One SQL Server connection through FreeTDS (db-lib), opened for one call and used by that call alone.
//
// Login: the settings' host text is resolved here, never by the client, so a "host\instance" text fails
// name resolution instead of starting an instance lookup; the addresses are tried in turn under the call's
// deadline and the client logs in to the first that accepts, on the settings' port, with TDS 7.4 and client
// charset UTF-8 (text in code-page collations such as Chinese_PRC arrives decoded by the column's
// collation). Encryption is offered, not required: a server without TLS gets a plain session, a server
// with TLS gets at least an encrypted login, so the password never travels merely obfuscated where the
// server could protect it. (The reachability probe is a separate short TCP connection; the client then
// connects to the same address, its own connect bounded to one second.)
// Every wait of the client is bounded by the call's deadline: the client wakes once a second and gives up
// once the deadline has passed, which then reports ERP_DATABASE_TIMEOUT.
//
//   auto connection = SqlServerConnection::open(settings, deadline);
//   if (!connection) return fail(connection.error());
//   auto sets = connection->execute("SELECT ...");            // every result set of the batch
//   connection->close();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database_engines.hpp"
#include "sqlserver_row.hpp"

namespace brenvia::sync {

// One statement parameter (@P1, @P2, ... in the statement text). Text, date ("YYYY-MM-DD") and date-time
// ("YYYY-MM-DDTHH:MM:SS") values travel as Unicode text and are declared with their SQL type, so the server
// converts them; an absent value is a NULL of the declared type.
struct SqlServerParameter {
  enum class Kind : std::uint8_t { Text, BigInt, Date, DateTime };
  Kind kind = Kind::Text;
  std::optional<std::string> text;     // Text, Date, DateTime
  std::optional<std::int64_t> number;  // BigInt

  static SqlServerParameter of_text(std::optional<std::string> value) { return {Kind::Text, std::move(value), {}}; }
  static SqlServerParameter of_bigint(std::optional<std::int64_t> value) { return {Kind::BigInt, {}, value}; }
  static SqlServerParameter of_date(std::optional<std::string> value) { return {Kind::Date, std::move(value), {}}; }
  static SqlServerParameter of_datetime(std::optional<std::string> value) {
    return {Kind::DateTime, std::move(value), {}};
  }
};

// The "@P1 nvarchar(4000), @P2 bigint, ..." declaration of sp_executesql for these parameters.
std::string sqlserver_parameter_declarations(std::span<const SqlServerParameter> parameters);

class SqlServerConnection {
 public:
  // Resolves, connects and logs in. A failure to resolve or to reach any address gives
  // ERP_DATABASE_CONNECTION_FAILED with an empty message; a login failure is classified with connected false.
  static Result<SqlServerConnection, AgentError> open(const ErpConnectionSettings& settings,
                                                      const CallDeadline& deadline);

  SqlServerConnection(SqlServerConnection&& other) noexcept;
  SqlServerConnection& operator=(SqlServerConnection&& other) noexcept;
  SqlServerConnection(const SqlServerConnection&) = delete;
  SqlServerConnection& operator=(const SqlServerConnection&) = delete;
  // Drops the connection (no orderly close).
  ~SqlServerConnection();

  // Sends `sql` as one plain batch and reads every result set to its end: the converted rows of each result
  // set in order (statements without a result set add nothing). `max_sets` stops converting after that
  // many sets (later sets are still read, and their errors still fail the call). A client error is
  // classified with connected true.
  Result<std::vector<ErpRows>, AgentError> execute(std::string_view sql, std::size_t max_sets = SIZE_MAX);
  // The same as a parameterised request (sp_executesql); the text refers to the parameters as @P1, @P2, ...
  Result<std::vector<ErpRows>, AgentError> execute(std::string_view sql, std::span<const SqlServerParameter> parameters,
                                                   std::size_t max_sets = SIZE_MAX);

  // A plain batch whose first result set goes row by row to `sink`, nothing kept; later sets are read and
  // dropped. A sink's error cancels the batch and is returned.
  Result<void, AgentError> stream_first_set(std::string_view sql, const RowSink& sink);

  // The server's own error (number and untouched text) behind the last failed execute, if the server sent
  // one; the classified error's text is cleaned and cut for people, the staging write reports the server's.
  const std::optional<DatabaseClientError>& last_server_error() const noexcept;

  // Orderly close; the connection is ended either way.
  void close() noexcept;

 private:
  struct State;
  explicit SqlServerConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brenvia::sync
