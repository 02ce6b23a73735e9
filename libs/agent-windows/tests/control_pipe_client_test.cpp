// The control-pipe client against a scripted server of the test on a real socket, in a temporary root whose
// stand-alone status record names the service's pid (this process's when the server is to count as the
// service). The real service is reached in tests/integration.
#include "agent-windows/control_pipe_client.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "agent-windows/machine_control_pipe.hpp"

#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prefixes the body with its length as four little-endian bytes. For example, a 300-byte body gets
// the prefix 0x2c 0x01 0x00 0x00.
std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string bytes{static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                    static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
  return bytes.append(body);
}

// The device name is pasted in without escaping, so callers pass names without quotes or
// backslashes. maintenancePending is true so the tests can check that a boolean member was read.
std::string status_payload(std::string_view device) {
  return std::string(R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":{"deviceName":")") +
         std::string(device) +
         R"(","statusCode":2,"maintenancePending":true,"maintenanceReady":false,"printChecks":[],)"
         R"("printCheckTotal":0}}})";
}

// members is inserted as raw JSON text inside the ERROR response object.
std::string error_payload(std::string_view members) {
  return R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{)" + std::string(members) + "}}}";
}

// Serves one connection: for each request frame it reads, writes the next scripted bytes (none: stays
// silent); with `refuse_at_accept` it writes its first bytes at once and closes without reading.
class ScriptedServer {
 public:
  // The socket listens before the constructor returns, so a client that connects right after
  // construction finds it. The path depends on the root folder set in the fixture's environment.
  ScriptedServer(std::vector<std::string> replies, bool refuse_at_accept = false) {
    auto path = control_pipe_socket_path();
    EXPECT_TRUE(path);
    fs::create_directories(path->parent_path());
    auto server = platform::LocalServer::listen(*path);
    EXPECT_TRUE(server) << server.error().describe();
    server_.emplace(std::move(*server));
    // The replies are moved into the thread. The thread accepts one connection and gives up
    // quietly if no client comes within 10 s.
    thread_ = std::thread([this, replies = std::move(replies), refuse_at_accept] {
      auto stream = server_->accept(platform::deadline_after(10s));
      if (!stream) return;
      if (refuse_at_accept) {
        (void)stream->write_all(replies.at(0), platform::deadline_after(5s));
        return;
      }
      for (const auto& reply : replies) {
        auto request = platform::read_frame(*stream, 1u << 20, platform::deadline_after(10s));
        if (!request) return;
        std::lock_guard lock(mutex_);
        requests_.emplace_back(request->view());
        // An empty scripted reply records the request and then sends nothing, which gives the
        // client's read deadline something to hit.
        if (reply.empty()) break;
        if (!stream->write_all(reply, platform::deadline_after(5s))) return;
      }
      // Holds the connection (silent) until the client goes.
      char byte;
      (void)stream->read_exact(&byte, 1, platform::deadline_after(10s));
    });
  }
  // The join waits until the client disconnects or the 10 s read runs out. For this reason the
  // tests drop their client before the server goes out of scope.
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, because the server thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // LocalServer comes only from listen(), so it is held in an optional and filled in afterwards.
  std::optional<platform::LocalServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class ControlPipeClientTest : public ::testing::Test {
 protected:
  // The unit file makes the service count as installed, but /bin/false means it can never start.
  // Recording this process's pid as the running service makes the in-process scripted server count
  // as the service.
  ControlPipeClientTest() {
    const std::string& name = instance::build_identity().SERVICE_NAME;
    fs::create_directories(platform::unit_file_path(name).parent_path());
    std::ofstream(platform::unit_file_path(name)) << "[Service]\nType=notify\nExecStart=/bin/false\n";
    record(platform::ServiceState::running, ::getpid());
  }

  void record(platform::ServiceState state, pid_t pid) {
    ASSERT_TRUE(platform::write_service_status_record(instance::build_identity().SERVICE_NAME, {state, pid}));
  }

  // Half-second waits and a 20 ms poll keep each failure path in these tests under about a second.
  ControlPipeConnectOptions quick() const {
    ControlPipeConnectOptions options;
    options.service_wait = 500ms;
    options.pipe_wait = 500ms;
    options.poll_interval = 20ms;
    options.call_deadline = 500ms;
    return options;
  }

  // temp_ is declared before env_, so the folder exists before the variable points at it.
  // Destruction runs in reverse, so the variable is restored before the folder is removed.
  test_peers::TempFolder temp_{"brenvia-pipe-client"};
  test_peers::EnvOverride env_{"BRENVIA_ROOT", temp_.path().native()};
};

// Three scripted replies answer three calls on the same connection. The order in which the server
// records the requests is then checked against the operation kinds.
TEST_F(ControlPipeClientTest, StatusAndMaintenanceTravelOnOneConnection) {
  ScriptedServer server({frame(status_payload("前台一号")), frame(status_payload("前台一号")),
                         frame(status_payload("前台一号"))});
  auto client = connect_control_pipe(quick());
  ASSERT_TRUE(client) << client.error().text;
  auto status = request_background_status(*client, "installer-42");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->device_name, "前台一号");
  EXPECT_TRUE(status->maintenance_pending);
  ASSERT_TRUE(request_maintenance(*client, "installer-42"));
  ASSERT_TRUE(cancel_maintenance(*client, "installer-42"));
  // Replacing the client with a failure result closes its connection. This ends the server
  // thread's final read, so the destructor's join returns at once.
  client = fail(ControlPipeConnectError{});  // drop the connection so the server ends
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{
                R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"installer-42"}}})",
                R"({"protocolVersion":1,"operation":{"kind":"REQUEST_MAINTENANCE","request":{"bridgeSessionId":"installer-42"}}})",
                R"({"protocolVersion":1,"operation":{"kind":"CANCEL_MAINTENANCE","request":{"bridgeSessionId":"installer-42"}}})"}));
}

