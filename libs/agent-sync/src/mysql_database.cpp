// The MySQL side of the database operations: plain queries on the text protocol, key lookups as prepared
// statements on the binary protocol, each on a connection of its own.
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent-sync/erp_database.hpp"
#include "mysql_connection.hpp"
#include "mysql_rows.hpp"

namespace brenvia::sync {
namespace {

std::vector<MySqlColumn> result_columns(MYSQL_RES* result) {
  const unsigned count = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  std::vector<MySqlColumn> columns;
  columns.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    columns.push_back(MySqlColumn{mysql_column_name(std::string_view(fields[i].name, fields[i].name_length)),
                                  static_cast<unsigned>(fields[i].type)});
  }
  return columns;
}

// Frees a text-protocol result, reading any unread rest under the deadline.
Result<void, AgentError> free_result(MySqlConnection& connection, MYSQL_RES* result) {
  // Freeing a result taken with mysql_use_result has to read off the network any rows still
  // unsent, so it goes through drive like any other call that can wait on the socket.
  return connection.drive([&] { return mysql_free_result_start(result); },
                          [&](int ready) { return mysql_free_result_cont(result, ready); });
}

// Reads and discards the result sets after the first (a procedure's status result, for instance).
Result<void, AgentError> discard_further_results(MySqlConnection& connection) {
  // Runs after the first result has been read to its end and freed. This leaves the connection
  // with no pending results, so the later orderly close is not left behind unread data.
  MYSQL* mysql = connection.handle();
  while (mysql_more_results(mysql)) {
    int status = 0;
    auto moved = connection.drive([&] { return mysql_next_result_start(&status, mysql); },
                                  [&](int ready) { return mysql_next_result_cont(&status, mysql, ready); });
    if (!moved) return moved;
    // mysql_next_result reports through status: 0 means another result follows, -1 means none is
    // left, and a positive value is an error.
    if (status > 0) return fail(connection.error());
    if (status < 0) break;
    // A further statement that returns no rows gives no result here, and then there is nothing to
    // free.
    if (MYSQL_RES* result = mysql_use_result(mysql)) {
      auto freed = free_result(connection, result);
      if (!freed) return freed;
    }
  }
  return {};
}

// Runs one text query and hands up to `limit` rows to `take(shape, cells)` as they arrive (no limit: all
// rows); gives the count taken. The client holds one row at a time (mysql_use_result).
template <class Take>
StreamResult read_text_query(MySqlConnection& connection, std::string_view sql, std::optional<std::uint64_t> limit,
                             Take&& take) {
  MYSQL* mysql = connection.handle();
  int status = 0;
  auto sent = connection.drive([&] { return mysql_real_query_start(&status, mysql, sql.data(), sql.size()); },
                               [&](int ready) { return mysql_real_query_cont(&status, mysql, ready); });
  if (!sent) return fail(std::move(sent).error());
  // The call itself waited fine, but the client or server reported an error in status;
  // connection.error() classifies it as connected.
  if (status != 0) return fail(connection.error());

  MYSQL_RES* result = mysql_use_result(mysql);
  // No result with a nonzero field count means the query should have produced rows but the client
  // could not start reading them. With a zero field count the query (an UPDATE, for instance) has
  // no result set at all.
  if (result == nullptr) {
    if (mysql_field_count(mysql) != 0) return fail(connection.error());
    return std::uint64_t{0};  // a statement without a result set
  }
  // The shape and the cell vector are built once per result and reused for every row. Only the
  // cells' contents change between fetches.
  const MySqlRowShape shape(result_columns(result));
  const std::size_t column_count = shape.columns().size();
  std::vector<MySqlCell> cells(column_count);
  std::uint64_t count = 0;
  bool end_seen = false;
  // With limit = 2 the loop stops once count reaches 2 without fetching a third row, so end_seen
  // stays false. With no limit it runs until the client reports the end.
  while (!limit || count < *limit) {
    MYSQL_ROW row = nullptr;
    auto fetched = connection.drive([&] { return mysql_fetch_row_start(&row, result); },
                                    [&](int ready) { return mysql_fetch_row_cont(&row, result, ready); });
    if (!fetched) {
      connection.drop(result);
      return fail(std::move(fetched).error());
    }
    // A null row means either the end of the result or a failure. Only mysql_errno tells the two
    // apart.
    if (row == nullptr) {
      if (mysql_errno(mysql) != 0) {
        AgentError error = connection.error();
        connection.drop(result);
        return fail(std::move(error));
      }
      end_seen = true;
      break;
    }
    // Lengths are taken from the client, not found by searching for NUL, so values that contain
    // zero bytes survive. The views point into the client's current row, so take must use them
    // before the next fetch.
    const unsigned long* lengths = mysql_fetch_lengths(result);
    for (std::size_t i = 0; i < column_count; ++i) {
      if (row[i] == nullptr) cells[i] = MySqlNull{};
      else cells[i] = std::string_view(row[i], lengths[i]);
    }
    auto taken = connection.deadline().excluding([&]() -> Result<void, AgentError> { return take(shape, cells); });
    if (!taken) {
      // The rest of the result is never fetched: it goes with the connection.
      connection.drop(result);
      return fail(std::move(taken).error());
    }
    // Counts only rows that take accepted. A row whose take failed has already returned above.
    ++count;
  }
  if (!end_seen) {
    // A capped read leaves the rest unread: it is discarded with the connection instead of being fetched.
    connection.drop(result);
    return count;
  }
  // Only reached after the client reported the end of rows, so freeing here reads nothing more
  // than what is left of the result's framing.
  auto freed = free_result(connection, result);
  if (!freed) return fail(std::move(freed).error());
  auto rest = discard_further_results(connection);
  if (!rest) return fail(std::move(rest).error());
  return count;
}

// Each row converted and handed to `sink`.
StreamResult stream_text_query(MySqlConnection& connection, std::string_view sql, std::optional<std::uint64_t> limit,
                               const RowSink& sink) {
  // One row rebuilt in place for every fetched row, so that its texts keep their buffers; a sink that keeps
  // the row moves it away and the next one is built afresh.
  ErpRow row;
  return read_text_query(connection, sql, limit,
                         [&](const MySqlRowShape& shape, std::span<const MySqlCell> cells) -> Result<void, AgentError> {
                           // convert_into reuses the members of row when its keys still match this
                           // shape. After the sink has moved row away, the key check fails and
                           // convert_into builds a fresh row.
                           if (auto converted = shape.convert_into(row, cells); !converted) {
                             return fail(std::move(converted).error());
                           }
                           return sink(std::move(row));
                         });
}

// Every row kept, in order, packed as it arrives (no ErpRow is built on the way).
RowsResult run_text_query(MySqlConnection& connection, std::string_view sql, std::optional<std::uint64_t> limit) {
  ErpRows rows;
  // The key list is registered on the first row only, and every later row is packed against that
  // id. An empty result registers none.
  std::optional<std::uint32_t> key_list;
  auto read = read_text_query(
      connection, sql, limit,
      [&](const MySqlRowShape& shape, std::span<const MySqlCell> cells) -> Result<void, AgentError> {
        if (!key_list) key_list = rows.add_shape(shape.key_names());
        return shape.append_to(rows, *key_list, cells);
      });
  if (!read) return fail(std::move(read).error());
  return rows;
}

// ---- Prepared statements (binary protocol) ------------------------------------------------------------

struct ResultCloser {
  // Used for the metadata result of a prepared statement; on an early return the handle frees it.
  void operator()(MYSQL_RES* result) const noexcept { mysql_free_result(result); }
};
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultCloser>;

// Every integer column, YEAR included, is fetched into one 64-bit buffer, and signedness is
// carried separately in the bind.
bool is_integer_type(enum_field_types type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_LONG || type == MYSQL_TYPE_INT24 ||
         type == MYSQL_TYPE_LONGLONG || type == MYSQL_TYPE_YEAR;
}
// These four are fetched as a DATETIME into a MYSQL_TIME. A midnight value is written later as a
// bare date.
bool is_date_type(enum_field_types type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP ||
         type == MYSQL_TYPE_NEWDATE;
}

// The output buffers of one binary-protocol row, shaped by the column types.
struct BinaryRow {
  // Parallel per-column vectors sized once in the constructor. The binds hold pointers into their
  // elements, so none of them may be resized or reallocated afterwards.
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> integers;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<MYSQL_TIME> times;
  std::vector<std::vector<char>> texts;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<bool> unsigned_flags;

