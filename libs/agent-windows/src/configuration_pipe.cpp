#include "agent-windows/configuration_pipe.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/local_admission.hpp"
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

// How long one accept waits before the stop request is looked at again. A server that nobody can stop (the
// service's own, which lives as long as the process) waits for its next client without waking in between.
constexpr std::chrono::milliseconds kAcceptSlice{200};
constexpr std::chrono::milliseconds kUnstoppableAcceptSlice{std::chrono::hours(1)};

constexpr std::string_view kOpenFailedAction = "打开本机配置通道失败（Win32 ";
constexpr std::string_view kWaitFailedAction = "等待本机配置请求失败（Win32 ";
constexpr std::string_view kIdentityFailedAction = "读取配置用户身份失败（Win32 ";
constexpr std::string_view kNotInteractiveText = "配置请求必须来自本机交互式用户会话。";
constexpr std::string_view kSerializeFailedText = "配置服务响应序列化失败。";
constexpr std::string_view kReplyTooLargeText = "配置服务响应超过大小限制。";

AgentError local_failure(std::string text) {
  return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, std::move(text));
}

AgentError internal_failure(std::string_view text) {
  return AgentError::with_message(AgentErrorCode::AGENT_INTERNAL_ERROR, std::string(text));
}

std::string_view message_of(const AgentError& error) { return error.message ? *error.message : std::string_view(); }

void pause(std::chrono::milliseconds duration, const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

// The client checks, made on the peer's credentials before anything it sent is read. Interactive
// users only: the pipe's access list admits them, and the session check keeps out services
// (session 0), SYSTEM and accounts nobody logs in to included.
Result<void, AgentError> check_client(const Result<platform::PeerIdentity, platform::PlatformError>& peer) {
  if (!peer) return fail(local_failure(win32_failure_text(kIdentityFailedAction, peer.error())));
  if (peer->session() != platform::PeerSession::interactive) {
    return fail(AgentError::with_message(AgentErrorCode::AUTHORIZATION_REJECTED, std::string(kNotInteractiveText)));
  }
  return {};
}

// One admitted connection: the request frame, the reply. True when a successful reply was
// delivered whole; a failure otherwise (the client then gets no reply).
Result<bool, AgentError> serve_client(platform::AdmittedClient& client, const ConfigurationPipeHooks& hooks) {
  auto body = read_pipe_frame(client);
  if (!body) return fail(std::move(body).error());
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
  if (!text) return fail(internal_failure(kSerializeFailedText));
  if (text->size() > kConfigurationFrameLimit) return fail(internal_failure(kReplyTooLargeText));
  if (auto wrote = write_pipe_frame(client, *text); !wrote) return fail(std::move(wrote).error());
  (void)client.shutdown_write();
  return reply.success;
}

Result<platform::LocalServer, AgentError> open_listener(const fs::path& socket_path) {
  if (auto made = platform::create_folders(socket_path.parent_path(), 0755); !made) {
    return fail(local_failure(win32_failure_text(kOpenFailedAction, made.error())));
  }
  platform::LocalServerOptions listen_options;
  listen_options.socket_mode = 0666;
  listen_options.backlog = 4;
  auto listener = platform::LocalServer::listen(socket_path, listen_options);
  if (!listener) return fail(local_failure(win32_failure_text(kOpenFailedAction, listener.error())));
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
  const platform::FrameDeadlines deadlines{options.io_timeout, options.io_timeout, options.io_timeout};
  std::optional<platform::LocalServer> listener;
  auto record = [&](const AgentError& error) {
    if (hooks.record_event) hooks.record_event("service_start_error", message_of(error));
  };
  auto record_failure = [&](const AgentError& error) {
    record(error);
    pause(options.failure_pause, stop);
  };
  std::string last_refusal;
  std::chrono::steady_clock::time_point last_refusal_at{};
  auto record_refusal = [&](const AgentError& error) {
    const auto now = std::chrono::steady_clock::now();
    if (message_of(error) == last_refusal && now - last_refusal_at < options.refusal_record_gap) return;
    last_refusal = std::string(message_of(error));
    last_refusal_at = now;
    record(error);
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
    const auto slice = stop.stop_possible() ? kAcceptSlice : kUnstoppableAcceptSlice;
    auto arriving = platform::accept_client(*listener, platform::deadline_after(slice), deadlines);
    if (!arriving) {
      if (arriving.error().timed_out()) continue;
      // A listener that fails to accept is made anew on the next pass.
      listener.reset();
      record_failure(local_failure(win32_failure_text(kWaitFailedAction, arriving.error())));
      continue;
    }
    if (auto admitted = check_client(arriving->identity()); !admitted) {
      // A refused client gets no reply; nothing it sent is read.
      (void)std::move(*arriving).refuse();
      record_refusal(admitted.error());
      continue;
    }
    auto client = std::move(*arriving).admit();
    auto served = serve_client(client, hooks);
    client.close();
    if (!served) {
      record_failure(served.error());
      continue;
    }
    if (*served && hooks.configuration_applied) hooks.configuration_applied();
  }
}

}  // namespace brenvia::windows
