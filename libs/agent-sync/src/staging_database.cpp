#include "agent-sync/staging_database.hpp"

namespace brenvia::sync {

StagingBatchResult insert_staging_batch(const ErpConnectionSettings& settings,
                                        std::span<const ValidatedStagingExport> exports,
                                        const std::optional<std::string>& schema, const CallDeadline& deadline) {
  if (settings.database_type == ErpDatabaseType::SqlServer) {
    return sqlserver_insert_staging_batch(settings, exports, schema, deadline);
  }
  return mysql_insert_staging_batch(settings, exports, schema, deadline);
}

StagingBatchResult write_staging_batch(const StagingConnection& connection,
                                       std::span<const ValidatedStagingExport> exports,
                                       std::uint32_t timeout_seconds) {
  if (connection.schema_name &&
      !is_well_formed_identifier(*connection.schema_name, connection.max_identifier_length)) {
    return fail(StagingBatchError{AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE), {}});
  }
  try {
    const ErpConnectionSettings settings = clone_staging_connection(connection);
    const CallDeadline deadline = CallDeadline::after_seconds(timeout_seconds);
    return insert_staging_batch(settings, exports, connection.schema_name, deadline);
  } catch (...) {
    // Resources for the call could not be had: nothing was opened or written.
    return fail(StagingBatchError{AgentError::of(AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED), {}});
  }
}

}  // namespace brenvia::sync
