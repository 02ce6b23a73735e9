/*
 * Builds one cycle's printing handlers over the bridge session's journal and points the command
 * handler slots at them; wire stores raw pointers to members, so this object must outlive the
 * CommandHandlers it fills, and the label preview and test print exist only when the renderer was
 * ready.
 */
#include "machine_control/printing_handlers.hpp"

#include <utility>

namespace brenvia::service {

// Members start in declaration order, so journal_ must stay declared before shipments_, which
// binds *journal_; a renderer that is not ready reaches the shipment tools as null.
CyclePrintingHandlers::CyclePrintingHandlers(const PrintingServices& services, const MachineControlHost& host,
                                             const render::LabelRenderer* renderer,
                                             std::string_view bridge_session_id,
                                             std::optional<std::string> device_id)
    : journal_(services.journal(bridge_session_id)),
      shipments_(std::move(device_id),
                 ShipmentPrintTools{services.shipping, *journal_, host, services.printer,
                                    renderer != nullptr && renderer->ready() ? renderer : nullptr, services.store,
                                    services.render_warning, services.timing, services.clock,
                                    services.failure_stored}),
      recovery_(services.shipping, shipments_),
      test_orders_(services.shipping, shipments_) {
  if (renderer == nullptr || !renderer->ready()) return;
  preview_.emplace(*renderer, host, services.printer);
  test_print_.emplace(services.shipping, *journal_, *renderer, host, services.printer, services.test_print_timing,
                      *services.clock);
}

void CyclePrintingHandlers::wire(CommandHandlers& handlers) const {
  handlers.shipment = &shipments_;
  handlers.recovery = &recovery_;
  handlers.test_order = &test_orders_;
  if (preview_) handlers.preview = &*preview_;
  if (test_print_) handlers.test_print = &*test_print_;
}

}  // namespace brenvia::service
