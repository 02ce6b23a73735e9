// TEST_BATCH and PROCESS_TEST_ORDER: test orders walked through the cloud's test-batch steps, each item's test
// shipment printed on the local printers under its kept lease, and single test orders created. The cloud holds
// every item's state; the device sends steps and judges the answers.
#pragma once

#include "machine_control/machine_agent_state.hpp"
#include "shipping/shipment_print_road.hpp"
#include "shipping/test_batch_lease_renewal.hpp"

#include "agent-shipping/print_attempt_outcome.hpp"
#include "agent-shipping/shipping_ports.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brenvia::service {

// 32 hexadecimal digits, lowered; none otherwise.
std::optional<std::string> normalize_test_run_id(std::string_view text);

class TestOrderCommands final : public TestOrderHandler {
 public:
  TestOrderCommands(const shipping::ShippingOperations& shipping, const ShipmentPrintContext& shipments,
                    LeaseThreadStarter start_lease_thread = system_lease_thread_starter())
      : shipping_(shipping), shipments_(shipments), start_lease_thread_(std::move(start_lease_thread)) {}

  Result<void, AgentError> run_test_batch(const MachineAgentOps& ops, std::string_view bridge_session_id,
                                          std::string_view command_id, const TestBatchPayload& payload) const override;
  Result<void, AgentError> process_test_order_command(const MachineAgentOps& ops, std::string_view bridge_session_id,
                                                      std::string_view request_id,
                                                      const ProcessTestOrderPayload& payload) const override;

 private:
  struct ItemFailure {
    AgentError error;
    ShippingTestBatchStageV1 stage;
  };
  Result<ShippingTestBatchStepResultV1, AgentError> send_step(std::string_view batch_id, std::uint8_t index,
                                                              ShippingTestBatchStepRequestV1 request) const;
  std::optional<ItemFailure> run_item(std::string_view bridge_session_id, std::string_view batch_id,
                                      std::uint8_t index, const TestBatchItemV1& item, TestBatchActionV1 action) const;

  const shipping::ShippingOperations& shipping_;
  const ShipmentPrintContext& shipments_;
  LeaseThreadStarter start_lease_thread_;
};

}  // namespace brenvia::service
