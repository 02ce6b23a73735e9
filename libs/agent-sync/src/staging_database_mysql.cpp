// The MySQL side of the staging batch write: text statements for the transaction, prepared statements with
// typed bound values for the lock probe and the inserts.
#include <memory>
#include <vector>

#include "mysql_connection.hpp"
#include "staging_database.hpp"
#include "staging_database_step.hpp"
#include "staging_mysql_values.hpp"

namespace brenvia::sync {
namespace {

using staging::BoundValues;
using staging::Step;
using staging::StepFailure;

StepFailure abandon(AgentError error) { return StepFailure{std::move(error), {}}; }
StepFailure export_failure(unsigned number, std::string_view text) {
  return StepFailure{std::nullopt, staging_error_message(ErpDatabaseType::MySql, mysql_client_error(number, text))};
}

// `fate_unknown_on_client_error`: for COMMIT, a failure that the server did not report (the connection
// broke) leaves it open whether the commit happened, so the call ends there instead of reporting a failure.
Step run_text(MySqlConnection& connection, std::string_view sql, bool fate_unknown_on_client_error = false) {
  MYSQL* mysql = connection.handle();
  int status = 0;
  auto sent = connection.drive([&] { return mysql_real_query_start(&status, mysql, sql.data(), sql.size()); },
                               [&](int ready) { return mysql_real_query_cont(&status, mysql, ready); });
  if (!sent) return fail(abandon(std::move(sent).error()));
  if (status != 0) {
    const DatabaseClientError error = mysql_client_error(mysql_errno(mysql), mysql_error(mysql));
    if (fate_unknown_on_client_error && error.kind != DatabaseClientErrorKind::server) {
      return fail(abandon(classify_mysql_error(error, true)));
    }
    return fail(StepFailure{std::nullopt, staging_error_message(ErpDatabaseType::MySql, error)});
  }
  return {};
}

// Prepares and runs one statement with its bound values; `found_row` (when given) learns whether the
// statement returned at least one row. The statement is closed before returning.
Step run_prepared(MySqlConnection& connection, std::string_view sql, BoundValues& values, bool* found_row) {
  StatementHandle statement(mysql_stmt_init(connection.handle()));
  if (!statement) return fail(export_failure(mysql_errno(connection.handle()), mysql_error(connection.handle())));
  MYSQL_STMT* st = statement.get();
  auto ran = run_prepared_statement(connection, st, sql, values.binds, false);
  if (!ran) {
    switch (ran.error().kind) {
      case PreparedRunFailure::Kind::waited:
        return fail(abandon(std::move(*ran.error().wait_error)));
      case PreparedRunFailure::Kind::parameter_count:
        return fail(StepFailure{std::nullopt, std::string(kStagingWriteFailedText)});
      case PreparedRunFailure::Kind::statement:
      case PreparedRunFailure::Kind::parameter_binding:
        return fail(export_failure(mysql_stmt_errno(st), mysql_stmt_error(st)));
    }
  }
  if (*ran && found_row != nullptr) *found_row = mysql_stmt_num_rows(st) > 0;
  auto closed = close_statement(connection, std::move(statement));
  if (!closed) return fail(abandon(std::move(closed).error()));
  return {};
}

// Probe and inserts of one export inside its open transaction.
Step write_rows(MySqlConnection& connection, const ValidatedStagingExport& item,
                const std::optional<std::string>& schema) {
  const std::string probe = "SELECT 1 FROM " + quote_staging_table(ErpDatabaseType::MySql, schema, item.header_table) +
                            " WHERE " + item.key_column + " = ? FOR UPDATE";
  BoundValues key(1);
  key.bind_text(0, item.export_id);
  bool present = false;
  if (auto probed = run_prepared(connection, probe, key, &present); !probed) return probed;
  if (present) return {};
  for (const StagingRow& row : item.rows) {
    BoundValues values(row.values.size());
    for (std::size_t i = 0; i < row.values.size(); ++i) values.bind(i, row.values[i].second);
    if (auto inserted = run_prepared(connection, build_insert_statement(ErpDatabaseType::MySql, schema, row), values,
                                     nullptr);
        !inserted) {
      return inserted;
    }
  }
  return {};
}

// One export in a transaction of its own.
Step write_export(MySqlConnection& connection, const ValidatedStagingExport& item,
                  const std::optional<std::string>& schema) {
  if (auto begun = run_text(connection, "START TRANSACTION"); !begun) return begun;
  auto written = write_rows(connection, item, schema);
  if (written) written = run_text(connection, "COMMIT", true);
  if (!written) {
    if (written.error().abandon) return written;
    // Also after a refused COMMIT, so that no transaction stays open under the next export. A failed
    // roll-back is ignored: the export keeps the message of what failed.
    if (auto rolled_back = run_text(connection, "ROLLBACK"); !rolled_back && rolled_back.error().abandon) {
      return rolled_back;
    }
  }
  return written;
}

}  // namespace

StagingBatchResult mysql_insert_staging_batch(const ErpConnectionSettings& settings,
                                              std::span<const ValidatedStagingExport> exports,
                                              const std::optional<std::string>& schema, const CallDeadline& deadline) {
  auto connection = MySqlConnection::open(settings, deadline);
  if (!connection) return fail(StagingBatchError{std::move(connection).error(), {}});
  std::vector<StagingWriteOutcome> outcomes;
  outcomes.reserve(exports.size());
  for (const ValidatedStagingExport& item : exports) {
    auto written = write_export(*connection, item, schema);
    if (!written && written.error().abandon) {
      // The export in flight is of unknown fate (its commit may have reached the server): left unreported.
      return fail(StagingBatchError{std::move(*written.error().abandon), std::move(outcomes), true});
    }
    outcomes.push_back(written ? StagingWriteOutcome::ok() : StagingWriteOutcome::failed(written.error().message));
  }
  (void)connection->close();  // an orderly goodbye; its failure changes nothing written
  return outcomes;
}

}  // namespace brenvia::sync
