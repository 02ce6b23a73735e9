/*
 * Picks the request and reply size caps for one control-pipe operation. Four kinds replace one cap
 * of a default ControlPipeLimits, and every other kind keeps the defaults.
 */
#include "agent-protocol/machine_control_pipe_limits.hpp"

namespace brenvia {

ControlPipeLimits control_pipe_limits(const MachineControlRpcOperationV1& operation) noexcept {
  using Kind = MachineControlRpcOperationKind;
  ControlPipeLimits limits;
  switch (operation.kind()) {
    case Kind::PUBLISH_PRINTER_INVENTORY:
      limits.request_cap = kPrinterInventoryRequestCap;
      break;
    case Kind::PREVIEW_ERP_SOURCE:
      limits.reply_cap = kErpSourcePreviewReplyCap;
      break;
    case Kind::READ_PRINT_PROFILE_REVISION:
      limits.reply_cap = kPrintProfileRevisionReplyCap;
      break;
    case Kind::SHIPPING:
      // Assumes kind() reports SHIPPING only while the shipping body is held. A parcel-label
      // download gets its own reply cap.
      limits.reply_cap = std::get<ShippingRpcOperationV1>(operation).kind() ==
                                 ShippingOperationKindV1::DOWNLOAD_PARCEL_LABEL
                             ? kParcelLabelDownloadReplyCap
                             : kShippingReplyCap;
      break;
    default:
      break;
  }
  return limits;
}

}  // namespace brenvia
