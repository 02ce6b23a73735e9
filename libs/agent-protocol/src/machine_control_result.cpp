/*
 * Names machine-control result kinds on the wire, marks the kinds that carry no body, and builds
 * error results. AgentErrorBody gets the codec that the ERROR tag uses, and the
 * make_*_error_result helpers wrap a code text or an AgentError into that variant.
 */
#include "agent-protocol/machine_control_result.hpp"

#include "agent-core/ascii.hpp"

#include "enum_texts.hpp"

#include <array>

namespace brenvia {
namespace {

// Positional: each text sits at its result kind's place, with ERROR last.
constexpr std::array<std::string_view, kMachineControlRpcResultKindCount> kKindTexts = {
    "BACKGROUND_STATUS",
    "HEARTBEAT",
    "CLAIM",
    "MANUAL_SYNC_ACCEPTED",
    "ERP_CONNECTION_VERIFIED",
    "ERP_STAGING_CONNECTION_TESTED",
    "ERP_SOURCE_PREVIEW",
    "DIAGNOSTICS_UPLOADED",
    "DIAGNOSTIC_PACKAGE_UPLOADED",
    "DIAGNOSTIC_PACKAGE_REJECTED",
    "ACK",
    "PRINTER_INVENTORY_ACCEPTED",
    "PRINT_PROFILE_REVISION",
    "LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT",
    "LABEL_PDF_PREVIEW_TRANSFER",
    "LABEL_PDF_PREVIEW_UPLOAD_STARTED",
    "LABEL_PDF_PREVIEW_CHUNK_ACCEPTED",
    "LABEL_PDF_PREVIEW_SOURCE_CHUNK",
    "LABEL_PDF_PREVIEW_LEASE",
    "LABEL_PDF_PREVIEW_ARTIFACT",
    "PRINT_ATTEMPT_RECOVERY",
    "PRINT_ATTEMPT_RECOVERIES",
    "INCOMPLETE_PRINT_ATTEMPTS",
    "PRINT_RECOVERY_ACCEPTED",
    "SHIPPING",
    "ERROR",
};

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<MachineControlRpcResultKind>) noexcept {
  return kKindTexts;
}

std::string_view machine_control_result_kind_text(MachineControlRpcResultKind kind) noexcept {
  return detail::enum_text(std::span<const std::string_view>(kKindTexts), kind);
}

// These seven kinds are acknowledgements with no body; every other kind, ERROR included, returns
// false.
bool is_bodiless_result_kind(MachineControlRpcResultKind kind) noexcept {
  using K = MachineControlRpcResultKind;
  switch (kind) {
    case K::MANUAL_SYNC_ACCEPTED:
    case K::ERP_CONNECTION_VERIFIED:
    case K::ERP_STAGING_CONNECTION_TESTED:
    case K::DIAGNOSTICS_UPLOADED:
    case K::DIAGNOSTIC_PACKAGE_UPLOADED:
    case K::DIAGNOSTIC_PACKAGE_REJECTED:
    case K::PRINT_RECOVERY_ACCEPTED:
      return true;
    default:
      return false;
  }
}

// Unknown members are skipped, and backend_code and trace_id are left out when absent, so a
// minimal error carries only error_code.
const json::Record<AgentErrorBody>& json_codec(json::Tag<AgentErrorBody>) {
  using T = AgentErrorBody;
  // Named so that a body of the wrong type reads as "struct variant MachineControlRpcResultV1::Error".
  static const json::Record<T> codec =
      json::Record<T>("variant MachineControlRpcResultV1::Error", json::UnknownKeys::skip)
          .number_marker_on_text()
          .field("error_code", &T::error_code)
          .field("backend_code", &T::backend_code, json::Presence::optional)
          .omit_if_none()
          .field("trace_id", &T::trace_id, json::Presence::optional)
          .omit_if_none();
  return codec;
}

// Both optional parts are empty, so the written body holds just the code.
MachineControlRpcResultV1 make_error_result(std::string_view code_text) {
  return MachineControlRpcResultV1::error(AgentErrorBody{std::string(code_text), std::nullopt, std::nullopt});
}

// The code is turned into its text, and the backend code and trace id are carried over unchanged.
MachineControlRpcResultV1 make_agent_error_result(const AgentError& error) {
  return MachineControlRpcResultV1::error(
      AgentErrorBody{std::string(agent_error_code_text(error.code)), error.backend_code, error.trace_id});
}

// Keeps only ASCII digits, uppercase letters and underscores: "ERP_TIMEOUT-42a" becomes
// "ERP_TIMEOUT42", and empty input gives an empty string.
std::string sanitize_code_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (is_ascii_digit(c) || is_ascii_upper(c) || c == '_') kept.push_back(c);
  }
  return kept;
}

}  // namespace brenvia
