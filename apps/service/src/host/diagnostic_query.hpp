// READ_DIAGNOSTICS: one page of the stored diagnostic events (or the reason there is none) uploaded to the
// cloud, and the wire form of one event that the diagnostic package shares.
#pragma once

#include "host/service_flags.hpp"
#include "host/store_access.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/diagnostic_upload_records.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-json/writer.hpp"
#include "agent-protocol/command_payload_records.hpp"
#include "agent-protocol/machine_control_result.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/local_store.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace brenvia::service {

using cloud::DiagnosticEventV1;
using cloud::DiagnosticQueryResultUpload;

// What the two diagnostic commands reach outside themselves: a view of the service's root (its flags, the device
// token's credential file, its store, its cloud endpoint, the system clock); tests pass a store in a temporary
// folder and the fake cloud.
struct DiagnosticCommandDependencies {
  const ServiceFlags& flags;
  std::filesystem::path token_path;
  // The store, opened on first use; a failed opening stays failed.
  StoreAccess store;
  const cloud::CloudEndpoint& endpoint;
  std::function<std::chrono::system_clock::time_point()> clock;
};

inline constexpr std::size_t kMaxDiagnosticCommandIdBytes = 26;
inline constexpr std::size_t kMaxBridgeSessionIdBytes = 36;
inline constexpr std::int64_t kMaxDiagnosticQueryRangeSeconds = 1'296'000;
inline constexpr std::size_t kMaxQueryCorrelationBytes = 129;
inline constexpr std::string_view kDiagnosticQueryInvalid = "DIAGNOSTIC_QUERY_INVALID";
inline constexpr std::string_view kDiagnosticStorageUnavailable = "DIAGNOSTIC_STORAGE_UNAVAILABLE";

// ---- shared by both diagnostic commands ----

// At most 36 bytes and not blank after trimming Unicode white space.
bool is_bridge_session_id(std::string_view bridge_session_id) noexcept;
// ERP_SYNC, SHIPPING_PRINT or ERP_EXCHANGE is set.
bool has_any_capability(const ServiceFlags& flags) noexcept;
// The device token, read and decrypted now; the error is the answer's code text: CONFIGURATION_MISSING when the
// file cannot be read, AUTHORIZATION_REJECTED (the bytes wiped) when the token is not UTF-8.
Result<SecretBuffer, AgentErrorCode> read_device_token(const std::filesystem::path& token_path);

// ---- READ_DIAGNOSTICS ----

// Runs one READ_DIAGNOSTICS command: DIAGNOSTICS_UPLOADED once the cloud accepted the page or the failure
// report for this command, else ERROR.
MachineControlRpcResultV1 query_diagnostics(const DiagnosticCommandDependencies& dependencies,
                                            std::string_view bridge_session_id, std::string_view command_id,
                                            const ReadDiagnosticsPayload& payload);
// The upload of a refused or failed query: no items, total 0, page at least 1, page size clamped to 1..50.
DiagnosticQueryResultUpload build_failed_query_result(std::string_view bridge_session_id, std::uint32_t page,
                                                      std::uint32_t page_size,
                                                      std::chrono::system_clock::time_point observed_at,
                                                      std::string_view error_code);

// A stored row in its wire form: codes normalised and cut, the detail redacted again and cut to 512 bytes,
// the correlation id cut to 128 bytes.
DiagnosticEventV1 query_event_from_row(const storage::DiagnosticEventRow& row);

// ASCII upper-cased, only 0-9, A-Z and '_' kept, "UNKNOWN" when nothing is left, cut to `max_bytes`.
std::string normalize_code_text(std::string_view text, std::size_t max_bytes);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string truncate_text_bytes(std::string_view text, std::size_t max_bytes);

// The compact JSON of one event, every member present, none as null.
void serialize_diagnostic_event(const DiagnosticEventV1& event, json::Writer& out);
// '[' + the events separated by ',' + ']'.
void write_diagnostic_events_array(std::span<const DiagnosticEventV1> events, json::Writer& out);

}  // namespace brenvia::service
