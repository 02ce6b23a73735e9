// The control pipe server over a real socket, with clients in this process (root), in forked children
// of other uids, and as a program of their own copied as vornpanel.
#include "machine_control_pipe_test_support.hpp"
#include "peers/crash_child.hpp"
#include "peers/peer_process.hpp"

#include "agent-platform/file_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <iostream>
#include <sstream>

namespace brenvia::windows::testing {
namespace {

// The uid of forked clients; kUserSid ends in the same number and is the configured user the
// served replies name by default.
constexpr uid_t kUser = 1000;
constexpr std::string_view kUserSid = "S-1-22-1-1000";
constexpr std::string_view kSystemSid = "S-1-5-18";
constexpr std::string_view kClientGone = "设备控制客户端已断开。";
constexpr std::string_view kFrameSize = "设备控制 RPC 帧大小无效，已拒绝。";
constexpr std::string_view kReadTimedOut = "读取设备控制 RPC 失败（Win32 1460）。";
constexpr std::string_view kNotInteractive = "设备控制请求必须来自本机交互式用户会话。";

// Every request defaults to the same bridge session, so successive requests on one connection keep
// passing the gate's bridge check.
TestRequest request_of(std::uint8_t kind, std::string bridge = "bridge-1") {
  TestRequest request;
  request.kind = kind;
  request.bridgeSessionId = std::move(bridge);
  return request;
}

// The exact reply the test handler gives for a kind under a sid, so a comparison also checks which
// user the server acted for.
std::string served(std::uint8_t kind, std::string_view sid) { return TestHandler::served_reply(kind, sid); }

// A client of `uid` (group nogroup), forked before the server's thread starts and released after it: a child
// forked beside a running thread could inherit the sanitizers' allocator locked.
test_peers::HeldChild child_as(uid_t uid, std::function<int()> body) {
  // 65534 is used as the child's group.
  return test_peers::held_child_as(uid, 65534, std::move(body));
}

// Runs the test client program with `arguments`; the lines it printed.
std::vector<std::string> run_client(const fs::path& program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program.string());
  return test_peers::run_program_lines(std::move(arguments));
}

// The "req:" prefix is the client program's step that sends the request text that follows.
std::string req(const TestRequest& request) { return "req:" + request_text(request); }

class ControlPipeServer : public ControlPipeFixture {};

// The test process runs as root. It is elevated but not the configured user, so it is admitted
// with limited access and each reply names kUserSid.
TEST_F(ControlPipeServer, ElevatedClientIsServedTheFirstFourKindsUnderTheConfiguredUser) {
  start();
  auto stream = connect();
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    send(stream, request_text(request_of(kind)));
    EXPECT_EQ(reply(stream), served(kind, kUserSid));
  }
  // Kind 4 is past what limited access may ask: the gate refuses it and the connection ends.
  send(stream, request_text(request_of(4)));
  EXPECT_EQ(reply(stream), kRejectedPayload);
  EXPECT_TRUE(ended(stream));