  explicit BinaryRow(const MYSQL_FIELD* fields, unsigned count)
      : binds(count), integers(count), doubles(count), floats(count), times(count), texts(count), lengths(count),
        nulls(count), unsigned_flags(count) {
    for (unsigned i = 0; i < count; ++i) {
      MYSQL_BIND& bind = binds[i];
      // Zeroing first leaves every bind field not set below at zero. For example, buffer_length
      // stays 0 for fixed-size types.
      std::memset(&bind, 0, sizeof bind);
      const enum_field_types type = fields[i].type;
      bind.length = &lengths[i];
      bind.is_null = &nulls[i];
      unsigned_flags[i] = (fields[i].flags & UNSIGNED_FLAG) != 0;
      if (is_integer_type(type)) {
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &integers[i];
        bind.is_unsigned = unsigned_flags[i];
      } else if (type == MYSQL_TYPE_FLOAT) {
        bind.buffer_type = MYSQL_TYPE_FLOAT;
        bind.buffer = &floats[i];
      } else if (type == MYSQL_TYPE_DOUBLE) {
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &doubles[i];
      } else if (is_date_type(type) || type == MYSQL_TYPE_TIME) {
        bind.buffer_type = type == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
        bind.buffer = &times[i];
      } else {
        // Strings, decimals, blobs, JSON, BIT, ENUM, SET: the bytes, sized by the stored result's maximum.
        texts[i].resize(std::max<unsigned long>(fields[i].max_length, 1));
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = texts[i].data();
        bind.buffer_length = texts[i].size();
      }
    }
  }

