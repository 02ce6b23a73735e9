// One MySQL connection of one database call, driven through the client's non-blocking interface so that
// every network wait is a wait on its socket against the call's deadline.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "database_engines.hpp"

namespace brenvia::sync {

// The client's error in engine-neutral terms.
DatabaseClientError mysql_client_error(unsigned number, std::string_view message);

class MySqlConnection {
 public:
  MySqlConnection(MySqlConnection&& other) noexcept;
  MySqlConnection& operator=(MySqlConnection&&) = delete;
  MySqlConnection(const MySqlConnection&) = delete;
  MySqlConnection& operator=(const MySqlConnection&) = delete;
  // A connection still held here is dropped: its socket is shut down and the client released, with no
  // quit command awaited.
  ~MySqlConnection();

  // Host, TCP port, database, user, the password when present, no TLS. Failures are classified with
  // connected = false.
  static Result<MySqlConnection, AgentError> open(const ErpConnectionSettings& settings, const CallDeadline& deadline);

  MYSQL* handle() const noexcept { return mysql_; }
  const CallDeadline& deadline() const noexcept { return *deadline_; }

  // The last client error, classified with connected = true.
  AgentError error() const;
  AgentError statement_error(MYSQL_STMT* statement) const;

  // Drives one non-blocking client call: `start()` and `cont(ready)` return the client's wait status.
  // Gives ERP_DATABASE_TIMEOUT when the deadline passes while the call waits.
  template <class Start, class Cont>
  Result<void, AgentError> drive(Start&& start, Cont&& cont) const {
    int status = start();
    while (status != 0) {
      auto ready = wait(status);
      if (!ready) {
        // Abandoned: with the socket shut down the client finishes the call at once (with an error of its
        // own, ignored), so nothing is left half-done inside it when the connection is released.
        shutdown_socket();
        while (status != 0) status = cont(status & kAllWaits);
        return fail(std::move(ready).error());
      }
      status = cont(*ready);
    }
    return {};
  }

  // Orderly disconnect (quit command, socket closed). Errors are not reported; only a deadline that passes
  // while it waits is (ERP_DATABASE_TIMEOUT), and then the connection is dropped instead.
  Result<void, AgentError> close();
  // Shuts the socket down so that the client's unread rest and its quit fail at once, then releases it.
  void drop() noexcept;
  // Drops the connection with a text-protocol result still open on it (the result is freed first).
  void drop(MYSQL_RES* result) noexcept;
  void shutdown_socket() const noexcept;

 private:
  MySqlConnection(MYSQL* mysql, const CallDeadline& deadline) : mysql_(mysql), deadline_(&deadline) {}
  static constexpr int kAllWaits = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT;
  Result<int, AgentError> wait(int status) const;

  MYSQL* mysql_ = nullptr;
  const CallDeadline* deadline_ = nullptr;
};

// A statement closed when its handle goes out of scope, on the failure paths; success paths release it and
// close it through the connection's drive, under the deadline.
struct StatementCloser {
  void operator()(MYSQL_STMT* statement) const noexcept { mysql_stmt_close(statement); }
};
using StatementHandle = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// Where the run of a prepared statement stopped: a wait under the deadline (its error; the connection is
// then unusable), the statement's own error (mysql_stmt_errno / mysql_stmt_error tell it), a parameter count
// other than the statement's placeholders, or parameters the client refused to bind.
struct PreparedRunFailure {
  enum class Kind : std::uint8_t { waited, statement, parameter_count, parameter_binding };
  Kind kind = Kind::statement;
  std::optional<AgentError> wait_error;  // waited only
};

// The prepared-statement sequence on `statement`: prepares `sql`, binds `parameters` (one per "?", in
// order), executes it and, when it returns rows, stores them on the client (`measure_lengths`: the client
// also records each column's longest value, for sizing output buffers). Gives whether a result set was
// stored. The statement stays open either way.
Result<bool, PreparedRunFailure> run_prepared_statement(MySqlConnection& connection, MYSQL_STMT* statement,
                                                        std::string_view sql, std::span<MYSQL_BIND> parameters,
                                                        bool measure_lengths);
// Closes a statement through the connection's drive, under the deadline.
Result<void, AgentError> close_statement(MySqlConnection& connection, StatementHandle statement);

// Prepares `sql`, binds `parameters` (one per "?", in order), runs it and converts every row of its result
// (binary protocol). On a failure the connection is dropped; on success the statement is closed and the
// connection stays open.
RowsResult mysql_prepared_rows(MySqlConnection& connection, std::string_view sql, std::span<MYSQL_BIND> parameters);

}  // namespace brenvia::sync
