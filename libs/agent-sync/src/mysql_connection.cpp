#include "mysql_connection.hpp"

#include <errmsg.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "agent-core/secret.hpp"

namespace brenvia::sync {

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

MySqlConnection::MySqlConnection(MySqlConnection&& other) noexcept
    : mysql_(other.mysql_), deadline_(other.deadline_) {
  other.mysql_ = nullptr;
}

MySqlConnection::~MySqlConnection() { drop(); }

Result<MySqlConnection, AgentError> MySqlConnection::open(const ErpConnectionSettings& settings,
                                                          const CallDeadline& deadline) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return fail(AgentError::of(AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED));
  MySqlConnection connection(mysql, deadline);
  // Always TCP to host:port, also for "localhost" (where the client would otherwise take its Unix socket
  // and ignore the port); never TLS; text in UTF-8 (utf8mb4) whatever the server's default.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool no_tls = 0;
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
  if (!done) return fail(std::move(done).error());
  if (connected == nullptr) {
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

Result<int, AgentError> MySqlConnection::wait(int status) const {
  short events = 0;
  if (status & MYSQL_WAIT_READ) events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
  std::optional<std::chrono::milliseconds> client_timer;
  if (status & MYSQL_WAIT_TIMEOUT) client_timer = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
  auto revents = deadline_->wait_socket(mysql_get_socket(mysql_), events, client_timer);
  if (!revents) return fail(std::move(revents).error());
  if (*revents == 0) return MYSQL_WAIT_TIMEOUT;
  // On an error or hang-up the client learns what happened by trying what it waited for.
  if (*revents & (POLLERR | POLLHUP | POLLNVAL)) return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  int ready = 0;
  if (*revents & POLLIN) ready |= MYSQL_WAIT_READ;
  if (*revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
  if (*revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
  return ready;
}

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
  if (fd != MARIADB_INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
}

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

}  // namespace brenvia::sync
