/*
 * Checks the configured ERP source SQL and builds the statements that run it against the ERP
 * database. Every run_ and for_each_ entry point first validates the source, then strips trailing
 * semicolons with prepare_source_sql. It may wrap the query as a derived table named sync_source,
 * filtered by a date or by a key list, and finally hands the statement to run_database_call under
 * the command timeout. Bulk and streamed reads use the full validate_source_query; key lookups use
 * the lighter validate_key_lookup_query. Every refusal carries ERP_CONFIGURATION_MISSING.
 */
#include "agent-sync/source_query.hpp"

#include <algorithm>
#include <array>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::sync {
namespace {

// Text left over from a query template; its presence means the source was never filled in. The
// search runs on ASCII-lowercased text, which leaves these non-ASCII entries unchanged.
constexpr std::array<std::string_view, 5> kTemplatePlaceholders = {"xxx(表名)", "外部商品id字段", "订单id字段",
                                                                   "复核台字段", "复核完成时间字段"};
// Matched as substrings after ASCII uppercasing, so any spelling case counts, as does an
// occurrence inside a name or a comment.
constexpr std::array<std::string_view, 3> kDirtyReadHints = {"NOLOCK", "READ UNCOMMITTED", "READUNCOMMITTED"};
// The kinds whose figures must not come from uncommitted data.
constexpr std::array<std::string_view, 6> kNoDirtyReadTypes = {
    "ProductStockSnapshot", "ErpInventorySnapshot", "ErpCustomer", "ErpCustomerDocument",
    "EnterpriseOrderReviewFact", "EnterpriseOrderReviewStationCatalog"};
// Only these three kinds are held to the dirty-read rule on the key-lookup path.
constexpr std::array<std::string_view, 3> kNoDirtyReadLookupTypes = {"ErpCustomer", "ErpCustomerDocument",
                                                                     "ProductStockSnapshot"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& texts) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The start word followed directly by a blank, line feed or carriage return (a tab does not count).
bool starts_statement(std::string_view lowered) {
  for (std::string_view word : {std::string_view("select"), std::string_view("with")}) {
    // The strict size check guarantees a character follows the word, so a text that is just
    // "select" is refused.
    if (lowered.size() > word.size() && lowered.substr(0, word.size()) == word) {
      const char next = lowered[word.size()];
      if (next == ' ' || next == '\n' || next == '\r') return true;
    }
  }
  return false;
}

// Control characters other than tab, line feed and carriage return.
bool contains_forbidden_control(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto decoded = decode_utf8_at(text, offset);
    // An undecodable byte is skipped one at a time rather than refused; only decoded control
    // characters count.
    if (!decoded) {
      ++offset;
      continue;
    }
    const char32_t c = decoded->value;
    if (is_control(c) && c != U'\t' && c != U'\n' && c != U'\r') return true;
    offset += decoded->length;
  }
  return false;
}

bool is_known_object_type(std::string_view object_type) {
  return std::any_of(kErpSourceKinds.begin(), kErpSourceKinds.end(),
                     [&](const ErpSourceKind& kind) { return kind.object_type == object_type; });
}

// Every validation failure maps to this single code, so callers cannot tell which rule was broken.
AgentError refused() { return AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING); }

}  // namespace

bool contains_template_placeholder(std::string_view text) { return contains_any(ascii_lowercase(text), kTemplatePlaceholders); }

bool contains_dirty_read_hint(std::string_view text) { return contains_any(ascii_uppercase(text), kDirtyReadHints); }

