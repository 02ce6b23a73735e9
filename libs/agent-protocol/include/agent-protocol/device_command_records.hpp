// The command cycle's records: the claim request and reply with its items, the acknowledgement request and
// reply, and the print-profile revision request. The requests are also the bodies of the pipe operations
// CLAIM, ACK (its `request`) and READ_PRINT_PROFILE_REVISION; the replies the bodies of the pipe results
// CLAIM and ACK. Records refuse unknown and repeated keys; the service reads the replies from objects only,
// the pipe clients' reader (json::Source::client_forms) also from arrays: claim 2 elements, item 6, ack 4.
//
// The service reads the claim reply item by item, so that one item this build cannot read (a newer command
// kind, a payload shape it does not know, an extra key) does not hold every other command hostage; the pipe
// clients act on no claim and refuse the whole reply instead (every item `readable`, its payload checked):
//
//   auto reply = json::from_json<MiddlewareDeviceCommandClaimOutV1>(data_text);
//   for (auto& item : reply->items.readable) { ... }              // payload checked by read_command_payload
//   for (auto& bad : reply->items.unreadable) { ... }             // acknowledge REJECTED, INVALID_SERVER_RESPONSE
//   if (reply->items.dropped > 0) { ... }                          // no readable commandId: record a diagnostic event
#pragma once

#include "agent-core/agent_error.hpp"  // PrinterQueueIssueV1
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-json/tree.hpp"
#include "agent-protocol/command_payload.hpp"  // DeviceCommandStatus
#include "agent-protocol/device_command_kind.hpp"
#include "agent-protocol/erp_source_preview_records.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"  // LabelPdfPreviewArtifactV1
#include "agent-protocol/printer_records.hpp"            // PrinterQueueIssueV1 codec

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

struct MiddlewareDeviceCommandClaimInV1 {
  std::string bridge_session_id;
  std::uint8_t max_count = 1;  // any value reads; the executor claims only with 1

  friend bool operator==(const MiddlewareDeviceCommandClaimInV1&, const MiddlewareDeviceCommandClaimInV1&) = default;
};

// One claimed command. The payload is kept as read: read_command_payload() gives the record (the payload is
// recognised by its shape, never by the kind); a readable item's payload is known to read.
struct MiddlewareDeviceCommandClaimItemV1 {
  std::string command_id;  // its form is checked by the acknowledgement endpoint
  std::string request_id;
  MiddlewareDeviceCommandKind kind = MiddlewareDeviceCommandKind::START_AUTO;
  std::optional<std::string> expected_run_id;
  json::OrderedTree payload;
  std::optional<std::string> expires_at;  // as received

  friend bool operator==(const MiddlewareDeviceCommandClaimItemV1&, const MiddlewareDeviceCommandClaimItemV1&) = default;
};

// An item that did not read but whose commandId did.
struct UnreadableCommandClaimItem {
  std::string command_id;
  std::string reason;  // the reader's wording; stays inside the service

  friend bool operator==(const UnreadableCommandClaimItem&, const UnreadableCommandClaimItem&) = default;
};

// The "items" of a claim reply, sorted while they are read. Only `readable` is written back.
struct ClaimedCommandItems {
  std::vector<MiddlewareDeviceCommandClaimItemV1> readable;
  std::vector<UnreadableCommandClaimItem> unreadable;
  std::size_t dropped = 0;  // unreadable and without a readable commandId

  friend bool operator==(const ClaimedCommandItems&, const ClaimedCommandItems&) = default;
};

struct MiddlewareDeviceCommandClaimOutV1 {
  ClaimedCommandItems items;  // "items" must be an array; an element that is not an item is set aside
  std::string server_time;    // as received

  friend bool operator==(const MiddlewareDeviceCommandClaimOutV1&, const MiddlewareDeviceCommandClaimOutV1&) = default;
};

// How a command ended; the acknowledgement's "result".
enum class CommandAckStatusV1 : std::uint8_t { APPLIED = 0, REJECTED = 1, RESULT_UNKNOWN = 2 };
std::span<const std::string_view> json_enum_texts(json::Tag<CommandAckStatusV1>) noexcept;

// The acknowledgement; the command's id travels in the request path, not in this body.
struct MiddlewareDeviceCommandAckInV1 {
  std::string bridge_session_id;
  CommandAckStatusV1 result = CommandAckStatusV1::APPLIED;
  std::optional<std::string> run_id;               // written as null when none
  std::optional<std::uint32_t> applied_version;    // written as null when none; 0 is a value
  std::optional<std::string> error_code;           // a result-code text; written as null when none
  std::optional<LabelPdfPreviewArtifactV1> preview_pdf_artifact;  // left out when none
  std::optional<ErpSourcePreviewV1> erp_source_preview;  // left out when none
  std::vector<PrinterQueueIssueV1> printer_issues;  // left out when empty

  friend bool operator==(const MiddlewareDeviceCommandAckInV1&, const MiddlewareDeviceCommandAckInV1&) = default;
};

struct MiddlewareDeviceCommandAckOutV1 {
  std::string command_id;
  DeviceCommandStatus status = DeviceCommandStatus::CREATED;
  std::string result_code;
  std::string finished_at;  // as received

  friend bool operator==(const MiddlewareDeviceCommandAckOutV1&, const MiddlewareDeviceCommandAckOutV1&) = default;
};

// The body of the pipe operation ACK: the command's id and its acknowledgement. Object only; other keys
// are skipped.
struct CommandAckOperationBody {
  std::string command_id;
  MiddlewareDeviceCommandAckInV1 request;

  friend bool operator==(const CommandAckOperationBody&, const CommandAckOperationBody&) = default;
};

// The print-profile revision request: the cloud body of the revision fetch and the body of the pipe
// operation READ_PRINT_PROFILE_REVISION. Object only; other keys are skipped.
struct PrintProfileRevisionRequest {
  std::string bridge_session_id;
  std::string command_id;
  std::uint32_t revision_version = 0;

  friend bool operator==(const PrintProfileRevisionRequest&, const PrintProfileRevisionRequest&) = default;
};

const json::Record<MiddlewareDeviceCommandClaimInV1>& json_codec(json::Tag<MiddlewareDeviceCommandClaimInV1>);
const json::Record<MiddlewareDeviceCommandClaimItemV1>& json_codec(json::Tag<MiddlewareDeviceCommandClaimItemV1>);
const json::Record<MiddlewareDeviceCommandClaimOutV1>& json_codec(json::Tag<MiddlewareDeviceCommandClaimOutV1>);
const json::Record<MiddlewareDeviceCommandAckInV1>& json_codec(json::Tag<MiddlewareDeviceCommandAckInV1>);
const json::Record<MiddlewareDeviceCommandAckOutV1>& json_codec(json::Tag<MiddlewareDeviceCommandAckOutV1>);
const json::Record<CommandAckOperationBody>& json_codec(json::Tag<CommandAckOperationBody>);
const json::Record<PrintProfileRevisionRequest>& json_codec(json::Tag<PrintProfileRevisionRequest>);

// Reads the "items" array of a claim reply item by item (the codec of ClaimedCommandItems).
struct ClaimedCommandItemsCodec {
  Result<void, json::Error> read(json::Source& src, ClaimedCommandItems& out) const;
  void write(json::Writer& w, const ClaimedCommandItems& value) const;
};

}  // namespace brenvia
