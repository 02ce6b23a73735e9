// The configuration pipe server over a real socket, with clients in processes of an interactive
// user (uid 1000) and of root.
#include "agent-windows/configuration_pipe.hpp"
#include "agent-windows/configuration_pipe_frame.hpp"

#include "peers/device_configuration_test_support.hpp"
#include "peers/service_supervisor.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace brenvia::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_peers::configuration_frame;
using test_peers::configuration_frame_body;
using test_peers::exchange_as_user;
using windows::DeviceConfigurationRequestV1;
using windows::DeviceConfigurationResponseV1;

// The client uid, used as both uid and gid of the client process; test 119 expects the server to
// name it as the SID S-1-22-1-1000.
constexpr uid_t kUser = 1000;

// A well-formed version-1 request; the tests expect its token, "token-1", to reach the configure
// hook unchanged.
const std::string kValidBody = R"({"protocolVersion":1,"accessToken":"token-1"})";

class ConfigurationPipeServer : public ::testing::Test {
 protected:
  // Starts the server on its own thread before any test body runs, and blocks until the listening
  // hook fires or the wait runs out.
  ConfigurationPipeServer() {
    ::chmod(root.path().c_str(), 0755);  // the user's client must reach the socket
    options.socket_path = root.path() / "run/BrenviaAgent-test/BrenviaAgent-test.Configure.v1";
    options.io_timeout = 400ms;
    options.failure_pause = 10ms;
    options.record_gap = 0ms;  // every failure of these tests is to be seen in the record
    windows::ConfigurationPipeHooks hooks;
    // Runs on the server thread. It records the caller's SID and token under the mutex and answers
    // with whatever `reply` holds at that moment, so a test can change `reply` before it sends a
    // request.
    hooks.configure = [this](std::string_view sid, DeviceConfigurationRequestV1&& request) {
      std::lock_guard lock(mutex);
      calls.emplace_back(std::string(sid), request.accessToken);
      return reply;
    };
    hooks.record_event = [this](std::string_view event, std::string_view detail) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), std::string(detail));
    };
    // Incremented on the server thread and polled by the test thread, hence the atomic counter.
    hooks.configuration_applied = [this] { ++applied; };
    // A client may come the moment the fixture is made: the socket must listen, not merely exist.
    hooks.listening = [this] { listening = true; };
    // The hooks are copied into the thread. `server` is the last member declared, so it is
    // destroyed first: the jthread asks for a stop and joins while the members its hooks use still
    // exist.
    server = std::jthread([hooks, this](std::stop_token stop) {
      windows::run_configuration_pipe_server(hooks, options, stop);
    });
    // At most 3000 × 10 ms, about 30 s; a server that never listens is caught in SetUp rather than
    // here.
    for (int i = 0; i < 3000 && !listening; ++i) std::this_thread::sleep_for(10ms);
    reply.success = true;
    reply.organizationName = "示例医药";
  }

  // Turns a timed-out wait in the constructor into a fatal failure before the test body runs.
  void SetUp() override { ASSERT_TRUE(listening) << "the configuration pipe never listened"; }

  // Connects as `uid` with a 5 s limit. On failure it returns an empty exchange, so callers carry
  // on and their own expectations fail too.
  test_peers::SocketExchange exchange(std::string_view bytes, bool half_close = false, uid_t uid = kUser) {
    auto result = exchange_as_user(options.socket_path, bytes, half_close, uid, uid, 5s);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    EXPECT_TRUE(result && result->connected);
    return result ? *result : test_peers::SocketExchange{};
  }

  // The reply to a request, read as the client reads it; none when the server sent no frame.
  std::optional<DeviceConfigurationResponseV1> request(std::string_view body, bool half_close = false,
                                                       uid_t uid = kUser) {
    // Frames the body, sends it, and takes the reply's body back out of the returned frame.
    auto got = exchange(configuration_frame(body), half_close, uid);
    auto reply_body = configuration_frame_body(got.received);
    // With no complete frame, only an empty reception counts as "no reply"; any stray bytes fail
    // the test as a partial frame.
    if (!reply_body) {
      EXPECT_TRUE(got.received.empty()) << "a partial frame";
      return std::nullopt;
    }
    auto parsed = windows::read_device_configuration_response(*reply_body);
    EXPECT_TRUE(parsed) << *reply_body;
    return parsed ? std::optional<DeviceConfigurationResponseV1>(*parsed) : std::nullopt;
  }

  // The recorded failure texts once `count` of them are there.
  std::vector<std::string> failures(std::size_t count) {
    // Polls for up to 200 × 10 ms, about 2 s. The inner scope releases the lock before sleeping,
    // so the server's record hook is never kept waiting.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (events.size() >= count) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex);
    std::vector<std::string> texts;
    for (const auto& [event, detail] : events) {
      // Every recorded event must be a service_start_error; only the detail texts are returned.
      EXPECT_EQ(event, "service_start_error");
      texts.push_back(detail);
    }
    return texts;
  }

  bool applied_reaches(int count) {
    // Waits up to about 2 s, then asks for exact equality, so an extra apply fails the test just
    // as a missing one does.
    for (int i = 0; i < 200 && applied.load() < count; ++i) std::this_thread::sleep_for(10ms);
    return applied.load() == count;
  }

  windows::testing::TempRoot root;
  windows::ConfigurationPipeOptions options;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::pair<std::string, std::string>> events;
  DeviceConfigurationResponseV1 reply;
  std::atomic<int> applied{0};
  std::atomic<bool> listening{false};
  std::jthread server;
};

