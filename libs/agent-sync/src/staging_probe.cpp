// The staging probe: what server and database the staging connection reaches and which columns the expected
// tables have. Read-only, two statements at most; it judges nothing.
#include <charconv>
#include <string>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "staging_probe.hpp"
#include "staging_query.hpp"

namespace brenvia::sync {
namespace {

// Once a table holds this many columns, group_table_columns stops scanning rows for it.
constexpr std::size_t kMaxColumnsPerTable = 200;
// The head ends at "TABLE_SCHEMA = " so that column_query can append the engine's schema
// expression and the opening of the IN list. The tail closes that list.
constexpr std::string_view kColumnQueryHead =
    "SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name, DATA_TYPE AS data_type, "
    "CHARACTER_MAXIMUM_LENGTH AS max_length, IS_NULLABLE AS is_nullable FROM INFORMATION_SCHEMA.COLUMNS "
    "WHERE TABLE_SCHEMA = ";
constexpr std::string_view kColumnQueryTail = ") ORDER BY TABLE_NAME, ORDINAL_POSITION";

std::optional<std::int64_t> signed_integer_text(std::string_view text) noexcept {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Input that is empty, has trailing characters, or overflows std::int64_t gives nothing. For
  // example "255" gives 255 and "12abc" gives nothing.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string server_query(ErpDatabaseType engine) {
  if (engine == ErpDatabaseType::SqlServer) {
    return "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(128)) AS product_version, "
           "CAST(DATABASEPROPERTYEX(DB_NAME(), 'Collation') AS NVARCHAR(128)) AS collation";
  }
  // MySQL also reports the charset; the SQL Server query has no charset column, and server_info
  // reads it only for the other engine.
  return "SELECT VERSION() AS product_version, @@collation_database AS collation, @@character_set_database AS charset";
}

// The schema first (COALESCE picks the default for a NULL), then one placeholder per table.
std::string column_query(ErpDatabaseType engine, std::size_t table_count) {
  const bool sqlserver = engine == ErpDatabaseType::SqlServer;
  std::string sql(kColumnQueryHead);
  sql += sqlserver ? "COALESCE(@P1, SCHEMA_NAME()) AND TABLE_NAME IN (" : "COALESCE(?, DATABASE()) AND TABLE_NAME IN (";
  for (std::size_t i = 0; i < table_count; ++i) {
    if (i > 0) sql += ", ";
    // With two tables SQL Server ends with "IN (@P2, @P3)" after @P1 for the schema, and MySQL
    // with "IN (?, ?)". A count of zero would leave "IN ()", which probe_staging_schema avoids.
    sql += sqlserver ? "@P" + std::to_string(i + 2) : std::string("?");
  }
  sql += kColumnQueryTail;
  return sql;
}

StagingServerInfo server_info(ErpDatabaseType engine, const ErpRows& rows) {
  StagingServerInfo info;
  // With no row the text fields stay unset, but the product name is still chosen below.
  if (!rows.empty()) {
    const ErpRow& row = rows.front();
    info.product_version = row_text(row, "product_version");
    info.collation = row_text(row, "collation");
    if (engine != ErpDatabaseType::SqlServer) info.charset = row_text(row, "charset");
  }
  if (engine == ErpDatabaseType::SqlServer) {
    info.product_name = "Microsoft SQL Server";
  } else {
    // A missing version, or one without "MariaDB" in it, is reported as MySQL.
    const bool mariadb = info.product_version && info.product_version->find("MariaDB") != std::string::npos;
    info.product_name = mariadb ? "MariaDB" : "MySQL";
  }
  info.major_version = major_version_of(info.product_version);
  return info;
}

}  // namespace

std::optional<std::string> major_version_of(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  const std::string_view text = *version;
  // The head runs up to the first '.' or '-'. For example "12.3-x" gives "12", and a version
  // starting with '.' gives nothing.
  const std::string_view head = text.substr(0, text.find_first_of(".-"));
  if (head.empty()) return std::nullopt;
  return std::string(head);
}

std::optional<StagingColumnInfo> read_column_row(const ErpRow& row) {
  auto name = row_text(row, "column_name");
  auto data_type = row_text(row, "data_type");
  // A row without a column name or data type is skipped by the caller rather than failing the
  // probe.
  if (!name || !data_type) return std::nullopt;
  StagingColumnInfo column;
  column.name = std::string(truncate_code_points(*name, 128));
  column.data_type = std::string(truncate_code_points(*data_type, 64));
  // max_length is set only from a number cell that parses as a signed 64-bit integer. A NULL, a
  // string or an out-of-range number leaves it unset.
  if (const ErpRow* length = row.find("max_length"); length != nullptr) {
    if (const json::NumText* number = length->as_number()) column.max_length = signed_integer_text(number->text);
  }
  // Only the exact text "YES" means nullable. Any other text gives false, and a missing cell
  // leaves the default.
  if (const auto nullable = row_text(row, "is_nullable")) column.nullable = *nullable == "YES";
  return column;
}

namespace staging {

// Each expected table, in the given order, scans all rows and matches table names by ASCII
// case-insensitive comparison. Columns keep the query's row order, and a table listed twice
// appears twice.
std::vector<StagingTableInfo> group_table_columns(std::span<const std::string> expected_tables,
                                                  const ErpRows& column_rows) {
  std::vector<StagingTableInfo> tables;
  tables.reserve(expected_tables.size());
  for (const std::string& expected : expected_tables) {
    StagingTableInfo table;
    table.name = expected;
    for (const ErpRow& row : column_rows) {
      if (table.columns.size() >= kMaxColumnsPerTable) break;
      const auto name = row_text(row, "table_name");
      if (!name || !ascii_iequals(*name, expected)) continue;
      if (auto column = read_column_row(row)) table.columns.push_back(std::move(*column));
    }
    // A table counts as existing only if at least one of its rows could be read as a column.
    table.exists = !table.columns.empty();
    tables.push_back(std::move(table));
  }
  return tables;
}

}  // namespace staging

Result<StagingProbeResult, AgentError> probe_staging_schema(const ErpConnectionSettings& settings,
                                                            const std::optional<std::string>& schema,
                                                            std::span<const std::string> expected_tables,
                                                            const CallDeadline& deadline) {
  const ErpDatabaseType engine = settings.database_type;
  // The callable runs at most two queries on one connection, server information first. The first
  // failure ends the probe with its error.
  return staging::on_staging_connection(
      settings, deadline, [&](auto&& query) -> Result<StagingProbeResult, AgentError> {
        auto server_rows = query(server_query(engine), {});
        if (!server_rows) return fail(std::move(server_rows).error());
        ErpRows column_rows;
        // Without expected tables no column query is sent, and the result lists no tables.
        if (!expected_tables.empty()) {
          std::vector<StagingValue> parameters;
          parameters.reserve(expected_tables.size() + 1);
          // The schema is always the first parameter, so an absent schema is sent as NULL for
          // COALESCE.
          parameters.push_back(StagingValue::of_text(schema));
          for (const std::string& table : expected_tables) parameters.push_back(StagingValue::of_text(table));
          auto rows = query(column_query(engine, expected_tables.size()), parameters);
          if (!rows) return fail(std::move(rows).error());
          column_rows = std::move(*rows);
        }
        return StagingProbeResult{server_info(engine, *server_rows),
                                  staging::group_table_columns(expected_tables, column_rows)};
      });
}

}  // namespace brenvia::sync