std::string_view prepare_source_sql(std::string_view command_text) {
  std::string_view sql = trim_white_space(command_text);
  while (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  return trim_white_space(sql);
}

Result<void, AgentError> validate_source_query(const ErpSourceConfiguration& source) {
  const std::string_view text = trim_white_space(source.command_text);
  // The semicolon test runs on the prepared text, so trailing semicolons pass but any inner one
  // refuses the source. Together with the start-word test, this keeps the text to one SELECT or
  // WITH statement that can be wrapped as a derived table.
  const bool valid = !text.empty() && text.size() <= kMaxSourceSqlBytes && source.enabled &&
                     starts_statement(ascii_lowercase(text)) &&
                     prepare_source_sql(text).find(';') == std::string_view::npos &&
                     !contains_forbidden_control(text) && !contains_template_placeholder(text) &&
                     is_known_object_type(source.object_type) &&
                     !(is_one_of(source.object_type, kNoDirtyReadTypes) && contains_dirty_read_hint(text));
  if (!valid) return fail(refused());
  return {};
}

// This check skips the size, control-character and inner-semicolon tests. It also requires only a
// leading "select" or "with", with no character after it; run_source_query_for_keys adds its own
// stricter test on the prepared text.
Result<void, AgentError> validate_key_lookup_query(const ErpSourceConfiguration& source) {
  const std::string_view raw = source.command_text;
  if (!source.enabled) return fail(refused());
  // The target field becomes the key column of the IN filter, so only these two names are allowed.
  if (source.target_field != "sourceGoodsCode" && source.target_field != "sourceCustomerId") return fail(refused());
  if (contains_template_placeholder(raw)) return fail(refused());
  const std::string lowered = ascii_lowercase(trim_white_space(raw));
  if (!lowered.starts_with("select") && !lowered.starts_with("with")) return fail(refused());
  if (is_one_of(source.object_type, kNoDirtyReadLookupTypes) && contains_dirty_read_hint(raw)) return fail(refused());
  return {};
}

// Escapes by doubling the closing quote. On SQL Server "a]b" becomes "[a]]b]"; on any other engine
// "a`b" becomes "`a``b`".
std::string quote_identifier(ErpDatabaseType engine, std::string_view name) {
  const char open = engine == ErpDatabaseType::SqlServer ? '[' : '`';
  const char close = engine == ErpDatabaseType::SqlServer ? ']' : '`';
  std::string quoted(1, open);
  for (const char c : name) {
    quoted += c;
    if (c == close) quoted += c;
  }
  quoted += close;
  return quoted;
}

std::string since_date_statement(ErpDatabaseType engine, std::string_view sql, std::string_view column,
                                 std::chrono::year_month_day since) {
  // The source query becomes a derived table, so the filter applies to its output columns and not
  // to the tables inside it.
  std::string statement = "SELECT * FROM (";
  statement += sql;
  statement += ") AS sync_source WHERE ";
  statement += quote_identifier(engine, column);
  statement += " >= '";
  // The date goes in as a quoted literal built from the numbers, so no parameter is needed.
  statement += date_text(static_cast<int>(since.year()), static_cast<unsigned>(since.month()),
                         static_cast<unsigned>(since.day()));
  statement += "'";
  return statement;
}

std::string key_lookup_statement(ErpDatabaseType engine, std::string_view sql, std::string_view key_field,
                                 std::size_t key_count) {
  std::string statement = "SELECT * FROM (";
  statement += sql;
  statement += ") AS sync_source WHERE ";
  statement += quote_identifier(engine, key_field);
  statement += " IN (";
  // On SQL Server three keys give "IN (@P1, @P2, @P3)", the names sp_executesql declares in order;
  // other engines get "IN (?, ?, ?)".
  for (std::size_t i = 0; i < key_count; ++i) {
    if (i > 0) statement += ", ";
    if (engine == ErpDatabaseType::SqlServer) statement += "@P" + std::to_string(i + 1);
    else statement += "?";
  }
  statement += ")";
  return statement;
}

RowsResult run_source_query(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                            const ErpSourceConfiguration& source) {
  auto valid = validate_source_query(source);
  if (!valid) return fail(std::move(valid).error());
  // Validation reads the raw text, but only the prepared text is sent.
  const std::string_view sql = prepare_source_sql(source.command_text);
  return run_database_call(command_timeout_seconds,
                           [&](const CallDeadline& deadline) { return query_rows(settings, sql, deadline); });
}

RowsResult run_source_query_since_date(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                                       const ErpSourceConfiguration& source, std::string_view column,
                                       std::chrono::year_month_day since) {
  auto valid = validate_source_query(source);
  if (!valid) return fail(std::move(valid).error());
  const std::string statement =
      since_date_statement(settings.database_type, prepare_source_sql(source.command_text), column, since);
  return run_database_call(command_timeout_seconds,
                           [&](const CallDeadline& deadline) { return query_rows(settings, statement, deadline); });
}

StreamResult for_each_source_row(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                                 const ErpSourceConfiguration& source, const RowSink& sink) {
  auto valid = validate_source_query(source);
  if (!valid) return fail(std::move(valid).error());
  const std::string_view sql = prepare_source_sql(source.command_text);
  return run_database_call(command_timeout_seconds,
                           [&](const CallDeadline& deadline) { return stream_rows(settings, sql, deadline, sink); });
}

StreamResult for_each_source_row_since_date(const ErpConnectionSettings& settings,
                                            std::uint32_t command_timeout_seconds,
                                            const ErpSourceConfiguration& source, std::string_view column,
                                            std::chrono::year_month_day since, const RowSink& sink) {
  auto valid = validate_source_query(source);
  if (!valid) return fail(std::move(valid).error());
  const std::string statement =
      since_date_statement(settings.database_type, prepare_source_sql(source.command_text), column, since);
  return run_database_call(command_timeout_seconds, [&](const CallDeadline& deadline) {
    return stream_rows(settings, statement, deadline, sink);
  });
}

RowsResult run_source_query_for_keys(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                                     const ErpSourceConfiguration& source, std::span<const std::string> keys) {
  auto valid = validate_key_lookup_query(source);
  if (!valid) return fail(std::move(valid).error());
  // An empty key list would yield "IN ()", so at least one key and at most kMaxLookupKeys are
  // required.
  if (keys.empty() || keys.size() > kMaxLookupKeys) return fail(refused());
  const std::string_view sql = prepare_source_sql(source.command_text);
  // Seven characters are enough to check "select" plus its separator; "with " needs only five, so
  // "with\n" is refused here.
  const std::string lowered = ascii_lowercase(sql.substr(0, 7));
  if (!lowered.starts_with("select ") && !lowered.starts_with("select\n") && !lowered.starts_with("with ")) {
    return fail(refused());
  }
  // The statement's placeholders count equals keys.size(), and the keys are passed alongside as
  // the bound values in the same order.
  const std::string statement = key_lookup_statement(settings.database_type, sql, source.target_field, keys.size());
  return run_database_call(command_timeout_seconds, [&](const CallDeadline& deadline) {
    return query_rows_by_keys(settings, statement, keys, deadline);
  });
}

RowsResult run_source_query_limited(const ErpConnectionSettings& settings, std::uint32_t command_timeout_seconds,
                                    const ErpSourceConfiguration& source) {
  auto valid = validate_source_query(source);
  if (!valid) return fail(std::move(valid).error());
  const std::string_view sql = prepare_source_sql(source.command_text);
  return run_database_call(command_timeout_seconds, [&](const CallDeadline& deadline) {
    // The row cap kPreviewQueryLimit is applied by the back end's query_rows_limited, not by
    // rewriting the SQL here.
    return query_rows_limited(settings, sql, kPreviewQueryLimit, deadline);
  });
}

}  // namespace brenvia::sync