  MySqlCell cell(unsigned i, enum_field_types type) const {
    if (nulls[i] || type == MYSQL_TYPE_NULL) return MySqlNull{};
    if (is_integer_type(type)) {
      // An unsigned column's 64 bits are reread as unsigned. For example, 18446744073709551615
      // arrives as -1 in the int64 buffer and is returned as the original value.
      if (unsigned_flags[i]) return static_cast<std::uint64_t>(integers[i]);
      return integers[i];
    }
    if (type == MYSQL_TYPE_FLOAT) return floats[i];
    if (type == MYSQL_TYPE_DOUBLE) return doubles[i];
    const MYSQL_TIME& t = times[i];
    if (is_date_type(type)) {
      return MySqlDateValue{static_cast<std::int32_t>(t.year), t.month, t.day, t.hour, t.minute, t.second,
                            static_cast<std::uint32_t>(t.second_part)};
    }
    if (type == MYSQL_TYPE_TIME) {
      // Days are passed as 0 because the whole span sits in the hour field (up to several hundred
      // hours). EmitCell adds days times 24 to hours in any case.
      return MySqlTimeValue{t.neg != 0, 0, t.hour, t.minute, t.second, static_cast<std::uint32_t>(t.second_part)};
    }
    // The view is capped at the buffer size, so a length the client reports beyond it never reads
    // past the buffer.
    return std::string_view(texts[i].data(), std::min<std::size_t>(lengths[i], texts[i].size()));
  }
};

// Maps each kind of run failure to an error. A wait failure keeps its own error, a statement
// failure reads the statement's error, and parameter count or binding failures become
// ERP_SQL_FAILED.
RowsResult prepared_rows(MySqlConnection& connection, MYSQL_STMT* st, std::string_view sql,
                         std::span<MYSQL_BIND> parameters) {
  auto ran = run_prepared_statement(connection, st, sql, parameters, true);
  if (!ran) {
    switch (ran.error().kind) {
      case PreparedRunFailure::Kind::waited:
        return fail(std::move(*ran.error().wait_error));
      case PreparedRunFailure::Kind::statement:
        return fail(connection.statement_error(st));
      case PreparedRunFailure::Kind::parameter_count:
      case PreparedRunFailure::Kind::parameter_binding:
        return fail(AgentError::of(AgentErrorCode::ERP_SQL_FAILED));
    }
  }
  // false means the statement produced no result set, which gives zero rows.
  if (!*ran) return ErpRows{};

  ResultHandle metadata(mysql_stmt_result_metadata(st));
  if (!metadata) return fail(connection.statement_error(st));
  const unsigned count = mysql_num_fields(metadata.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata.get());
  const MySqlRowShape shape(result_columns(metadata.get()));
  BinaryRow buffers(fields, count);
  // Binding is skipped for a result with no columns, leaving an empty bind array unused.
  if (count > 0 && mysql_stmt_bind_result(st, buffers.binds.data())) return fail(connection.statement_error(st));

  std::vector<MySqlCell> cells(count);
  ErpRows rows;
  // The rows are already stored, so their count is known before fetching and the vector is sized
  // once.
  rows.reserve(mysql_stmt_num_rows(st));
  for (;;) {
    // The rows are stored on the client already: fetching reads no network.
    const int fetched = mysql_stmt_fetch(st);
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) return fail(connection.statement_error(st));
    for (unsigned i = 0; i < count; ++i) cells[i] = buffers.cell(i, fields[i].type);
    // Unlike the text path, each row is built as its own ErpRow and not packed.
    auto converted = shape.convert(cells);
    if (!converted) return fail(std::move(converted).error());
    rows.push_back(std::move(*converted));
  }
  return rows;
}

}  // namespace