TEST_F(ControlPipeClientTest, AServerThatIsNotTheRecordedServiceIsRefused) {
  // The forked child only pauses, which gives a live pid that is not this process. Recording it as
  // the service makes the scripted server, which runs in this process, fail the pid check.
  pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  // The child is killed and reaped only after the inner scope ends, so the server thread has been
  // joined by then.
  record(platform::ServiceState::running, other);
  {
    ScriptedServer server({frame(status_payload("x"))});
    auto client = connect_control_pipe(quick());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ControlPipeConnectFailure::foreign_server);
    EXPECT_EQ(client.error().text, "本机设备控制通道不是已安装的 Vornhost。");
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// connection_kept says whether the client must still be connected after the failed call, and so
// whether the second scripted reply gets served.
struct ReplyCase {
  const char* name;
  std::string reply;
  AgentErrorCode code;
  bool connection_kept;
};

TEST_F(ControlPipeClientTest, EachMalformedOrFailedReplyHasItsCode) {
  std::string unknown_kind = R"({"protocolVersion":1,"result":{"kind":"MANUAL_SYNC_ACCEPTED","response":null}})";
  // Header-only replies with length 0 and length 16385 are refused before the body is read, so a
  // reply must be between 1 and 16384 bytes. Framing or protocol faults drop the connection. A
  // well-formed ERROR reply or an unexpected result kind keeps the connection. An unknown error
  // code maps to BACKEND_UNAVAILABLE. Silence ends at the 500 ms call deadline.
  const std::vector<ReplyCase> cases{
      {"length 0, body unread", std::string(4, '\0'), AgentErrorCode::BACKEND_UNAVAILABLE, false},
      {"length 16385, body unread", frame(std::string(16385, ' ')).substr(0, 4), AgentErrorCode::BACKEND_UNAVAILABLE,
       false},
      {"trailing text", frame(status_payload("x") + " x"), AgentErrorCode::INVALID_SERVER_RESPONSE, false},
      {"protocol version 2",
       frame(R"({"protocolVersion":2,"result":{"kind":"ERROR","response":{"error_code":"COMMAND_CONFLICT"}}})"),
       AgentErrorCode::INVALID_SERVER_RESPONSE, false},
      {"ERROR COMMAND_CONFLICT", frame(error_payload(R"("error_code":"COMMAND_CONFLICT","backend_code":409)")),
       AgentErrorCode::COMMAND_CONFLICT, true},
      {"ERROR with an unknown code", frame(error_payload(R"("error_code":"NO_SUCH_CODE")")),
       AgentErrorCode::BACKEND_UNAVAILABLE, true},
      {"another result kind", frame(unknown_kind), AgentErrorCode::INVALID_SERVER_RESPONSE, true},
      {"silence until the deadline", "", AgentErrorCode::BACKEND_UNAVAILABLE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedServer> server;
    // The second reply is reached only in the cases where the client keeps the connection.
    server.emplace(std::vector<std::string>{c.reply, frame(status_payload("again"))});
    auto client = connect_control_pipe(quick());
    ASSERT_TRUE(client) << client.error().text;
    auto first = request_maintenance(*client, "installer-7");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, c.code);
    // None of these failures carries a message, including the ERROR replies.
    EXPECT_EQ(first.error().message, std::nullopt);
    if (c.code == AgentErrorCode::COMMAND_CONFLICT) {
      EXPECT_EQ(first.error().backend_code, 409);
    }
    EXPECT_EQ(client->connected(), c.connection_kept);
    const auto started = std::chrono::steady_clock::now();
    auto second = request_background_status(*client, "installer-7");
    if (c.connection_kept) {
      ASSERT_TRUE(second) << static_cast<int>(second.error().code);
      EXPECT_EQ(second->device_name, "again");
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().code, AgentErrorCode::BACKEND_UNAVAILABLE);
      // After a drop the client does not reconnect: the next call fails at once, so it stays well
      // under 100 ms.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << "fails at once, without the pipe";
    }
    // The client is dropped before the server is reset, so the server thread's join does not wait
    // out its 10 s read.
    client = fail(ControlPipeConnectError{});
    server.reset();
  }
}

