/*
 * Runs the ERP connection test and the source preview for a device token. Both first load the sync
 * context, which authorizes the token and validates the cloud configuration, and both fail when it
 * has no connection. A preview runs one source query. build_erp_source_preview then keeps at most
 * kPreviewRows rows and kPreviewColumns columns taken from the first row and cuts long text cells.
 * It drops rows from the end, then columns, until the JSON fits kPreviewJsonBytes. truncated is
 * set whenever anything is cut.
 */
#include "agent-sync/erp_source_preview.hpp"

#include <algorithm>
#include <chrono>

#include "agent-core/unicode.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/source_query.hpp"

namespace brenvia::sync {
namespace {

AgentError configuration_missing() { return AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING); }
AgentError invalid_response() { return AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// Matches the column name exactly; a row that is not an object is left as it is.
void remove_column(ErpRow& row, std::string_view column) {
  if (auto* members = row.as_object()) {
    std::erase_if(*members, [&](const ErpRow::Member& m) { return m.first == column; });
  }
}

// The customer document source has its own slot and takes an optional customer id. Every other
// source is looked up by key text among the regular sources and refuses an id. The caller checks
// that the connection is set.
RowsResult preview_rows(const ErpSyncConfiguration& configuration, const ErpSourceSelectionV1& selection) {
  const auto& settings = *configuration.connection;
  const auto timeout = configuration.command_timeout_seconds;
  const std::string_view key = erp_source_key_text(selection.source_key);
  if (selection.source_key == ErpSourceKeyV1::erpCustomerDocument) {
    if (!configuration.customer_document_source) return fail(configuration_missing());
    const auto& source = *configuration.customer_document_source;
    // Without a customer id, customer documents run the same limited query as the other sources.
    if (!selection.source_customer_id) return run_source_query_limited(settings, timeout, source);
    const std::string_view id = trim_white_space(*selection.source_customer_id);
    // The id must trim to 1 to 64 bytes with no control characters; otherwise the request fails as
    // invalid_response.
    if (id.empty() || id.size() > 64 || contains_control(id)) return fail(invalid_response());
    auto valid = validate_source_query(source);
    if (!valid) return fail(std::move(valid).error());
    const std::vector<std::string> keys = {std::string(id)};
    return run_source_query_for_keys(settings, timeout, source, keys);
  }
  const auto& sources = configuration.sources;
  const auto found = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.key == key; });
  if (found == sources.end()) return fail(configuration_missing());
  // A customer id only has meaning for customer documents.
  if (selection.source_customer_id) return fail(invalid_response());
  return run_source_query_limited(settings, timeout, *found);
}

}  // namespace

Result<void, AgentError> test_erp_connection(const ErpConnectionSettings& settings,
                                             std::uint32_t command_timeout_seconds) {
  // The probe runs under run_database_call with the configured command timeout.
  return run_database_call(command_timeout_seconds, [&](const CallDeadline& deadline) {
    return probe_database_select_one(settings, deadline);
  });
}

Result<ErpConnectionTestOutcome, AgentError> test_erp_connection_command(
    std::string_view token, const cloud::DeviceAuthorizer& authorizer,
    const cloud::ErpConfigurationSource& configuration_source) {
  auto context = load_erp_sync_context(token, authorizer, configuration_source);
  if (!context) return fail(std::move(context).error());
  const auto& configuration = context->configuration;
  if (!configuration.connection) return fail(configuration_missing());
  // Only the connection test is timed, not the loading of the context; a negative count is clamped
  // to 0.
  const auto started = std::chrono::steady_clock::now();
  auto tested = test_erp_connection(*configuration.connection, configuration.command_timeout_seconds);
  if (!tested) return fail(std::move(tested).error());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return ErpConnectionTestOutcome{configuration.version, configuration.sources.size(),
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                                  configuration.connection->database_type};
}

Result<ErpSourcePreviewV1, AgentError> preview_erp_source(std::string_view token,
                                                          const cloud::DeviceAuthorizer& authorizer,
                                                          const cloud::ErpConfigurationSource& configuration_source,
                                                          const ErpSourceSelectionV1& selection) {
  auto context = load_erp_sync_context(token, authorizer, configuration_source);
  if (!context) return fail(std::move(context).error());
  if (!context->configuration.connection) return fail(configuration_missing());
  auto rows = preview_rows(context->configuration, selection);
  if (!rows) return fail(std::move(rows).error());
  return build_erp_source_preview(selection.source_key, std::move(*rows));
}

Result<ErpSourcePreviewV1, AgentError> build_erp_source_preview(ErpSourceKeyV1 key, ErpRows rows) {
  ErpSourcePreviewV1 preview;
  preview.source_key = key;
  // More rows than kPreviewRows mark the preview truncated before any cell is looked at.
  preview.truncated = rows.size() > kPreviewRows;
  const std::size_t shown = std::min(rows.size(), kPreviewRows);
  if (shown > 0) {
    // Columns come from the first row alone. If that row is not an object there are none, and
    // every trimmed row becomes an empty object.
    const ErpRow front = rows.front();
    if (const auto* first = front.as_object()) {
      // Members are held in byte order already.
      for (const auto& member : *first) {
        if (preview.columns.size() == kPreviewColumns) {
          preview.truncated = true;
          break;
        }
        preview.columns.push_back(member.first);
      }
    }
  }
  for (std::size_t i = 0; i < shown; ++i) preview.rows.push_back(trim_preview_row(rows[i], preview.columns, preview.truncated));
  // Rows go first, from the end, but at least one row stays.
  while (preview.rows.size() >= 2 && preview_json_size(preview) > kPreviewJsonBytes) {
    preview.rows.pop_back();
    preview.truncated = true;
  }
  // Then columns go from the end, and each is removed from every kept row.
  while (preview_json_size(preview) > kPreviewJsonBytes && !preview.columns.empty()) {
    const std::string last = preview.columns.back();
    preview.columns.pop_back();
    for (auto& row : preview.rows) remove_column(row, last);
    preview.truncated = true;
  }
  // The preview fails as invalid_response if it is still too large with one row and no columns, or
  // if it cannot be serialized at all.
  if (preview_json_size(preview) > kPreviewJsonBytes) return fail(invalid_response());
  return preview;
}

// Keeps only the listed columns. Text longer than kPreviewCellBytes is cut by truncate_utf8_bytes
// and sets truncated, and other values are copied. A non-object row gives an empty object.
ErpRow trim_preview_row(const ErpRow& row, const std::vector<std::string>& columns, bool& truncated) {
  ErpRow::Object kept;
  if (const auto* members = row.as_object()) {
    for (const auto& [name, value] : *members) {
      if (std::find(columns.begin(), columns.end(), name) == columns.end()) continue;
      const std::string* text = value.as_string();
      if (text != nullptr && text->size() > kPreviewCellBytes) {
        kept.emplace_back(name, ErpRow(std::string(truncate_utf8_bytes(*text, kPreviewCellBytes))));
        truncated = true;
      } else {
        kept.emplace_back(name, value);
      }
    }
  }
  return ErpRow(std::move(kept));
}

Result<std::string, AgentError> write_erp_source_preview(const ErpSourcePreviewV1& preview) {
  auto text = json::to_json(preview);
  if (!text) return fail(AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR));
  return std::move(*text);
}

std::size_t preview_json_size(const ErpSourcePreviewV1& preview) {
  auto text = write_erp_source_preview(preview);
  // A serialization failure reads as the largest size, so the shrinking loops treat it as too
  // large.
  return text ? text->size() : std::numeric_limits<std::size_t>::max();
}

}  // namespace brenvia::sync
