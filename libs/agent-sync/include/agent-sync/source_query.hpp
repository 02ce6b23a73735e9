// The organisation's configured SQL: the checks it must pass before it reaches a database, and the four
// forms in which it runs (whole, since a date, for a list of keys, capped for a preview). The date and key
// forms wrap the statement as a derived table named sync_source and filter outside it; the outside input of
// those filters travels as a quoted identifier the service names itself, a formatted date, or bound values.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-sync/erp_database.hpp"
#include "agent-sync/erp_sync_context.hpp"

namespace brenvia::sync {

inline constexpr std::size_t kMaxSourceSqlBytes = 65536;
inline constexpr std::size_t kMaxLookupKeys = 200;
inline constexpr std::uint64_t kPreviewQueryLimit = 11;

// Whether the text holds a placeholder of the cloud's SQL templates (ASCII letters compared without case).
bool contains_template_placeholder(std::string_view text);
// Whether the text holds NOLOCK, READ UNCOMMITTED or READUNCOMMITTED anywhere (ASCII letters without case).
bool contains_dirty_read_hint(std::string_view text);

// The full check of a source's SQL: ERP_CONFIGURATION_MISSING when any rule is broken.
Result<void, AgentError> validate_source_query(const ErpSourceConfiguration& source);
// The lighter check before key lookups.
Result<void, AgentError> validate_key_lookup_query(const ErpSourceConfiguration& source);

// commandText trimmed, trailing ";" removed one by one, trimmed again.
std::string_view prepare_source_sql(std::string_view command_text);

// An identifier between the engine's quote characters ([name] or `name`); a closing quote character inside
// the name is doubled, so the name can never end the quoting early.
std::string quote_identifier(ErpDatabaseType engine, std::string_view name);

// The wrapped statements (the SQL already prepared).
std::string since_date_statement(ErpDatabaseType engine, std::string_view sql, std::string_view column,
                                 std::chrono::year_month_day since);
std::string key_lookup_statement(ErpDatabaseType engine, std::string_view sql, std::string_view key_field,
                                 std::size_t key_count);

// The four run forms: validate, build the statement, run it as one database call under the command time-out.
RowsResult run_source_query(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                            const ErpSourceConfiguration& source);
RowsResult run_source_query_since_date(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                                       const ErpSourceConfiguration& source, std::string_view column,
                                       std::chrono::year_month_day since);
RowsResult run_source_query_for_keys(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                                     const ErpSourceConfiguration& source, std::span<const std::string> keys);
// The whole and since-date forms streamed: each row goes to `sink` as it arrives and none is kept, so a large
// result costs the memory of one row. A sink's error ends the read (the connection is dropped) and is returned.
// Gives the number of rows the sink took.
StreamResult for_each_source_row(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                                 const ErpSourceConfiguration& source, const RowSink& sink);
StreamResult for_each_source_row_since_date(const ErpConnectionSettings& settings,
                                            std::uint32_t command_timeout_seconds,
                                            const ErpSourceConfiguration& source, std::string_view column,
                                            std::chrono::year_month_day since, const RowSink& sink);
// At most 11 rows, for the preview.
RowsResult run_source_query_limited(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                                    const ErpSourceConfiguration& source);

}  // namespace brenvia::sync
