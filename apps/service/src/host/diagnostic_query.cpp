/*
 * Serves diagnostic queries and the row conversions shared with the package builder.
 * query_diagnostics checks readiness, ids and capabilities and reads the token. It then turns the
 * payload into a store filter, fetches one page and converts each row with query_event_from_row. A
 * refused payload or a store error still produces an upload, built by build_failed_query_result,
 * so the cloud gets an answer for every command that got past the token. Row conversion uppercases
 * and sanitizes code fields, caps every text by bytes, and redacts details before cutting them.
 */
#include "host/diagnostic_query.hpp"

#include "agent-cloud/machine_agent_diagnostics.hpp"
#include "agent-core/secret.hpp"
#include "agent-core/time.hpp"
#include "agent-core/unicode.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace brenvia::service {
namespace {

using storage::DiagnosticEventFilter;
using storage::StorageErrorKind;

// Byte caps for each converted row's fields; a longer value is cut by truncate_text_bytes.
constexpr std::size_t kMaxModuleBytes = 32;
constexpr std::size_t kMaxStageBytes = 48;
constexpr std::size_t kMaxErrorCodeBytes = 64;
constexpr std::size_t kMaxCorrelationBytes = 128;
constexpr std::size_t kMaxDetailBytes = 512;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII case is ignored: 'completed' and 'Applied' are SUCCESS, 'error' is FAILED, and any other
// text, empty included, is UNKNOWN.
DiagnosticResultV1 result_class(std::string_view stored) {
  std::string upper(stored);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  if (upper == "SUCCESS" || upper == "COMPLETED" || upper == "APPLIED") return DiagnosticResultV1::SUCCESS;
  if (upper == "FAILED" || upper == "ERROR" || upper == "REJECTED") return DiagnosticResultV1::FAILED;
  return DiagnosticResultV1::UNKNOWN;
}

// Severities 0 and 1 both map to DEBUG, and every value from 4 up to 255 maps to ERROR.
DiagnosticLevelV1 level_of(std::uint8_t severity) {
  switch (severity) {
    case 0:
    case 1: return DiagnosticLevelV1::DEBUG;
    case 2: return DiagnosticLevelV1::INFO;
    case 3: return DiagnosticLevelV1::WARNING;
    default: return DiagnosticLevelV1::ERROR;
  }
}

template <class E>
std::optional<std::string> enum_filter_text(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  const auto texts = json_enum_texts(json::Tag<E>{});
  return std::string(texts[static_cast<std::size_t>(*value)]);
}

// The store filter of a payload, or none when the payload is refused (then the query is invalid).
std::optional<DiagnosticEventFilter> filter_of(const ReadDiagnosticsPayload& payload) {
  // Pages count from 1, and page_size must lie between 1 and the cloud's maximum.
  if (payload.page == 0 || payload.page_size < 1 || payload.page_size > cloud::kMaxDiagnosticPageSize) {
    return std::nullopt;
  }
  const auto& wanted = payload.filter;
  DiagnosticEventFilter filter;
  // Each bound is optional, but one that is present and unparsable refuses the whole query.
  if (wanted.from) {
    auto from = parse_rfc3339_unix(*wanted.from);
    if (!from) return std::nullopt;
    filter.from_unix = *from;
  }
  if (wanted.to) {
    auto to = parse_rfc3339_unix(*wanted.to);
    if (!to) return std::nullopt;
    filter.to_unix = *to;
  }
  // Checked only when both bounds are present: a reversed range, or one wider than
  // kMaxDiagnosticQueryRangeSeconds, is refused.
  if (filter.from_unix && filter.to_unix &&
      (*filter.to_unix < *filter.from_unix || *filter.to_unix - *filter.from_unix > kMaxDiagnosticQueryRangeSeconds)) {
    return std::nullopt;
  }
  if (wanted.correlation_id) {
    // Surrounding white space is removed first, so '  ab ' filters on 'ab' and an all-white id is
    // refused.
    const std::string_view trimmed = trim_white_space(*wanted.correlation_id);
    if (trimmed.empty() || trimmed.size() > kMaxQueryCorrelationBytes) return std::nullopt;
    filter.correlation = std::string(trimmed);
  }
  filter.module = enum_filter_text(wanted.module);
  filter.level = enum_filter_text(wanted.level);
  filter.result = enum_filter_text(wanted.result);
  return filter;
}

}  // namespace

