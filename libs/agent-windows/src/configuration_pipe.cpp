#include "agent-windows/configuration_pipe.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-windows/configuration_pipe_frame.hpp"

#include <optional>
#include <string>
#include <thread>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using platform::win32_failure_text;

// How long one accept waits before the stop request is looked at again.
constexpr std::chrono::milliseconds kAcceptSlice{200};

constexpr std::string_view kOpenFailedAction = "打开本机配置通道失败（Win32 ";
constexpr std::string_view kWaitFailedAction = "等待本机配置请求失败（Win32 ";
constexpr std::string_view kIdentityFailedAction = "读取配置用户身份失败（Win32 ";
constexpr std::string_view kNotInteractiveText = "配置请求必须来自本机交互式用户会话。";
constexpr std::string_view kSerializeFailedText = "配置服务响应序列化失败。";
constexpr std::string_view kReplyTooLargeText = "配置服务响应超过大小限制。";

void pause(std::chrono::milliseconds duration, const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

// One connection: the request frame, the client checks, the reply. True when a successful
// reply was delivered whole; a failure text otherwise (the client then gets no reply).
Result<bool, std::string> serve_client(platform::LocalStream& client, const ConfigurationPipeHooks& hooks,
                                       const ConfigurationPipeOptions& options) {
  auto body = read_pipe_frame(client, platform::deadline_after(options.io_timeout));
  if (!body) return fail(std::move(body).error());

  auto peer = client.peer();
  if (!peer) return fail(win32_failure_text(kIdentityFailedAction, peer.error()));
  // Interactive users only: the pipe's access list admits them, and the session check keeps
  // out services (session 0), SYSTEM included.
  if (peer->session() != platform::PeerSession::interactive) return fail(std::string(kNotInteractiveText));
  const std::string client_sid = peer->sid_text();

  DeviceConfigurationResponseV1 reply;
  auto request = read_device_configuration_request(body->view());
  body->clear();
  if (!request || request->protocolVersion != kConfigurationProtocolVersion) {
    reply = invalid_request_response();
  } else {
    reply = hooks.configure(client_sid, std::move(*request));
  }

  auto text = write_device_configuration_response(reply);
  if (!text) return fail(std::string(kSerializeFailedText));
  if (text->size() > kConfigurationFrameLimit) return fail(std::string(kReplyTooLargeText));
  if (auto wrote = write_pipe_frame(client, *text, platform::deadline_after(options.io_timeout)); !wrote) {
    return fail(std::move(wrote).error());
  }
  (void)client.shutdown_write();
  return reply.success;
}

Result<platform::LocalServer, std::string> open_listener(const fs::path& socket_path) {
  if (auto made = platform::create_folders(socket_path.parent_path(), 0755); !made) {
    return fail(win32_failure_text(kOpenFailedAction, made.error()));
  }
  platform::LocalServerOptions listen_options;
  listen_options.socket_mode = 0666;
  listen_options.backlog = 4;
  auto listener = platform::LocalServer::listen(socket_path, listen_options);
  if (!listener) return fail(win32_failure_text(kOpenFailedAction, listener.error()));
  return std::move(*listener);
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
  std::optional<platform::LocalServer> listener;
  auto record_failure = [&](std::string_view text) {
    if (hooks.record_event) hooks.record_event("service_start_error", text);
    pause(options.failure_pause, stop);
  };
  while (!stop.stop_requested()) {
    if (!listener) {
      auto opened = open_listener(options.socket_path);
      if (!opened) {
        record_failure(opened.error());
        continue;
      }
      listener.emplace(std::move(*opened));
    }
    auto client = listener->accept(platform::deadline_after(kAcceptSlice));
    if (!client) {
      if (client.error().timed_out()) continue;
      // A listener that fails to accept is made anew on the next pass.
      listener.reset();
      record_failure(win32_failure_text(kWaitFailedAction, client.error()));
      continue;
    }
    auto served = serve_client(*client, hooks, options);
    client->close();
    if (!served) {
      record_failure(served.error());
      continue;
    }
    if (*served && hooks.configuration_applied) hooks.configuration_applied();
  }
}

}  // namespace brenvia::windows
