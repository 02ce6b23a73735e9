// The typed machine-control operations: each copies its arguments into one operation, runs it through the
// executor, checks that the answer is the kind that belongs to it and hands back the record or an AgentError.
// The worker, the cycle and the command handlers only ever call these; tests put recording fakes in their place.
//
// An error that went through the executor keeps its code, backend code and trace id; its message and printer
// issues are gone. A result of another kind than expected is INVALID_SERVER_RESPONSE.
#pragma once

#include "machine_control/machine_control.hpp"

#include "agent-cloud/machine_agent_preview.hpp"  // PreviewSourcePdf
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "agent-protocol/command_payload_records.hpp"
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/device_heartbeat_records.hpp"
#include "agent-protocol/erp_source_preview_records.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"
#include "agent-protocol/machine_control_operation.hpp"
#include "agent-protocol/machine_control_result.hpp"
#include "agent-protocol/print_attempt_recovery_records.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service {

// The error code named by an ERROR's code text; BACKEND_UNAVAILABLE for any text that names none.
AgentErrorCode agent_error_code_of_text(std::string_view code_text) noexcept;

// An ERROR body as the AgentError it stands for: {code of its text, no message, backend code, trace id}.
AgentError agent_error_of_body(const AgentErrorBody& body);

// The typed operations' check of an executor answer: the body when the result has the `expected` kind,
// INVALID_SERVER_RESPONSE (the result dropped) for any other kind; an error passes unchanged.
template <class Body>
Result<Body, AgentError> take_result_body(Result<MachineControlRpcResultV1, AgentError> result,
                                          MachineControlRpcResultKind expected) {
  if (!result) return fail(std::move(result.error()));
  Body* body = result->kind() == expected ? result->template body_if<Body>() : nullptr;
  if (body == nullptr) return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return std::move(*body);
}

// Runs the operation through the executor: a non-ERROR result, or the ERROR as an AgentError {code, no message,
// backend code, trace id}.
Result<MachineControlRpcResultV1, AgentError> execute_and_classify(const MachineControlDependencies& dependencies,
                                                                   MachineControlRpcOperationV1 operation);

class MachineAgentOps {
 public:
  virtual ~MachineAgentOps() = default;

  virtual Result<MiddlewareDeviceHeartbeatOutV1, AgentError> send_heartbeat(
      const MiddlewareDeviceHeartbeatInV1& heartbeat) const = 0;
  virtual Result<MiddlewareDeviceCommandClaimOutV1, AgentError> claim_commands(
      const MiddlewareDeviceCommandClaimInV1& claim) const = 0;
  virtual Result<MiddlewareDeviceCommandAckOutV1, AgentError> ack_command(
      std::string_view command_id, const MiddlewareDeviceCommandAckInV1& ack) const = 0;
  // The cloud's acceptance record is discarded.
  virtual Result<void, AgentError> publish_printer_inventory(std::string_view bridge_session_id,
                                                             const std::vector<PrinterQueueV1>& queues) const = 0;
  virtual Result<DevicePrintProfileRevisionV1, AgentError> read_print_profile_revision(
      std::string_view bridge_session_id, std::string_view command_id, std::uint32_t revision_version) const = 0;
  virtual Result<LabelPdfPreviewSourceSnapshotV1, AgentError> read_preview_source_snapshot(
      std::string_view bridge_session_id, std::string_view command_id) const = 0;
  // Bypasses the executor: ready and SHIPPING_PRINT required, the token read here.
  virtual Result<cloud::PreviewSourcePdf, AgentError> download_preview_source_pdf(
      std::string_view bridge_session_id, std::string_view command_id) const = 0;
  // Only a lease for exactly this command with both expiry texts non-empty counts.
  virtual Result<LabelPdfPreviewLeaseV1, AgentError> renew_preview_lease(std::string_view bridge_session_id,
                                                                         std::string_view command_id) const = 0;
  // Bypasses the executor, like the download.
  virtual Result<LabelPdfPreviewArtifactV1, AgentError> upload_preview_pdf(
      std::string_view command_id, const LabelPdfPreviewArtifactUploadV1& metadata,
      std::span<const std::uint8_t> pdf) const = 0;
  virtual Result<void, AgentError> request_manual_sync(std::string_view bridge_session_id) const = 0;
  virtual Result<void, AgentError> request_source_sync(std::string_view bridge_session_id,
                                                       ErpSourceKeyV1 source_key) const = 0;
  virtual Result<void, AgentError> test_erp_connection(std::string_view bridge_session_id,
                                                       std::string_view test_id) const = 0;
  virtual Result<void, AgentError> test_staging_connection(std::string_view bridge_session_id,
                                                           std::string_view test_id) const = 0;
  virtual Result<ErpSourcePreviewV1, AgentError> preview_erp_source(std::string_view bridge_session_id,
                                                                    const ErpSourceSelectionV1& selection) const = 0;
  virtual Result<void, AgentError> read_diagnostics(std::string_view bridge_session_id, std::string_view command_id,
                                                    const ReadDiagnosticsPayload& payload) const = 0;
  // Uploaded and rejected packages both count as success.
  virtual Result<void, AgentError> generate_diagnostic_package(std::string_view bridge_session_id,
                                                               std::string_view command_id) const = 0;
};

