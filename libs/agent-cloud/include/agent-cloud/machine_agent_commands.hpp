// The device's side of the cloud's command cycle and of its printers, on "/machine-agent": the heartbeat,
// the claim of pending commands, the acknowledgement of an executed command, the printer inventory and
// the print-profile revision. Each call checks its arguments, sends one POST and judges the reply by the
// machine-agent family; nothing is retried and no state is kept between calls.
//
// Codes made here (the errors carry the code alone):
// - CONFIGURATION_MISSING: token over 8192 bytes, blank or with a control character; nothing sent;
// - INVALID_SERVER_RESPONSE: a bad command identifier (checked before the token), revision version 0, a
//   body that cannot be written or is over its limit (nothing sent), a 2xx reply that is not a readable
//   envelope of the right record, or success without data;
// - AUTHORIZATION_REJECTED (401/403), COMMAND_CONFLICT (409), BACKEND_UNAVAILABLE (any other non-2xx
//   status, or an envelope with success false and another code);
// - the engine's own errors unchanged (transport, reply over 1 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/device_heartbeat_records.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"

namespace brenvia::cloud {

// The largest body the heartbeat, claim, acknowledgement and revision requests may send.
inline constexpr std::size_t kMaxMachineAgentJsonBodyBytes = 16'384;

// 1 to 64 characters, each "-", a digit or an ASCII letter: the command identifiers the acknowledgement and the
// print-profile revision accept.
bool is_machine_command_id(std::string_view command_id) noexcept;

// The device's port to the command cycle; tests put their own in its place.
class MachineAgentCloud {
 public:
  virtual ~MachineAgentCloud() = default;
  virtual CloudResult<MiddlewareDeviceHeartbeatOutV1> send_machine_heartbeat(
      std::string_view device_token, const MiddlewareDeviceHeartbeatInV1& heartbeat) const = 0;
  // The reply's items come sorted (readable, unreadable with their id, dropped): one item this build cannot
  // read does not refuse the others, so that every claimed command can still be acknowledged.
  virtual CloudResult<MiddlewareDeviceCommandClaimOutV1> claim_machine_commands(
      std::string_view device_token, const MiddlewareDeviceCommandClaimInV1& claim) const = 0;
  // POST "/machine-agent/commands/<commandId>/ack"; the identifier is 1 to 64 characters, each "-", a digit
  // or an ASCII letter. An artifact with a non-finite page size cannot be written: INVALID_SERVER_RESPONSE,
  // nothing sent.
  virtual CloudResult<MiddlewareDeviceCommandAckOutV1> ack_machine_command(
      std::string_view device_token, std::string_view command_id, const MiddlewareDeviceCommandAckInV1& ack) const = 0;
  // Publishes the queues with their inventory hash (printer_inventory_sha256, over the very bytes of the
  // "queues" member). Body limit 524,288 bytes.
  virtual CloudResult<PrinterInventoryAcceptedV1> upload_printer_inventory(
      std::string_view device_token, const PrinterInventoryUploadV1& inventory) const = 0;
  // The revision as read; comparing and applying it is the caller's. The bridge session id is sent as given;
  // the command identifier has the acknowledgement's form.
  virtual CloudResult<DevicePrintProfileRevisionV1> fetch_print_profile_revision(
      std::string_view device_token, std::string_view bridge_session_id, std::string_view command_id,
      std::uint32_t revision_version) const = 0;
};

class CloudMachineAgent final : public MachineAgentCloud {
 public:
  CloudMachineAgent() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudMachineAgent(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<MiddlewareDeviceHeartbeatOutV1> send_machine_heartbeat(
      std::string_view device_token, const MiddlewareDeviceHeartbeatInV1& heartbeat) const override;
  CloudResult<MiddlewareDeviceCommandClaimOutV1> claim_machine_commands(
      std::string_view device_token, const MiddlewareDeviceCommandClaimInV1& claim) const override;
  CloudResult<MiddlewareDeviceCommandAckOutV1> ack_machine_command(
      std::string_view device_token, std::string_view command_id,
      const MiddlewareDeviceCommandAckInV1& ack) const override;
  CloudResult<PrinterInventoryAcceptedV1> upload_printer_inventory(
      std::string_view device_token, const PrinterInventoryUploadV1& inventory) const override;
  CloudResult<DevicePrintProfileRevisionV1> fetch_print_profile_revision(std::string_view device_token,
                                                                         std::string_view bridge_session_id,
                                                                         std::string_view command_id,
                                                                         std::uint32_t revision_version) const override;

 private:
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud
