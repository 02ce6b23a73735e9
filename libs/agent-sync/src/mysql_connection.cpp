/*
 * Wraps a MariaDB client handle used in non-blocking mode. Each operation is a _start call
 * followed by _cont calls, passed to drive as two lambdas. wait turns the client's wait flags into
 * a socket wait bounded by the call deadline. Client error numbers are sorted into kinds by
 * mysql_client_error, then turned into agent errors by classify_mysql_error. A MySqlConnection
 * owns its MYSQL handle until close or drop releases it, and moving hands the handle over.
 */
#include "mysql_connection.hpp"

#include <errmsg.h>

#include <string>

#include "agent-core/secret.hpp"
#include "agent-platform/descriptor_wait.hpp"
#include "agent-platform/tcp_socket.hpp"

namespace brenvia::sync {

// Numbers from 2000 to 2999 and from 5000 to 5999 are client-side. Any other number, such as a
// server's 1045, keeps its number and message as a server error; client errors keep neither.
DatabaseClientError mysql_client_error(unsigned number, std::string_view message) {
  const bool client_side = (number >= 2000 && number < 3000) || (number >= 5000 && number < 6000);
  if (!client_side) return DatabaseClientError{DatabaseClientErrorKind::server, number, std::string(message)};
  switch (number) {
    case CR_SSL_CONNECTION_ERROR:
      return DatabaseClientError{DatabaseClientErrorKind::tls, 0, {}};
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_NET_PACKET_TOO_LARGE: {
      // The client puts the operating system's error number in its text: 110 is ETIMEDOUT.
      const bool timed_out = message.find("(110)") != std::string_view::npos ||
                             message.find("system error: 110") != std::string_view::npos;
      return DatabaseClientError{timed_out ? DatabaseClientErrorKind::io_timeout : DatabaseClientErrorKind::io, 0, {}};
    }
    default:
      return DatabaseClientError{DatabaseClientErrorKind::other, 0, {}};
  }
}

// The moved-from object is left with no handle, so its destructor does nothing; the deadline is
// carried over.
MySqlConnection::MySqlConnection(MySqlConnection&& other) noexcept
    : mysql_(other.mysql_), deadline_(other.deadline_) {
  other.mysql_ = nullptr;
}

MySqlConnection::~MySqlConnection() { drop(); }

Result<MySqlConnection, AgentError> MySqlConnection::open(const ErpConnectionSettings& settings,
                                                          const CallDeadline& deadline) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return fail(AgentError::of(AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED));
  // From here the connection owns the handle, so each early return below frees it through the
  // destructor.
  MySqlConnection connection(mysql, deadline);
  // Always TCP to host:port, also for "localhost" (where the client would otherwise take its Unix socket
  // and ignore the port); never TLS; text in UTF-8 (utf8mb4) whatever the server's default.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool no_tls = 0;
  // MYSQL_OPT_NONBLOCK is what allows the _start and _cont calls below; any option that fails ends
  // the open.
  if (mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr) != 0 || mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
      mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &no_tls) != 0 ||
      mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0) {
    return fail(AgentError::of(AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED));
  }
  const std::string host = settings.host;
  // The client wants a C string: a NUL-ended copy that wipes itself.
  std::optional<SecretBuffer> password_text;
  if (settings.password) {
    password_text.emplace(settings.password->view());
    // The trailing zero is what lets data() be passed as a C string.
    password_text->push_back(0);
  }
  const char* password = password_text ? reinterpret_cast<const char*>(password_text->data()) : nullptr;
  MYSQL* connected = nullptr;
  auto done = connection.drive(
      [&] {
        return mysql_real_connect_start(&connected, mysql, host.c_str(), settings.username.c_str(), password,
                                        settings.database_name.c_str(), settings.port, nullptr, CLIENT_MULTI_RESULTS);
      },
      [&](int ready) { return mysql_real_connect_cont(&connected, mysql, ready); });
  // A failed wait is returned as it is. A null connected means the client itself refused, and its
  // own error number is classified.
  if (!done) return fail(std::move(done).error());
  if (connected == nullptr) {
    // Errors here are classified with false, while errors on an opened connection pass true.
    return fail(classify_mysql_error(mysql_client_error(mysql_errno(mysql), mysql_error(mysql)), false));
  }
  return connection;
}

AgentError MySqlConnection::error() const {
  return classify_mysql_error(mysql_client_error(mysql_errno(mysql_), mysql_error(mysql_)), true);
}

AgentError MySqlConnection::statement_error(MYSQL_STMT* statement) const {
  return classify_mysql_error(mysql_client_error(mysql_stmt_errno(statement), mysql_stmt_error(statement)), true);
}

