// The staging database client (中间库): the idempotent batch write of validated exports, the staging query
// operations, and the small helpers they share (table quoting, INSERT building, parameter conversion, the
// per-export failure text, the readers of returned rows).
//
// The write: one connection per batch, one transaction per export. Each transaction first takes a lock on the
// export's key in its header table and looks for an existing header row; an export already present is left
// alone and counts as written, so a repeated delivery (after a time-out, a crash, a second claim) never writes
// twice. Values are always bound; table names come from the contract or from checked identifiers and are
// quoted; no text from the cloud is ever pasted into SQL.
//
//   auto outcomes = write_staging_batch(connection, exports);
//   if (!outcomes) { /* outcomes.error().settled: exports whose fate is certain */ }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent-cloud/staging_exchange.hpp"
#include "agent-cloud/staging_records.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/staging_call_timeout.hpp"
#include "database_engines.hpp"
#include "sqlserver_connection.hpp"
#include "staging_contract.hpp"

namespace brenvia::sync {

using StagingConnection = cloud::StagingConnectionSettings;

// Written (no message) or failed with a message of at most 1000 characters.
struct StagingWriteOutcome {
  bool written = false;
  std::string message;

  static StagingWriteOutcome ok() { return {true, {}}; }
  static StagingWriteOutcome failed(std::string message) { return {false, std::move(message)}; }
  friend bool operator==(const StagingWriteOutcome&, const StagingWriteOutcome&) = default;
};

// A batch write that ended as a whole. `settled` holds the outcomes of the leading exports whose fate is
// certain (committed, or certainly not committed) before the call ended; the exports after them are of
// unknown fate and must not be reported, so that the claim lease returns them and the idempotent write
// settles them. Empty when the connection could not be opened.
struct StagingBatchError {
  AgentError error;
  std::vector<StagingWriteOutcome> settled;
  // A connection was opened: from then on an export may have been written although nothing settled
  // (the deadline or a broken connection can strike inside a COMMIT). False: nothing was written at all.
  bool opened = false;
};

// ---- Helpers ----------------------------------------------------------------------------------------------

inline constexpr std::string_view kStagingWriteFailedText = "写入中间库失败";

// 1 to max_length bytes, each an ASCII letter, digit or "_".
bool is_well_formed_identifier(std::string_view name, std::uint64_t max_length) noexcept;

// An owned copy of the connection settings (no schema, no identifier limit).
ErpConnectionSettings clone_staging_connection(const StagingConnection& connection);
// [s].[t] / [t] on SQL Server, `s`.`t` / `t` on MySQL, each name quoted by quote_identifier (callers pass
// only well-formed identifiers or the contract's own names, in which nothing needs escaping).
std::string quote_staging_table(ErpDatabaseType engine, const std::optional<std::string>& schema,
                                std::string_view table);
// "INSERT INTO <table> (a, b) VALUES (@P1, @P2)" on SQL Server, "... VALUES (?, ?)" on MySQL.
std::string build_insert_statement(ErpDatabaseType engine, const std::optional<std::string>& schema,
                                   const StagingRow& row);
SqlServerParameter staging_sqlserver_parameter(const StagingValue& value);
// The server's own text for a server-reported error, else the wire text of its classification as a
// statement error; trimmed, "写入中间库失败" when blank, at most 1000 characters.
std::string staging_error_message(ErpDatabaseType engine, const DatabaseClientError& error);
// The same from an already classified error (the SQL Server client hands those out).
std::string staging_error_message(const AgentError& error);

// A string as it is, a number as its decimal text; anything else or a missing key gives none.
std::optional<std::string> row_text(const ErpRow& row, std::string_view column);
std::string text_before_dot(std::string_view text);
Result<cloud::ErpExportResult, AgentError> read_export_result_row(const ErpRow& row);
Result<cloud::StagingImporterHeartbeatV1, AgentError> read_importer_row(const ErpRow& row);

// ---- Probe and reads ---------------------------------------------------------------------------------------

// What the probe learns of the server; product_name is always set ("Microsoft SQL Server", "MySQL" or
// "MariaDB"), charset only on MySQL.
using StagingServerInfo = cloud::StagingServerProbeV1;
using StagingColumnInfo = cloud::StagingColumnProbeV1;  // name <= 128 characters, data type <= 64
using StagingTableInfo = cloud::StagingTableProbeV1;    // the expected name as given, at most 200 columns

struct StagingProbeResult {
  StagingServerInfo server;
  std::vector<StagingTableInfo> tables;  // one per expected table, in the order given
};

// A header table to read results back from, with its key column (contract constants, never configuration).
struct StagingResultTable {
  std::string_view table;
  std::string_view key_column;
};

inline constexpr StagingResultTable kStagingResultTables[] = {
    {"bv_customer", "profile_id"}, {"bv_order", "order_id"}, {"bv_return", "return_id"}};
inline constexpr std::uint64_t kStagingImporterRowLimit = 50;

// The version up to its first "." or "-"; none when absent or that part is empty.
std::optional<std::string> major_version_of(const std::optional<std::string>& version);
// column_name and data_type required (cut to 128 / 64 characters); max_length only as a 64-bit integer;
// nullable true for exactly "YES".
std::optional<StagingColumnInfo> read_column_row(const ErpRow& row);

// The asynchronous-style operations: one connection, run under the caller's deadline.
Result<StagingProbeResult, AgentError> probe_staging_schema(const ErpConnectionSettings& settings,
                                                            const std::optional<std::string>& schema,
                                                            std::span<const std::string> expected_tables,
                                                            const CallDeadline& deadline);
// Rows {export_id, erp_processed_at, erp_error_message, erp_customer_id} of every table in order, at most
// `limit` per table, pushed at or after `since`, processed or failed by the ERP side, newest first.
RowsResult query_staging_export_results(const ErpConnectionSettings& settings, const std::optional<std::string>& schema,
                                        std::span<const StagingResultTable> tables, StagingLocalDateTime since,
                                        std::uint64_t limit, const CallDeadline& deadline);
// Rows {importer_name, last_run_at, last_message}, at most 50, by importer name.
RowsResult query_staging_importer_heartbeat(const ErpConnectionSettings& settings,
                                            const std::optional<std::string>& schema, const CallDeadline& deadline);

// The entry points: schema (and for the probe every expected table) checked as a well-formed identifier
// first (INVALID_SERVER_RESPONSE, nothing opened), then one call under 120 s (ERP_DATABASE_TIMEOUT).
Result<StagingProbeResult, AgentError> probe_staging_database(const StagingConnection& connection,
                                                              std::span<const std::string> expected_tables,
                                                              std::uint32_t timeout_seconds = kStagingCallTimeoutSeconds);
// Each row read with read_export_result_row; the first unreadable row fails the read (ERP_ROW_INVALID).
Result<std::vector<cloud::ErpExportResult>, AgentError> read_staging_export_results(
    const StagingConnection& connection, std::span<const StagingResultTable> tables, StagingLocalDateTime since,
    std::uint64_t limit, std::uint32_t timeout_seconds = kStagingCallTimeoutSeconds);
// Each row read with read_importer_row; the first unreadable row fails the read (ERP_ROW_INVALID).
Result<std::vector<cloud::StagingImporterHeartbeatV1>, AgentError> read_staging_importer_heartbeat(
    const StagingConnection& connection, std::uint32_t timeout_seconds = kStagingCallTimeoutSeconds);

// ---- Operations -------------------------------------------------------------------------------------------

using StagingBatchResult = Result<std::vector<StagingWriteOutcome>, StagingBatchError>;

// Writes the exports in order on one connection, one transaction each; one outcome per export. Fails as a
// whole only when the connection cannot be opened or the deadline passes.
StagingBatchResult insert_staging_batch(const ErpConnectionSettings& settings,
                                        std::span<const ValidatedStagingExport> exports,
                                        const std::optional<std::string>& schema, const CallDeadline& deadline);

// The entry point: checks the schema name (INVALID_SERVER_RESPONSE, nothing opened), then writes under one
// deadline of 120 s (ERP_DATABASE_TIMEOUT when it passes).
StagingBatchResult write_staging_batch(const StagingConnection& connection,
                                       std::span<const ValidatedStagingExport> exports,
                                       std::uint32_t timeout_seconds = kStagingCallTimeoutSeconds);

// The engine back ends of the batch write.
StagingBatchResult mysql_insert_staging_batch(const ErpConnectionSettings& settings,
                                              std::span<const ValidatedStagingExport> exports,
                                              const std::optional<std::string>& schema, const CallDeadline& deadline);
StagingBatchResult sqlserver_insert_staging_batch(const ErpConnectionSettings& settings,
                                                  std::span<const ValidatedStagingExport> exports,
                                                  const std::optional<std::string>& schema,
                                                  const CallDeadline& deadline);

}  // namespace brenvia::sync
