// TEST_PRINT: a template sample label, fetched under the command's preview lease like a preview, printed on the
// queue the active print profile binds to the provider and template, and watched until the spooler says it
// printed. The print is outside the print-attempt journal: a repeated command prints the sample again. A job
// whose outcome stays unknown is cancelled in the spooler before the command fails, so it never prints later.
#pragma once

#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/machine_agent_state.hpp"

#include "agent-render/label_renderer.hpp"
#include "agent-shipping/print_attempt_outcome.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "agent-windows/printer_backend.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace brenvia::service {

// The page of a template sample: the first row for the key's provider (ignoring ASCII case), template, paper
// and layout version (exactly); within 2.0 mm of its width and height. Else INVALID_SERVER_RESPONSE.
Result<void, AgentError> check_test_print_page_size(double width_mm, double height_mm,
                                                    const LabelPdfPreviewRendererKeyV1& key);

struct TestPrintTiming {
  std::chrono::milliseconds watch_limit{120'000};
  std::chrono::milliseconds lease_every{2'000};
  std::chrono::milliseconds poll_interval{100};
};

class TestPrintCommand final : public TestPrintHandler {
 public:
  TestPrintCommand(const shipping::ShippingOperations& shipping, const shipping::PrintRecoveryJournal& journal,
                   const render::LabelRenderer& renderer, const MachineControlHost& host,
                   const windows::PrinterBackend& printer, TestPrintTiming timing = {},
                   const shipping::PrintClock& clock = shipping::system_print_clock())
      : shipping_(shipping), journal_(journal), renderer_(renderer), host_(host), printer_(printer), timing_(timing),
        clock_(clock) {}

  Result<std::string, AgentError> run_test_print_command(const MachineAgentOps& ops,
                                                         std::string_view bridge_session_id,
                                                         std::string_view command_id,
                                                         const TestPrintPayload& payload) const override;

 private:
  Result<std::string, AgentError> watch(const MachineAgentOps& ops, std::string_view bridge_session_id,
                                        std::string_view command_id, std::string_view queue,
                                        const std::string& job) const;

  const shipping::ShippingOperations& shipping_;
  const shipping::PrintRecoveryJournal& journal_;
  const render::LabelRenderer& renderer_;
  const MachineControlHost& host_;
  const windows::PrinterBackend& printer_;
  TestPrintTiming timing_;
  const shipping::PrintClock& clock_;
};

}  // namespace brenvia::service