  // Only the four served requests reached the handler; the refused kind 4 never did.
  const auto calls = handler.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.user_sid, kUserSid);
    EXPECT_EQ(call.access, ControlAccess::limited);
  }
  // A refusal by the gate is answered but not recorded as a failure.
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ControlPipeServer, GateRefusesAnEmptyOrChangedBridgeSessionAndAnotherVersion) {
  start();
  TestRequest version_2 = request_of(0);
  version_2.protocolVersion = 2;
  struct Case {
    const char* what;
    std::vector<TestRequest> requests;  // all but the last are served
  };
  // Each case uses its own connection because the refused last request ends it.
  const Case cases[] = {
      {"empty bridge session first", {request_of(0, "")}},
      {"changed bridge session", {request_of(0), request_of(1, "bridge-2")}},
      {"version 2 later", {request_of(0), version_2}},
      {"version 2 first", {version_2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = connect();
    // Stops one short of the last request, which is sent below and expected to be refused.
    for (std::size_t i = 0; i + 1 < c.requests.size(); ++i) {
      send(stream, request_text(c.requests[i]));
      EXPECT_EQ(reply(stream), served(c.requests[i].kind, kUserSid));
    }
    send(stream, request_text(c.requests.back()));
    EXPECT_EQ(reply(stream), kRejectedPayload);
    EXPECT_TRUE(ended(stream));
  }
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ControlPipeServer, UnreadableRequestIsAnsweredInvalidAndNothingIsRecorded) {
  start();
  // A cut-off object, an array, and an object followed by trailing text all count as unreadable.
  for (std::string_view payload : {"{\"protocolVersion\":1,", "[]", "{\"protocolVersion\":1} x"}) {
    SCOPED_TRACE(payload);
    auto stream = connect();
    send(stream, payload);
    EXPECT_EQ(reply(stream), kInvalidPayload);
    EXPECT_TRUE(ended(stream));
  }
  EXPECT_TRUE(handler.calls().empty());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ControlPipeServer, WithoutAConfiguredUserEveryClientGetsConfigurationMissingUnread) {
  // An empty optional means no configured user, which answers every client before its request is
  // read.
  configured_user = std::optional<std::string>();
  start();
  auto stream = connect();
  send(stream, request_text(request_of(0)));
  // Reads the raw frame with a 1024-byte limit to check the payload size as well as its text.
  auto frame = platform::read_frame(stream, 1024, platform::deadline_after(30s));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->view(), kMissingPayload);
  EXPECT_EQ(frame->size(), 97u);
  EXPECT_TRUE(ended(stream));
  // Zero reads means the handler never parsed the request that was sent.
  EXPECT_EQ(handler.reads(), 0);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ControlPipeServer, RefusedClientGetsItsReplyWithItsRequestUnread) {
  // Configuring another sid leaves uid 1000 neither configured nor elevated, so it is refused.
  configured_user = std::optional<std::string>("S-1-22-1-1001");
  // uid 1000, not elevated and not the configured user: the exact 4 + 98 bytes, then the end.
  const std::string expected = std::string("\x62\0\0\0", 4) + kRejectedPayload;
  // Exit codes tell which step failed: 10 connect, 11 short reply, 12 wrong bytes, 13 a byte after
  // the reply, 14 a timeout instead of the end. Exit 0 means the stream ended right after the
  // exact reply.
  test_peers::HeldChild client = child_as(kUser, [&] {
    auto stream = platform::connect_local(options.socket_path, platform::deadline_after(30s));
    if (!stream) return 10;
    (void)platform::write_frame(*stream, request_text(request_of(0)), platform::deadline_after(30s));
    std::string got(expected.size(), '\0');
    if (!stream->read_exact(got.data(), got.size(), platform::deadline_after(30s))) return 11;
    if (got != expected) return 12;
    char byte = 0;
    auto more = stream->read_some(&byte, 1, platform::deadline_after(30s));
    if (more) return 13;
    return more.error().timed_out() ? 14 : 0;
  });
  start();
  // Released only after start(), so the child connects to a listening server.
  client.release();
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(handler.reads(), 0);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ControlPipeServer, ServiceSessionIsDroppedWithoutReplyAndTheServerGoesOn) {
  // A long pause after failures: a client-caused ending that paused would hold the next client.
  options.failure_pause = 60s;
  // uid 1 outside any login session is a service.
  test_peers::HeldChild client = child_as(1, [&] {
    auto stream = platform::connect_local(options.socket_path, platform::deadline_after(30s));
    if (!stream) return 10;
    char byte = 0;
    // Success is the read ending without timing out. A byte read or a timeout means the server
    // neither dropped nor closed the connection.
    auto read = stream->read_some(&byte, 1, platform::deadline_after(30s));
    if (read) return 11;
    return read.error().timed_out() ? 12 : 0;
  });
  start();
  client.release();
  EXPECT_EQ(client.wait(), 0);
  // The dropped service is recorded once, with the not-interactive text.
  EXPECT_EQ(wait_for_events(1), std::vector<std::string>{std::string(kNotInteractive)});

  // The next client is served at once despite the 60 s failure pause.
  auto stream = connect();
  send(stream, request_text(request_of(0)));
  EXPECT_EQ(reply(stream), served(0, kUserSid));
}

// The client's logind record is looked at before every request of a kept connection. Once the server's read
// of it has settled, an unchanged record costs it a stat; a change that keeps the size and even the
// modification time, or the record's removal, is still seen by the very next request.
TEST_F(ControlPipeServer, SessionRecordChangedOrRemovedBetweenTwoRequestsIsSeenByTheNext) {
  // The logind record for uid 0, the uid of the client connecting from this process.
  const fs::path record = root.path() / "run/systemd/users/0";
  start();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"rewritten in place, the same size, the old modification time",
       [&] {
         // Keeps the old timestamps so the change leaves size and modification time equal, and
         // only the content differs.
         struct stat info {};
         ASSERT_EQ(::stat(record.c_str(), &info), 0);
         { std::ofstream(record, std::ios::trunc) << "STATE=online\n"; }
         // UTIME_OMIT leaves the access time alone, while the old mtime is written back.
         const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, 0), 0);
       }},
      {"removed", [&] { fs::remove(record); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an active record, so the first two requests pass.
    std::ofstream(record, std::ios::trunc) << "STATE=active\n";
    // Past the settle time of the record's stamp, so that the server keeps what it parsed.
    std::this_thread::sleep_for(platform::kStampSettleTime + 200ms);
    auto stream = connect();
    for (int i = 0; i < 2; ++i) {
      send(stream, request_text(request_of(0)));
      EXPECT_EQ(reply(stream), served(0, kUserSid));
    }
    c.change();
    send(stream, request_text(request_of(0)));
    // The changed or missing record makes the gate refuse, and the connection ends.
    EXPECT_EQ(reply(stream), kRejectedPayload);
    EXPECT_TRUE(ended(stream));
  }
  EXPECT_TRUE(recorded().empty());
}

