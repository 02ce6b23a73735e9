// The control pipe's decisions that need no socket: who gets which access, which request passes the
// gate, the error replies' exact bytes, and how often a repeated failure is recorded.
#include "failure_record_limiter.hpp"
#include "machine_control_admission.hpp"
#include "machine_control_pipe_frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using platform::PeerSession;
using namespace std::chrono_literals;

// Three sids: the fixtures' configured user, a second ordinary user, and the sid the elevated
// cases use for another user.
constexpr std::string_view kUserSid = "S-1-22-1-1000";
constexpr std::string_view kOtherSid = "S-1-22-1-1001";
constexpr std::string_view kSystemSid = "S-1-5-18";

// A frame is a 4-byte little-endian length followed by the payload, so the 98-byte payload gets
// the prefix 0x62 0 0 0. CONFIGURATION_MISSING is one character shorter than
// AUTHORIZATION_REJECTED, hence 97.
TEST(ControlPipeRules, ErrorRepliesAreTheExactFrames) {
  const std::string rejected =
      R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"AUTHORIZATION_REJECTED"}}})";
  ASSERT_EQ(rejected.size(), 98u);
  EXPECT_EQ(*control_error_frame(AgentErrorCode::AUTHORIZATION_REJECTED), std::string("\x62\0\0\0", 4) + rejected);
  EXPECT_EQ(control_error_payload(AgentErrorCode::CONFIGURATION_MISSING)->size(), 97u);
  EXPECT_EQ(*control_error_payload(AgentErrorCode::INVALID_SERVER_RESPONSE),
            R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"INVALID_SERVER_RESPONSE"}}})");
}

// Each errno maps to a fixed text and to whether the client is blamed. Only EIO on a read is
// counted as the server's own failure.
TEST(ControlPipeRules, FailuresOfTheStreamReadAsTheirTexts) {
  struct Case {
    int errno_value;
    std::string text;
    bool client_caused;
  };
  const Case cases[] = {
      {EPIPE, "设备控制客户端已断开。", true},
      {ECONNRESET, "设备控制客户端已断开。", true},
      {EMSGSIZE, "设备控制 RPC 帧大小无效，已拒绝。", true},
      {ETIMEDOUT, "读取设备控制 RPC 失败（Win32 1460）。", true},
      {EIO, "读取设备控制 RPC 失败（Win32 1117）。", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errno_value);
    // The operation name passed in the error is not part of the expected text.
    const auto end = control_read_failure(platform::PlatformError{c.errno_value, "read"});
    EXPECT_EQ(end.text, c.text);
    EXPECT_EQ(end.client_caused, c.client_caused);
  }
  // A broken pipe on write gets a different text from a broken pipe on read, yet it is still
  // blamed on the client; an out-of-memory write is not.
  const auto gone = control_write_failure(platform::PlatformError{EPIPE, "write"});
  EXPECT_EQ(gone.text, "写入设备控制 RPC 失败（Win32 109）。");
  EXPECT_TRUE(gone.client_caused);
  EXPECT_FALSE(control_write_failure(platform::PlatformError{ENOMEM, "write"}).client_caused);
}

// The inputs of one admission, and which of them the checks asked for.
struct Sources {
  // By default the configured user is kUserSid and the panel folder is /opt/Brenvia, so a client
  // running /opt/Brenvia/vornpanel as kUserSid matches.
  Result<std::optional<std::string>, AgentError> configured = std::optional<std::string>(std::string(kUserSid));
  Result<fs::path, platform::PlatformError> panel_folder = fs::path("/opt/Brenvia");
  // The order in which the admission called its sources, used to show which checks ran.
  std::vector<std::string> asked;

  // The callbacks capture this, so the Sources object must outlive the admission call. Each loop
  // iteration creates one and uses it right away.
  ControlAdmissionSources bind() {
    ControlAdmissionSources sources;
    sources.read_configured_user = [this] {
      asked.push_back("configured");
      return configured;
    };
    sources.panel_folder = [this] {
      asked.push_back("folder");
      return panel_folder;
    };
    return sources;
  }
};

ControlClientFacts client(std::string_view sid, PeerSession session, bool elevated, std::optional<fs::path> exe) {
  return ControlClientFacts{std::string(sid), session, elevated, std::move(exe)};
}