// Maps the client's wait flags to a wait on its socket, bounded by the deadline and by the
// client's own timer when it asked for one. The result is the flags for the _cont call; for READ
// with TIMEOUT and nothing ready, that is MYSQL_WAIT_TIMEOUT.
Result<int, AgentError> MySqlConnection::wait(int status) const {
  platform::DescriptorInterest interest;
  interest.readable = (status & MYSQL_WAIT_READ) != 0;
  interest.writable = (status & MYSQL_WAIT_WRITE) != 0;
  interest.urgent = (status & MYSQL_WAIT_EXCEPT) != 0;
  std::optional<std::chrono::milliseconds> client_timer;
  if (status & MYSQL_WAIT_TIMEOUT) client_timer = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
  auto ready = wait_client_socket(*deadline_, mysql_get_socket(mysql_), interest, client_timer);
  if (!ready) return fail(std::move(ready).error());
  // On an error or hang-up the client learns what happened by trying what it waited for.
  if (ready->failed) return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  int flags = 0;
  if (ready->readable) flags |= MYSQL_WAIT_READ;
  if (ready->writable) flags |= MYSQL_WAIT_WRITE;
  if (ready->urgent) flags |= MYSQL_WAIT_EXCEPT;
  // Nothing ready: the client's own timer ran out first.
  return flags == 0 ? MYSQL_WAIT_TIMEOUT : flags;
}

// Closes through the non-blocking path under the deadline. Closing twice does nothing, and the
// result reports only the wait.
Result<void, AgentError> MySqlConnection::close() {
  if (mysql_ == nullptr) return {};
  MYSQL* mysql = mysql_;
  auto closed = drive([&] { return mysql_close_start(mysql); }, [&](int ready) { return mysql_close_cont(mysql, ready); });
  mysql_ = nullptr;  // the client has released it either way
  return closed;
}

void MySqlConnection::shutdown_socket() const noexcept {
  if (mysql_ == nullptr) return;
  const auto fd = mysql_get_socket(mysql_);
  // A failure leaves the socket as it was; the client's own calls then end by its own errors.
  if (fd != MARIADB_INVALID_SOCKET) (void)platform::shutdown_socket(fd);
}

// The socket is shut down before mysql_close frees the handle; a second call does nothing.
void MySqlConnection::drop() noexcept {
  if (mysql_ == nullptr) return;
  shutdown_socket();
  mysql_close(mysql_);
  mysql_ = nullptr;
}

void MySqlConnection::drop(MYSQL_RES* result) noexcept {
  shutdown_socket();
  if (result != nullptr) mysql_free_result(result);
  drop();
}

// Goes in order through prepare, the parameter count check, binding, optional length measuring,
// execute and storing the result. It returns true when a result set is stored and false when there
// are no result columns. A failed wait comes back as waited with its error, and statement failures
// carry no message.
Result<bool, PreparedRunFailure> run_prepared_statement(MySqlConnection& connection, MYSQL_STMT* statement,
                                                        std::string_view sql, std::span<MYSQL_BIND> parameters,
                                                        bool measure_lengths) {
  using Kind = PreparedRunFailure::Kind;
  const auto waited = [](Result<void, AgentError>&& wait) {
    return fail(PreparedRunFailure{Kind::waited, std::move(wait).error()});
  };
  int status = 0;
  auto prepared = connection.drive([&] { return mysql_stmt_prepare_start(&status, statement, sql.data(), sql.size()); },
                                   [&](int ready) { return mysql_stmt_prepare_cont(&status, statement, ready); });
  if (!prepared) return waited(std::move(prepared));
  if (status != 0) return fail(PreparedRunFailure{Kind::statement, {}});
  // The count must match the span before binding, so binding reads only the given entries.
  if (mysql_stmt_param_count(statement) != parameters.size()) return fail(PreparedRunFailure{Kind::parameter_count, {}});
  if (!parameters.empty() && mysql_stmt_bind_param(statement, parameters.data())) {
    return fail(PreparedRunFailure{Kind::parameter_binding, {}});
  }
  // STMT_ATTR_UPDATE_MAX_LENGTH makes storing the result fill in each field's max_length.
  if (measure_lengths) {
    my_bool update_max_length = 1;
    mysql_stmt_attr_set(statement, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  }
  auto executed = connection.drive([&] { return mysql_stmt_execute_start(&status, statement); },
                                   [&](int ready) { return mysql_stmt_execute_cont(&status, statement, ready); });
  if (!executed) return waited(std::move(executed));
  if (status != 0) return fail(PreparedRunFailure{Kind::statement, {}});
  // A statement without result columns has nothing to store.
  if (mysql_stmt_field_count(statement) == 0) return false;
  auto stored = connection.drive([&] { return mysql_stmt_store_result_start(&status, statement); },
                                 [&](int ready) { return mysql_stmt_store_result_cont(&status, statement, ready); });
  if (!stored) return waited(std::move(stored));
  if (status != 0) return fail(PreparedRunFailure{Kind::statement, {}});
  return true;
}

// The handle gives up ownership first, so it cannot close the statement a second time. The result
// reports only the wait, not the failed flag.
Result<void, AgentError> close_statement(MySqlConnection& connection, StatementHandle statement) {
  MYSQL_STMT* st = statement.release();
  my_bool failed = 0;
  return connection.drive([&] { return mysql_stmt_close_start(&failed, st); },
                          [&](int ready) { return mysql_stmt_close_cont(&failed, st, ready); });
}

}  // namespace brenvia::sync
