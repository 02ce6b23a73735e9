// The printing slots of the command handlers, built by the machine-control worker for one cycle: the shipment
// print road (PROCESS_SHIPMENT, REPRINT_PARCEL, the START_AUTO check), the recovery resolution, the test batches
// and test orders, and with a ready
// renderer the label preview and the test print, over the service's shipping operations, its printer back end
// and the journal of the cycle's bridge session.
#pragma once

#include "host/store_access.hpp"
#include "machine_control/machine_agent_state.hpp"
#include "shipping/label_preview_command.hpp"
#include "shipping/shipment_print_road.hpp"
#include "shipping/test_order_commands.hpp"
#include "shipping/test_print_command.hpp"

#include "agent-render/label_renderer.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "agent-windows/printer_backend.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia::service {

// What printing needs of the composition root; lives as long as the worker.
struct PrintingServices {
  const shipping::ShippingOperations& shipping;
  const windows::PrinterBackend& printer;
  // The print-attempt journal bound to a bridge session.
  std::function<std::unique_ptr<shipping::PrintRecoveryJournal>(std::string_view bridge_session_id)> journal;
  StoreAccess store;
  RenderWarningSink render_warning;
  shipping::PrintAttemptTiming timing{};
  const shipping::PrintClock* clock = &shipping::system_print_clock();
  TestPrintTiming test_print_timing{};
  // Told after an automatic-run failure record was handed to the store.
  std::function<void()> failure_stored{};
};

class CyclePrintingHandlers {
 public:
  // `renderer`: the worker's, null when it did not open ready.
  CyclePrintingHandlers(const PrintingServices& services, const MachineControlHost& host,
                        const render::LabelRenderer* renderer, std::string_view bridge_session_id,
                        std::optional<std::string> device_id);
  CyclePrintingHandlers(const CyclePrintingHandlers&) = delete;
  CyclePrintingHandlers& operator=(const CyclePrintingHandlers&) = delete;

  void wire(CommandHandlers& handlers) const;
  const ShipmentPrintContext& shipments() const noexcept { return shipments_; }

 private:
  std::unique_ptr<shipping::PrintRecoveryJournal> journal_;
  ShipmentPrintContext shipments_;
  ShipmentRecoveryHandler recovery_;
  TestOrderCommands test_orders_;
  // Only with a ready renderer.
  std::optional<LabelPreviewCommand> preview_;
  std::optional<TestPrintCommand> test_print_;
};

}  // namespace brenvia::service
