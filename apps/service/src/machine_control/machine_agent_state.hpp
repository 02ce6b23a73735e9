// What the machine-control worker keeps for one bridge session (the session id, the active automatic run, the
// stopped runs, the command result memory) and the handler slots it wires for each cycle. The cycle, the
// command dispatch and the command execution work on these; all of it belongs to the worker's thread.
#pragma once

#include "machine_control/machine_agent_ops.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/command_payload_records.hpp"
#include "agent-protocol/device_command_kind.hpp"
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/device_heartbeat_records.hpp"
#include "agent-protocol/label_pdf_preview_command.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"
#include "agent-shipping/print_target_readiness.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brenvia::service {

inline constexpr std::size_t kRememberedCommands = 128;
inline constexpr std::size_t kRememberedStoppedRuns = 128;

// One executed command, as remembered for a repeated claim.
struct CommandResultRecord {
  MiddlewareDeviceCommandAckInV1 acknowledgement;
  std::optional<std::string> expected_run_id;
  // None for a claimed item that could not be read: any later claim of its id is a conflict.
  std::optional<MiddlewareDeviceCommandKind> kind;
};

// Hashes command ids with a seed drawn per map, so a cloud cannot pick ids that all land in one bucket.
struct SeededTextHash {
  std::uint64_t seed = 0;
  std::size_t operator()(std::string_view text) const noexcept;
};

struct MachineAgentState {
  explicit MachineAgentState(std::string bridge_session_id);

  std::string bridge_session_id;
  std::deque<std::string> stopped_run_ids;  // at most 128, no repeats, oldest first
  std::deque<std::string> command_order;    // first execution order; drives eviction
  std::string printer_inventory_sha256;     // of this cycle's catalogue; empty at creation
  std::optional<std::string> active_run_id;
  std::optional<AutoPrintWaitingV1> auto_waiting;
  std::unordered_map<std::string, CommandResultRecord, SeededTextHash> command_results;
  // The claimed commands already reported as dropped (none: the one without a readable id); at most 128.
  std::deque<std::optional<std::string>> dropped_commands;
};

// The printer catalogue and the print-profile file, as machine control uses them. The same host is what the
// print-target readiness reads.
class MachineControlHost : public shipping::PrintTargetSource {
 public:
  Result<std::vector<PrinterQueueV1>, AgentError> collect_printer_catalog() const override = 0;
  // The profile in force with its applied version; none when no profile is active.
  Result<std::optional<windows::ActivePrintProfile>, AgentError> read_active_print_profile() const override = 0;
  // The same catalogue with paper forms measured within a budget; without measuring it is the plain one.
  virtual Result<std::vector<PrinterQueueV1>, AgentError> refresh_printer_catalog() const {
    return collect_printer_catalog();
  }
  // Stages the revision as pending; failures carry a code and, for staging, the problem text as message.
  virtual Result<void, AgentError> apply_print_profile_revision(const DevicePrintProfileRevisionV1& revision) const = 0;
  virtual Result<void, AgentError> activate_pending_print_profile(std::uint32_t revision_version) const = 0;
  virtual Result<std::optional<std::uint32_t>, AgentError> load_print_profile_state() const = 0;
};

// The handlers of the printing commands. Until printing is built none is wired, and their commands are answered
// with the refusal the acknowledgement table gives an absent handler.
class LabelPreviewHandler {
 public:
  virtual ~LabelPreviewHandler() = default;
  virtual Result<LabelPdfPreviewArtifactV1, AgentError> run_label_preview_command(
      const MachineAgentOps& ops, std::string_view bridge_session_id, std::string_view command_id,
      const LabelPdfPreviewCommandV2& command) const = 0;
};
class TestPrintHandler {
 public:
  virtual ~TestPrintHandler() = default;
  // The spooler job's identifier.
  virtual Result<std::string, AgentError> run_test_print_command(const MachineAgentOps& ops,
                                                                 std::string_view bridge_session_id,
                                                                 std::string_view command_id,
                                                                 const TestPrintPayload& payload) const = 0;
};
class TestOrderHandler {
 public:
  virtual ~TestOrderHandler() = default;
  virtual Result<void, AgentError> run_test_batch(const MachineAgentOps& ops, std::string_view bridge_session_id,
                                                  std::string_view command_id,
                                                  const TestBatchPayload& payload) const = 0;
  virtual Result<void, AgentError> process_test_order_command(const MachineAgentOps& ops,
                                                              std::string_view bridge_session_id,
                                                              std::string_view request_id,
                                                              const ProcessTestOrderPayload& payload) const = 0;
};
class ShipmentHandler {
 public:
  virtual ~ShipmentHandler() = default;
  // The print targets of the active profile are ready; the error carries the printer issues.
  virtual Result<void, AgentError> check_auto_start_targets() const = 0;
  virtual Result<void, AgentError> process_shipments_command(const MachineAgentOps& ops,
                                                             std::string_view bridge_session_id,
                                                             std::string_view command_id,
                                                             const ProcessShipmentPayload& payload) const = 0;
  virtual Result<void, AgentError> reprint_parcel_command(const MachineAgentOps& ops,
                                                          std::string_view bridge_session_id,
                                                          std::string_view command_id,
                                                          const ReprintParcelPayload& payload) const = 0;
};
class RecoveryHandler {
 public:
  virtual ~RecoveryHandler() = default;
  virtual Result<void, AgentError> resolve_recovery_authorization(std::string_view bridge_session_id,
                                                                  std::string_view command_id,
                                                                  const RecoveryResolutionPayload& payload) const = 0;
};

// The slots the worker wires for one cycle; a null slot is an absent handler.
struct CommandHandlers {
  LabelRendererRuntimeV1 renderer_runtime;
  const MachineControlHost* host = nullptr;
  const LabelPreviewHandler* preview = nullptr;
  const TestPrintHandler* test_print = nullptr;
  const TestOrderHandler* test_order = nullptr;
  const ShipmentHandler* shipment = nullptr;
  const RecoveryHandler* recovery = nullptr;
};

}  // namespace brenvia::service