// The operations over the executor of `dependencies` (which must outlive this object).
class ExecutorMachineAgentOps final : public MachineAgentOps {
 public:
  explicit ExecutorMachineAgentOps(const MachineControlDependencies& dependencies) noexcept
      : dependencies_(&dependencies) {}

  Result<MiddlewareDeviceHeartbeatOutV1, AgentError> send_heartbeat(
      const MiddlewareDeviceHeartbeatInV1& heartbeat) const override;
  Result<MiddlewareDeviceCommandClaimOutV1, AgentError> claim_commands(
      const MiddlewareDeviceCommandClaimInV1& claim) const override;
  Result<MiddlewareDeviceCommandAckOutV1, AgentError> ack_command(
      std::string_view command_id, const MiddlewareDeviceCommandAckInV1& ack) const override;
  Result<void, AgentError> publish_printer_inventory(std::string_view bridge_session_id,
                                                     const std::vector<PrinterQueueV1>& queues) const override;
  Result<DevicePrintProfileRevisionV1, AgentError> read_print_profile_revision(
      std::string_view bridge_session_id, std::string_view command_id, std::uint32_t revision_version) const override;
  Result<LabelPdfPreviewSourceSnapshotV1, AgentError> read_preview_source_snapshot(
      std::string_view bridge_session_id, std::string_view command_id) const override;
  Result<cloud::PreviewSourcePdf, AgentError> download_preview_source_pdf(std::string_view bridge_session_id,
                                                                          std::string_view command_id) const override;
  Result<LabelPdfPreviewLeaseV1, AgentError> renew_preview_lease(std::string_view bridge_session_id,
                                                                 std::string_view command_id) const override;
  Result<LabelPdfPreviewArtifactV1, AgentError> upload_preview_pdf(std::string_view command_id,
                                                                   const LabelPdfPreviewArtifactUploadV1& metadata,
                                                                   std::span<const std::uint8_t> pdf) const override;
  Result<void, AgentError> request_manual_sync(std::string_view bridge_session_id) const override;
  Result<void, AgentError> request_source_sync(std::string_view bridge_session_id,
                                               ErpSourceKeyV1 source_key) const override;
  Result<void, AgentError> test_erp_connection(std::string_view bridge_session_id,
                                               std::string_view test_id) const override;
  Result<void, AgentError> test_staging_connection(std::string_view bridge_session_id,
                                                   std::string_view test_id) const override;
  Result<ErpSourcePreviewV1, AgentError> preview_erp_source(std::string_view bridge_session_id,
                                                            const ErpSourceSelectionV1& selection) const override;
  Result<void, AgentError> read_diagnostics(std::string_view bridge_session_id, std::string_view command_id,
                                            const ReadDiagnosticsPayload& payload) const override;
  Result<void, AgentError> generate_diagnostic_package(std::string_view bridge_session_id,
                                                       std::string_view command_id) const override;

 private:
  const MachineControlDependencies* dependencies_;
};

using shipping::PrintRecoveryJournal;

class ExecutorPrintRecoveryJournal final : public PrintRecoveryJournal {
 public:
  ExecutorPrintRecoveryJournal(const MachineControlDependencies& dependencies, std::string bridge_session_id)
      : dependencies_(&dependencies), bridge_session_id_(std::move(bridge_session_id)) {}

  Result<std::optional<PrintAttemptRecoveryRecordV1>, AgentError> get(std::string_view attempt_id) const override;
  Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete() const override;
  Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete_after(
      const std::optional<shipping::IncompleteAttemptPosition>& after) const override;
  Result<void, AgentError> create(const PrintAttemptRecoveryRecordV1& record) const override;
  Result<void, AgentError> transition(PrintAttemptRecoveryPhaseV1 expected_phase,
                                      const PrintAttemptRecoveryRecordV1& record) const override;

 private:
  const MachineControlDependencies* dependencies_;
  std::string bridge_session_id_;
};

}  // namespace brenvia::service