// Accepts up to kMaxBridgeSessionIdBytes that are not blank; no character set is enforced.
bool is_bridge_session_id(std::string_view bridge_session_id) noexcept {
  return bridge_session_id.size() <= kMaxBridgeSessionIdBytes && !is_blank(bridge_session_id);
}

// True when any one of the three capability flags is set.
bool has_any_capability(const ServiceFlags& flags) noexcept {
  return flags.erp_sync.load(std::memory_order_acquire) || flags.shipping_print.load(std::memory_order_acquire) ||
         flags.erp_exchange.load(std::memory_order_acquire);
}

// A credential that cannot be read gives CONFIGURATION_MISSING; bytes that are not valid UTF-8 are
// wiped and give AUTHORIZATION_REJECTED.
Result<SecretBuffer, AgentErrorCode> read_device_token(const std::filesystem::path& token_path) {
  auto token = windows::read_protected_credential(token_path);
  if (!token) return fail(AgentErrorCode::CONFIGURATION_MISSING);
  if (!is_valid_utf8(token->view())) {
    token->clear();
    return fail(AgentErrorCode::AUTHORIZATION_REJECTED);
  }
  return std::move(*token);
}

MachineControlRpcResultV1 query_diagnostics(const DiagnosticCommandDependencies& dependencies,
                                            std::string_view bridge_session_id, std::string_view command_id,
                                            const ReadDiagnosticsPayload& payload) {
  // These checks answer AUTHORIZATION_REJECTED locally, and nothing is uploaded.
  if (!dependencies.flags.ready.load(std::memory_order_acquire)) return make_error_result("AUTHORIZATION_REJECTED");
  if (command_id.empty() || command_id.size() > kMaxDiagnosticCommandIdBytes ||
      !is_bridge_session_id(bridge_session_id)) {
    return make_error_result("AUTHORIZATION_REJECTED");
  }
  if (!has_any_capability(dependencies.flags)) return make_error_result("AUTHORIZATION_REJECTED");
  auto token = read_device_token(dependencies.token_path);
  if (!token) return make_error_result(agent_error_code_text(token.error()));

  // One observation time, used by either kind of upload.
  const auto observed_at = dependencies.clock();
  std::optional<std::string_view> failure;
  DiagnosticQueryResultUpload upload;
  auto filter = filter_of(payload);
  if (!filter) {
    // The checks run in order and the first failure wins; the upload stays empty and is replaced
    // by a failed result below.
    failure = kDiagnosticQueryInvalid;
  } else if (auto store = dependencies.store(); !store) {
    failure = kDiagnosticStorageUnavailable;
  } else if (auto page = storage::query_diagnostic_events(**store, *filter, payload.page, payload.page_size); !page) {
    // A store InvalidField error reads as an invalid query; any other store error reads as storage
    // unavailable.
    failure = page.error().is(StorageErrorKind::InvalidField) ? kDiagnosticQueryInvalid : kDiagnosticStorageUnavailable;
  } else {
    upload.bridge_session_id = std::string(bridge_session_id);
    upload.items.reserve(page->rows.size());
    for (const auto& row : page->rows) upload.items.push_back(query_event_from_row(row));
    upload.total = page->total;
    upload.page = payload.page;
    upload.page_size = payload.page_size;
    upload.observed_at = format_rfc3339_utc_or_epoch(observed_at);
  }
  if (failure) {
    // A failed result carries no rows, only the failure code and normalized page numbers.
    upload = build_failed_query_result(bridge_session_id, payload.page, payload.page_size, observed_at, *failure);
  }

  auto accepted =
      cloud::CloudDiagnostics(dependencies.endpoint).submit_diagnostic_query_result(token->view(), command_id, upload);
  // Cleared right after the single call that needs it.
  token->clear();
  if (!accepted) return make_agent_error_result(accepted.error());
  // Only the echoed command id is compared.
  if (accepted->command_id != command_id) return make_error_result("INVALID_SERVER_RESPONSE");
  return MachineControlRpcResultV1::diagnostics_uploaded();
}

