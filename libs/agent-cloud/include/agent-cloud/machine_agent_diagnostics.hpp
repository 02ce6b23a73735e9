// The diagnostics answers to the cloud on "/machine-agent": the page of events a READ_DIAGNOSTICS query
// found (or why it found none), the ZIP package of a GENERATE_DIAGNOSTIC_PACKAGE command, or why no package
// was built. One POST per call, judged by the machine-agent family; the errors carry the code alone.
//
// Checks before anything is sent, in this order: the command identifier (INVALID_SERVER_RESPONSE), the
// record or package limits (INVALID_SERVER_RESPONSE), the token (CONFIGURATION_MISSING), the written body's
// limit (INVALID_SERVER_RESPONSE). Comparing the reply with what was sent is the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/diagnostic_upload_records.hpp"

namespace brenvia::cloud {

inline constexpr std::size_t kMaxDiagnosticBridgeSessionIdBytes = 36;
inline constexpr std::uint32_t kMaxDiagnosticPageSize = 50;
inline constexpr std::size_t kMaxDiagnosticQueryResultBodyBytes = 262'144;
inline constexpr std::size_t kMaxDiagnosticFailureBodyBytes = 16'384;
inline constexpr std::size_t kMaxDiagnosticPackageBytes = 5'242'880;
inline constexpr std::uint64_t kMaxDiagnosticPackageReplyBytes = 16'384;

// 1 to 26 characters of Crockford's upper-case base-32 alphabet (digits, A-Z without I, L, O, U): the form
// of a command identifier on the diagnostics and preview paths.
bool is_crockford_command_id(std::string_view command_id) noexcept;

// POST "/machine-agent/diagnostic-queries/<commandId>/result". The record must have a bridge session id of
// 1 to 36 bytes, page >= 1, page size 1 to 50 and no more items than the page size.
CloudResult<DiagnosticQueryResultAcceptedV1> submit_diagnostic_query_result(const CloudEndpoint& endpoint,
                                                                            std::string_view device_token,
                                                                            std::string_view command_id,
                                                                            const DiagnosticQueryResultUpload& result);

// POST "/machine-agent/diagnostic-packages/<commandId>/result" with the package (1 to 5,242,880 bytes) as
// "application/zip", sent unopened; replies over 16,384 bytes fail in the engine.
CloudResult<DiagnosticPackageUploadAcceptedV1> upload_diagnostic_package(const CloudEndpoint& endpoint,
                                                                         std::string_view device_token,
                                                                         std::string_view command_id,
                                                                         std::span<const std::uint8_t> package);

// POST "/machine-agent/diagnostic-packages/<commandId>/failure". Bridge session id of 1 to 36 bytes.
CloudResult<DiagnosticPackageFailureAcceptedV1> report_diagnostic_package_failure(
    const CloudEndpoint& endpoint, std::string_view device_token, std::string_view command_id,
    const DiagnosticPackageFailureReport& report);

}  // namespace brenvia::cloud
