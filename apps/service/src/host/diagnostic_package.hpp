// GENERATE_DIAGNOSTIC_PACKAGE: the last 24 hours of diagnostic events packed with a manifest and the
// environment into an uncompressed ZIP of at most 5 MiB and uploaded, or the reason no package could be built
// reported instead. The archive is built in memory, never on disk, and wiped after use.
#pragma once

#include "host/diagnostic_query.hpp"

#include "agent-cloud/diagnostic_upload_records.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-protocol/machine_control_result.hpp"
#include "agent-storage/diagnostic_events.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service {

using cloud::DiagnosticPackageFailureCode;

inline constexpr std::size_t kMaxDiagnosticPackageBytes = 5'242'880;
inline constexpr std::size_t kMaxPackageEvents = 5000;
inline constexpr std::uint32_t kPackagePageSize = 50;
inline constexpr std::int64_t kPackageWindowSeconds = 86'400;
inline constexpr std::size_t kMaxPackageCorrelationBytes = 128;

// Runs one GENERATE_DIAGNOSTIC_PACKAGE command: DIAGNOSTIC_PACKAGE_UPLOADED when the cloud confirmed the
// package, DIAGNOSTIC_PACKAGE_REJECTED when it accepted the failure report, else ERROR.
MachineControlRpcResultV1 run_generate_diagnostic_package_command(const DiagnosticCommandDependencies& dependencies,
                                                                  std::string_view bridge_session_id,
                                                                  std::string_view command_id);

// The package of the 24 hours up to `now`: manifest.json, diagnostics.json and environment.json, stored.
Result<SecretBuffer, DiagnosticPackageFailureCode> build_diagnostic_package(const StoreAccess& store,
                                                                            std::string_view bridge_session_id,
                                                                            std::string_view command_id,
                                                                            std::chrono::system_clock::time_point now);

// As query_event_from_row, except that a correlation id that is not 1 to 128 bytes of 0-9, A-Z, a-z, '-', '.',
// ':' and '_' is dropped, never cut.
DiagnosticEventV1 package_event_from_row(const storage::DiagnosticEventRow& row);

// Whether a (redacted) detail still looks like a credential, an e-mail address, a mobile number or SQL.
bool detail_fails_redaction_check(std::string_view detail);

struct ZipEntry {
  std::string_view name;
  std::span<const std::uint8_t> data;
};

// A ZIP of stored entries in the given order: version 20, UTF-8 names, dated 1980-01-01 00:00, no extra
// fields, no data descriptors, no ZIP64, no comment. None when a name is over 65,535 bytes, a size or offset
// does not fit in 32 bits, or there are more than 65,535 entries.
std::optional<SecretBuffer> write_stored_zip(std::span<const ZipEntry> entries);

// Overwrites every text of every event with zeros; the optional texts become absent.
void zeroize_package_events(std::vector<DiagnosticEventV1>& events) noexcept;
void zeroize_optional_text(std::optional<std::string>& text) noexcept;

}  // namespace brenvia::service
