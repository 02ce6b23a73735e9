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

inline constexpr std::uint32_t kMaxDiagnosticPageSize = 50;
inline constexpr std::size_t kMaxDiagnosticPackageBytes = 5'242'880;

// Command identifiers are 1 to 26 characters of Crockford's upper-case base-32 alphabet (digits, A-Z without
// I, L, O, U).
class DiagnosticsCloud {
 public:
  virtual ~DiagnosticsCloud() = default;
  // POST "/machine-agent/diagnostic-queries/<commandId>/result". The record must have a bridge session id of
  // 1 to 36 bytes, page >= 1, page size 1 to 50 and no more items than the page size.
  virtual CloudResult<DiagnosticQueryResultAcceptedV1> submit_diagnostic_query_result(
      std::string_view device_token, std::string_view command_id, const DiagnosticQueryResultUpload& result) const = 0;
  // POST "/machine-agent/diagnostic-packages/<commandId>/result" with the package (1 to 5,242,880 bytes) as
  // "application/zip", sent unopened; replies over 16,384 bytes fail in the engine.
  virtual CloudResult<DiagnosticPackageUploadAcceptedV1> upload_diagnostic_package(
      std::string_view device_token, std::string_view command_id, std::span<const std::uint8_t> package) const = 0;
  // POST "/machine-agent/diagnostic-packages/<commandId>/failure". Bridge session id of 1 to 36 bytes.
  virtual CloudResult<DiagnosticPackageFailureAcceptedV1> report_diagnostic_package_failure(
      std::string_view device_token, std::string_view command_id,
      const DiagnosticPackageFailureReport& report) const = 0;
};

class CloudDiagnostics final : public DiagnosticsCloud {
 public:
  CloudDiagnostics() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudDiagnostics(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<DiagnosticQueryResultAcceptedV1> submit_diagnostic_query_result(
      std::string_view device_token, std::string_view command_id,
      const DiagnosticQueryResultUpload& result) const override;
  CloudResult<DiagnosticPackageUploadAcceptedV1> upload_diagnostic_package(
      std::string_view device_token, std::string_view command_id, std::span<const std::uint8_t> package) const override;
  CloudResult<DiagnosticPackageFailureAcceptedV1> report_diagnostic_package_failure(
      std::string_view device_token, std::string_view command_id,
      const DiagnosticPackageFailureReport& report) const override;

 private:
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud
