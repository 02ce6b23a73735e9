// The configuration client against the real vornhost under the test supervisor, in a temporary root, with the
// fake cloud on the build's cloud port, run as a process of an interactive test user; and against a scripted
// server in this process (whose pid the stand-alone status record names) for the framing rules.
#include "service_root.hpp"

#include "peers/system_accounts.hpp"

#include "agent-platform/local_socket.hpp"
#include "agent-platform/named_mutex.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/process.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/configuration_pipe_client.hpp"
#include "agent-windows/configuration_pipe_frame.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using integration::kAuthorizationBody;
using integration::kAuthorizationPath;
using test_peers::FakeReply;

// Compared whole with what the client program prints after "response " when the cloud accepts the
// token with kAuthorizationBody, so field order, compact spacing, the nulls and the capability
// order must all match byte for byte.
const std::string kSuccessReply =
    R"({"protocolVersion":1,"success":true,"organizationName":"示例医药有限公司","deviceName":"一号仓前台",)"
    R"("capabilities":["SHIPPING_PRINT","ERP_SYNC"],"servicePolicy":"AUTOMATIC_AND_RUNNING","errorCode":null})";

// Builds a refusal reply with every optional field null and no capabilities; `code` is pasted in
// unescaped, so it must be a plain code, e.g. failed_reply("BACKEND_UNAVAILABLE") ends in
// "errorCode":"BACKEND_UNAVAILABLE"}.
std::string failed_reply(std::string_view code) {
  return R"({"protocolVersion":1,"success":false,"organizationName":null,"deviceName":null,"capabilities":[],)"
         R"("servicePolicy":null,"errorCode":")" +
         std::string(code) + R"("})";
}

// Shared by both groups of tests: the temporary root, the service's name, and the run folder and
// socket path where the client looks for the service.
class ConfigurationRoot : public ::testing::Test {
 protected:
  ConfigurationRoot() {
    const auto& identity = instance::build_identity();
    // The socket path is derived from the run folder, so run_ must be set first; both are taken
    // from the same build identity the client program uses.
    run_ = *platform::run_folder(identity.DATA_DIRECTORY);
    socket_ = *platform::pipe_socket_path(run_, identity.CONFIGURATION_PIPE);
    // The unit file is what makes the service count as installed; NoUnitMeansNotInstalled removes
    // it to get the other answer.
    root_.register_unit(fs::path(BRENVIA_BIN_DIR) / "vornhost");
  }

  // root_ is declared before service_name_, so it is built first and service_name_ can be read
  // from it.
  integration::ServiceRoot root_{"brenvia-configure"};
  std::string service_name_ = root_.service_name();
  fs::path run_;
  fs::path socket_;
};

// ---------------------------------------------------------------------------------------------------------------
// The real service.

class ConfigurationClient : public ConfigurationRoot {
 protected:
  ConfigurationClient() {
    // EXPECT rather than ASSERT: a missing cloud or account is recorded, and the test body still
    // runs and fails on its own checks.
    EXPECT_NO_FATAL_FAILURE(root_.start_cloud());
    EXPECT_TRUE(account_.created());
  }
  ~ConfigurationClient() override {
    // The tracked service goes first; then the one the stand-alone manager may have started for
    // the client, whose stop result is ignored because most tests never start one.
    root_.service.reset();
    // A service the client started itself (the stand-alone keeper runs it).
    (void)platform::standalone_service_manager()->stop(service_name_);
  }

  void start_service() { ASSERT_NO_FATAL_FAILURE(root_.start_service(fs::path(BRENVIA_BIN_DIR) / "vornhost")); }

  // Replaces whatever the fake cloud was scripted with by a single authorization reply, so
  // successive calls in one test do not pile up replies.
  void script_cloud(int status, const std::string& body) {
    ASSERT_TRUE(root_.cloud) << "no fake cloud";
    ASSERT_TRUE(root_.cloud->set_replies({FakeReply::json("GET", kAuthorizationPath, status, body)}));
  }

  // The client program's one line, run as `uid` (the interactive test user unless told otherwise).
  std::string run_client(const std::string& token, std::optional<uid_t> uid = std::nullopt,
                         std::vector<std::string> waits = {}) {
    // Root keeps group 0; every other uid runs with group 65534, and --clear-groups drops the
    // supplementary groups this test process has.
    const uid_t as = uid.value_or(uid_);
    platform::ProcessOptions options;
    options.arguments = {"--reuid=" + std::to_string(as), "--regid=" + std::to_string(as == 0 ? 0 : 65534),
                         "--clear-groups", (fs::path(BRENVIA_BINARY_DIR) / "tests" / "configuration-test-client").string(),
                         token};
    options.arguments.insert(options.arguments.end(), waits.begin(), waits.end());
    // setpriv changes the ids and then runs the client, so the service sees a process of `as`, not
    // of the test runner.
    auto run = platform::run_process("/usr/bin/setpriv", options, 90s);
    // A failed run or non-zero exit is recorded here, and the empty string it returns equals no
    // expected line.
    EXPECT_TRUE(run && run->status.success()) << (run ? run->standard_error.text : run.error().describe());
    if (!run) return "";
    std::string line = run->standard_output.text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // account_ is declared before uid_, so the account exists when its uid is read.
  test_peers::TemporaryAccount account_{"/bin/bash"};
  uid_t uid_ = account_.uid();
};

TEST_F(ConfigurationClient, AcceptedTokenBringsBackTheOrganisationAndDevice) {
  ASSERT_NO_FATAL_FAILURE(script_cloud(200, kAuthorizationBody));
  start_service();
  EXPECT_EQ(run_client("demo-token-1"), "response " + kSuccessReply);
}

// The cases share one running service and run in order; the unreachable case is last because it
// destroys the fake cloud and no later case could script it again.
TEST_F(ConfigurationClient, TheServicesVerdictComesBackUnchanged) {
  ASSERT_TRUE(root_.cloud) << "no fake cloud";
  start_service();
  struct Case {
    const char* name;
    int cloud_status;  // 0: the cloud is gone
    std::string token;
    std::string reply;
  };
  const Case cases[] = {
      {"cloud refuses", 401, "wrong-token", failed_reply("AUTHORIZATION_REJECTED")},
      {"control character", 200, std::string("demo\x01token"), failed_reply("CONFIGURATION_MISSING")},
      {"cloud unreachable", 0, "demo-token-1", failed_reply("BACKEND_UNAVAILABLE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cloud_status == 0) {
      root_.cloud.reset();
    } else {
      script_cloud(c.cloud_status, c.cloud_status == 200 ? kAuthorizationBody
                                                         : R"({"success":false,"code":401,"message":"bad token"})");
    }
    EXPECT_EQ(run_client(c.token), "response " + c.reply);
  }
}

// While this process holds the configure mutex, the service must answer LOCAL_CONFIGURATION_FAILED
// without contacting the cloud, which the empty request log below proves.
TEST_F(ConfigurationClient, AnotherConfigurationRunningIsALocalFailure) {
  ASSERT_NO_FATAL_FAILURE(script_cloud(200, kAuthorizationBody));
  start_service();
  auto lock = platform::mutex_lock_path(run_, instance::build_identity().CONFIGURE_MUTEX);
  ASSERT_TRUE(lock);
  auto held = platform::NamedMutex::try_acquire(*lock);
  // try_acquire yields an empty optional when someone else holds the mutex; the test needs it
  // really held here.
  ASSERT_TRUE(held && held->has_value());
  EXPECT_EQ(run_client("demo-token-1"), "response " + failed_reply("LOCAL_CONFIGURATION_FAILED"));
  auto log = root_.cloud->log();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->requests.empty()) << "the token went to the cloud";
}

TEST_F(ConfigurationClient, NoUnitMeansNotInstalled) {
  // The service is never started here; with its unit file gone the client gives a failure line
  // instead of a response.
  fs::remove(platform::unit_file_path(service_name_));
  EXPECT_EQ(run_client("demo-token-1"), "failure CONFIGURATION_MISSING Vornhost 尚未安装；请先运行安装程序。");
}

TEST_F(ConfigurationClient, AStoppedServiceIsStartedOnlyByWhoMayStartIt) {
  ASSERT_NO_FATAL_FAILURE(script_cloud(200, kAuthorizationBody));
  // The unit's folders belong to root: the test user may not start it.
  EXPECT_EQ(run_client("demo-token-1"), "failure LOCAL_CONFIGURATION_FAILED 启动 Vornhost 失败（Win32 5）。");

  // Root in an active login session (logind's records in the root) may, and is then an interactive user.
  fs::create_directories(root_.path() / "run/systemd/seats");
  fs::create_directories(root_.path() / "run/systemd/users");
  // With a seats folder and an active record for uid 0, root counts as a user in an active login
  // session.
  std::ofstream(root_.path() / "run/systemd/users/0") << "STATE=active\n";
  EXPECT_EQ(run_client("demo-token-1", 0), "response " + kSuccessReply);

  auto services = platform::standalone_service_manager();
  auto status = services->status(service_name_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, platform::ServiceState::running);
  ASSERT_TRUE(services->stop(service_name_));
  // Stopping is waited for by polling every 50 ms for up to 15 s.
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (services->status(service_name_).value_or(platform::ServiceStatus{}).state != platform::ServiceState::stopped &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  // A failed status query here falls back to the earlier running status, which fails the check.
  EXPECT_EQ(services->status(service_name_).value_or(*status).state, platform::ServiceState::stopped);
}

TEST_F(ConfigurationClient, AnotherProcessOnTheSocketGetsNoToken) {
  start_service();
  // The service runs, but the socket at its path is this test's.
  ASSERT_TRUE(fs::remove(socket_));
  platform::LocalServerOptions server_options;
  server_options.socket_mode = 0666;
  auto impostor = platform::LocalServer::listen(socket_, server_options);
  ASSERT_TRUE(impostor) << impostor.error().describe();
  std::size_t received = 0;
  std::thread server([&] {
    auto client = impostor->accept(platform::deadline_after(30s));
    if (!client) return;
    char buffer[64];
    while (auto got = client->read_some(buffer, sizeof buffer, platform::deadline_after(30s))) received += *got;
  });
  EXPECT_EQ(run_client("demo-token-1"), "failure LOCAL_CONFIGURATION_FAILED 本机配置通道不是已安装的 Vornhost；Token 未发送。");
  // Joined before reading `received`, which the server thread writes.
  server.join();
  EXPECT_EQ(received, 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// A scripted server in this process: the status record names this process as the running service.

class ScriptedConfigurationServer : public ConfigurationRoot {
 protected:
  ScriptedConfigurationServer() {
    // The status record names this test process as the running service, so the client takes the
    // scripted server below for it; the 300 ms waits keep the failure cases short.
    EXPECT_TRUE(platform::write_service_status_record(service_name_, {platform::ServiceState::running, ::getpid()}));
    options_ = windows::default_configuration_client_options();
    options_.start_wait = 300ms;
    options_.connect_wait = 300ms;
    services_ = platform::standalone_service_manager();
  }
  ~ScriptedConfigurationServer() override { (void)platform::remove_service_status_record(service_name_); }

  // Serves one connection: reads what the client sends until it stops sending (or 16 KiB and a frame are in),
  // then writes `reply` and closes.
  void serve_once(std::string reply) {
    fs::create_directories(run_);
    // The previous listener is closed before a new one listens at the same path.
    server_.reset();
    auto server = platform::LocalServer::listen(socket_);
    ASSERT_TRUE(server) << server.error().describe();
    server_ = std::make_unique<platform::LocalServer>(std::move(*server));
    thread_ = std::thread([this, reply = std::move(reply)] {
      auto client = server_->accept(platform::deadline_after(10s));
      if (!client) return;
      char buffer[4096];
      // A request frame is small: once its length says it is whole, answer.
      while (auto got = client->read_some(buffer, sizeof buffer, platform::deadline_after(2s))) {
        received_.append(buffer, *got);
        // The first four bytes are the body's length, least significant first: bytes 1d 00 00 00
        // mean 29, so reading stops once 33 bytes are in. A failed read or the 2 s deadline also
        // ends the loop.
        if (received_.size() >= 4) {
          const auto* b = reinterpret_cast<const unsigned char*>(received_.data());
          // b[3] is widened before the 24-bit shift so a high byte cannot overflow an int.
          const std::size_t length = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::size_t>(b[3]) << 24;
          if (received_.size() >= 4 + length) break;
        }
      }
      (void)client->write_all(reply, platform::deadline_after(5s));
    });
  }

  Result<windows::DeviceConfigurationResponseV1, AgentError> exchange(const std::string& token) {
    const windows::DeviceConfigurationRequestV1 request(1, token);
    auto result = windows::exchange_device_configuration(request, *services_, options_);
    // Joined after the client returns, so received_ is complete, and because assigning a new
    // thread to a joinable std::thread in the next serve_once would call std::terminate.
    if (thread_.joinable()) thread_.join();
    return result;
  }

  // The same little-endian layout the server reads, e.g. 16385 gives bytes 01 40 00 00.
  static std::string frame_header(std::uint32_t length) {
    return std::string{static_cast<char>(length & 0xff), static_cast<char>(length >> 8 & 0xff),
                       static_cast<char>(length >> 16 & 0xff), static_cast<char>(length >> 24 & 0xff)};
  }

  windows::ConfigurationClientOptions options_;
  std::unique_ptr<platform::ServiceManager> services_;
  std::unique_ptr<platform::LocalServer> server_;
  std::thread thread_;
  std::string received_;
};

const std::string kValidReply = R"({"protocolVersion":1,"success":true,"organizationName":"机构","deviceName":null,)"
                                R"("capabilities":[],"servicePolicy":null,"errorCode":null})";

TEST_F(ScriptedConfigurationServer, SendsOneCompactRequestFrameAndReadsTheReply) {
  serve_once(test_peers::configuration_frame(kValidReply + "\n"));
  // The quote and backslash must arrive escaped inside one compact request frame, which the exact
  // comparison of received_ checks.
  auto result = exchange("to\"k\\en");
  ASSERT_TRUE(result) << result.error().message.value_or("");
  EXPECT_EQ(result->organizationName, "机构");
  EXPECT_EQ(received_, test_peers::configuration_frame(R"({"protocolVersion":1,"accessToken":"to\"k\\en"})"));
}

TEST_F(ScriptedConfigurationServer, FramingRules) {
  std::string padded = kValidReply;
  // The body is padded with spaces to exactly the frame limit, so the first case checks that a
  // frame of full size and trailing whitespace are accepted.
  padded.resize(windows::kConfigurationFrameLimit, ' ');
  const std::string version_two = R"({"protocolVersion":2,"success":true,"capabilities":["ERP_SYNC"]})";
  struct Case {
    const char* name;
    std::string reply;                       // the bytes the server sends
    std::string failure;                     // empty: a response is expected
    std::uint16_t version = 1;               // of the expected response
  };
  const Case cases[] = {
      {"16384 bytes", test_peers::configuration_frame(padded), ""},
      {"protocol version 2 with success", test_peers::configuration_frame(version_two), "", 2},
      {"length 0", frame_header(0) + kValidReply, "配置请求大小无效，已拒绝。"},
      {"length 16385", frame_header(16385) + padded + " ", "配置请求大小无效，已拒绝。"},
      {"not a reply", test_peers::configuration_frame(R"({"protocolVersion":1,"success":true})"),
       "Vornhost 返回的配置响应格式无效。"},
      {"text after the object", test_peers::configuration_frame(kValidReply + "x"), "Vornhost 返回的配置响应格式无效。"},
      {"closed without a reply", "", "读取本机配置请求失败（Win32 109）。"},
      {"closed within the body", frame_header(100) + "{", "读取本机配置请求失败（Win32 109）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // serve_once appends to received_, so it is cleared between cases.
    received_.clear();
    serve_once(c.reply);
    auto result = exchange("demo-token-1");
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << result.error().message.value_or("");
      EXPECT_EQ(result->protocolVersion, c.version);
      EXPECT_TRUE(result->success);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.failure);
    }
  }
}

TEST_F(ScriptedConfigurationServer, ARequestOverTheLimitIsNeverWritten) {
  serve_once("");
  std::string token;
  // Each "中" is three UTF-8 bytes: 8192 × 3 = 24,576, over the frame limit, so the client refuses
  // before writing and the server receives nothing.
  for (int i = 0; i < 8192; ++i) token += "中";  // 24,576 bytes of JSON
  auto result = exchange(token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Token 请求超过本机配置通道大小限制。");
  EXPECT_EQ(received_, "");
}

TEST_F(ScriptedConfigurationServer, WaitsEndWithTheirTexts) {
  // Running, but nobody listens: the connect is retried until its wait is over.
  auto unavailable = exchange("demo-token-1");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message, "Vornhost 配置通道不可用（Win32 2）。");

  // Still starting when the start wait is over.
  ASSERT_TRUE(platform::write_service_status_record(service_name_, {platform::ServiceState::start_pending, ::getpid()}));
  auto starting = exchange("demo-token-1");
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error().message, "等待 Vornhost 启动超时。");
}

}  // namespace
}  // namespace brenvia