TEST_F(ConfigurationPipeServer, InteractiveUsersRequestIsAnsweredThenApplied) {
  auto answer = request(kValidBody);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, reply);
  EXPECT_TRUE(applied_reaches(1));
  std::lock_guard lock(mutex);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"S-1-22-1-1000", "token-1"}));
  EXPECT_TRUE(events.empty());

  // The socket file must be readable and writable by everyone (0666), or the interactive user
  // could not connect.
  struct stat info {};
  ASSERT_EQ(::stat(options.socket_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(ConfigurationPipeServer, FailedConfigurationIsAnsweredButNotApplied) {
  // Set before the request, so the configure hook returns this failure response.
  reply = windows::failed_configuration_response(AgentErrorCode::AUTHORIZATION_REJECTED);
  auto answer = request(kValidBody);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->errorCode, "AUTHORIZATION_REJECTED");
  // Gives an apply that should not happen 50 ms to show up before the counter is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(applied.load(), 0);
}

TEST_F(ConfigurationPipeServer, BadFramesNeverStopTheServer) {
  struct Case {
    const char* what;
    std::string bytes;
    bool half_close;
    std::optional<std::string> failure;  // none: the invalid-request reply
  };
  const std::string too_long = {'\x01', '\x40', '\x00', '\x00'};  // 16385
  const Case cases[] = {
      {"length 0", std::string(4, '\0'), false, "配置请求大小无效，已拒绝。"},
      {"length 16385", too_long + "{}", false, "配置请求大小无效，已拒绝。"},
      {"truncated body", configuration_frame(kValidBody).substr(0, 20), true, "读取本机配置请求失败（Win32 109）。"},
      {"truncated length", std::string("\x05\x00", 2), true, "读取本机配置请求失败（Win32 109）。"},
      {"silent client", "", false, "读取本机配置请求失败（Win32 1460）。"},
      {"not JSON", configuration_frame("hello"), false, std::nullopt},
      {"wrong version", configuration_frame(R"({"protocolVersion":2,"accessToken":"t"})"), false, std::nullopt},
      {"extra key", configuration_frame(R"({"protocolVersion":1,"accessToken":"t","x":0})"), false, std::nullopt},
      {"trailing text", configuration_frame(kValidBody + "!"), false, std::nullopt},
  };
  // Both counts keep growing across cases: the fixture's events and apply count are never reset
  // inside the loop.
  std::size_t failures_so_far = 0;
  int applied_so_far = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = exchange(c.bytes, c.half_close);
    if (c.failure) {
      EXPECT_TRUE(got.received.empty());  // a refused client gets no reply at all
      // Waits for one more recorded failure than before; `texts.back()` is the one this case
      // caused.
      auto texts = failures(++failures_so_far);
      ASSERT_EQ(texts.size(), failures_so_far);
      EXPECT_EQ(texts.back(), *c.failure);
    } else {
      auto body = configuration_frame_body(got.received);
      ASSERT_TRUE(body);
      // Requests that arrive whole but are unreadable get the fixed invalid-request reply and
      // never reach the configure hook.
      EXPECT_EQ(*body, *windows::write_device_configuration_response(windows::invalid_request_response()));
    }
    // The next valid configuration goes through.
    auto answer = request(kValidBody);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->success);
    EXPECT_TRUE(applied_reaches(++applied_so_far));
  }
  std::lock_guard lock(mutex);
  // Each case is followed by exactly one valid request, so the count equals the number of cases.
  EXPECT_EQ(calls.size(), std::size(cases));  // only the valid requests reached the callback
}

TEST_F(ConfigurationPipeServer, LargestFrameIsAccepted) {
  std::string body = kValidBody;
  // Pads with spaces to exactly the frame limit. Whitespace after the JSON object is accepted,
  // unlike the "!" of the trailing-text case.
  body.resize(windows::kConfigurationFrameLimit, ' ');
  auto answer = request(body);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success);
}

TEST_F(ConfigurationPipeServer, ServicesAndRootAreNotInteractiveUsers) {
  // uid 0: the server sends no frame, records one failure, and never calls the configure hook.
  auto answer = request(kValidBody, false, 0);
  EXPECT_FALSE(answer);
  EXPECT_EQ(failures(1), std::vector<std::string>{"配置请求必须来自本机交互式用户会话。"});
  std::lock_guard lock(mutex);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace brenvia::service
