#include "shipping/print_check_service.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace brenvia::service {

void service_print_checks(WorkerStatus& status, const shipping::ShippingOperations& shipping,
                          std::string_view bridge_session_id, const PrintCheckContinuation& continue_shipment) {
  // Each answer is sent once: a failure shows FAILED and the person may answer again.
  while (auto answer = status.take_print_check_answer()) {
    auto reply = shipping.resolve_print_check(bridge_session_id, answer->attempt_id, answer->outcome);
    if (!reply) {
      status.record_print_check_resolution(answer->attempt_id, PrintCheckAnswerStateV1::FAILED, answer->outcome);
      continue;
    }
    if (!reply->applied) {
      // Someone settled it first: the cloud's outcome is the one that counts.
      status.record_print_check_resolution(answer->attempt_id, PrintCheckAnswerStateV1::ALREADY_RESOLVED,
                                           reply->outcome);
      continue;
    }
    status.record_print_check_resolution(answer->attempt_id, PrintCheckAnswerStateV1::APPLIED, answer->outcome);
    if (continue_shipment) continue_shipment(answer->attempt_id, reply->shipment_unique_id);
  }

  if (!status.print_check_refresh_due()) return;
  auto listed = shipping.list_print_checks(bridge_session_id);
  std::optional<std::vector<ShippingPrintCheckV1>> checks;
  if (listed) checks = std::move(listed->items);
  status.record_print_check_refresh(std::move(checks));
}

}  // namespace brenvia::service
