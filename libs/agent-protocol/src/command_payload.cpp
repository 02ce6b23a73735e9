/*
 * Maps device command statuses to and from their wire texts, holds the codec for a command
 * payload, and checks that a payload's alternative matches the command kind it came with.
 * read_command_payload reads through the same payload read path the codec is built with;
 * command_payload_fits_kind then judges the value that was read.
 */
#include "agent-protocol/command_payload.hpp"

#include "enum_texts.hpp"

#include <array>

namespace brenvia {
namespace {

// Handed whole to the shared text helpers together with the status, so the order of these texts
// stays tied to DeviceCommandStatus's values.
constexpr std::array<std::string_view, 6> kStatusTexts = {"CREATED",  "CLAIMED", "APPLIED",
                                                          "REJECTED", "EXPIRED", "RESULT_UNKNOWN"};

using Kind = MiddlewareDeviceCommandKind;

template <class T>
bool holds(const MiddlewareDeviceCommandPayloadV1& payload) noexcept {
  return std::holds_alternative<T>(payload);
}

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<DeviceCommandStatus>) noexcept { return kStatusTexts; }

std::string_view device_command_status_text(DeviceCommandStatus status) noexcept {
  return detail::enum_text(kStatusTexts, status);
}

std::optional<DeviceCommandStatus> device_command_status_from_text(std::string_view text) noexcept {
  return detail::enum_from_text<DeviceCommandStatus>(kStatusTexts, text);
}

// A function-local static: built on first use, initialised once even under concurrent first calls,
// and returned by reference from then on.
const json::UntaggedUnion<MiddlewareDeviceCommandPayloadV1>& json_codec(json::Tag<MiddlewareDeviceCommandPayloadV1>) {
  static const json::UntaggedUnion<MiddlewareDeviceCommandPayloadV1> codec("MiddlewareDeviceCommandPayloadV1",
                                                                          json::ReadPath::payload);
  return codec;
}

Result<MiddlewareDeviceCommandPayloadV1, json::Error> read_command_payload(const json::OrderedTree& payload) {
  return json::from_tree<MiddlewareDeviceCommandPayloadV1>(payload, json::ReadPath::payload);
}

// START_AUTO and STOP_AUTO accept any payload. MANUAL_SYNC accepts either the empty payload or an
// ERP source selection. Both ERP connection-test kinds share one selection type.
bool command_payload_fits_kind(MiddlewareDeviceCommandKind kind, const MiddlewareDeviceCommandPayloadV1& payload) noexcept {
  switch (kind) {
    case Kind::START_AUTO:
    case Kind::STOP_AUTO: return true;
    case Kind::REFRESH_PRINTERS: return holds<EmptyCommandPayload>(payload);
    case Kind::RENDER_LABEL_PDF_PREVIEW: return holds<LabelPdfPreviewCommandV2>(payload);
    case Kind::TEST_PRINT: return holds<TestPrintPayload>(payload);
    case Kind::PROCESS_SELECTED_CANDIDATES: return holds<ProcessSelectedCandidatesPayload>(payload);
    case Kind::PROCESS_TEST_ORDER: return holds<ProcessTestOrderPayload>(payload);
    case Kind::TEST_BATCH: return holds<TestBatchPayload>(payload);
    case Kind::PROCESS_SHIPMENT: return holds<ProcessShipmentPayload>(payload);
    case Kind::REPRINT_PARCEL: return holds<ReprintParcelPayload>(payload);
    case Kind::CANCEL_SHIPMENT: return holds<CancelShipmentPayload>(payload);
    case Kind::MANUAL_SYNC: return holds<EmptyCommandPayload>(payload) || holds<ErpSourceSelectionV1>(payload);
    case Kind::TEST_ERP_CONNECTION:
    case Kind::TEST_ERP_STAGING_CONNECTION: return holds<ErpConnectionTestSelectionV1>(payload);
    case Kind::PREVIEW_ERP_SOURCE: return holds<ErpSourceSelectionV1>(payload);
    case Kind::APPLY_PRINT_PROFILE: return holds<ApplyPrintProfilePayload>(payload);
    case Kind::RECOVERY_RESOLUTION: return holds<RecoveryResolutionPayload>(payload);
    case Kind::READ_DIAGNOSTICS: return holds<ReadDiagnosticsPayload>(payload);
    case Kind::GENERATE_DIAGNOSTIC_PACKAGE: return holds<GenerateDiagnosticPackagePayload>(payload);
  }
  // Reached only for a kind value outside the listed enumerators, since the switch has no default;
  // such a kind fits no payload.
  return false;
}

}  // namespace brenvia