DiagnosticQueryResultUpload build_failed_query_result(std::string_view bridge_session_id, std::uint32_t page,
                                                      std::uint32_t page_size,
                                                      std::chrono::system_clock::time_point observed_at,
                                                      std::string_view error_code) {
  DiagnosticQueryResultUpload upload;
  upload.bridge_session_id = std::string(bridge_session_id);
  upload.total = 0;
  // Normalized so the failed result is itself well formed: page 0 becomes 1, page_size 0 becomes
  // 1, and an oversize one becomes the maximum.
  upload.page = page == 0 ? 1 : page;
  upload.page_size = std::clamp<std::uint32_t>(page_size, 1, cloud::kMaxDiagnosticPageSize);
  upload.observed_at = format_rfc3339_utc_or_epoch(observed_at);
  upload.error_code = std::string(error_code);
  return upload;
}

DiagnosticEventV1 query_event_from_row(const storage::DiagnosticEventRow& row) {
  DiagnosticEventV1 event;
  // The row id in decimal, so 42 becomes '42'.
  event.event_id = std::to_string(row.id);
  event.occurred_at = format_rfc3339_utc_or_epoch(row.occurred_at_unix);
  event.level = level_of(row.severity);
  event.module = normalize_code_text(row.module, kMaxModuleBytes);
  event.stage = normalize_code_text(row.stage, kMaxStageBytes);
  event.result = result_class(row.result);
  if (row.error_code) event.error_code = normalize_code_text(*row.error_code, kMaxErrorCodeBytes);
  // The wire member is unsigned: a negative duration (possible only in a row written by hand) is sent as none
  // rather than as a huge number.
  if (row.duration_ms && *row.duration_ms >= 0) event.duration_ms = static_cast<std::uint64_t>(*row.duration_ms);
  if (row.correlation_id) event.correlation_id = truncate_text_bytes(*row.correlation_id, kMaxCorrelationBytes);
  // Redaction sees the full detail text before the 512-byte cap applies.
  if (row.detail) event.detail = truncate_text_bytes(storage::redact_diagnostic_text(*row.detail), kMaxDetailBytes);
  return event;
}

// Uppercases first, then applies sanitize_code_text; if nothing is left, as with empty input, the
// value is 'UNKNOWN', and only then is it cut to max_bytes.
std::string normalize_code_text(std::string_view text, std::size_t max_bytes) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  std::string kept = sanitize_code_text(upper);
  if (kept.empty()) return "UNKNOWN";
  return truncate_text_bytes(kept, max_bytes);
}

std::string truncate_text_bytes(std::string_view text, std::size_t max_bytes) {
  return std::string(truncate_utf8_bytes(text, max_bytes));
}

void serialize_diagnostic_event(const DiagnosticEventV1& event, json::Writer& out) {
  json_codec(json::Tag<DiagnosticEventV1>{}).write(out, event);
}

// Writes a JSON array, empty when there are no events, encoding each event through the
// DiagnosticEventV1 JSON codec.
void write_diagnostic_events_array(std::span<const DiagnosticEventV1> events, json::Writer& out) {
  out.begin_array();
  for (const auto& event : events) serialize_diagnostic_event(event, out);
  out.end_array();
}

}  // namespace brenvia::service