// Cases are listed in check order. A service is dropped before any source is read. A sid that is
// not the configured one reads only the configured user and is limited if elevated, refused if
// not. The configured user also reads the folder: a matching image gets full access, a mismatch or
// unknown image gets limited if elevated, otherwise refused.
TEST(ControlPipeRules, AdmissionGoesBySessionUserElevationConfiguredUserAndImageInThatOrder) {
  const fs::path panel = "/opt/Brenvia/vornpanel";
  const auto interactive = PeerSession::interactive;
  struct Case {
    const char* what;
    ControlClientFacts facts;
    ControlVerdict verdict;
    std::string user_sid;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> configured_only = {"configured"};
  const std::vector<std::string> both = {"configured", "folder"};
  const Case cases[] = {
      {"configured user running vornpanel", client(kUserSid, interactive, false, panel), ControlVerdict::full,
       std::string(kUserSid), both},
      {"the path in another ASCII case", client(kUserSid, interactive, false, "/OPT/brenvia/VornPanel"),
       ControlVerdict::full, std::string(kUserSid), both},
      {"outside a login session but not a service", client(kUserSid, PeerSession::non_interactive, false, panel),
       ControlVerdict::full, std::string(kUserSid), both},
      {"configured user, another folder", client(kUserSid, interactive, false, "/home/u/vornpanel"),
       ControlVerdict::refused, "", both},
      {"configured user, image unknown", client(kUserSid, interactive, false, std::nullopt), ControlVerdict::refused,
       "", both},
      {"configured user elevated, another folder", client(kUserSid, interactive, true, "/tmp/vornpanel"),
       ControlVerdict::limited, std::string(kUserSid), both},
      {"another user elevated runs under the configured user", client(kSystemSid, interactive, true, panel),
       ControlVerdict::limited, std::string(kUserSid), configured_only},
      {"another user, not elevated", client(kOtherSid, interactive, false, panel), ControlVerdict::refused, "",
       configured_only},
      {"a service is dropped before anything is read", client(kUserSid, PeerSession::service, true, panel),
       ControlVerdict::dropped, "", {}},
  };
  // A fresh Sources per case keeps asked from carrying over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sources sources;
    const auto admission = admit_control_client(c.facts, sources.bind());
    EXPECT_EQ(admission.verdict, c.verdict);
    EXPECT_EQ(admission.user_sid, c.user_sid);
    EXPECT_EQ(sources.asked, c.asked);
  }
}

// Each scope checks one failing or empty source. The verdict and end text come from that source
// rather than from the client's facts.
TEST(ControlPipeRules, AdmissionEndsOrAnswersWhenItsSourcesFail) {
  const fs::path panel = "/opt/Brenvia/vornpanel";
  {
    SCOPED_TRACE("a service");
    Sources sources;
    const auto admission = admit_control_client(client(kUserSid, PeerSession::service, false, panel), sources.bind());
    EXPECT_EQ(admission.end.text, "设备控制请求必须来自本机交互式用户会话。");
    EXPECT_TRUE(admission.end.client_caused);
  }
  {
    SCOPED_TRACE("nobody configured: every client, elevated or not");
    for (bool elevated : {false, true}) {
      Sources sources;
      // An engaged Result holding an empty optional means nobody is configured. Elevation makes no
      // difference; the verdict is configuration_missing either way.
      sources.configured = std::optional<std::string>();
      const auto admission =
          admit_control_client(client(kUserSid, PeerSession::interactive, elevated, panel), sources.bind());
      EXPECT_EQ(admission.verdict, ControlVerdict::configuration_missing);
    }
  }
  {
    SCOPED_TRACE("the configured user cannot be read");
    Sources sources;
    // When the configured user cannot be read, the error's own message becomes the end text, the
    // connection is dropped, and the client is not blamed.
    sources.configured = fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "读取失败。"));
    const auto admission = admit_control_client(client(kSystemSid, PeerSession::interactive, true, panel), sources.bind());
    EXPECT_EQ(admission.verdict, ControlVerdict::dropped);
    EXPECT_EQ(admission.end.text, "读取失败。");
    EXPECT_FALSE(admission.end.client_caused);
  }
  {
    SCOPED_TRACE("the service's own folder is unknown");
    Sources sources;
    // An unreadable panel folder drops the configured user's connection with a fixed text rather
    // than the platform error's operation name.
    sources.panel_folder = fail(platform::PlatformError{ENOENT, "read link"});
    const auto admission = admit_control_client(client(kUserSid, PeerSession::interactive, true, panel), sources.bind());
    EXPECT_EQ(admission.verdict, ControlVerdict::dropped);
    EXPECT_EQ(admission.end.text, "无法确认 Vornpanel 安装路径。");
    EXPECT_FALSE(admission.end.client_caused);
  }
}

