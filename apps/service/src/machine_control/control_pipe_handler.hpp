// The record side of the control pipe: reads each request frame into a machine-control request, tells the
// server its facts (version, bridge session, kind, chunk role, measured size, caps), answers it through the
// machine-control callbacks and writes the reply. Every written text is handed over in a wiping buffer.
#pragma once

#include "machine_control/machine_control.hpp"

#include "agent-protocol/machine_control_operation.hpp"
#include "agent-windows/machine_control_pipe.hpp"

#include <memory>
#include <string_view>

namespace brenvia::service {

// The facts the server needs of a request that read.
windows::ControlRequestFacts control_request_facts(const MachineControlRpcRequestV1& request);

class MachineControlPipeHandler final : public windows::ControlPipeHandler {
 public:
  explicit MachineControlPipeHandler(const MachineControlDependencies& dependencies) noexcept
      : dependencies_(&dependencies) {}

  std::unique_ptr<windows::ControlRequest> read_request(std::string_view payload) override;
  windows::ControlReply handle_request(const windows::ControlCaller& caller, windows::ControlRequest& request) override;
  windows::ControlReply handle_source_chunk(const windows::ControlCaller& caller,
                                            windows::ControlRequest& request) override;
  windows::ControlReply handle_artifact_chunk(const windows::ControlCaller& caller, windows::ControlRequest& request,
                                              SecretBuffer chunk) override;

 private:
  const MachineControlDependencies* dependencies_;
};

}  // namespace brenvia::service