// A configured user that cannot be read ends the connection after the request, and the error
// message is recorded as the event.
TEST_F(ControlPipeServer, ConfiguredUserThatCannotBeReadEndsTheConnectionWithItsText) {
  configured_user = fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "读取配置用户失败。"));
  start();
  auto stream = connect();
  send(stream, request_text(request_of(0)));
  EXPECT_TRUE(ended(stream));
  EXPECT_EQ(wait_for_events(1), std::vector<std::string>{"读取配置用户失败。"});
}

// The configured user running the client program copied as vornpanel into the folder the server
// expects (named in another ASCII case), and from elsewhere.
class ControlPipeFullAccess : public ControlPipeFixture {
 protected:
  // Copies the built test client to the expected panel path and to another folder, and makes the
  // folders 0755 so uid 1000 can run both. The expected folder is then given upper-cased, so
  // admission must fold ASCII case to match.
  void SetUp() override {
    ControlPipeFixture::SetUp();
    // A skipped base setup, such as one not running as root, leaves nothing to prepare.
    if (IsSkipped()) return;
    const fs::path built = fs::path(BRENVIA_BINARY_DIR) / "tests/control-pipe-test-client";
    ASSERT_TRUE(fs::exists(built)) << built;
    fs::create_directories(root.path() / "opt/Brenvia");
    panel = root.path() / "opt/Brenvia/vornpanel";
    elsewhere = root.path() / "elsewhere/vornpanel";
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(built, panel);
    fs::copy_file(built, elsewhere);
    for (const auto& folder : {root.path() / "opt", root.path() / "opt/Brenvia", elsewhere.parent_path()}) {
      ::chmod(folder.c_str(), 0755);
    }
    std::string folder = panel.parent_path().string();
    // Casting through unsigned char keeps toupper defined for non-ASCII bytes in the path.
    std::transform(folder.begin(), folder.end(), folder.begin(), [](unsigned char c) { return std::toupper(c); });
    options.panel_folder = folder;
  }

  // Prepends the socket path and a uid step, so the client program acts as user 1000.
  std::vector<std::string> as_user(const fs::path& program, std::vector<std::string> steps) {
    steps.insert(steps.begin(), {options.socket_path.string(), "--uid=" + std::to_string(kUser)});
    return run_client(program, std::move(steps));
  }

  fs::path panel;
  fs::path elsewhere;
};