// Only ASCII letters fold. The image must be exactly vornpanel directly in the folder, so a
// suffix, a shorter name, a subfolder or the parent folder all fail.
TEST(ControlPipeRules, PanelImageComparesAsciiCaseOnly) {
  const fs::path folder = "/opt/Brenvia/程序";
  struct Case {
    const char* executable;
    bool matches;
  };
  const Case cases[] = {
      {"/opt/Brenvia/程序/vornpanel", true},
      {"/OPT/BRENVIA/程序/VORNPANEL", true},
      {"/opt/Brenvia/程序/vornpanel (deleted)", false},
      {"/opt/Brenvia/程序/vornpane", false},
      {"/opt/Brenvia/程序/sub/vornpanel", false},
      {"/opt/Brenvia/vornpanel", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_panel_program(c.executable, folder), c.matches) << c.executable;
}

// A request passes only at version 1. On the first request the bridge session must be non-empty;
// later it must equal the kept one byte for byte. Limited access allows kinds below 4 only. The
// session mark must still equal the one taken at admission.
TEST(ControlPipeRules, GateHoldsVersionBridgeSessionAccessAndSession) {
  const ControlSessionMark admitted{PeerSession::interactive, std::string("3")};
  auto facts = [](std::uint32_t version, std::string bridge, std::uint8_t kind) {
    ControlRequestFacts f;
    f.protocol_version = version;
    f.bridge_session_id = std::move(bridge);
    f.operation_kind = kind;
    return f;
  };
  const std::optional<std::string> first;
  const std::optional<std::string> kept = std::string("b-1");
  struct Case {
    const char* what;
    ControlRequestFacts request;
    std::optional<std::string> bridge;
    ControlAccess access;
    ControlSessionMark now;
    bool passes;
  };
  const Case cases[] = {
      {"first request", facts(1, "b-1", 0), first, ControlAccess::limited, admitted, true},
      {"first request without a bridge session", facts(1, "", 0), first, ControlAccess::full, admitted, false},
      {"same bridge session", facts(1, "b-1", 3), kept, ControlAccess::limited, admitted, true},
      {"changed bridge session", facts(1, "b-2", 0), kept, ControlAccess::full, admitted, false},
      {"bridge session in another case", facts(1, "B-1", 0), kept, ControlAccess::full, admitted, false},
      {"version 2", facts(2, "b-1", 0), kept, ControlAccess::full, admitted, false},
      {"kind 4 with limited access", facts(1, "b-1", 4), kept, ControlAccess::limited, admitted, false},
      {"kind 27 with full access", facts(1, "b-1", 27), kept, ControlAccess::full, admitted, true},
      {"the login session changed", facts(1, "b-1", 0), kept, ControlAccess::full,
       ControlSessionMark{PeerSession::interactive, std::string("4")}, false},
      {"the client became a service", facts(1, "b-1", 0), kept, ControlAccess::full,
       ControlSessionMark{PeerSession::service, std::string("3")}, false},
  };
  // Every case is checked against the same admitted mark, so only the now mark changes.
  for (const Case& c : cases) {
    EXPECT_EQ(control_gate_passes(c.request, c.bridge, c.access, admitted, c.now), c.passes) << c.what;
  }
}

// With a 60 s gap, the same text is suppressed at +1 s and +59 s and let through again at exactly
// +60 s. A different text keeps its own timer.
TEST(ControlPipeRules, RepeatedFailureTextsAreLetThroughOncePerGap) {
  FailureRecordLimiter limiter(60s);
  const auto start = FailureRecordLimiter::Clock::now();
  EXPECT_TRUE(limiter.admit("断开", start));
  EXPECT_FALSE(limiter.admit("断开", start + 1s));
  EXPECT_TRUE(limiter.admit("超时", start + 1s));  // another text has its own gap
  EXPECT_FALSE(limiter.admit("断开", start + 59s));
  EXPECT_TRUE(limiter.admit("断开", start + 60s));
  // Many distinct texts keep the memory bounded and are each let through.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.admit("text " + std::to_string(i), start + 61s));
}

}  // namespace
}  // namespace brenvia::windows
