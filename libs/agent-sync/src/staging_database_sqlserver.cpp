// The SQL Server side of the staging batch write: plain batches for the transaction, parameterised requests
// for the lock probe and the inserts.
#include <vector>

#include "sqlserver_connection.hpp"
#include "staging_database.hpp"
#include "staging_database_step.hpp"

namespace brenvia::sync {
namespace {

using staging::Step;
using staging::StepFailure;

class ExportWriter {
 public:
  ExportWriter(SqlServerConnection& connection, const std::optional<std::string>& schema, const CallDeadline& deadline)
      : connection_(connection), schema_(schema), deadline_(deadline) {}

  Step write(const ValidatedStagingExport& item) {
    // A failed begin is the export's failure; no roll-back is sent after it.
    if (auto begun = judge(connection_.execute("BEGIN TRANSACTION")); !begun) return begun;
    auto written = write_rows(item);
    if (written) written = judge(connection_.execute("COMMIT TRANSACTION"), true);
    if (!written) {
      if (written.error().abandon) return written;
      // Also after a refused COMMIT: a transaction left open would swallow the next export's BEGIN, and
      // that export's COMMIT would then not really commit. A failed roll-back is ignored: the export keeps
      // the message of what failed.
      if (auto rolled_back = judge(connection_.execute("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"));
          !rolled_back && rolled_back.error().abandon) {
        return rolled_back;
      }
    }
    return written;
  }

 private:
  Step write_rows(const ValidatedStagingExport& item) {
    const std::string probe = "SELECT 1 FROM " +
                              quote_staging_table(ErpDatabaseType::SqlServer, schema_, item.header_table) +
                              " WITH (UPDLOCK, HOLDLOCK) WHERE " + item.key_column + " = @P1";
    const SqlServerParameter key = SqlServerParameter::of_text(item.export_id);
    auto probed = connection_.execute(probe, std::span(&key, 1), 1);
    if (!probed) return judge(std::move(probed));
    if (!probed->empty() && !probed->front().empty()) return {};
    for (const StagingRow& row : item.rows) {
      std::vector<SqlServerParameter> parameters;
      parameters.reserve(row.values.size());
      for (const auto& [column, value] : row.values) parameters.push_back(staging_sqlserver_parameter(value));
      auto inserted =
          judge(connection_.execute(build_insert_statement(ErpDatabaseType::SqlServer, schema_, row), parameters, 0));
      if (!inserted) return inserted;
    }
    return {};
  }

  // A time-out of the call abandons it. For COMMIT, a failure that the server did not report (it carries
  // no server text) leaves the commit's fate open, which abandons the call too.
  Step judge(Result<std::vector<ErpRows>, AgentError> result, bool fate_unknown_without_server_text = false) const {
    if (result) return {};
    AgentError error = std::move(result).error();
    const bool timed_out = error.code == AgentErrorCode::ERP_DATABASE_TIMEOUT && deadline_.passed();
    if (timed_out || (fate_unknown_without_server_text && !error.message)) {
      return fail(StepFailure{std::move(error), {}});
    }
    // The server's own text, not the classified one (cleaned and cut to 500 characters for people).
    const auto& server_error = connection_.last_server_error();
    std::string message = server_error ? staging_error_message(ErpDatabaseType::SqlServer, *server_error)
                                       : staging_error_message(error);
    return fail(StepFailure{std::nullopt, std::move(message)});
  }

  SqlServerConnection& connection_;
  const std::optional<std::string>& schema_;
  const CallDeadline& deadline_;
};

}  // namespace

StagingBatchResult sqlserver_insert_staging_batch(const ErpConnectionSettings& settings,
                                                  std::span<const ValidatedStagingExport> exports,
                                                  const std::optional<std::string>& schema,
                                                  const CallDeadline& deadline) {
  auto connection = SqlServerConnection::open(settings, deadline);
  if (!connection) return fail(StagingBatchError{std::move(connection).error(), {}});
  ExportWriter writer(*connection, schema, deadline);
  std::vector<StagingWriteOutcome> outcomes;
  outcomes.reserve(exports.size());
  for (const ValidatedStagingExport& item : exports) {
    auto written = writer.write(item);
    if (!written && written.error().abandon) {
      // The export in flight is of unknown fate: left unreported (the connection drops with it).
      return fail(StagingBatchError{std::move(*written.error().abandon), std::move(outcomes), true});
    }
    outcomes.push_back(written ? StagingWriteOutcome::ok() : StagingWriteOutcome::failed(written.error().message));
  }
  return outcomes;  // the connection is dropped here
}

}  // namespace brenvia::sync
