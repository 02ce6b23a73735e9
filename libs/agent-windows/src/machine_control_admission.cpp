/*
 * Turns a peer's credentials into access on the control pipe and keeps checking each later
 * request. control_client_facts gathers what admit_control_client looks at. control_session_mark
 * records where the client's session stood at admission. For every request, control_gate_passes
 * compares a fresh mark with that one, together with the protocol, bridge and access checks.
 */
#include "machine_control_admission.hpp"

#include "agent-core/ascii.hpp"

#include <utility>

namespace brenvia::windows {

ControlClientFacts control_client_facts(const platform::PeerIdentity& peer, platform::PeerSession session) {
  ControlClientFacts facts;
  facts.sid = peer.sid_text();
  facts.session = session;
  // SO_PEERCRED reports the effective uid: root is the elevated token.
  facts.elevated = peer.uid == 0;
  facts.executable = peer.executable;
  return facts;
}

ControlAdmission admit_control_client(const ControlClientFacts& client, const ControlAdmissionSources& sources) {
  ControlAdmission admission;
  if (client.session == platform::PeerSession::service) {
    // A service-session client is dropped as client-caused, so the loop records it without
    // pausing; the configured user is not read.
    admission.end = {std::string(kControlNotInteractiveText), true};
    return admission;
  }
  auto configured = sources.read_configured_user();
  if (!configured) {
    const AgentError& error = configured.error();
    // An unreadable configuration drops the client as a server-side end, using the error's own
    // message or else its code's text.
    admission.end = {error.message.value_or(std::string(agent_error_code_text(error.code))), false};
    return admission;
  }
  if (!configured->has_value()) {
    admission.verdict = ControlVerdict::configuration_missing;
    return admission;
  }
  const std::string& configured_sid = **configured;
  // Only the configured user can reach full access, and only from the panel program. A failed
  // panel folder lookup drops this client even if it is elevated.
  if (client.sid == configured_sid) {
    auto folder = sources.panel_folder();
    if (!folder) {
      admission.end = {std::string(kControlPanelPathUnknownText), false};
      return admission;
    }
    if (client.executable && is_panel_program(*client.executable, *folder)) {
      admission.verdict = ControlVerdict::full;
      admission.user_sid = client.sid;
      return admission;
    }
  }
  // Reached by any other user, or by the configured user running another program: elevation gives
  // limited access acting for the configured user.
  if (client.elevated) {
    admission.verdict = ControlVerdict::limited;
    admission.user_sid = configured_sid;
    return admission;
  }
  admission.verdict = ControlVerdict::refused;
  return admission;
}

bool is_panel_program(const std::filesystem::path& executable, const std::filesystem::path& folder) {
  const std::string expected = (folder / kPanelProgramName).native();
  const std::string& actual = executable.native();
  // For example, /opt/x/VornPanel matches a folder /opt/x, while /opt/x/vornpanel2 does not.
  return ascii_iequals(actual, expected);
}

ControlSessionMark control_session_mark(const platform::PeerIdentity& peer) {
  // Builds the probe with the account's no-login status, then reads it through the overload below.
  platform::PeerSessionProbe probe(peer.uid, peer.pid, platform::is_no_login_account(peer.uid));
  return control_session_mark(probe);
}

ControlSessionMark control_session_mark(platform::PeerSessionProbe& probe) {
  platform::PeerSessionProbe::Reading reading = probe.read();
  // The mark's session, login session and no-login flag all come from this one reading.
  return ControlSessionMark{platform::classify_peer_session(probe.uid(), reading.facts),
                            std::move(reading.login_session), reading.facts.no_login_account};
}

bool control_gate_passes(const ControlRequestFacts& request, const std::optional<std::string>& connection_bridge,
                         ControlAccess access, const ControlSessionMark& admitted, const ControlSessionMark& now) {
  if (request.protocol_version != 1) return false;
  // If the connection already has a bridge, the request must name that same one; if not, the
  // request must name any non-empty bridge.
  if (connection_bridge ? request.bridge_session_id != *connection_bridge : request.bridge_session_id.empty()) {
    return false;
  }
  if (request.operation_kind >= kLimitedAccessKindCount && access != ControlAccess::full) return false;
  // All three mark fields must match the admitted ones, so a changed login session or session
  // class ends access.
  return now.session != platform::PeerSession::service && now == admitted;
}

}  // namespace brenvia::windows
