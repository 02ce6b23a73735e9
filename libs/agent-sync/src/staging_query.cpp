/*
 * Runs one parameterised SELECT on an open staging connection for either engine. For SQL Server,
 * each typed value is bound as a driver parameter. For MySQL, the values go to the
 * prepared-statement path.
 */
#include "staging_query.hpp"

#include <vector>

#include "staging_mysql_values.hpp"

namespace brenvia::sync::staging {

RowsResult query_staging_rows_sqlserver(SqlServerConnection& connection, std::string_view sql,
                                        std::span<const StagingValue> parameters) {
  std::vector<SqlServerParameter> bound;
  bound.reserve(parameters.size());
  for (const StagingValue& value : parameters) bound.push_back(staging_sqlserver_parameter(value));
  auto sets = connection.execute(sql, bound, 1);
  if (!sets) return fail(std::move(sets).error());
  // A statement that produced no result set gives an empty row list, not a failure.
  if (sets->empty()) return ErpRows{};
  return std::move(sets->front());
}

RowsResult query_staging_rows_mysql(MySqlConnection& connection, std::string_view sql,
                                    std::span<const StagingValue> parameters) {
  BoundValues bound = BoundValues::of(parameters);
  return mysql_prepared_rows(connection, sql, bound.binds);
}

}  // namespace brenvia::sync::staging
