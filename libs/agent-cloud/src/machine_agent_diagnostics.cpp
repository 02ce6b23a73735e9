/*
 * Posts a command's diagnostic query results, diagnostic package and package failure report to the
 * cloud. Each call first checks the command identifier against the Crockford form and, where the
 * payload carries one, the bridge session id's length. It then builds the path from a fixed
 * prefix, the identifier and a leaf. Failed checks return INVALID_SERVER_RESPONSE before any
 * exchange. Query results and failure reports go as JSON records within their own body limits,
 * while the package goes as raw zip bytes through machine_agent_post with its own reply limit.
 */
#include "agent-cloud/machine_agent_diagnostics.hpp"

#include <algorithm>
#include <string>

#include "endpoint_paths.hpp"
#include "machine_agent_exchange.hpp"

namespace brenvia::cloud {
namespace {

using detail::invalid_request;
using detail::is_crockford_command_id;

// Only the length is judged: 1 to kMaxDiagnosticBridgeSessionIdBytes bytes, with any content.
bool is_session_id(std::string_view id) noexcept {
  return !id.empty() && id.size() <= kMaxDiagnosticBridgeSessionIdBytes;
}

// The leaf carries its own leading slash: prefix "/machine-agent/diagnostic-queries/", identifier
// "7K2" and leaf "/result" give "/machine-agent/diagnostic-queries/7K2/result".
std::string diagnostic_path(std::string_view prefix, std::string_view command_id, std::string_view leaf) {
  std::string path(prefix);
  path.append(command_id).append(leaf);
  return path;
}

}  // namespace

CloudResult<DiagnosticQueryResultAcceptedV1> CloudDiagnostics::submit_diagnostic_query_result(
    std::string_view device_token, std::string_view command_id, const DiagnosticQueryResultUpload& result) const {
  if (!is_crockford_command_id(command_id)) return fail(invalid_request());
  // The page number must be non-zero, page_size must be 1 to kMaxDiagnosticPageSize, and items
  // must not outnumber page_size. With page_size 50, 51 items are refused and 0 items pass.
  const bool page_fits = result.page != 0 && result.page_size >= 1 && result.page_size <= kMaxDiagnosticPageSize &&
                         result.items.size() <= result.page_size;
  if (!is_session_id(result.bridge_session_id) || !page_fits) return fail(invalid_request());
  const std::string path = diagnostic_path("/machine-agent/diagnostic-queries/", command_id, "/result");
  return detail::machine_agent_post_record<DiagnosticQueryResultAcceptedV1>(endpoint_, device_token, path, result,
                                                                            kMaxDiagnosticQueryResultBodyBytes);
}

CloudResult<DiagnosticPackageUploadAcceptedV1> CloudDiagnostics::upload_diagnostic_package(
    std::string_view device_token, std::string_view command_id, std::span<const std::uint8_t> package) const {
  if (!is_crockford_command_id(command_id)) return fail(invalid_request());
  // The package is checked before the token, so an empty or oversized package reports
  // INVALID_SERVER_RESPONSE even when the token is missing.
  if (package.empty() || package.size() > kMaxDiagnosticPackageBytes) return fail(invalid_request());
  const std::string path = diagnostic_path("/machine-agent/diagnostic-packages/", command_id, "/result");
  auto trimmed = check_machine_agent_target(device_token, path);
  if (!trimmed) return fail(std::move(trimmed).error());
  return detail::machine_agent_post<DiagnosticPackageUploadAcceptedV1>(
      endpoint_, *trimmed, path, package, "application/zip", kMaxDiagnosticPackageReplyBytes);
}

CloudResult<DiagnosticPackageFailureAcceptedV1> CloudDiagnostics::report_diagnostic_package_failure(
    std::string_view device_token, std::string_view command_id, const DiagnosticPackageFailureReport& report) const {
  if (!is_crockford_command_id(command_id)) return fail(invalid_request());
  if (!is_session_id(report.bridge_session_id)) return fail(invalid_request());
  const std::string path = diagnostic_path("/machine-agent/diagnostic-packages/", command_id, "/failure");
  return detail::machine_agent_post_record<DiagnosticPackageFailureAcceptedV1>(endpoint_, device_token, path, report,
                                                                               kMaxDiagnosticFailureBodyBytes);
}

}  // namespace brenvia::cloud
