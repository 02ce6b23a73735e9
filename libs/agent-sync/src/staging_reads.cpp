// The read-back of the ERP's results from the three header tables and of the importer's heartbeat table.
// Read-only: a result read once is read again on later passes while it lies inside the window.
#include <string>
#include <vector>

#include "staging_query.hpp"

namespace brenvia::sync {
namespace {

// The customer-id column exists only in bv_customer; every other table gives a NULL in its place.
std::string export_result_statement(ErpDatabaseType engine, const std::optional<std::string>& schema,
                                    const StagingResultTable& table, std::uint64_t limit) {
  const std::string customer = table.table == "bv_customer" ? "erp_assigned_customer_id" : "NULL";
  // Every table's key column is renamed export_id, so rows from all three tables share one column
  // set and can be appended into one list.
  const std::string columns = std::string(table.key_column) +
                              " AS export_id, erp_process_time AS erp_processed_at, erp_error_message, " + customer +
                              " AS erp_customer_id FROM " + quote_staging_table(engine, schema, table.table);
  // Only rows the ERP has settled, by a process time or an error message, come back; rows still
  // waiting are left out.
  constexpr std::string_view kSettled = " AND (erp_process_time IS NOT NULL OR erp_error_message IS NOT NULL)";
  // Both forms cap the rows at `limit` and take the newest pushes first: SQL Server puts the cap
  // in TOP and binds @P1, MySQL uses LIMIT and a "?" placeholder.
  if (engine == ErpDatabaseType::SqlServer) {
    return "SELECT TOP " + std::to_string(limit) + " " + columns + " WHERE push_time >= @P1" + std::string(kSettled) +
           " ORDER BY push_time DESC";
  }
  return "SELECT " + columns + " WHERE push_time >= ?" + std::string(kSettled) + " ORDER BY push_time DESC LIMIT " +
         std::to_string(limit);
}

// At most 50 heartbeat rows, in importer-name order, with no parameters.
std::string importer_statement(ErpDatabaseType engine, const std::optional<std::string>& schema) {
  const std::string table = quote_staging_table(engine, schema, "bv_erp_heartbeat");
  if (engine == ErpDatabaseType::SqlServer) {
    return "SELECT TOP 50 importer_name, last_run_time AS last_run_at, last_message FROM " + table +
           " ORDER BY importer_name";
  }
  return "SELECT importer_name, last_run_time AS last_run_at, last_message FROM " + table +
         " ORDER BY importer_name LIMIT 50";
}

}  // namespace

RowsResult query_staging_export_results(const ErpConnectionSettings& settings, const std::optional<std::string>& schema,
                                        std::span<const StagingResultTable> tables, StagingLocalDateTime since,
                                        std::uint64_t limit, const CallDeadline& deadline) {
  // The single parameter, the window start as a date-time without offset, is shared by every
  // table's statement.
  const std::vector<StagingValue> parameters{StagingValue::of_date_time(since)};
  return staging::on_staging_connection(settings, deadline, [&](auto&& query) -> RowsResult {
    ErpRows all;
    // Tables are read on one connection in the order given; the first failing query ends the read,
    // and its error is returned in place of the rows already gathered.
    for (const StagingResultTable& table : tables) {
      auto rows = query(export_result_statement(settings.database_type, schema, table, limit), parameters);
      if (!rows) return rows;
      // Each table adds at most `limit` rows, so three tables with limit 100 can give up to 300.
      for (const ErpRow& row : *rows) all.push_back(row);
    }
    return all;
  });
}

RowsResult query_staging_importer_heartbeat(const ErpConnectionSettings& settings,
                                            const std::optional<std::string>& schema, const CallDeadline& deadline) {
  return staging::on_staging_connection(settings, deadline, [&](auto&& query) -> RowsResult {
    return query(importer_statement(settings.database_type, schema), {});
  });
}

}  // namespace brenvia::sync
