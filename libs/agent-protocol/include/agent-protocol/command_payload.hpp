// The payload of a claimed machine-control command, and the command status texts of the cloud.
//
// A payload carries no tag: it is taken whole into a buffered tree and the fifteen payload records are
// tried on it in a fixed order; the first that reads wins and the errors of the failed trials are
// dropped. No record reads -> "data did not match any variant of untagged enum
// MiddlewareDeviceCommandPayloadV1". Malformed JSON fails before any trial. The command's kind plays no
// part in the reading; command_payload_fits_kind() says afterwards whether the executor may run it.
//
//   auto payload = json::from_json<MiddlewareDeviceCommandPayloadV1>(R"(["S1","P1"])");  // ReprintParcelPayload
//   if (payload && !command_payload_fits_kind(kind, *payload)) { /* acknowledge REJECTED */ }
//
// Written as the bare record of the alternative it holds (EmptyCommandPayload as {}).
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/tree.hpp"
#include "agent-json/union.hpp"
#include "agent-protocol/command_payload_records.hpp"
#include "agent-protocol/device_command_kind.hpp"
#include "agent-protocol/label_pdf_preview_command.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace brenvia {

// The cloud's status of a command, in its replies to acknowledgements and diagnostic uploads.
enum class DeviceCommandStatus : std::uint8_t {
  CREATED = 0,
  CLAIMED = 1,
  APPLIED = 2,
  REJECTED = 3,
  EXPIRED = 4,
  RESULT_UNKNOWN = 5,
};
std::span<const std::string_view> json_enum_texts(json::Tag<DeviceCommandStatus>) noexcept;
std::string_view device_command_status_text(DeviceCommandStatus status) noexcept;
// Exact match only.
std::optional<DeviceCommandStatus> device_command_status_from_text(std::string_view text) noexcept;

// Alternatives in trial order; the index of the alternative is the payload's variant index.
struct MiddlewareDeviceCommandPayloadV1
    : std::variant<EmptyCommandPayload, LabelPdfPreviewCommandV2, TestPrintPayload, ProcessSelectedCandidatesPayload,
                   ProcessTestOrderPayload, TestBatchPayload, ProcessShipmentPayload, ReprintParcelPayload,
                   CancelShipmentPayload, ApplyPrintProfilePayload, RecoveryResolutionPayload, ReadDiagnosticsPayload,
                   GenerateDiagnosticPackagePayload, ErpSourceSelectionV1, ErpConnectionTestSelectionV1> {
  using variant::variant;
};

const json::UntaggedUnion<MiddlewareDeviceCommandPayloadV1>& json_codec(json::Tag<MiddlewareDeviceCommandPayloadV1>);

// The payload trial on a value already buffered (a claim item read on a tree path).
Result<MiddlewareDeviceCommandPayloadV1, json::Error> read_command_payload(const json::OrderedTree& payload);

// Whether the executor may carry out a command of `kind` with this payload: START_AUTO and STOP_AUTO take
// any payload, MANUAL_SYNC an empty one (every source) or an ErpSourceSelectionV1 (one source), both ERP
// connection tests an ErpConnectionTestSelectionV1, every other kind exactly its own payload record.
bool command_payload_fits_kind(MiddlewareDeviceCommandKind kind, const MiddlewareDeviceCommandPayloadV1& payload) noexcept;

}  // namespace brenvia
