// Fixtures for the control pipe server over real sockets: a record side of the tests' own (small JSON
// requests that say which caps and replies they want), a root with logind's records in which root is an
// interactive user, and a client that speaks the framing.
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-windows/machine_control_pipe.hpp"

#include "machine_control_pipe_frame.hpp"
#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brenvia::windows::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kinds with a chunk frame beside them, as the record side marks them.
inline constexpr std::uint8_t kSourceChunkKind = 17;
inline constexpr std::uint8_t kArtifactChunkKind = 20;

inline const std::string kRejectedPayload =
    R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"AUTHORIZATION_REJECTED"}}})";
inline const std::string kInvalidPayload =
    R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"INVALID_SERVER_RESPONSE"}}})";
inline const std::string kMissingPayload =
    R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"CONFIGURATION_MISSING"}}})";

// The tests' request: what the server needs, plus what the test wants the record side to do.
struct TestRequest {
  std::uint32_t protocolVersion = 1;
  std::uint8_t kind = 0;
  std::string bridgeSessionId = "bridge-1";
  std::optional<std::string> pad;
  std::optional<std::uint32_t> requestCap;
  std::optional<std::uint32_t> replyCap;
  std::optional<std::uint32_t> replySize;
  std::optional<bool> giveChunk;
};

inline const json::Record<TestRequest>& json_codec(json::Tag<TestRequest>) {
  using T = TestRequest;
  static const json::Record<T> codec = json::Record<T>("TestRequest", json::UnknownKeys::refuse)
                                           .field("protocolVersion", &T::protocolVersion)
                                           .field("kind", &T::kind)
                                           .field("bridgeSessionId", &T::bridgeSessionId)
                                           .field("pad", &T::pad, json::Presence::optional)
                                           .omit_if_none()
                                           .field("requestCap", &T::requestCap, json::Presence::optional)
                                           .omit_if_none()
                                           .field("replyCap", &T::replyCap, json::Presence::optional)
                                           .omit_if_none()
                                           .field("replySize", &T::replySize, json::Presence::optional)
                                           .omit_if_none()
                                           .field("giveChunk", &T::giveChunk, json::Presence::optional)
                                           .omit_if_none();
  return codec;
}

inline std::string request_text(const TestRequest& request) { return *json::to_json(request); }

// A request whose compact text is exactly `size` bytes.
inline std::string request_of_written_size(TestRequest request, std::size_t size) {
  request.pad = "";
  const std::size_t base = request_text(request).size();
  request.pad = std::string(size - base, 'p');
  return request_text(request);
}

// A reply text of exactly `size` bytes.
inline std::string reply_of_size(std::size_t size) { return "{\"pad\":\"" + std::string(size - 10, 'r') + "\"}"; }

// The record side of the tests. Kinds 0-3 are served with a reply naming the caller; every other kind
// is refused, as the service's own handlers do.
class TestHandler : public ControlPipeHandler {
 public:
  struct Call {
    std::string user_sid;
    ControlAccess access;
    std::uint8_t kind;
    std::size_t chunk_size = 0;
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::unique_ptr<ControlRequest> read_request(std::string_view payload) override {
    auto body = json::from_json<TestRequest>(payload);
    std::lock_guard lock(mutex_);
    ++reads_;
    if (!body) return nullptr;
    auto request = std::make_unique<Request>();
    ControlRequestFacts& facts = request->facts_;
    facts.protocol_version = body->protocolVersion;
    facts.bridge_session_id = body->bridgeSessionId;
    facts.operation_kind = body->kind;
    facts.chunk_role = body->kind == kSourceChunkKind     ? ControlChunkRole::source_chunk_read
                       : body->kind == kArtifactChunkKind ? ControlChunkRole::artifact_chunk_write
                                                          : ControlChunkRole::none;
    if (auto written = json::to_json(*body)) facts.written_size = written->size();
    facts.request_cap = body->requestCap.value_or(kControlRequestCap);
    facts.reply_cap = body->replyCap.value_or(kControlReplyCap);
    request->body_ = std::move(*body);
    return request;
  }

  ControlReply handle_request(const ControlCaller& caller, ControlRequest& request) override {
    const TestRequest& body = static_cast<Request&>(request).body_;
    note(caller, body.kind, 0);
    if (body.kind >= kLimitedAccessKindCount) return reply(kRejectedPayload);
    if (answer) {
      if (auto text = answer(body)) return reply(*text);
    }
    if (body.replySize) return reply(reply_of_size(*body.replySize));
    return reply(served_reply(body.kind, caller.user_sid));
  }

  ControlReply handle_source_chunk(const ControlCaller& caller, ControlRequest& request) override {
    const TestRequest& body = static_cast<Request&>(request).body_;
    note(caller, body.kind, 0);
    if (!body.giveChunk.value_or(false)) return reply(kRejectedPayload);
    ControlReply answer = reply(R"({"chunk":true})");
    answer.chunk = SecretBuffer(std::string(1000, 'k'));
    return answer;
  }

