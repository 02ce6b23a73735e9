#include "sqlserver_connection.hpp"

#include <sybdb.h>
#include <sybfront.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include "agent-core/secret.hpp"
#include "agent-platform/tcp_socket.hpp"

namespace brenvia::sync {

// ---- Client callbacks -----------------------------------------------------------------------------------
// db-lib reports through two process-wide handlers that run on the thread inside the client call; each call
// records into the state of the connection that thread is working on.

struct SqlServerCallState {
  explicit SqlServerCallState(const CallDeadline& call_deadline) : deadline(call_deadline) {}

  // The call's own deadline, not a copy: it moves on while rows are worked on (CallDeadline::excluding).
  const CallDeadline& deadline;
  bool timed_out = false;
  std::optional<DatabaseClientError> server_error;  // the first error the server sent
  std::optional<DatabaseClientError> client_error;  // the first error of the client itself

  void reset_errors() {
    timed_out = false;
    server_error.reset();
    client_error.reset();
  }
};

namespace {

thread_local SqlServerCallState* active_call = nullptr;

// Marks the state whose errors the handlers record while a client function runs on this thread.
class ActiveCall {
 public:
  explicit ActiveCall(SqlServerCallState& state) : previous_(active_call) { active_call = &state; }
  ~ActiveCall() { active_call = previous_; }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;