TEST_F(ControlPipeClientTest, ARefusalWrittenBeforeTheServerClosedIsStillRead) {
  // The real server answers a refused client at the accept and closes with the request unread.
  ScriptedServer server({frame(error_payload(R"("error_code":"AUTHORIZATION_REJECTED")"))}, true);
  auto client = connect_control_pipe(quick());
  ASSERT_TRUE(client) << client.error().text;
  std::this_thread::sleep_for(100ms);  // the server has written and closed
  // A request big enough that the write meets the closed socket.
  auto status = request_background_status(*client, std::string(8000, 'r'));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, AgentErrorCode::AUTHORIZATION_REJECTED);
  EXPECT_FALSE(client->connected());
}

// A payload given to an operation that takes none, and a 17000-byte session id, are both refused
// before anything is written. Only the final request reaches the server, and the connection
// survives both refusals.
TEST_F(ControlPipeClientTest, LocalChecksFailBeforeAnyIo) {
  ScriptedServer server({frame(status_payload("x"))});
  auto client = connect_control_pipe(quick());
  ASSERT_TRUE(client) << client.error().text;
  const std::vector<std::uint8_t> bytes(10, 1);
  // A payload with an operation that takes none, and a request over its cap.
  auto with_payload = call_machine_control(*client, MachineControlRpcOperationV1{machine_control::BackgroundStatus{"a"}},
                                           std::span<const std::uint8_t>(bytes));
  ASSERT_FALSE(with_payload);
  EXPECT_EQ(with_payload.error().code, AgentErrorCode::INVALID_SERVER_RESPONSE);
  auto oversized = request_background_status(*client, std::string(17000, 'r'));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().code, AgentErrorCode::INVALID_SERVER_RESPONSE);
  EXPECT_TRUE(client->connected());
  ASSERT_TRUE(request_background_status(*client, "a"));
  EXPECT_EQ(server.requests().size(), 1u);
  client = fail(ControlPipeConnectError{});
}

// The states run in sequence. A start_pending record times out after service_wait. With no record
// and starting disabled, the service counts as not running. With starting allowed, /bin/false
// never starts. A running record with no listener reports the socket error. A missing unit file
// reports that nothing is installed.
TEST_F(ControlPipeClientTest, ServiceStatesBeforeTheConnect) {
  const std::string& name = instance::build_identity().SERVICE_NAME;
  // Starting, for longer than the wait.
  record(platform::ServiceState::start_pending, ::getpid());
  auto pending = connect_control_pipe(quick());
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text, "等待 Vornhost 启动超时。");

  // Stopped, and the caller wants no start.
  ASSERT_TRUE(platform::remove_service_status_record(name));
  ControlPipeConnectOptions no_start = quick();
  no_start.start_stopped_service = false;
  auto stopped = connect_control_pipe(no_start);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ControlPipeConnectFailure::service_not_running);

  // Stopped, and its program cannot be started.
  auto not_started = connect_control_pipe(quick());
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().kind, ControlPipeConnectFailure::start_timed_out);

  // Running, but nobody serves the socket.
  record(platform::ServiceState::running, ::getpid());
  auto no_socket = connect_control_pipe(quick());
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error().text, "Vornhost 设备控制通道不可用（Win32 2）。");

  ASSERT_TRUE(fs::remove(platform::unit_file_path(name)));
  auto missing = connect_control_pipe(quick());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Vornhost 尚未安装；请先运行安装程序。");
}

}  // namespace
}  // namespace brenvia::windows
