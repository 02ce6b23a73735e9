#include "agent-windows/machine_control_pipe.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/program_folder.hpp"

#include "local_pipe_loop.hpp"
#include "machine_control_admission.hpp"
#include "machine_control_exchange.hpp"
#include "machine_control_pipe_frame.hpp"

#include <atomic>
#include <thread>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using platform::win32_failure_text;

constexpr std::string_view kOpenFailedAction = "打开本机设备控制通道失败（Win32 ";
constexpr std::string_view kWaitFailedAction = "等待本机设备控制客户端失败（Win32 ";

// Whether a client is connected and how many connections began and ended; the idle watchdog reads both.
struct ControlPipeActivity {
  std::atomic<bool> busy{false};
  std::atomic<std::uint64_t> connections{0};
};

enum class ExchangeOutcome : std::uint8_t { keep, close };
using ExchangeResult = Result<ExchangeOutcome, PipeConnectionEnd>;

// The error reply, after which the connection ends.
ExchangeResult send_error(platform::AdmittedClient& client, AgentErrorCode code) {
  auto payload = control_error_payload(code);
  if (!payload) return fail(std::move(payload).error());
  if (auto wrote = write_control_frame(client, *payload, kControlErrorReplyLimit); !wrote) {
    return fail(std::move(wrote).error());
  }
  return ExchangeOutcome::close;
}

// One exchange for a request that passed the gate: the request cap, the chunk frame of an artifact
// write, the handler, the reply cap, the reply and the chunk of a source read. Reply and chunk buffers
// wipe themselves.
ExchangeResult serve_control_request(platform::AdmittedClient& client, ControlPipeHandler& handler,
                                     const ControlCaller& caller, ControlRequest& request,
                                     const ControlPipeOptions& options) {
  const ControlRequestFacts& facts = request.facts();
  if (!facts.written_size) return fail(PipeConnectionEnd{std::string(kControlRequestEncodeText)});
  // The chunk frame of an artifact write that is over its cap stays unread: the connection ends.
  if (*facts.written_size > facts.request_cap) return send_error(client, AgentErrorCode::INVALID_SERVER_RESPONSE);

  ControlReply reply;
  switch (facts.chunk_role) {
    case ControlChunkRole::artifact_chunk_write: {
      // The client sends the chunk right after its request, without waiting for anything.
      auto chunk = read_control_frame(client, kControlChunkFrameLimit, platform::deadline_after(options.frame_whole),
                                      options.frame_whole);
      if (!chunk) return fail(std::move(chunk).error());
      reply = handler.handle_artifact_chunk(caller, request, std::move(*chunk));
      break;
    }
    case ControlChunkRole::source_chunk_read:
      reply = handler.handle_source_chunk(caller, request);
      break;
    case ControlChunkRole::none:
      reply = handler.handle_request(caller, request);
      break;
  }
  // The client decides by the reply whether a chunk follows; a reply and chunk that disagree with the
  // operation cannot be sent.
  if (reply.chunk.has_value() != (facts.chunk_role == ControlChunkRole::source_chunk_read)) {
    return send_error(client, AgentErrorCode::INVALID_SERVER_RESPONSE);
  }
  if (!reply.response) return fail(PipeConnectionEnd{std::string(kControlReplyEncodeText)});
  SecretBuffer response = std::move(*reply.response);
  if (response.size() > facts.reply_cap) {
    response.clear();
    return send_error(client, AgentErrorCode::INVALID_SERVER_RESPONSE);
  }
  auto wrote = write_control_frame(client, response.view(), facts.reply_cap);
  response.clear();
  if (!wrote) return fail(std::move(wrote).error());
  if (reply.chunk) {
    auto sent = write_control_frame(client, reply.chunk->view(), kControlChunkFrameLimit);
    reply.chunk->clear();
    if (!sent) return fail(std::move(sent).error());
  }
  return ExchangeOutcome::keep;
}

// A client just accepted, none of its bytes read: checked, then refused or served.
std::optional<PipeConnectionEnd> serve_arrival(platform::ArrivingClient arriving, platform::Deadline first_frame_by,
                                                  ControlPipeHandler& handler, const ControlPipeHooks& hooks,
                                                  const ControlPipeOptions& options) {
  if (!arriving.identity()) {
    // Refused like any client that may not use the pipe: no pause, so it cannot keep the others out.
    PipeConnectionEnd end{win32_failure_text(kControlIdentityFailedAction, arriving.identity().error()), true};
    (void)std::move(arriving).refuse();
    return end;
  }
  const platform::PeerIdentity peer = *arriving.identity();
  const ControlSessionMark mark = control_session_mark(peer);
  const ControlClientFacts facts = control_client_facts(peer, mark.session);
  ControlAdmissionSources sources;
  sources.read_configured_user = hooks.read_configured_user;
  sources.panel_folder = [&options]() -> Result<fs::path, platform::PlatformError> {
    if (options.panel_folder) return *options.panel_folder;
    return platform::running_program_folder();
  };
  ControlAdmission admission = admit_control_client(facts, sources);

  auto refuse_with = [&](AgentErrorCode code) -> std::optional<PipeConnectionEnd> {
    auto frame = control_error_frame(code);
    if (!frame) {
      (void)std::move(arriving).refuse();
      return std::move(frame).error();
    }
    if (auto sent = std::move(arriving).refuse(*frame); !sent) return control_write_failure(sent.error());
    return std::nullopt;
  };
  switch (admission.verdict) {
    case ControlVerdict::dropped:
      (void)std::move(arriving).refuse();
      return std::move(admission.end);
    case ControlVerdict::configuration_missing:
      return refuse_with(AgentErrorCode::CONFIGURATION_MISSING);
    case ControlVerdict::refused:
      return refuse_with(AgentErrorCode::AUTHORIZATION_REJECTED);
    case ControlVerdict::full:
    case ControlVerdict::limited:
      break;
  }
  const ControlCaller caller{admission.user_sid,
                             admission.verdict == ControlVerdict::full ? ControlAccess::full : ControlAccess::limited};
  auto client = std::move(arriving).admit();
  auto end = serve_control_connection(client, handler, caller, mark, first_frame_by, options);
  client.close();
  return end;
}