  ControlReply handle_artifact_chunk(const ControlCaller& caller, ControlRequest& request,
                                     SecretBuffer chunk) override {
    note(caller, static_cast<Request&>(request).body_.kind, chunk.size());
    return reply(kRejectedPayload);
  }

  // A reply of the test's own for a request (none: the usual ones); set before the server starts.
  std::function<std::optional<std::string>(const TestRequest&)> answer;

  static std::string served_reply(std::uint8_t kind, std::string_view sid) {
    return "{\"served\":" + std::to_string(kind) + ",\"sid\":\"" + std::string(sid) + "\"}";
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  class Request : public ControlRequest {
   public:
    const ControlRequestFacts& facts() const noexcept override { return facts_; }
    ControlRequestFacts facts_;
    TestRequest body_;
  };

  static ControlReply reply(std::string_view text) {
    ControlReply answer;
    answer.response = SecretBuffer(text);
    return answer;
  }
  void note(const ControlCaller& caller, std::uint8_t kind, std::size_t chunk_size) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::string(caller.user_sid), caller.access, kind, chunk_size});
  }

  std::mutex mutex_;
  std::vector<Call> calls_;
  int reads_ = 0;
};

// A temporary root (BRENVIA_ROOT) where logind runs and root owns an active session, so that a client
// running as root is an interactive, elevated user; the server runs on a thread of the test.
class ControlPipeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the server reads other processes' credentials and images as root";
    ::chmod(root.path().c_str(), 0755);  // clients of other uids must reach the socket and the programs
    fs::create_directories(root.path() / "run/systemd/seats");
    fs::create_directories(root.path() / "run/systemd/users");
    std::ofstream(root.path() / "run/systemd/users/0") << "STATE=active\n";
    options.socket_path = root.path() / "run/BrenviaAgent-test/BrenviaAgent-test.Control.v1";
    options.failure_pause = 10ms;
    options.record_gap = 0ms;
  }

  void TearDown() override {
    if (server.joinable()) {
      server.request_stop();
      server.join();
    }
  }

  void start() {
    ControlPipeHooks hooks;
    hooks.read_configured_user = [this]() -> Result<std::optional<std::string>, AgentError> {
      std::lock_guard lock(mutex);
      return configured_user;
    };
    hooks.record_event = [this](std::string_view event, std::string_view detail) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), std::string(detail));
    };
    hooks.idle_stop_requested = [this] { return idle_stop.load(); };
    hooks.request_service_stop = [this] { ++stops; };
    server = std::jthread([this, hooks](std::stop_token stop) { run_control_pipe_server(handler, hooks, options, stop); });
    // The socket file appears only once the server listens (it is renamed into place after listen).
    for (int i = 0; i < 1000 && !fs::exists(options.socket_path); ++i) std::this_thread::sleep_for(10ms);
  }

  std::vector<std::pair<std::string, std::string>> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> recorded_texts() {
    std::vector<std::string> texts;
    for (const auto& [event, detail] : recorded()) {
      EXPECT_EQ(event, "service_start_error");
      texts.push_back(detail);
    }
    return texts;
  }
  // Waits until `count` events are recorded (the server records after the client has seen the end).
  std::vector<std::string> wait_for_events(std::size_t count) {
    for (int i = 0; i < 2000 && recorded().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return recorded_texts();
  }

  // A client in this process (root: elevated, interactive in this root).
  // The socket's file appears at bind, a moment before the server listens, so a refusal is tried again.
  platform::LocalStream connect() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto stream = platform::connect_local(options.socket_path, platform::deadline_after(30s));
    while (!stream && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      stream = platform::connect_local(options.socket_path, platform::deadline_after(30s));
    }
    EXPECT_TRUE(stream) << stream.error().describe();
    return stream ? std::move(*stream) : platform::LocalStream();
  }
  static void send(platform::LocalStream& stream, std::string_view payload) {
    (void)platform::write_frame(stream, payload, platform::deadline_after(30s));
  }
  // The next reply, or none when the stream ended.
  static std::optional<std::string> reply(platform::LocalStream& stream) {
    auto frame = platform::read_frame(stream, 64u << 20, platform::deadline_after(30s));
    if (!frame) {
      EXPECT_FALSE(frame.error().timed_out()) << "the server held the client";
      return std::nullopt;
    }
    return std::string(frame->view());
  }
  // True when the server ended the stream (with nothing more on it) before the client's deadline.
  static bool ended(platform::LocalStream& stream) {
    char byte = 0;
    auto read = stream.read_some(&byte, 1, platform::deadline_after(30s));
    return !read && !read.error().timed_out();
  }

  test_peers::TempFolder root{"brenvia-control-pipe"};
  test_peers::EnvOverride root_env{"BRENVIA_ROOT", root.path().string()};
  ControlPipeOptions options;
  TestHandler handler;
  std::mutex mutex;
  Result<std::optional<std::string>, AgentError> configured_user = std::optional<std::string>("S-1-22-1-1000");
  std::vector<std::pair<std::string, std::string>> events;
  std::atomic<bool> idle_stop{false};
  std::atomic<int> stops{0};
  std::jthread server;
};

}  // namespace brenvia::windows::testing
