/*
 * Client side of the machine control channel to the Vornhost service. connect_control_pipe waits
 * until the service runs, starting it only when the options allow, connects to the control socket
 * with retries and checks that the peer process is the service's. It then wraps the stream in a
 * ControlPipeClient whose State holds a timed mutex, the stream and two call deadlines.
 * call_machine_control serializes calls on that mutex and sends one request frame, plus a payload
 * frame for artifact chunks, all under one deadline. It then reads one reply frame, plus a chunk
 * frame for preview chunks, under the same deadline. Any exchange that does not end with a
 * complete reply drops the stream, so later calls fail until the caller connects again.
 */
#include "agent-windows/control_pipe_client.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-protocol/machine_control_pipe_limits.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "agent-windows/machine_control_pipe.hpp"

#include <mutex>
#include <thread>

namespace brenvia::windows {

// Held through a unique_ptr so that the mutex stays in place when the client is moved; the timed
// mutex lets a call give up waiting for the lock at its deadline.
struct ControlPipeClient::State {
  std::timed_mutex lock;
  std::optional<platform::LocalStream> stream;
  // Set while a call holds the lock; still set when a call ended abnormally, which leaves the client broken.
  bool in_call = false;
  // These are only defaults: connect_control_pipe overwrites both with the values from its
  // options.
  std::chrono::milliseconds long_call_deadline{3720000};
  std::chrono::milliseconds call_deadline{120000};
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStatusQueryAction = "读取 Vornhost 状态失败（Win32 ";
constexpr std::string_view kServiceOpenAction = "无法启动 Vornhost（Win32 ";
constexpr std::string_view kServiceStartAction = "启动 Vornhost 失败（Win32 ";
constexpr std::string_view kPipeConnectAction = "连接 Vornhost 失败（Win32 ";
constexpr std::string_view kPipeUnavailableAction = "Vornhost 设备控制通道不可用（Win32 ";

ControlPipeConnectError connect_error(ControlPipeConnectFailure kind, std::string text) {
  return ControlPipeConnectError{kind, std::move(text)};
}

AgentError code_only(AgentErrorCode code) { return AgentError::of(code); }

// The ERROR result's body as the caller's error: the code by its wire name (any other name is
// BACKEND_UNAVAILABLE), backend code and trace id copied, no message.
AgentError error_from_result(const AgentErrorBody& body) {
  // A wire name this build does not know becomes BACKEND_UNAVAILABLE, and backend code and trace
  // id are still copied from the body.
  AgentError error = AgentError::of(agent_error_code_from_text(body.error_code).value_or(AgentErrorCode::BACKEND_UNAVAILABLE));
  error.backend_code = body.backend_code;
  error.trace_id = body.trace_id;
  return error;
}

bool is_retried_connect_error(int errno_value) {
  // Win32 2 (no socket, or nobody listening), 5 and 231.
  return errno_value == ENOENT || errno_value == ECONNREFUSED || errno_value == EACCES || errno_value == EAGAIN;
}

// keep_connection is true only when a whole reply was read, and the chunk frame as well where one
// follows, including an ERROR reply. After any other outcome the stream's position in the frame
// sequence is unknown.
struct ExchangeOutcome {
  Result<ControlCallReply, AgentError> reply;
  bool keep_connection = false;
};

// Reads one reply frame and parses it. The frame's bytes are a wiping buffer, so they are overwritten on
// every path.
Result<MachineControlRpcResponseV1, AgentError> read_reply(platform::LocalStream& stream, std::size_t cap,
                                                           platform::Deadline deadline) {
  // Any frame failure, an oversized frame included, is BACKEND_UNAVAILABLE. A body that does not
  // parse, or that has a protocol_version other than 1, is INVALID_SERVER_RESPONSE.
  auto frame = platform::read_frame(stream, cap, deadline);
  if (!frame) return fail(code_only(AgentErrorCode::BACKEND_UNAVAILABLE));
  auto response = read_machine_control_response(frame->view());
  if (!response || response->protocol_version != 1) return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return std::move(*response);
}

// EPIPE and ECONNRESET on a write mean the server has closed its end, which is what a refusing
// server does after writing its ERROR frame.
bool is_gone(const platform::PlatformError& error) {
  return error.errno_value == EPIPE || error.errno_value == ECONNRESET;
}

ExchangeOutcome exchange(platform::LocalStream& stream, std::string_view request,
                         std::optional<std::span<const std::uint8_t>> payload, std::size_t reply_cap,
                         platform::Deadline deadline) {
  // The payload frame is written only after the request frame succeeded; a failure of either one
  // goes to the single failure branch below.
  auto wrote = platform::write_frame(stream, request, deadline);
  if (wrote && payload) {
    const std::string_view bytes(reinterpret_cast<const char*>(payload->data()), payload->size());
    // Frames are never empty: an empty chunk is refused here, like a failed write.
    if (bytes.empty()) return {fail(code_only(AgentErrorCode::BACKEND_UNAVAILABLE))};
    wrote = platform::write_frame(stream, bytes, deadline);
  }
  if (!wrote) {
    // A server that refused this client wrote its ERROR frame and closed without reading: that answer
    // is still waiting in the socket.
    if (is_gone(wrote.error())) {
      // Only an ERROR reply read here is passed on. A non-error reply, or no reply at all, still
      // yields BACKEND_UNAVAILABLE, and the connection is dropped in every case.
      auto refused = read_reply(stream, reply_cap, deadline);
      if (refused && refused->result.is_error()) return {fail(error_from_result(*refused->result.error_body()))};
    }
    return {fail(code_only(AgentErrorCode::BACKEND_UNAVAILABLE))};
  }
  auto response = read_reply(stream, reply_cap, deadline);
  if (!response) return {fail(std::move(response).error())};
  ControlCallReply reply{std::move(*response), std::nullopt};
  // A preview-chunk result is followed by a second frame of raw bytes, capped at
  // kControlChunkFrameLimit; failing to read it drops the connection.
  if (reply.response.result.kind() == MachineControlRpcResultKind::LABEL_PDF_PREVIEW_SOURCE_CHUNK) {
    auto chunk = platform::read_frame(stream, kControlChunkFrameLimit, deadline);
    if (!chunk) return {fail(code_only(AgentErrorCode::BACKEND_UNAVAILABLE))};
    reply.chunk = std::move(*chunk);
  }
  // An ERROR reply has been read whole, so the connection is kept for the next call even though
  // this call fails.
  if (reply.response.result.is_error()) {
    return {fail(error_from_result(*reply.response.result.error_body())), true};
  }
  return {std::move(reply), true};
}

std::chrono::milliseconds deadline_of(const ControlPipeClient::State& state, MachineControlRpcOperationKind kind) {
  // The three ERP operations use long_call_deadline; every other kind uses call_deadline.
  switch (kind) {
    case MachineControlRpcOperationKind::TEST_ERP_CONNECTION:
    case MachineControlRpcOperationKind::TEST_ERP_STAGING_CONNECTION:
    case MachineControlRpcOperationKind::PREVIEW_ERP_SOURCE:
      return state.long_call_deadline;
    default:
      return state.call_deadline;
  }
}

// Waits until the service runs (starting it when stopped and allowed); its pid.
Result<pid_t, ControlPipeConnectError> wait_for_running_service(platform::ServiceManager& manager,
                                                                std::string_view service_name,
                                                                const ControlPipeConnectOptions& options) {
  // A failed registration query is service_unavailable, while a service that is not registered is
  // not_installed, so callers can tell the two apart.
  auto registered = manager.is_registered(service_name);
  if (!registered) {
    return fail(connect_error(ControlPipeConnectFailure::service_unavailable,
                              platform::win32_failure_text(kServiceOpenAction, registered.error())));
  }
  if (!*registered) return fail(connect_error(ControlPipeConnectFailure::not_installed, std::string(kServiceNotInstalledText)));
  const auto deadline = Clock::now() + options.service_wait;
  while (true) {
    auto status = manager.status(service_name);
    if (!status) {
      return fail(connect_error(ControlPipeConnectFailure::service_unavailable,
                                platform::win32_failure_text(kStatusQueryAction, status.error())));
    }
    switch (status->state) {
      case platform::ServiceState::running:
        return status->pid;
      // A stopped service fails at once unless start_stopped_service is set. After a start request
      // the case falls through to the shared wait, and the next round reads the new state.
      case platform::ServiceState::stopped:
        if (!options.start_stopped_service) {
          return fail(connect_error(ControlPipeConnectFailure::service_not_running,
                                    std::string(kServiceStateUnusableText)));
        }
        if (auto started = manager.start(service_name); !started && started.error().errno_value != EALREADY) {
          // EOPNOTSUPP is reported with kServiceCannotAcceptCtrl's number; every other start error
          // keeps its own Win32 number.
          const std::uint32_t number = started.error().errno_value == EOPNOTSUPP
                                           ? platform::win32::kServiceCannotAcceptCtrl
                                           : started.error().win32_error();
          return fail(connect_error(ControlPipeConnectFailure::service_unavailable,
                                    platform::win32_failure_text(kServiceStartAction, number)));
        }
        [[fallthrough]];
      // Pending states are only waited on, with no new request, until service_wait runs out.
      case platform::ServiceState::start_pending:
      case platform::ServiceState::stop_pending:
        if (Clock::now() >= deadline) {
          return fail(connect_error(ControlPipeConnectFailure::start_timed_out, std::string(kServiceStartTimeoutText)));
        }
        std::this_thread::sleep_for(options.poll_interval);
        break;
      // Any other state fails at once as unusable, without waiting.
      default:
        return fail(connect_error(ControlPipeConnectFailure::service_unavailable, std::string(kServiceStateUnusableText)));
    }
  }
}

}  // namespace

ControlPipeClient::ControlPipeClient(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ControlPipeClient::ControlPipeClient(ControlPipeClient&&) noexcept = default;
ControlPipeClient& ControlPipeClient::operator=(ControlPipeClient&&) noexcept = default;
ControlPipeClient::~ControlPipeClient() = default;

// The lock is taken without a deadline, so this blocks while a call runs; afterwards in_call is
// seen set only when a call ended abnormally.
bool ControlPipeClient::connected() const {
  if (!state_) return false;
  std::lock_guard lock(state_->lock);
  return state_->stream.has_value() && !state_->in_call;
}

Result<ControlPipeClient, ControlPipeConnectError> connect_control_pipe(const ControlPipeConnectOptions& options) {
  const std::string& service_name = instance::build_identity().SERVICE_NAME;
  // A fresh system service manager is created for each connect and is used only for the wait
  // below.
  auto manager = platform::system_service_manager();
  auto service_pid = wait_for_running_service(*manager, service_name, options);
  if (!service_pid) return fail(std::move(service_pid).error());

  auto socket = control_pipe_socket_path();
  if (!socket) {
    return fail(connect_error(ControlPipeConnectFailure::pipe_unavailable,
                              platform::win32_failure_text(kPipeConnectAction, socket.error())));
  }
  // This deadline starts only after the service wait, so a connect can take up to service_wait
  // plus pipe_wait.
  const auto deadline = Clock::now() + options.pipe_wait;
  std::optional<platform::LocalStream> stream;
  while (!stream) {
    // One attempt each round (a full listen queue is retried here, like a busy pipe).
    auto connected = platform::connect_local(*socket, Clock::now());
    if (connected) {
      stream = std::move(*connected);
      break;
    }
    // The deadline is checked before the retry test, so any error seen after the deadline is
    // reported as pipe_unavailable with kPipeUnavailableAction.
    if (Clock::now() >= deadline) {
      return fail(connect_error(ControlPipeConnectFailure::pipe_unavailable,
                                platform::win32_failure_text(kPipeUnavailableAction, connected.error())));
    }
    if (!is_retried_connect_error(connected.error().errno_value)) {
      return fail(connect_error(ControlPipeConnectFailure::pipe_unavailable,
                                platform::win32_failure_text(kPipeConnectAction, connected.error())));
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  // Whoever serves the socket must be the process the manager runs as the service.
  auto peer = stream->peer();
  if (!peer || peer->pid != *service_pid) {
    return fail(connect_error(ControlPipeConnectFailure::foreign_server, std::string(kForeignControlServerText)));
  }
  // The client starts connected, with the call deadlines taken from the options.
  auto state = std::make_unique<ControlPipeClient::State>();
  state->stream = std::move(*stream);
  state->long_call_deadline = options.long_call_deadline;
  state->call_deadline = options.call_deadline;
  return ControlPipeClient(std::move(state));
}

Result<ControlCallReply, AgentError> call_machine_control(ControlPipeClient& client,
                                                          const MachineControlRpcOperationV1& operation,
                                                          std::optional<std::span<const std::uint8_t>> payload) {
  // A moved-from client has no State and fails without touching the socket.
  if (!client.state_) return fail(code_only(AgentErrorCode::BACKEND_UNAVAILABLE));
  ControlPipeClient::State& state = *client.state_;
  // The wait for the lock counts against the call's deadline.
  const platform::Deadline deadline = Clock::now() + deadline_of(state, operation.kind());

  // A payload must be given exactly for WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK and be no larger
  // than one chunk frame. A mismatch is refused before the lock is taken; an empty payload passes
  // here and is refused in exchange.
  const bool takes_payload = operation.kind() == MachineControlRpcOperationKind::WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK;
  if (payload.has_value() != takes_payload || (payload && payload->size() > kControlChunkFrameLimit)) {
    return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  // The request must serialize to between 1 and limits.request_cap bytes; reply_cap from the same
  // limits bounds the reply frame.
  const ControlPipeLimits limits = control_pipe_limits(operation);
  auto request = write_machine_control_request({1, operation});
  if (!request || request->empty() || request->size() > limits.request_cap) {
    return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }

  std::unique_lock lock(state.lock, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return fail(code_only(AgentErrorCode::BACKEND_UNAVAILABLE));
  // A stream reset by an earlier failed exchange, or a flag left set by an abnormal end, refuses
  // the call without sending anything.
  if (state.in_call || !state.stream) return fail(code_only(AgentErrorCode::BACKEND_UNAVAILABLE));
  state.in_call = true;
  ExchangeOutcome outcome = exchange(*state.stream, *request, payload, limits.reply_cap, deadline);
  // After a failed exchange a reply may still be on its way: it must never answer a later request.
  if (!outcome.keep_connection) state.stream.reset();
  // The flag is cleared only on a normal return; if exchange throws, it stays set and the client
  // stays unusable.
  state.in_call = false;
  return std::move(outcome.reply);
}

Result<ServiceBackgroundStatusV1, AgentError> call_status_operation(ControlPipeClient& client,
                                                                    const MachineControlRpcOperationV1& operation) {
  auto reply = call_machine_control(client, operation);
  if (!reply) return fail(std::move(reply).error());
  auto* status = reply->response.result.body_if<ServiceBackgroundStatusV1>();
  // Success needs a BACKGROUND_STATUS result carrying a ServiceBackgroundStatusV1 body; any other
  // result kind is INVALID_SERVER_RESPONSE.
  if (reply->response.result.kind() != MachineControlRpcResultKind::BACKGROUND_STATUS || status == nullptr) {
    return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  return std::move(*status);
}

Result<ServiceBackgroundStatusV1, AgentError> request_background_status(ControlPipeClient& client,
                                                                        std::string_view requester_id) {
  // Each of the three helpers sends requester_id inside its operation and expects the background
  // status back as the reply.
  return call_status_operation(client, MachineControlRpcOperationV1{machine_control::BackgroundStatus{std::string(requester_id)}});
}

Result<ServiceBackgroundStatusV1, AgentError> request_maintenance(ControlPipeClient& client,
                                                                  std::string_view requester_id) {
  return call_status_operation(client,
                               MachineControlRpcOperationV1{machine_control::RequestMaintenance{std::string(requester_id)}});
}

Result<ServiceBackgroundStatusV1, AgentError> cancel_maintenance(ControlPipeClient& client,
                                                                 std::string_view requester_id) {
  return call_status_operation(client,
                               MachineControlRpcOperationV1{machine_control::CancelMaintenance{std::string(requester_id)}});
}

}  // namespace brenvia::windows