RowsResult mysql_prepared_rows(MySqlConnection& connection, std::string_view sql, std::span<MYSQL_BIND> parameters) {
  // A null handle here is a client failure before any network work; the connection's error
  // describes it.
  StatementHandle statement(mysql_stmt_init(connection.handle()));
  if (!statement) return fail(connection.error());
  auto rows = prepared_rows(connection, statement.get(), sql, parameters);
  if (!rows) {
    // Released before the statement, which then closes without a word to the server.
    connection.drop();
    return rows;
  }
  // The statement is closed under the deadline even after every row has been read. A timeout there
  // fails the whole call and discards the rows.
  auto closed = close_statement(connection, std::move(statement));
  if (!closed) return fail(std::move(closed).error());
  return rows;
}

namespace {

// Each key is bound as a string parameter in key order. parameter_lengths must outlive the call
// because the binds point into it. No keys means no parameters, so sql must then have no
// placeholders.
RowsResult run_prepared_query(MySqlConnection& connection, std::string_view sql, std::span<const std::string> keys) {
  std::vector<MYSQL_BIND> parameters(keys.size());
  std::vector<unsigned long> parameter_lengths(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::memset(&parameters[i], 0, sizeof parameters[i]);
    parameter_lengths[i] = keys[i].size();
    parameters[i].buffer_type = MYSQL_TYPE_STRING;
    parameters[i].buffer = const_cast<char*>(keys[i].data());
    parameters[i].buffer_length = keys[i].size();
    parameters[i].length = &parameter_lengths[i];
  }
  return mysql_prepared_rows(connection, sql, parameters);
}

// Opens, runs `work` on the open connection, and ends it: orderly on success, dropped on failure.
template <class Work>
RowsResult on_connection(const ErpConnectionSettings& settings, const CallDeadline& deadline, Work&& work) {
  // A failed open returns before any work; the opening error is already classified as not
  // connected.
  auto connection = MySqlConnection::open(settings, deadline);
  if (!connection) return fail(std::move(connection).error());
  auto rows = work(*connection);
  if (!rows) return rows;  // the connection is dropped with it
  auto closed = connection->close();
  // Close errors other than a timeout are not reported, so rows already read are still returned. A
  // timeout during the orderly close fails the call.
  if (!closed && closed.error().code == AgentErrorCode::ERP_DATABASE_TIMEOUT) return fail(std::move(closed).error());
  return rows;
}

}  // namespace

RowsResult mysql_query_rows(const ErpConnectionSettings& settings, std::string_view sql, const CallDeadline& deadline) {
  return on_connection(settings, deadline,
                       [&](MySqlConnection& connection) { return run_text_query(connection, sql, std::nullopt); });
}

// Same sequence as on_connection, spelled out because the result here is a row count, not rows.
StreamResult mysql_stream_rows(const ErpConnectionSettings& settings, std::string_view sql,
                               const CallDeadline& deadline, const RowSink& sink) {
  auto connection = MySqlConnection::open(settings, deadline);
  if (!connection) return fail(std::move(connection).error());
  auto count = stream_text_query(*connection, sql, std::nullopt, sink);
  if (!count) return count;  // the connection is dropped with it
  auto closed = connection->close();
  if (!closed && closed.error().code == AgentErrorCode::ERP_DATABASE_TIMEOUT) return fail(std::move(closed).error());
  return count;
}

// Rows past limit are never fetched; read_text_query drops the connection with them unread.
RowsResult mysql_query_rows_limited(const ErpConnectionSettings& settings, std::string_view sql, std::uint64_t limit,
                                    const CallDeadline& deadline) {
  return on_connection(settings, deadline,
                       [&](MySqlConnection& connection) { return run_text_query(connection, sql, limit); });
}

RowsResult mysql_query_rows_by_keys(const ErpConnectionSettings& settings, std::string_view sql,
                                    std::span<const std::string> keys, const CallDeadline& deadline) {
  return on_connection(settings, deadline,
                       [&](MySqlConnection& connection) { return run_prepared_query(connection, sql, keys); });
}

// Only whether SELECT 1 ran matters. Its rows are replaced by an empty set and then reduced to
// success or the error.
DatabaseResult mysql_probe_select_one(const ErpConnectionSettings& settings, const CallDeadline& deadline) {
  auto rows = on_connection(settings, deadline, [&](MySqlConnection& connection) -> RowsResult {
    auto result = run_text_query(connection, "SELECT 1", std::nullopt);
    if (!result) return result;
    return ErpRows{};
  });
  if (!rows) return fail(std::move(rows).error());
  return {};
}

}  // namespace brenvia::sync
