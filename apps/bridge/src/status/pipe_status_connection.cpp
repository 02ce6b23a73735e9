/*
 * Adapts the control-pipe client to StatusConnection. The connector opens one pipe client per call
 * and wraps it, and every status operation goes through that client.
 */
#include "status/pipe_status_connection.hpp"

#include "agent-windows/control_pipe_client.hpp"

namespace brenvia::bridge {
namespace {

class PipeStatusConnection final : public StatusConnection {
 public:
  explicit PipeStatusConnection(windows::ControlPipeClient client) : client_(std::move(client)) {}
  Result<ServiceBackgroundStatusV1, AgentError> call(const MachineControlRpcOperationV1& operation) override {
    return windows::call_status_operation(client_, operation);
  }

 private:
  // Owned by the connection, so resetting the worker's connection drops the client.
  windows::ControlPipeClient client_;
};

}  // namespace

StatusConnector control_pipe_status_connector() {
  return []() -> std::unique_ptr<StatusConnection> {
    auto client = windows::connect_control_pipe();
    if (!client) return nullptr;  // the window shows code 5; the text is not shown anywhere
    return std::make_unique<PipeStatusConnection>(std::move(*client));
  };
}

}  // namespace brenvia::bridge
