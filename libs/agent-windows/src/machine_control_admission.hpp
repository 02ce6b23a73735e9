// Who may use the control pipe and with which access, decided on the client's credentials alone, before
// anything it sent is read. The checks run in a fixed order and each input is fetched only when its check
// is reached: the session, the configured user, and only for that user the program image.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-windows/machine_control_pipe.hpp"

#include "machine_control_pipe_frame.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia::windows {

inline constexpr std::string_view kControlNotInteractiveText = "设备控制请求必须来自本机交互式用户会话。";
inline constexpr std::string_view kControlPanelPathUnknownText = "无法确认 Vornpanel 安装路径。";
inline constexpr std::string_view kControlIdentityFailedAction = "识别设备控制客户端失败（Win32 ";
// The program that gets full access when the configured user runs it from the service's folder.
inline constexpr std::string_view kPanelProgramName = "vornpanel";

// What the checks look at of a client.
struct ControlClientFacts {
  std::string sid;
  platform::PeerSession session = platform::PeerSession::service;
  bool elevated = false;
  // The client's program; none when it could not be read (never the expected program then).
  std::optional<std::filesystem::path> executable;
};

// The facts of a peer in `session`: its SID text, elevated = effective uid 0, its program.
ControlClientFacts control_client_facts(const platform::PeerIdentity& peer, platform::PeerSession session);

enum class ControlVerdict : std::uint8_t {
  full,
  limited,
  refused,                // AUTHORIZATION_REJECTED, then closed
  configuration_missing,  // CONFIGURATION_MISSING, then closed
  dropped,                // closed without a reply; `end` says why
};

struct ControlAdmission {
  ControlVerdict verdict = ControlVerdict::dropped;
  // Full access: the client's SID text; limited access: the configured user's.
  std::string user_sid;
  PipeConnectionEnd end;
};

struct ControlAdmissionSources {
  std::function<Result<std::optional<std::string>, AgentError>()> read_configured_user;
  // The folder vornpanel must be in; asked only for the configured user.
  std::function<Result<std::filesystem::path, platform::PlatformError>()> panel_folder;
};

ControlAdmission admit_control_client(const ControlClientFacts& client, const ControlAdmissionSources& sources);

// The client's program is `folder`/vornpanel: equal length, every byte equal once ASCII letters are
// lower-cased (the way the Windows path compare was made; other letters compare as they are).
bool is_panel_program(const std::filesystem::path& executable, const std::filesystem::path& folder);

// Where a client's session stood at admission; every later request must find it the same.
struct ControlSessionMark {
  platform::PeerSession session = platform::PeerSession::service;
  std::optional<std::string> login_session;
  // The account's, read once at admission (it is not a property of the session).
  bool no_login_account = false;
  friend bool operator==(const ControlSessionMark&, const ControlSessionMark&) = default;
};
// Read in full, at admission.
ControlSessionMark control_session_mark(const platform::PeerIdentity& peer);
// Read again for a later request through the connection's own probe, made with the admitted mark's
// no-login status: only what can change while a process lives, logind's record parsed again only when its
// file changed.
ControlSessionMark control_session_mark(platform::PeerSessionProbe& probe);

// The gate every request passes after it was read: protocol version 1; the first request names a
// bridge session, every later one the connection's own; kinds past the first four need full access;
// the client's session is still the one it was admitted in and not a service's.
bool control_gate_passes(const ControlRequestFacts& request, const std::optional<std::string>& connection_bridge,
                         ControlAccess access, const ControlSessionMark& admitted, const ControlSessionMark& now);

}  // namespace brenvia::windows
