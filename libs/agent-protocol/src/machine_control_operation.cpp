/*
 * Gives each machine-control operation kind its wire text. The whole table goes to the JSON enum
 * codec, and machine_control_operation_kind_text looks up a single kind in it.
 */
#include "agent-protocol/machine_control_operation.hpp"

#include "enum_texts.hpp"

#include <array>

namespace brenvia {
namespace {

// Texts are paired with kinds by position, so each entry must sit at its kind's place in the
// enumeration. The tagged-union codec for MachineControlRpcOperationV1 uses these same tags, in
// the same order.
constexpr std::array<std::string_view, kMachineControlRpcOperationKindCount> kKindTexts = {
    "BACKGROUND_STATUS",
    "REQUEST_MAINTENANCE",
    "CANCEL_MAINTENANCE",
    "ANSWER_PRINT_CHECK",
    "HEARTBEAT",
    "CLAIM",
    "MANUAL_SYNC",
    "TEST_ERP_CONNECTION",
    "TEST_ERP_STAGING_CONNECTION",
    "PREVIEW_ERP_SOURCE",
    "READ_DIAGNOSTICS_AND_UPLOAD",
    "GENERATE_DIAGNOSTIC_PACKAGE_AND_UPLOAD",
    "ACK",
    "PUBLISH_PRINTER_INVENTORY",
    "READ_PRINT_PROFILE_REVISION",
    "READ_LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT",
    "BEGIN_LABEL_PDF_PREVIEW_SOURCE_PDF",
    "READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK",
    "RENEW_LABEL_PDF_PREVIEW_LEASE",
    "BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
    "WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK",
    "COMPLETE_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
    "GET_PRINT_ATTEMPT_RECOVERY",
    "LIST_INCOMPLETE_PRINT_ATTEMPT_RECOVERIES",
    "HAS_INCOMPLETE_PRINT_ATTEMPTS",
    "CREATE_PRINT_ATTEMPT_RECOVERY",
    "TRANSITION_PRINT_ATTEMPT_RECOVERY",
    "SHIPPING",
};

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<MachineControlRpcOperationKind>) noexcept {
  return kKindTexts;
}

std::string_view machine_control_operation_kind_text(MachineControlRpcOperationKind kind) noexcept {
  return detail::enum_text(std::span<const std::string_view>(kKindTexts), kind);
}

}  // namespace brenvia
