// The one road from a cloud shipment to printed labels, parcel by parcel: the label downloaded, the printer
// chosen from the active print profile, the label rendered for its template, rasterized at the printer's
// resolution, its page checked, and printed as one print attempt under the journal, so that a repeated command
// or a restarted run meets its own attempts instead of printing again. PROCESS_SHIPMENT, REPRINT_PARCEL, the
// recovery continuation, test-batch shipments and the automatic run all print through here.
//
// Everything runs on the machine-control worker thread; the context is rebuilt every cycle and keeps nothing
// between calls.
#pragma once

#include "host/service_events.hpp"
#include "host/store_access.hpp"
#include "machine_control/machine_agent_state.hpp"
#include "shipping/shipping_failure_record.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/shipment_records.hpp"
#include "agent-render/label_renderer.hpp"
#include "agent-shipping/print_attempt_outcome.hpp"
#include "agent-shipping/print_attempt_run.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "agent-windows/printer_backend.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service {

// A layout warning of a rendered label: the shipment, the parcel and what was off.
using RenderWarningSink =
    std::function<void(std::string_view shipment_unique_id, std::string_view parcel_unique_id, RenderWarningFlags)>;

// What the road prints with. The journal is bound to the bridge session the entries are called with.
struct ShipmentPrintTools {
  const shipping::ShippingOperations& shipping;
  const shipping::PrintRecoveryJournal& journal;
  const MachineControlHost& host;
  const windows::PrinterBackend& printer;
  const render::LabelRenderer* renderer = nullptr;  // null or not ready: nothing renders
  StoreAccess store;                                // the failure records of the automatic run
  RenderWarningSink render_warning;
  shipping::PrintAttemptTiming timing{};
  const shipping::PrintClock* clock = &shipping::system_print_clock();
  // Told after the automatic run's failure record was handed to the store: the failure outbox waits for it.
  std::function<void()> failure_stored{};
};

// What every entry hands a parcel.
struct ParcelPrintJob {
  std::optional<std::string> reprint_command_id;  // REPRINT_PARCEL only
  std::string bridge_session_id;
  std::string command_id;  // the claimed command's id, the run's key for the automatic run
  std::optional<AutomationFailureRef> failure_ref;
  RecordedFailures* recorded_failures = nullptr;  // the automatic run's: what it has reported already
};

// A parcel counts as printed when the cloud counts a print or a confirmed manual print.
bool parcel_printed(const ShipmentParcelV1& parcel) noexcept;
// A non-empty parcel list, MAIN first, CHILD after, sequences strictly rising.
bool shipment_well_formed(const ShipmentV1& shipment) noexcept;
const ShipmentParcelV1* find_shipment_parcel(const ShipmentV1& shipment, std::string_view parcel_unique_id) noexcept;

class ShipmentPrintContext final : public ShipmentHandler {
 public:
  ShipmentPrintContext(std::optional<std::string> device_id, ShipmentPrintTools tools)
      : device_id_(std::move(device_id)), tools_(std::move(tools)) {}

  const std::optional<std::string>& device_id() const noexcept { return device_id_; }
  const ShipmentPrintTools& tools() const noexcept { return tools_; }

  // The START_AUTO check: a ready renderer (else BACKEND_UNAVAILABLE) and one ready print target now.
  Result<void, AgentError> check_auto_start_targets() const override;
  Result<void, AgentError> process_shipments_command(const MachineAgentOps& ops, std::string_view bridge_session_id,
                                                     std::string_view command_id,
                                                     const ProcessShipmentPayload& payload) const override;
  Result<void, AgentError> reprint_parcel_command(const MachineAgentOps& ops, std::string_view bridge_session_id,
                                                  std::string_view command_id,
                                                  const ReprintParcelPayload& payload) const override;

  Result<void, AgentError> process_shipments(std::string_view bridge_session_id, std::string_view command_id,
                                             const std::vector<std::string>& shipment_unique_ids) const;
  Result<void, AgentError> reprint_parcel(std::string_view bridge_session_id, std::string_view command_id,
                                          std::string_view shipment_unique_id, std::string_view parcel_unique_id) const;
  // What is left of a shipment after a recovery or a print-check answer, then its backfill.
  Result<void, AgentError> continue_shipment_after_resolution(std::string_view bridge_session_id,
                                                              std::string_view command_id,
                                                              std::string_view shipment_unique_id) const;
  // The unprinted parcels of a TEST shipment, without backfill.
  Result<void, AgentError> print_test_shipment(std::string_view bridge_session_id, std::string_view command_id,
                                               std::string_view shipment_unique_id) const;
  // Every unprinted parcel of one shipment, then its backfill when the cloud allows it. The automatic run passes
  // its failure reference and its memory of the failures it has recorded.
  Result<void, AgentError> print_shipment_parcels(std::string_view bridge_session_id, std::string_view command_id,
                                                  std::string_view shipment_unique_id,
                                                  const std::optional<AutomationFailureRef>& failure_ref,
                                                  RecordedFailures* recorded_failures = nullptr) const;
  // One parcel: an error, or the attempt's outcome. The journal is read first: a parcel whose attempt can no
  // longer print answers from its row without its label being downloaded or rendered.
  Result<shipping::PrintAttemptOutcome, AgentError> print_parcel(const ParcelPrintJob& job, const ShipmentV1& shipment,
                                                                 std::string_view parcel_unique_id) const;

 private:
  Result<void, AgentError> print_unprinted(const ParcelPrintJob& job, const ShipmentV1& shipment) const;
  Result<bool, AgentError> settle_journal(std::string_view bridge_session_id) const;

  std::optional<std::string> device_id_;
  ShipmentPrintTools tools_;
};

// RECOVERY_RESOLUTION: executes the authorization, then continues its shipment when the payload names one.
class ShipmentRecoveryHandler final : public RecoveryHandler {
 public:
  ShipmentRecoveryHandler(const shipping::ShippingOperations& shipping, const ShipmentPrintContext& shipments)
      : shipping_(shipping), shipments_(shipments) {}
  Result<void, AgentError> resolve_recovery_authorization(std::string_view bridge_session_id,
                                                          std::string_view command_id,
                                                          const RecoveryResolutionPayload& payload) const override;

 private:
  const shipping::ShippingOperations& shipping_;
  const ShipmentPrintContext& shipments_;
};

}  // namespace brenvia::service
