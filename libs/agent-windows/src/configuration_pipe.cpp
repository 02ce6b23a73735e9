#include "agent-windows/configuration_pipe.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-windows/configuration_pipe_frame.hpp"

#include "configuration_failure.hpp"
#include "local_pipe_loop.hpp"

#include <optional>
#include <string>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using platform::win32_failure_text;

constexpr std::string_view kOpenFailedAction = "打开本机配置通道失败（Win32 ";
constexpr std::string_view kWaitFailedAction = "等待本机配置请求失败（Win32 ";
constexpr std::string_view kIdentityFailedAction = "读取配置用户身份失败（Win32 ";
constexpr std::string_view kNotInteractiveText = "配置请求必须来自本机交互式用户会话。";
constexpr std::string_view kSerializeFailedText = "配置服务响应序列化失败。";
constexpr std::string_view kReplyTooLargeText = "配置服务响应超过大小限制。";

// The client checks, made on the peer's credentials before anything it sent is read. Interactive
// users only: the pipe's access list admits them, and the session check keeps out services
// (session 0), SYSTEM and accounts nobody logs in to included.
std::optional<PipeConnectionEnd> check_client(const Result<platform::PeerIdentity, platform::PlatformError>& peer) {
  // A refusal costs the server no pause, whatever its cause: refused clients must not keep the others out.
  if (!peer) return PipeConnectionEnd{win32_failure_text(kIdentityFailedAction, peer.error()), true};
  if (peer->session() != platform::PeerSession::interactive) {
    return PipeConnectionEnd{std::string(kNotInteractiveText), true};
  }
  return std::nullopt;
}

// One admitted connection: the request frame, the reply. True when a successful reply was
// delivered whole; how the connection ended otherwise (the client then gets no reply).
Result<bool, PipeConnectionEnd> serve_client(platform::AdmittedClient& client, const ConfigurationPipeHooks& hooks) {
  auto body = client.read_frame(kConfigurationFrameLimit);
  if (!body) {
    return fail(PipeConnectionEnd{failure_text(pipe_frame_read_error(body.error())), is_client_caused(body.error())});
  }
  const std::string client_sid = client.identity().sid_text();

  DeviceConfigurationResponseV1 reply;
  auto request = read_device_configuration_request(body->view());
  body->clear();
  if (!request || request->protocolVersion != kConfigurationProtocolVersion) {
    reply = invalid_request_response();
  } else {
    reply = hooks.configure(client_sid, std::move(*request));
  }

  auto text = write_device_configuration_response(reply);
  if (!text) return fail(PipeConnectionEnd{std::string(kSerializeFailedText)});
  if (text->size() > kConfigurationFrameLimit) return fail(PipeConnectionEnd{std::string(kReplyTooLargeText)});
  if (auto wrote = client.write_frame(*text); !wrote) {
    return fail(PipeConnectionEnd{failure_text(pipe_frame_write_error(wrote.error())), is_client_caused(wrote.error())});
  }
  (void)client.shutdown_write();
  return reply.success;
}

}  // namespace

Result<fs::path, platform::PlatformError> configuration_pipe_socket_path() {
  const auto& identity = instance::build_identity();
  auto run = platform::run_folder(identity.DATA_DIRECTORY);
  if (!run) return fail(std::move(run).error());
  return platform::pipe_socket_path(*run, identity.CONFIGURATION_PIPE);
}

void run_configuration_pipe_server(const ConfigurationPipeHooks& hooks, const ConfigurationPipeOptions& options,
                                   std::stop_token stop) {
  LocalPipeLoopSettings settings;
  settings.socket_path = options.socket_path;
  settings.socket_mode = 0666;
  settings.backlog = 4;
  settings.deadlines = platform::FrameDeadlines{options.io_timeout, options.io_timeout, options.io_timeout};
  settings.failure_pause = options.failure_pause;
  settings.record_gap = options.record_gap;
  settings.open_failed_action = kOpenFailedAction;
  settings.wait_failed_action = kWaitFailedAction;
  settings.listening = hooks.listening;
  run_local_pipe_loop(
      settings, hooks.record_event,
      [&](platform::ArrivingClient arriving) -> std::optional<PipeConnectionEnd> {
        if (auto refused = check_client(arriving.identity())) {
          // A refused client gets no reply; nothing it sent is read.
          (void)std::move(arriving).refuse();
          return refused;
        }
        auto client = std::move(arriving).admit();
        auto served = serve_client(client, hooks);
        client.close();
        if (!served) return std::move(served).error();
        if (*served && hooks.configuration_applied) hooks.configuration_applied();
        return std::nullopt;
      },
      stop);
}

}  // namespace brenvia::windows