TEST_F(ControlPipeFullAccess, EveryKindPassesTheGateAndTheHandlersAnswer) {
  start();
  TestRequest with_chunk = request_of(kSourceChunkKind);
  with_chunk.giveChunk = true;
  const auto lines = as_user(panel, {req(request_of(0)), "reply",
                                     // a kind the request handler refuses: the connection stays
                                     req(request_of(5)), "reply",
                                     // an artifact chunk of the largest size is read, then refused
                                     req(request_of(kArtifactChunkKind)), "chunk:262144", "reply",
                                     // a source chunk read answered with a chunk: reply, then the chunk
                                     req(with_chunk), "reply", "rawchunk",
                                     // the same answered without one cannot be sent: INVALID and the end
                                     req(request_of(kSourceChunkKind)), "reply", "reply"});
  // Kinds 5 and the artifact chunk are rejected yet the connection stays. The source chunk
  // answered with a chunk gives a reply, then 1000 raw bytes. The one answered without a chunk
  // gives INVALID, and the final reply step sees the end.
  const std::vector<std::string> expected = {
      "reply " + served(0, kUserSid), "reply " + kRejectedPayload, "reply " + kRejectedPayload,
      R"(reply {"chunk":true})",      "chunk 1000",                "reply " + kInvalidPayload,
      "end"};
  EXPECT_EQ(lines, expected);
  // The last field is the chunk length read for the call: 262144 for the artifact chunk, the
  // largest allowed.
  const std::vector<TestHandler::Call> calls = {
      {std::string(kUserSid), ControlAccess::full, 0, 0},
      {std::string(kUserSid), ControlAccess::full, 5, 0},
      {std::string(kUserSid), ControlAccess::full, kArtifactChunkKind, 262144},
      {std::string(kUserSid), ControlAccess::full, kSourceChunkKind, 0},
      {std::string(kUserSid), ControlAccess::full, kSourceChunkKind, 0},
  };
  EXPECT_EQ(handler.calls(), calls);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ControlPipeFullAccess, ArtifactChunkAboveItsBoundBreaksOffWithoutReply) {
  start();
  // 262145 is one byte over the artifact chunk bound, so the frame is refused before the handler
  // is called.
  const auto lines = as_user(panel, {req(request_of(kArtifactChunkKind)), "chunk:262145", "reply"});
  EXPECT_EQ(lines, std::vector<std::string>{"end"});
  EXPECT_TRUE(handler.calls().empty());
  EXPECT_EQ(wait_for_events(1), std::vector<std::string>{std::string(kFrameSize)});
}

TEST_F(ControlPipeFullAccess, ArtifactChunkRequestOverItsCapLeavesTheChunkUnread) {
  start();
  // A request written at 16385 bytes is one over the default 16384 cap. It gets INVALID before its
  // chunk is read, and the next reply step sees the end.
  const auto lines = as_user(panel, {"req:" + request_of_written_size(request_of(kArtifactChunkKind), 16385),
                                     "chunk:10", "reply", "reply"});
  EXPECT_EQ(lines, (std::vector<std::string>{"reply " + kInvalidPayload, "end"}));
  EXPECT_TRUE(handler.calls().empty());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ControlPipeFullAccess, TheSameUserFromAnotherFolderIsRefusedAndAsRootLimited) {
  start();
  // User 1000 from another folder is neither elevated nor running the panel image, so it is
  // refused outright.
  EXPECT_EQ(as_user(elsewhere, {req(request_of(0)), "reply", "reply"}),
            (std::vector<std::string>{"reply " + kRejectedPayload, "end"}));
  EXPECT_TRUE(handler.calls().empty());

  // Root is the configured user now; from another folder it is still elevated: limited access.
  configured_user = std::optional<std::string>(std::string(kSystemSid));
  // Root from another folder is elevated, hence limited. Kind 5 is refused by the gate, which ends
  // the connection after kind 0 was served.
  EXPECT_EQ(run_client(elsewhere, {options.socket_path.string(), req(request_of(0)), "reply", req(request_of(5)),
                                   "reply", "reply"}),
            (std::vector<std::string>{"reply " + served(0, kSystemSid), "reply " + kRejectedPayload, "end"}));
  // From the expected folder the same root client has full access.
  EXPECT_EQ(run_client(panel, {options.socket_path.string(), req(request_of(5)), "reply", req(request_of(0)), "reply"}),
            (std::vector<std::string>{"reply " + kRejectedPayload, "reply " + served(0, kSystemSid)}));
}

TEST_F(ControlPipeServer, FramesSplitIntoSmallWritesAreReadWhole) {
  start();
  auto stream = connect();
  const std::string payload = request_text(request_of(0));
  const auto length = static_cast<std::uint32_t>(payload.size());
  // A little-endian length. The payload is under 65536 bytes, so the two high bytes are zero.
  const std::string prefix{static_cast<char>(length & 0xff), static_cast<char>(length >> 8), 0, 0};
  const auto deadline = platform::deadline_after(30s);
  // The prefix goes out in two halves with a pause between them, and the payload in 7-byte pieces,
  // so the server must gather partial reads.
  ASSERT_TRUE(stream.write_all(prefix.substr(0, 2), deadline));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stream.write_all(prefix.substr(2), deadline));
  for (std::size_t at = 0; at < payload.size(); at += 7) {
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(stream.write_all(payload.substr(at, 7), deadline));
  }
  EXPECT_EQ(reply(stream), served(0, kUserSid));
}

