/*
 * Shared helpers for the staging write and read paths. They check identifiers, copy connection
 * settings, build quoted table names and INSERT statements with each engine's placeholders, and
 * turn staging values into SQL Server parameters. They also shorten error texts for people and
 * read export-result and importer rows. Every error text goes through cut_message: it is trimmed,
 * capped at 1000 code points, and replaced by a fallback when blank. The row readers use row_text,
 * which accepts string or number cells and yields nothing for any other cell.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-sync/source_query.hpp"
#include "staging_database.hpp"

namespace brenvia::sync {
namespace {

// Only ASCII letters, digits and '_' pass, so any byte of a multi-byte UTF-8 character fails the
// check.
bool is_identifier_byte(char c) noexcept {
  return is_ascii_alnum(c) || c == '_';
}

std::string cut_message(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Blank or all-white-space input becomes the generic write-failed text rather than an empty
  // message.
  if (trimmed.empty()) return std::string(kStagingWriteFailedText);
  // The cap counts code points, not bytes, so the result can be longer than 1000 bytes.
  return std::string(truncate_code_points(trimmed, 1000));
}

}  // namespace

bool is_well_formed_identifier(std::string_view name, std::uint64_t max_length) noexcept {
  // The size is in bytes, but since every byte must be an identifier byte it is also the character
  // count. For example "erp_export" passes and "erp-export" fails at '-'.
  return !name.empty() && name.size() <= max_length && std::all_of(name.begin(), name.end(), is_identifier_byte);
}

ErpConnectionSettings clone_staging_connection(const StagingConnection& connection) {
  ErpConnectionSettings settings;
  settings.host = connection.host;
  settings.port = connection.port;
  settings.database_name = connection.database_name;
  settings.username = connection.username;
  // An absent password stays absent; a present one is handed over as its bytes.
  if (connection.password) {
    settings.password.emplace(std::span<const std::uint8_t>(connection.password->data(), connection.password->size()));
  }
  settings.database_type = connection.engine;
  return settings;
}

std::string quote_staging_table(ErpDatabaseType engine, const std::optional<std::string>& schema,
                                std::string_view table) {
  // Without a schema only the table is quoted. With schema s and table t the result is the quoted
  // s, a dot, then the quoted t.
  if (!schema) return quote_identifier(engine, table);
  return quote_identifier(engine, *schema) + "." + quote_identifier(engine, table);
}

std::string build_insert_statement(ErpDatabaseType engine, const std::optional<std::string>& schema,
                                   const StagingRow& row) {
  std::string columns;
  std::string placeholders;
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    if (i > 0) {
      columns += ", ";
      placeholders += ", ";
    }
    // Column names are appended as given, while the table name goes through quote_staging_table.
    columns += row.values[i].first;
    // Placeholders follow the order of row.values, which the callers bind in that same order. With
    // three values SQL Server gets "@P1, @P2, @P3" and MySQL gets "?, ?, ?".
    placeholders += engine == ErpDatabaseType::SqlServer ? "@P" + std::to_string(i + 1) : std::string("?");
  }
  return "INSERT INTO " + quote_staging_table(engine, schema, row.table) + " (" + columns + ") VALUES (" +
         placeholders + ")";
}

SqlServerParameter staging_sqlserver_parameter(const StagingValue& value) {
  using Kind = StagingValue::Kind;
  switch (value.kind) {
    case Kind::Integer:
      return SqlServerParameter::of_bigint(value.integer);
    case Kind::Date: {
      // A Date value without a date is sent as a typed null date.
      if (!value.date) return SqlServerParameter::of_date(std::nullopt);
      return SqlServerParameter::of_date(date_text(static_cast<int>(value.date->year()),
                                                   static_cast<unsigned>(value.date->month()),
                                                   static_cast<unsigned>(value.date->day())));
    }
    case Kind::DateTime: {
      if (!value.date_time) return SqlServerParameter::of_datetime(std::nullopt);
      // The floors drop the sub-second part and split the moment into a day and the time since
      // midnight. For example 13:05:09.750 after midnight gives "T13:05:09", which is appended to
      // the day's date text.
      const auto moment = std::chrono::floor<std::chrono::seconds>(*value.date_time);
      const auto day = std::chrono::floor<std::chrono::days>(moment);
      const std::chrono::year_month_day date(day);
      const std::chrono::hh_mm_ss clock(moment - day);
      char text[32];
      std::snprintf(text, sizeof text, "T%02d:%02d:%02d", static_cast<int>(clock.hours().count()),
                    static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
      return SqlServerParameter::of_datetime(date_text(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                                       static_cast<unsigned>(date.day())) +
                                             text);
    }
    case Kind::Text:
    case Kind::Decimal:
      // Text and Decimal leave the switch and are both sent as text below.
      break;
  }
  return SqlServerParameter::of_text(value.text);
}

std::string staging_error_message(ErpDatabaseType engine, const DatabaseClientError& error) {
  // Only a server-reported error keeps its own text; every other client error is classified and
  // shown as its code's text.
  if (error.kind == DatabaseClientErrorKind::server) return cut_message(error.message);
  const AgentError classified =
      engine == ErpDatabaseType::SqlServer ? classify_sqlserver_error(error, true) : classify_mysql_error(error, true);
  return cut_message(agent_error_code_text(classified.code));
}

std::string staging_error_message(const AgentError& error) {
  if (error.message && !trim_white_space(*error.message).empty()) {
    // A server-reported error arrives as "数据库返回 <number>：<server text>": keep the server's text.
    std::string_view text = *error.message;
    constexpr std::string_view kPrefix = "数据库返回 ";
    constexpr std::string_view kColon = "：";
    if (text.starts_with(kPrefix)) {
      // Everything up to and including the first full-width colon is dropped. If the prefix has no
      // colon after it, the whole text is kept.
      if (const auto colon = text.find(kColon); colon != std::string_view::npos) text.remove_prefix(colon + kColon.size());
    }
    return cut_message(text);
  }
  return cut_message(agent_error_code_text(error.code));
}

std::optional<std::string> row_text(const ErpRow& row, std::string_view column) {
  const ErpRow* value = row.find(column);
  if (value == nullptr) return std::nullopt;
  // A number cell is returned as its text form, so numeric ids and times read the same way as
  // strings.
  if (const std::string* text = value->as_string()) return *text;
  if (const json::NumText* number = value->as_number()) return number->text;
  return std::nullopt;
}

// For example "10:15:30.250" gives "10:15:30", and a text without a dot is returned whole.
std::string text_before_dot(std::string_view text) { return std::string(text.substr(0, text.find('.'))); }

Result<cloud::ErpExportResult, AgentError> read_export_result_row(const ErpRow& row) {
  auto export_id = row_text(row, "export_id");
  // A missing export_id, or one that fails is_public_id, makes the whole row invalid.
  if (!export_id || !is_public_id(*export_id)) return fail(AgentError::of(AgentErrorCode::ERP_ROW_INVALID));
  cloud::ErpExportResult result;
  result.export_id = std::move(*export_id);
  if (auto processed = row_text(row, "erp_processed_at")) result.erp_processed_at = text_before_dot(*processed);
  // Blank messages are left unset; others keep their white space and are capped at 1000 code
  // points.
  if (auto message = row_text(row, "erp_error_message"); message && !trim_white_space(*message).empty()) {
    result.erp_error_message = std::string(truncate_code_points(*message, 1000));
  }
  if (auto customer = row_text(row, "erp_customer_id")) {
    // The customer id is stored trimmed, and a blank one is left unset.
    const std::string_view trimmed = trim_white_space(*customer);
    if (!trimmed.empty()) result.erp_customer_id = std::string(trimmed);
  }
  return result;
}

Result<cloud::StagingImporterHeartbeatV1, AgentError> read_importer_row(const ErpRow& row) {
  auto name = row_text(row, "importer_name");
  if (!name || trim_white_space(*name).empty()) return fail(AgentError::of(AgentErrorCode::ERP_ROW_INVALID));
  auto last_run = row_text(row, "last_run_at");
  // last_run_at only has to be present; its text is not checked here beyond the cut at the first
  // dot.
  if (!last_run) return fail(AgentError::of(AgentErrorCode::ERP_ROW_INVALID));
  cloud::StagingImporterHeartbeatV1 heartbeat;
  // The name was checked non-blank above but is stored untrimmed and capped at 64 code points.
  heartbeat.importer_name = std::string(truncate_code_points(*name, 64));
  heartbeat.last_run_at = text_before_dot(*last_run);
  // A last_message is kept even when blank, capped at 500 code points.
  if (auto message = row_text(row, "last_message")) {
    heartbeat.last_message = std::string(truncate_code_points(*message, 500));
  }
  return heartbeat;
}

}  // namespace brenvia::sync