// The end of every accepted connection: the activity moves on, and when the service asks for it a
// watchdog stops the service if nobody connects within the delay.
void finish_control_connection(const std::shared_ptr<ControlPipeActivity>& activity, const ControlPipeHooks& hooks,
                               const ControlPipeOptions& options) {
  activity->busy.store(false);
  const std::uint64_t ended_at = activity->connections.fetch_add(1) + 1;
  if (!hooks.idle_stop_requested || !hooks.idle_stop_requested() || !hooks.request_service_stop) return;
  std::thread([activity, ended_at, delay = options.idle_stop_delay, stop_service = hooks.request_service_stop] {
    std::this_thread::sleep_for(delay);
    if (!activity->busy.load() && activity->connections.load() == ended_at) stop_service();
  }).detach();
}

}  // namespace

// An admitted connection from its first frame to its end: what to record, or none for a quiet end (the
// client closed after a kept exchange, or was answered with an error reply).
std::optional<PipeConnectionEnd> serve_control_connection(platform::AdmittedClient& client, ControlPipeHandler& handler,
                                                     const ControlCaller& caller, const ControlSessionMark& admitted,
                                                     platform::Deadline first_frame_by,
                                                     const ControlPipeOptions& options) {
  auto quiet = [](const ExchangeResult& sent) -> std::optional<PipeConnectionEnd> {
    if (!sent) return sent.error();
    return std::nullopt;
  };
  auto payload = read_control_frame(client, kControlRequestFrameLimit, first_frame_by);
  if (!payload) return std::move(payload).error();
  std::optional<std::string> bridge_session;
  // The client's session is checked again before every request; the probe keeps what it may keep.
  const platform::PeerIdentity& peer = client.identity();
  platform::PeerSessionProbe session_probe(peer.uid, peer.pid, admitted.no_login_account);
  while (true) {
    auto request = handler.read_request(payload->view());
    payload->clear();
    if (!request) return quiet(send_error(client, AgentErrorCode::INVALID_SERVER_RESPONSE));
    const ControlRequestFacts& facts = request->facts();
    if (!control_gate_passes(facts, bridge_session, caller.access, admitted, control_session_mark(session_probe))) {
      return quiet(send_error(client, AgentErrorCode::AUTHORIZATION_REJECTED));
    }
    if (!bridge_session) bridge_session = facts.bridge_session_id;
    auto outcome = serve_control_request(client, handler, caller, *request, options);
    if (!outcome) return std::move(outcome).error();
    if (*outcome == ExchangeOutcome::close) return std::nullopt;
    // The desktop program asks every half second; a client that stops asking is let go, quietly.
    payload = read_control_frame(client, kControlRequestFrameLimit, platform::deadline_after(options.next_request),
                                 options.frame_whole);
    if (!payload) return std::nullopt;
  }
}

Result<fs::path, platform::PlatformError> control_pipe_socket_path() {
  const auto& identity = instance::build_identity();
  auto run = platform::run_folder(identity.DATA_DIRECTORY);
  if (!run) return fail(std::move(run).error());
  return platform::pipe_socket_path(*run, identity.CONTROL_PIPE);
}

void run_control_pipe_server(ControlPipeHandler& handler, const ControlPipeHooks& hooks,
                             const ControlPipeOptions& options, std::stop_token stop) {
  LocalPipeLoopSettings settings;
  settings.socket_path = options.socket_path;
  settings.socket_mode = 0666;
  settings.backlog = options.backlog;
  settings.deadlines = platform::FrameDeadlines{options.first_frame, options.frame_whole, options.write};
  settings.failure_pause = options.failure_pause;
  settings.record_gap = options.record_gap;
  settings.open_failed_action = kOpenFailedAction;
  settings.wait_failed_action = kWaitFailedAction;
  const auto activity = std::make_shared<ControlPipeActivity>();
  run_local_pipe_loop(
      settings, hooks.record_event,
      [&](platform::ArrivingClient arriving) {
        const auto first_frame_by = platform::deadline_after(options.first_frame);
        activity->busy.store(true);
        activity->connections.fetch_add(1);
        auto end = serve_arrival(std::move(arriving), first_frame_by, handler, hooks, options);
        finish_control_connection(activity, hooks, options);
        return end;
      },
      stop);
}

}  // namespace brenvia::windows