TEST_F(ControlPipeServer, RequestLengthsOutOfBoundsEndTheConnectionUnread) {
  start();
  // 0 and 589825, one over the 589824 maximum, and the largest 32-bit length all end the
  // connection before any payload is read. Each records the frame-size text.
  for (std::uint32_t length : {0u, 589825u, 0xffffffffu}) {
    SCOPED_TRACE(length);
    auto stream = connect();
    const std::string prefix{static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                             static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
    ASSERT_TRUE(stream.write_all(prefix, platform::deadline_after(30s)));
    EXPECT_TRUE(ended(stream));
  }
  EXPECT_EQ(wait_for_events(3), std::vector<std::string>(3, std::string(kFrameSize)));
  EXPECT_EQ(handler.reads(), 0);

  // 589,824 bytes are read; the whitespace around the request does not count against its cap.
  auto stream = connect();
  const std::string request = request_text(request_of(0));
  std::string padded = " " + request;
  // Pads the frame to exactly the maximum with trailing newlines; one leading space also surrounds
  // the request.
  padded.resize(589824, '\n');
  send(stream, padded);
  EXPECT_EQ(reply(stream), served(0, kUserSid));
}

TEST_F(ControlPipeServer, RequestCapsApplyToTheRequestAsWrittenAgain) {
  start();
  struct Case {
    std::optional<std::uint32_t> cap;
    std::size_t written;
    bool served;
  };
  // Without a cap, 16384 written bytes pass and 16385 fail. With an explicit cap of 528384, the
  // limit moves to that value. Over the cap, the answer is INVALID and the connection ends.
  const Case cases[] = {
      {std::nullopt, 16384, true},
      {std::nullopt, 16385, false},
      {528384, 528384, true},
      {528384, 528385, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    TestRequest request = request_of(0);
    request.requestCap = c.cap;
    auto stream = connect();
    send(stream, request_of_written_size(request, c.written));
    if (c.served) {
      EXPECT_EQ(reply(stream), served(0, kUserSid));
    } else {
      EXPECT_EQ(reply(stream), kInvalidPayload);
      EXPECT_TRUE(ended(stream));
    }
  }
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ControlPipeServer, ReplyCapsReplaceAnOversizedReplyWithInvalid) {
  start();
  struct Case {
    std::optional<std::uint32_t> cap;
    std::uint32_t size;
    bool sent;
  };
  // The reply cap works the same way. A reply over the default 16384 or over a 4194304 cap is
  // replaced by INVALID, while the same 5000000 bytes pass under a 29360128 cap.
  const Case cases[] = {
      {std::nullopt, 16384, true},
      {std::nullopt, 16385, false},
      {4194304, 5000000, false},   // a shipping reply other than a label download
      {29360128, 5000000, true},   // a label download
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TestRequest request = request_of(0);
    request.replyCap = c.cap;
    request.replySize = c.size;
    auto stream = connect();
    send(stream, request_text(request));
    if (c.sent) {
      EXPECT_EQ(reply(stream), reply_of_size(c.size));
      // Without replySize the handler gives its normal reply, showing that the connection survived
      // the large one.
      request.replySize.reset();
      send(stream, request_text(request));  // the connection is kept
      EXPECT_EQ(reply(stream), served(0, kUserSid));
    } else {
      EXPECT_EQ(reply(stream), kInvalidPayload);
      EXPECT_TRUE(ended(stream));
    }
  }
}

TEST_F(ControlPipeServer, SilentAndTricklingClientsAreLetGoAndTheNextIsServedWithoutPause) {
  // Short read timeouts bound the test's waits. The long failure pause checks that only
  // client-caused endings happen here, since those do not pause the next client.
  options.first_frame = 300ms;
  options.frame_whole = 300ms;
  options.next_request = 300ms;
  options.failure_pause = 60s;
  start();
  {
    SCOPED_TRACE("connects and sends nothing");
    auto stream = connect();
    EXPECT_TRUE(ended(stream));
  }
  {
    SCOPED_TRACE("sends one byte at a time");
    auto stream = connect();
    // A 64-byte payload frame sent one byte per 100 ms takes about 6.8 s, far past the 300 ms
    // whole-frame limit.
    const std::string frame = std::string("\x40\0\0\0", 4) + std::string(64, ' ');
    bool dropped = false;
    for (char byte : frame) {
      if (!stream.write_all(&byte, 1, platform::deadline_after(30s))) {
        dropped = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    // The server may close mid-frame, so either a write fails or the stream is seen to end.
    EXPECT_TRUE(dropped || ended(stream));
  }
  // The silent client and the trickling one each record the read timeout text.
  EXPECT_EQ(wait_for_events(2), (std::vector<std::string>{std::string(kReadTimedOut), std::string(kReadTimedOut)}));
  {
    SCOPED_TRACE("served, then silent: let go quietly");
    auto stream = connect();
    send(stream, request_text(request_of(0)));
    EXPECT_EQ(reply(stream), served(0, kUserSid));
    // Idling after a served request ends quietly; the count stays at the two timeouts.
    EXPECT_TRUE(ended(stream));
  }
  EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(ControlPipeServer, HundredConcurrentClientsAreEachServedOrToldBusy) {
  // A backlog of 4 makes most of the 100 simultaneous connects meet a full queue.
  options.backlog = 4;
  start();
  constexpr int kClients = 100;
  std::atomic<int> served_count{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // One attempt: a full backlog answers at once.
      auto stream = platform::connect_local(options.socket_path, std::chrono::steady_clock::now());
      if (!stream) {
        (stream.error().win32_error() == platform::win32::kPipeBusy ? busy : other).fetch_add(1);
        return;
      }
      (void)platform::write_frame(*stream, request_text(request_of(0)), platform::deadline_after(60s));
      auto frame = platform::read_frame(*stream, 1024, platform::deadline_after(60s));
      (frame && frame->view() == served(0, kUserSid) ? served_count : other).fetch_add(1);
    });
  }
  for (auto& client : clients) client.join();
  std::cout << "served " << served_count << ", busy " << busy << "\n";
  EXPECT_EQ(other.load(), 0);
  // Every client is either served the exact reply or told busy, and at least one is served.
  EXPECT_EQ(served_count + busy, kClients);
  EXPECT_GT(served_count.load(), 0);
}

TEST_F(ControlPipeServer, ConnectCloseLoopRecordsAFewRowsAtMost) {
  options.record_gap = 60s;
  start();
  // Each stream is closed at the end of its iteration without sending anything, so every
  // connection counts as a client that went away.
  for (int i = 0; i < 300; ++i) {
    auto stream = platform::connect_local(options.socket_path, platform::deadline_after(30s));
    ASSERT_TRUE(stream);
  }
  auto stream = connect();
  send(stream, request_text(request_of(0)));
  EXPECT_EQ(reply(stream), served(0, kUserSid));
  const auto texts = recorded_texts();
  // With a 60 s record gap, the repeated disconnect text is recorded at most twice in total.
  EXPECT_LE(texts.size(), 2u);
  for (const auto& text : texts) EXPECT_EQ(text, kClientGone);
}

TEST_F(ControlPipeServer, IdleWatchdogStopsTheServiceOnlyWhenAskedAndNobodyCame) {
  // stops counts the watchdog's stop calls, and idle_stop is the predicate it asks. With idle_stop
  // false, no stop happens even after 2.5 s idle.
  options.idle_stop_delay = 1500ms;
  start();
  {
    auto stream = connect();
    send(stream, request_text(request_of(0)));
    EXPECT_EQ(reply(stream), served(0, kUserSid));
  }
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(stops.load(), 0);  // the predicate said no

  idle_stop = true;
  {
    auto first = connect();
    send(first, request_text(request_of(0)));
    EXPECT_EQ(reply(first), served(0, kUserSid));
  }
  // A client that comes within the delay and stays keeps the first watchdog from acting.
  auto second = connect();
  send(second, request_text(request_of(0)));
  EXPECT_EQ(reply(second), served(0, kUserSid));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(stops.load(), 0);
  second.close();
  // After the second client closes, polls up to 3000 × 10 ms for exactly one stop.
  for (int i = 0; i < 3000 && stops.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stops.load(), 1);
}

}  // namespace
}  // namespace brenvia::windows::testing
