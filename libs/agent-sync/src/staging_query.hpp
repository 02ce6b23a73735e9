// The staging query operations: one SELECT with positional parameters on an open staging connection, its
// rows converted as the engine's row conversion gives them. The connection is borrowed and left open;
// opening and ending it is the caller's business. Used by the probe and the two reads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-sync/erp_database.hpp"
#include "mysql_connection.hpp"
#include "sqlserver_connection.hpp"
#include "staging_contract.hpp"
#include "staging_database.hpp"

namespace brenvia::sync::staging {

// Parameters are typed staging values: a text, a NULL text (a null Text value), a date-time without offset.
// SQL Server: the statement names them @P1, @P2, ...; only the first result set is kept.
RowsResult query_staging_rows_sqlserver(SqlServerConnection& connection, std::string_view sql,
                                        std::span<const StagingValue> parameters);
// MySQL: a prepared statement with "?" placeholders (binary protocol). On a failure the connection has been
// dropped.
RowsResult query_staging_rows_mysql(MySqlConnection& connection, std::string_view sql,
                                    std::span<const StagingValue> parameters);

// Runs `work(query)` on one connection opened with the settings' engine, where `query(sql, parameters)`
// is the engine's staging query operation; then ends the connection (MySQL: orderly disconnect, whose
// failure is ignored; SQL Server: dropped).
template <class Work>
auto on_staging_connection(const ErpConnectionSettings& settings, const CallDeadline& deadline, Work&& work)
    -> decltype(work([](std::string_view, std::span<const StagingValue>) { return RowsResult(ErpRows{}); })) {
  if (settings.database_type == ErpDatabaseType::SqlServer) {
    auto connection = SqlServerConnection::open(settings, deadline);
    if (!connection) return fail(std::move(connection).error());
    return work([&](std::string_view sql, std::span<const StagingValue> parameters) {
      return query_staging_rows_sqlserver(*connection, sql, parameters);
    });  // the connection drops here
  }
  auto connection = MySqlConnection::open(settings, deadline);
  if (!connection) return fail(std::move(connection).error());
  auto result = work([&](std::string_view sql, std::span<const StagingValue> parameters) {
    return query_staging_rows_mysql(*connection, sql, parameters);
  });
  if (result) (void)connection->close();
  return result;
}

}  // namespace brenvia::sync::staging
