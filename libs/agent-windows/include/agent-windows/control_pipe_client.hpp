// The client end of the control pipe, shared by vornrefit and vornpanel: makes sure the service runs
// (starting it through the service manager when it is stopped), connects, checks that the process serving
// the socket is the service the manager reports, and then carries one request and its reply per call, each
// under the operation's deadline.
//
//   auto client = connect_control_pipe();
//   if (!client) show(client.error().text);
//   auto status = request_maintenance(*client, "installer-4242");   // ServiceBackgroundStatusV1 or AgentError
//
// Linux stand-ins: the named pipe is the service's Unix socket (connect_local; ENOENT/ECONNREFUSED, EACCES
// and EAGAIN are the Win32 2, 5 and 231 that are retried); GetNamedPipeServerProcessId is the socket peer's
// pid; overlapped I/O is read_exact/write_all bounded by the call's deadline (nothing is left pending after a
// time-out, so no cancellation is needed). The server refuses a client right at the accept with its ERROR
// frame and closes with the request unread: a request write that fails because the server has gone still
// reads the frame already waiting and answers with its code.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-protocol/machine_control_operation.hpp"
#include "agent-protocol/machine_control_result.hpp"
#include "agent-protocol/service_background_status.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvia::windows {

struct ControlPipeConnectOptions {
  // The installer's cancel after a failed run passes false: a service that is not running then has no
  // request to withdraw, and starting it would be a change of its own.
  bool start_stopped_service = true;
  // The wait for the service to run, and (a fresh one) for the socket to accept.
  std::chrono::milliseconds service_wait{60000};
  std::chrono::milliseconds pipe_wait{60000};
  std::chrono::milliseconds poll_interval{100};
  // Call deadlines: the ERP connection tests and the source preview, and every other operation.
  std::chrono::milliseconds long_call_deadline{3720000};
  std::chrono::milliseconds call_deadline{120000};
};

enum class ControlPipeConnectFailure : std::uint8_t {
  not_installed,        // the service is not registered
  service_unavailable,  // the manager could not be asked, or the service is in no usable state
  service_not_running,  // stopped, and the caller asked for no start
  start_timed_out,      // not running within service_wait
  pipe_unavailable,     // the socket could not be connected
  foreign_server,       // the socket is served by another process than the service
};

// A failed connect: its kind and the user text that callers show or log.
struct [[nodiscard]] ControlPipeConnectError {
  ControlPipeConnectFailure kind = ControlPipeConnectFailure::pipe_unavailable;
  std::string text;
};

inline constexpr std::string_view kServiceNotInstalledText = "Vornhost 尚未安装；请先运行安装程序。";
inline constexpr std::string_view kServiceStartTimeoutText = "等待 Vornhost 启动超时。";
inline constexpr std::string_view kServiceStateUnusableText = "Vornhost 当前状态不可用于设备控制。";
inline constexpr std::string_view kForeignControlServerText = "本机设备控制通道不是已安装的 Vornhost。";

// A reply: the response, and the chunk frame that follows a LABEL_PDF_PREVIEW_SOURCE_CHUNK result.
struct ControlCallReply {
  MachineControlRpcResponseV1 response;
  std::optional<SecretBuffer> chunk;
};

class ControlPipeClient {
 public:
  ControlPipeClient(ControlPipeClient&&) noexcept;
  ControlPipeClient& operator=(ControlPipeClient&&) noexcept;
  ~ControlPipeClient();

  // Whether the connection is still held (it is dropped for good after any failed exchange).
  bool connected() const;

  struct State;

 private:
  explicit ControlPipeClient(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
  friend Result<ControlPipeClient, ControlPipeConnectError> connect_control_pipe(const ControlPipeConnectOptions&);
  friend Result<ControlCallReply, AgentError> call_machine_control(ControlPipeClient&,
                                                                   const MachineControlRpcOperationV1&,
                                                                   std::optional<std::span<const std::uint8_t>>);
};

Result<ControlPipeClient, ControlPipeConnectError> connect_control_pipe(const ControlPipeConnectOptions& options = {});

// One request and its reply. An ERROR result becomes its AgentError (an unknown code BACKEND_UNAVAILABLE) and
// keeps the connection; any failed exchange drops it (BACKEND_UNAVAILABLE or INVALID_SERVER_RESPONSE, with
// the code only). A payload goes with WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK only, and that one needs it.
Result<ControlCallReply, AgentError> call_machine_control(ControlPipeClient& client,
                                                          const MachineControlRpcOperationV1& operation,
                                                          std::optional<std::span<const std::uint8_t>> payload =
                                                              std::nullopt);
// A call that must be answered with BACKGROUND_STATUS (any other result: INVALID_SERVER_RESPONSE).
Result<ServiceBackgroundStatusV1, AgentError> call_status_operation(ControlPipeClient& client,
                                                                    const MachineControlRpcOperationV1& operation);
Result<ServiceBackgroundStatusV1, AgentError> request_background_status(ControlPipeClient& client,
                                                                        std::string_view requester_id);
Result<ServiceBackgroundStatusV1, AgentError> request_maintenance(ControlPipeClient& client,
                                                                  std::string_view requester_id);
Result<ServiceBackgroundStatusV1, AgentError> cancel_maintenance(ControlPipeClient& client,
                                                                 std::string_view requester_id);

}  // namespace brenvia::windows
