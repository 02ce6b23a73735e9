// The staging entry points: the names that will be written into SQL are checked before anything is opened,
// then each operation runs under one deadline of its own.
#include "staging_database.hpp"

#include <type_traits>
#include <vector>

namespace brenvia::sync {
namespace {

// An absent schema is accepted and leaves table names unqualified; a present one must fit the
// connection's identifier length limit.
bool schema_is_well_formed(const StagingConnection& connection) {
  return !connection.schema_name ||
         is_well_formed_identifier(*connection.schema_name, connection.max_identifier_length);
}

// A malformed name is reported as an invalid server response, because the names come from the
// cloud's configuration.
AgentError bad_name() { return AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// Every row through `reader`; the first row it refuses fails the whole read.
template <class Reader>
auto read_all(const ErpRows& rows, Reader reader)
    -> Result<std::vector<typename std::invoke_result_t<Reader, const ErpRow&>::value_type>, AgentError> {
  // The element type is the value type of the Result the reader returns, for example
  // cloud::ErpExportResult for read_export_result_row.
  std::vector<typename std::invoke_result_t<Reader, const ErpRow&>::value_type> records;
  records.reserve(rows.size());
  for (const ErpRow& row : rows) {
    auto record = reader(row);
    if (!record) return fail(std::move(record).error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

StagingBatchResult insert_staging_batch(const ErpConnectionSettings& settings,
                                        std::span<const ValidatedStagingExport> exports,
                                        const std::optional<std::string>& schema, const CallDeadline& deadline) {
  // Any database type other than SQL Server goes to the MySQL back end.
  if (settings.database_type == ErpDatabaseType::SqlServer) {
    return sqlserver_insert_staging_batch(settings, exports, schema, deadline);
  }
  return mysql_insert_staging_batch(settings, exports, schema, deadline);
}

StagingBatchResult write_staging_batch(const StagingConnection& connection,
                                       std::span<const ValidatedStagingExport> exports,
                                       std::uint32_t timeout_seconds) {
  // The schema is checked before any resource is taken; the error has no settled outcomes, and
  // opened keeps its default of false.
  if (!schema_is_well_formed(connection)) return fail(StagingBatchError{bad_name(), {}});
  // The handler also covers exceptions thrown from inside insert_staging_batch, which are reported
  // with no settled outcomes.
  try {
    const ErpConnectionSettings settings = clone_staging_connection(connection);
    const CallDeadline deadline = CallDeadline::after_seconds(timeout_seconds);
    return insert_staging_batch(settings, exports, connection.schema_name, deadline);
  } catch (...) {
    // Resources for the call could not be had: nothing was opened or written.
    return fail(StagingBatchError{AgentError::of(AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED), {}});
  }
}

Result<StagingProbeResult, AgentError> probe_staging_database(const StagingConnection& connection,
                                                              std::span<const std::string> expected_tables,
                                                              std::uint32_t timeout_seconds) {
  // Both the schema and every expected table name are checked before run_database_call starts, so
  // one malformed name ends the probe without connecting.
  if (!schema_is_well_formed(connection)) return fail(bad_name());
  for (const std::string& table : expected_tables) {
    if (!is_well_formed_identifier(table, connection.max_identifier_length)) return fail(bad_name());
  }
  // The settings are cloned inside the call, so the copy is made under the deadline that
  // run_database_call sets up.
  return run_database_call(timeout_seconds, [&](const CallDeadline& deadline) {
    return probe_staging_schema(clone_staging_connection(connection), connection.schema_name, expected_tables,
                                deadline);
  });
}

Result<std::vector<cloud::ErpExportResult>, AgentError> read_staging_export_results(
    const StagingConnection& connection, std::span<const StagingResultTable> tables, StagingLocalDateTime since,
    std::uint64_t limit, std::uint32_t timeout_seconds) {
  if (!schema_is_well_formed(connection)) return fail(bad_name());
  auto rows = run_database_call(timeout_seconds, [&](const CallDeadline& deadline) {
    return query_staging_export_results(clone_staging_connection(connection), connection.schema_name, tables, since,
                                        limit, deadline);
  });
  if (!rows) return fail(std::move(rows).error());
  // Rows are queried first under the deadline; reading them into records happens after the call
  // and fails the whole read on the first bad row.
  return read_all(*rows, read_export_result_row);
}

Result<std::vector<cloud::StagingImporterHeartbeatV1>, AgentError> read_staging_importer_heartbeat(
    const StagingConnection& connection, std::uint32_t timeout_seconds) {
  // The importer heartbeat needs only the schema check; its table name comes from the query
  // function, not from configuration.
  if (!schema_is_well_formed(connection)) return fail(bad_name());
  auto rows = run_database_call(timeout_seconds, [&](const CallDeadline& deadline) {
    return query_staging_importer_heartbeat(clone_staging_connection(connection), connection.schema_name, deadline);
  });
  if (!rows) return fail(std::move(rows).error());
  return read_all(*rows, read_importer_row);
}

}  // namespace brenvia::sync