 private:
  SqlServerCallState* previous_;
};

DatabaseClientError client_error_of(int dberr, int oserr) {
  DatabaseClientError error;
  switch (dberr) {
    case SYBECONN:
    case SYBEREAD:
    case SYBEWRIT:
    case SYBESEOF:
      error.kind = oserr == ETIMEDOUT ? DatabaseClientErrorKind::io_timeout : DatabaseClientErrorKind::io;
      break;
    default:
      error.kind = DatabaseClientErrorKind::other;
      break;
  }
  return error;
}

int on_client_error(DBPROCESS*, int, int dberr, int oserr, char*, char*) {
  SqlServerCallState* state = active_call;
  if (state == nullptr) return INT_CANCEL;
  if (dberr == SYBETIME) {
    // The client waits in one-second steps: go on until the call's deadline has passed.
    if (!state->deadline.passed()) return INT_CONTINUE;
    state->timed_out = true;
    return INT_CANCEL;
  }
  // "Check messages from the server": the server's error itself arrived through the message handler.
  if (dberr != SYBESMSG && !state->client_error) state->client_error = client_error_of(dberr, oserr);
  return INT_CANCEL;
}

int on_server_message(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
  SqlServerCallState* state = active_call;
  // Severity 10 and below are informational (database context changes and the like).
  if (state != nullptr && severity > 10 && !state->server_error) {
    state->server_error = DatabaseClientError{DatabaseClientErrorKind::server, static_cast<std::uint32_t>(number),
                                              text != nullptr ? std::string(text) : std::string()};
  }
  return 0;
}

bool client_ready() {
  static const bool ready = [] {
    if (dbinit() == FAIL) return false;
    dberrhandle(on_client_error);
    dbmsghandle(on_server_message);
    // One-second steps for every wait; the handler above holds each call to its own deadline.
    dbsetlogintime(1);
    dbsettime(1);
    return true;
  }();
  return ready;
}

AgentError connection_failed() { return AgentError::of(AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED); }

AgentError classified(const SqlServerCallState& state, bool connected) {
  if (state.timed_out) return database_timeout_error();
  if (state.server_error) return classify_sqlserver_error(*state.server_error, connected);
  if (state.client_error) return classify_sqlserver_error(*state.client_error, connected);
  return classify_sqlserver_error(DatabaseClientError{}, connected);
}

// ---- The TCP step -----------------------------------------------------------------------------------------

// The numeric address of the first address of `host` that accepts a connection on `port`, written as the
// client's server name ("192.0.2.1:1433", "[2001:db8::1]:1433").
Result<std::string, AgentError> reachable_server_name(const ErpConnectionSettings& settings,
                                                      const CallDeadline& deadline) {
  auto addresses = platform::resolve_tcp_addresses(settings.host, settings.port);
  if (!addresses) return fail(connection_failed());
  for (const platform::TcpAddress& address : *addresses) {
    if (deadline.passed()) return fail(database_timeout_error());
    auto accepts = platform::tcp_address_accepts(address, deadline.at());
    if (!accepts) return fail(accepts.error().timed_out() ? database_timeout_error() : connection_failed());
    if (!*accepts) continue;
    const std::string port = std::to_string(address.port);
    return address.ipv6 ? "[" + address.host + "]:" + port : address.host + ":" + port;
  }
  return fail(connection_failed());
}

}  // namespace

// ---- Connection -------------------------------------------------------------------------------------------

struct SqlServerConnection::State {
  explicit State(const CallDeadline& deadline) : call(deadline) {}
  ~State() {
    if (process != nullptr) dbclose(process);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  SqlServerCallState call;
  DBPROCESS* process = nullptr;
};

SqlServerConnection::SqlServerConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
SqlServerConnection::SqlServerConnection(SqlServerConnection&& other) noexcept = default;
SqlServerConnection& SqlServerConnection::operator=(SqlServerConnection&& other) noexcept = default;
SqlServerConnection::~SqlServerConnection() = default;

void SqlServerConnection::close() noexcept { state_.reset(); }

const std::optional<DatabaseClientError>& SqlServerConnection::last_server_error() const noexcept {
  static const std::optional<DatabaseClientError> none;
  return state_ ? state_->call.server_error : none;
}

Result<SqlServerConnection, AgentError> SqlServerConnection::open(const ErpConnectionSettings& settings,
                                                                  const CallDeadline& deadline) {
  if (!client_ready()) return fail(connection_failed());
  auto server_name = reachable_server_name(settings, deadline);
  if (!server_name) return fail(server_name.error());

  auto state = std::make_unique<State>(deadline);
  // The client takes C strings: a terminated copy that wipes itself.
  SecretBuffer password(settings.password ? settings.password->view() : std::string_view());
  password.push_back(0);
  LOGINREC* login = dblogin();
  if (login == nullptr) return fail(connection_failed());
  const bool configured = DBSETLUSER(login, settings.username.c_str()) == SUCCEED &&
                          DBSETLPWD(login, reinterpret_cast<const char*>(password.data())) == SUCCEED &&
                          (settings.database_name.empty() ||
                           DBSETLDBNAME(login, settings.database_name.c_str()) == SUCCEED) &&
                          DBSETLCHARSET(login, "UTF-8") == SUCCEED && DBSETLVERSION(login, DBVERSION_74) == SUCCEED;
  if (!configured) {
    dbloginfree(login);
    return fail(connection_failed());
  }
  {
    ActiveCall active(state->call);
    state->process = dbopen(login, server_name->c_str());
  }
  dbloginfree(login);
  if (state->process == nullptr) return fail(classified(state->call, false));
  // The socket is the client's; no-delay as for any request/response protocol.
  const int fd = dbiordesc(state->process);
  if (fd < 0 || !platform::set_tcp_no_delay(fd)) return fail(connection_failed());
  return SqlServerConnection(std::move(state));
}

namespace {

// uniqueidentifier; db-lib's public header has no name for it.
constexpr int kUniqueIdentifierType = 36;

std::int64_t integer_of(const BYTE* data, int type) {
  switch (type) {
    case SYBINT1:
      return *data;
    case SYBINT2: {
      DBSMALLINT v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SYBINT4: {
      DBINT v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    default: {
      DBBIGINT v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
  }
}

// The magnitude bytes the client keeps for a decimal of this precision: the fewest that hold 10^precision - 1
// (2 for precision 3-4, 3 for 5-7, ..., 16 for 37-38). The server's wire value may be longer (4, 8, 12 or
// 16 bytes by precision); the client turns its leading bytes into this big-endian magnitude and leaves the
// rest (zeros) behind it.
constexpr std::size_t decimal_magnitude_bytes(unsigned precision) {
  UInt128 limit = 1;
  for (unsigned i = 0; i < precision && i < 38; ++i) limit *= 10;
  std::size_t bytes = 1;
  for (UInt128 reach = 256; bytes < 16 && reach < limit; reach *= 256) ++bytes;
  return bytes;
}
static_assert(decimal_magnitude_bytes(4) == 2 && decimal_magnitude_bytes(5) == 3 && decimal_magnitude_bytes(36) == 15 &&
              decimal_magnitude_bytes(38) == 16);

SqlServerDecimal decimal_of(const BYTE* data) {
  DBDECIMAL number;
  std::memcpy(&number, data, sizeof number);
  // array[0] is the sign (1: negative), then the magnitude, most significant byte first.
  const std::size_t size = decimal_magnitude_bytes(number.precision);
  UInt128 magnitude = 0;
  for (std::size_t i = 1; i <= size && i < sizeof number.array; ++i) magnitude = (magnitude << 8) | number.array[i];
  const bool negative = number.array[0] == 1;
  const auto value = static_cast<Int128>(magnitude);
  return SqlServerDecimal{negative ? -value : value, number.scale};
}

SqlServerValue value_of(DBPROCESS* process, int column) {
  const BYTE* data = dbdata(process, column);
  if (data == nullptr) return SqlServerNull{};
  const int type = dbcoltype(process, column);
  const auto length = static_cast<std::size_t>(dbdatlen(process, column));
  switch (type) {
    case SYBINT1:
    case SYBINT2:
    case SYBINT4:
    case SYBINT8:
      return integer_of(data, type);
    case SYBBIT:
    case SYBBITN:
      return *data != 0;
    case SYBREAL: {
      DBREAL v;
      std::memcpy(&v, data, sizeof v);
      return static_cast<float>(v);
    }
    case SYBFLT8: {
      DBFLT8 v;
      std::memcpy(&v, data, sizeof v);
      return static_cast<double>(v);
    }
    case SYBMONEY: {
      DBMONEY money;
      std::memcpy(&money, data, sizeof money);
      const auto amount = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(money.mnyhigh)) << 32) |
                                                    money.mnylow);
      return static_cast<double>(amount) / 10000.0;
    }
    case SYBMONEY4: {
      DBMONEY4 money;
      std::memcpy(&money, data, sizeof money);
      return static_cast<double>(money.mny4) / 10000.0;
    }
    case SYBDECIMAL:
    case SYBNUMERIC:
      return decimal_of(data);
    case SYBDATETIME: {
      DBDATETIME v;
      std::memcpy(&v, data, sizeof v);
      return SqlServerDateTime{v.dtdays, static_cast<std::uint32_t>(v.dttime)};
    }
    case SYBDATETIME4: {
      DBDATETIME4 v;
      std::memcpy(&v, data, sizeof v);
      return SqlServerDateTime{v.days, static_cast<std::uint32_t>(v.minutes) * 60U * 300U};
    }
    case kUniqueIdentifierType: {
      SqlServerGuid guid;
      std::memcpy(&guid.data1, data, 4);
      std::memcpy(&guid.data2, data + 4, 2);
      std::memcpy(&guid.data3, data + 6, 2);
      std::memcpy(guid.data4.data(), data + 8, 8);
      return guid;
    }
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
      return SqlServerBinary{};
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: {
      DBDATETIMEALL v;
      std::memcpy(&v, data, sizeof v);
      // The client holds every time of day in 100-nanosecond units and dates from 1900-01-01.
      const SqlServerDate date{static_cast<std::int64_t>(v.date) + 693595};
      const SqlServerTime time{v.time, 7};
      if (type == SYBMSDATE) return date;
      if (type == SYBMSTIME) return time;
      if (type == SYBMSDATETIME2) return SqlServerDateTime2{date, time};
      return SqlServerDateTimeOffset{date, time, v.offset};
    }
    default:
      // Character types, xml and anything else the client hands over as text (already UTF-8).
      return std::string(reinterpret_cast<const char*>(data), length);
  }
}

}  // namespace

Result<std::vector<ErpRows>, AgentError> SqlServerConnection::execute(std::string_view sql, std::size_t max_sets) {
  return execute(sql, std::span<const SqlServerParameter>(), max_sets);
}

std::string sqlserver_parameter_declarations(std::span<const SqlServerParameter> parameters) {
  std::string declarations;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (i > 0) declarations += ", ";
    declarations += "@P" + std::to_string(i + 1) + " ";
    const SqlServerParameter& parameter = parameters[i];
    switch (parameter.kind) {
      case SqlServerParameter::Kind::Text: {
        // nvarchar(4000) keeps index use on comparisons; longer texts need the MAX form. 4000 UTF-16
        // units hold at least 4000 / 2 characters of any script, and at most 4000 bytes of UTF-8 are
        // at most 4000 units.
        const bool short_text = !parameter.text || parameter.text->size() <= 4000;
        declarations += short_text ? "nvarchar(4000)" : "nvarchar(max)";
        break;
      }
      case SqlServerParameter::Kind::BigInt:
        declarations += "bigint";
        break;
      case SqlServerParameter::Kind::Date:
        declarations += "date";
        break;
      case SqlServerParameter::Kind::DateTime:
        declarations += "datetime2(0)";
        break;
    }
  }
  return declarations;
}

namespace {

// Reads every result set of the batch. Without a sink the rows of the first `max_sets` sets are kept; with one,
// each row of the first set goes to it as it is read and nothing is kept. A sink's error cancels the rest of
// the batch and is returned.
Result<std::vector<ErpRows>, AgentError> read_results(DBPROCESS* process, SqlServerCallState& call,
                                                      std::size_t max_sets, const RowSink* sink = nullptr) {
  std::vector<ErpRows> sets;
  std::vector<std::string> names;
  std::vector<SqlServerValue> values;
  std::size_t set_index = 0;
  for (;;) {
    const RETCODE result = dbresults(process);
    if (result == NO_MORE_RESULTS) break;
    if (result == FAIL) return fail(classified(call, true));
    const int columns = dbnumcols(process);
    if (columns <= 0) continue;  // a statement without a result set
    const bool streamed = sink != nullptr && set_index == 0;
    const bool keep = sink == nullptr && sets.size() < max_sets;
    ++set_index;
    names.clear();
    for (int c = 1; c <= columns; ++c) {
      const char* name = dbcolname(process, c);
      names.emplace_back(name != nullptr ? name : "");
    }
    ErpRows rows;
    std::optional<SqlServerRowShape> shape;
    std::uint32_t key_list = 0;
    if (keep) {
      shape.emplace(names);
      key_list = rows.add_shape(shape->key_names());
    }
    for (;;) {
      const STATUS row = dbnextrow(process);
      if (row == NO_MORE_ROWS) break;
      if (row == FAIL) return fail(classified(call, true));
      if (row != REG_ROW || (!keep && !streamed)) continue;
      auto taken = call.deadline.excluding([&]() -> Result<void, AgentError> {
        values.clear();
        for (int c = 1; c <= columns; ++c) values.push_back(value_of(process, c));
        if (streamed) return (*sink)(sqlserver_row_to_json(names, values));
        shape->append_to(rows, key_list, values);
        return {};
      });
      if (!taken) {
        dbcancel(process);
        return fail(std::move(taken).error());
      }
    }
    if (keep) sets.push_back(std::move(rows));
  }
  // An error raised by any statement of the batch fails the whole call.
  if (call.timed_out || call.server_error || call.client_error) return fail(classified(call, true));
  return sets;
}

}  // namespace

Result<std::vector<ErpRows>, AgentError> SqlServerConnection::execute(std::string_view sql,
                                                                      std::span<const SqlServerParameter> parameters,
                                                                      std::size_t max_sets) {
  if (!state_ || state_->process == nullptr) return fail(AgentError::of(AgentErrorCode::ERP_SQL_FAILED));
  DBPROCESS* process = state_->process;
  SqlServerCallState& call = state_->call;
  call.reset_errors();
  ActiveCall active(call);

  if (parameters.empty()) {
    const std::string text(sql);
    dbfreebuf(process);
    if (dbcmd(process, text.c_str()) == FAIL || dbsqlexec(process) == FAIL) return fail(classified(call, true));
    return read_results(process, call, max_sets);
  }

  // sp_executesql: the statement, the declarations, then @P1.. in order. The client keeps pointers to the
  // values until the request is sent, so they live in a deque (stable addresses).
  std::deque<std::string> texts;
  std::vector<DBBIGINT> numbers(parameters.size());
  auto add_text = [&](const char* name, const std::optional<std::string>& text) {
    if (!text) return dbrpcparam(process, name, 0, SYBVARCHAR, -1, 0, nullptr);
    auto* data = reinterpret_cast<BYTE*>(texts.emplace_back(*text).data());
    return dbrpcparam(process, name, 0, SYBVARCHAR, -1, static_cast<DBINT>(text->size()), data);
  };
  if (dbrpcinit(process, "sp_executesql", 0) == FAIL || add_text("@stmt", std::string(sql)) == FAIL ||
      add_text("@params", sqlserver_parameter_declarations(parameters)) == FAIL) {
    return fail(classified(call, true));
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const std::string name = "@P" + std::to_string(i + 1);
    const SqlServerParameter& parameter = parameters[i];
    RETCODE added = FAIL;
    if (parameter.kind == SqlServerParameter::Kind::BigInt) {
      if (parameter.number) {
        numbers[i] = *parameter.number;
        added = dbrpcparam(process, name.c_str(), 0, SYBINT8, -1, -1, reinterpret_cast<BYTE*>(&numbers[i]));
      } else {
        added = dbrpcparam(process, name.c_str(), 0, SYBINT8, -1, 0, nullptr);
      }
    } else {
      added = add_text(name.c_str(), parameter.text);
    }
    if (added == FAIL) return fail(classified(call, true));
  }
  if (dbrpcsend(process) == FAIL || dbsqlok(process) == FAIL) return fail(classified(call, true));
  return read_results(process, call, max_sets);
}

Result<void, AgentError> SqlServerConnection::stream_first_set(std::string_view sql, const RowSink& sink) {
  if (!state_ || state_->process == nullptr) return fail(AgentError::of(AgentErrorCode::ERP_SQL_FAILED));
  DBPROCESS* process = state_->process;
  SqlServerCallState& call = state_->call;
  call.reset_errors();
  ActiveCall active(call);
  const std::string text(sql);
  dbfreebuf(process);
  if (dbcmd(process, text.c_str()) == FAIL || dbsqlexec(process) == FAIL) return fail(classified(call, true));
  auto read = read_results(process, call, 0, &sink);
  if (!read) return fail(std::move(read).error());
  return {};
}

// ---- The operations of the SQL Server back end ------------------------------------------------------------

namespace {

RowsResult first_set_of(const ErpConnectionSettings& settings, std::string_view sql,
                        std::span<const SqlServerParameter> parameters, const CallDeadline& deadline) {
  auto connection = SqlServerConnection::open(settings, deadline);
  if (!connection) return fail(connection.error());
  auto sets = connection->execute(sql, parameters, 1);
  if (!sets) return fail(sets.error());
  connection->close();
  if (sets->empty()) return ErpRows{};
  return std::move(sets->front());
}

}  // namespace

RowsResult sqlserver_query_rows(const ErpConnectionSettings& settings, std::string_view sql,
                                const CallDeadline& deadline) {
  return first_set_of(settings, sql, {}, deadline);
}

StreamResult sqlserver_stream_rows(const ErpConnectionSettings& settings, std::string_view sql,
                                   const CallDeadline& deadline, const RowSink& sink) {
  auto connection = SqlServerConnection::open(settings, deadline);
  if (!connection) return fail(connection.error());
  std::uint64_t count = 0;
  const RowSink counting = [&](ErpRow&& row) -> Result<void, AgentError> {
    auto taken = sink(std::move(row));
    if (taken) ++count;
    return taken;
  };
  auto read = connection->stream_first_set(sql, counting);
  if (!read) return fail(std::move(read).error());
  connection->close();
  return count;
}

RowsResult sqlserver_query_rows_by_keys(const ErpConnectionSettings& settings, std::string_view sql,
                                        std::span<const std::string> keys, const CallDeadline& deadline) {
  std::vector<SqlServerParameter> parameters;
  parameters.reserve(keys.size());
  for (const std::string& key : keys) parameters.push_back(SqlServerParameter::of_text(key));
  return first_set_of(settings, sql, parameters, deadline);
}

RowsResult sqlserver_query_rows_limited(const ErpConnectionSettings& settings, std::string_view sql,
                                        std::uint64_t limit, const CallDeadline& deadline) {
  const std::string batch = "SET ROWCOUNT " + std::to_string(limit) + ";\n" + std::string(sql);
  return first_set_of(settings, batch, {}, deadline);
}

DatabaseResult sqlserver_probe_select_one(const ErpConnectionSettings& settings, const CallDeadline& deadline) {
  auto connection = SqlServerConnection::open(settings, deadline);
  if (!connection) return fail(connection.error());
  auto sets = connection->execute("SELECT 1", 1);
  if (!sets) return fail(sets.error());
  if (sets->empty() || sets->front().empty()) return fail(AgentError::of(AgentErrorCode::ERP_SQL_FAILED));
  return {};
}

}  // namespace brenvia::sync
