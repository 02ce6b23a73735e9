/*
 * Sends the machine agent's heartbeat, command claim, command acknowledgement, printer inventory
 * and print-profile revision requests to the cloud, one POST each. Most go through
 * machine_agent_post_record, which checks the token and path, writes the record as JSON within
 * kMaxMachineAgentJsonBodyBytes and judges the reply by the machine-agent family. The inventory
 * upload writes its own body and calls machine_agent_post directly. Command identifiers are
 * checked before use, so only hyphens and ASCII letters and digits can reach the acknowledgement
 * path.
 */
#include "agent-cloud/machine_agent_commands.hpp"

#include <algorithm>
#include <string>

#include "endpoint_paths.hpp"
#include "machine_agent_exchange.hpp"

namespace brenvia::cloud {

// Accepts 1 to 64 characters, each a hyphen or an ASCII letter or digit: "ab-12" passes, while "",
// "a/b" and a 65-character string fail.
bool is_machine_command_id(std::string_view command_id) noexcept {
  if (command_id.empty() || command_id.size() > 64) return false;
  return std::all_of(command_id.begin(), command_id.end(), [](char c) { return c == '-' || is_ascii_alnum(c); });
}

using detail::invalid_request;
using detail::machine_agent_post_record;

CloudResult<MiddlewareDeviceHeartbeatOutV1> CloudMachineAgent::send_machine_heartbeat(
    std::string_view device_token, const MiddlewareDeviceHeartbeatInV1& heartbeat) const {
  return machine_agent_post_record<MiddlewareDeviceHeartbeatOutV1>(endpoint_, device_token, kMachineHeartbeatPath,
                                                                   heartbeat, kMaxMachineAgentJsonBodyBytes);
}

CloudResult<MiddlewareDeviceCommandClaimOutV1> CloudMachineAgent::claim_machine_commands(
    std::string_view device_token, const MiddlewareDeviceCommandClaimInV1& claim) const {
  return machine_agent_post_record<MiddlewareDeviceCommandClaimOutV1>(endpoint_, device_token, kMachineCommandClaimPath,
                                                                      claim, kMaxMachineAgentJsonBodyBytes);
}

CloudResult<MiddlewareDeviceCommandAckOutV1> CloudMachineAgent::ack_machine_command(
    std::string_view device_token, std::string_view command_id, const MiddlewareDeviceCommandAckInV1& ack) const {
  // The identifier came from the cloud's claim reply: a bad one is the reply's fault.
  if (!is_machine_command_id(command_id)) return fail(invalid_request());
  // The checked identifier sits between fixed segments: "ab-12" gives
  // "/machine-agent/commands/ab-12/ack". The check above keeps a slash or dot out of the path.
  std::string path = "/machine-agent/commands/";
  path.append(command_id).append("/ack");
  return machine_agent_post_record<MiddlewareDeviceCommandAckOutV1>(endpoint_, device_token, path, ack,
                                                                    kMaxMachineAgentJsonBodyBytes);
}

CloudResult<PrinterInventoryAcceptedV1> CloudMachineAgent::upload_printer_inventory(
    std::string_view device_token, const PrinterInventoryUploadV1& inventory) const {
  // The token and path are checked before the body is written, and their error is passed on
  // unchanged.
  auto trimmed = check_machine_agent_target(device_token, kPrinterInventoryPath);
  if (!trimmed) return fail(std::move(trimmed).error());
  // One writer makes both the hashed bytes and the "queues" member; it refuses only text that is not UTF-8.
  auto body = printer_inventory_cloud_body(inventory);
  // A body the writer refuses, or one over kMaxPrinterInventoryBodyBytes, ends the call as
  // INVALID_SERVER_RESPONSE without any exchange. The reply is limited to kMaxJsonReplyBytes.
  if (!body || body->size() > kMaxPrinterInventoryBodyBytes) return fail(invalid_request());
  return detail::machine_agent_post<PrinterInventoryAcceptedV1>(
      endpoint_, *trimmed, kPrinterInventoryPath, body_bytes(*body), "application/json", kMaxJsonReplyBytes);
}

CloudResult<DevicePrintProfileRevisionV1> CloudMachineAgent::fetch_print_profile_revision(
    std::string_view device_token, std::string_view bridge_session_id, std::string_view command_id,
    std::uint32_t revision_version) const {
  // Revision 0 is refused along with a malformed identifier. The session id is not checked here
  // and goes into the JSON body as given.
  if (!is_machine_command_id(command_id) || revision_version == 0) return fail(invalid_request());
  const PrintProfileRevisionRequest request{std::string(bridge_session_id), std::string(command_id),
                                            revision_version};
  return machine_agent_post_record<DevicePrintProfileRevisionV1>(endpoint_, device_token, kPrintProfileRevisionPath,
                                                                 request, kMaxMachineAgentJsonBodyBytes);
}

}  // namespace brenvia::cloud
