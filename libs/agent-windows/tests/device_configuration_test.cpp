/*
 * Checks the device configuration flow end to end against a RecordingHost, which plays the
 * scripted cloud, a fake service controller, the authorization-state guard, and the record sink.
 * apply_configuration_request checks the token, asks the cloud, judges the returned record, then
 * stores the token and user and switches the service start type. Only on success does it hand the
 * record to the host. Other tests drive the parts directly: the configure mutex, save_device_token
 * with its rollback, the order of checks in accept_authorization_record, and token trimming before
 * the cloud call. Each fixture test has its own temporary root.
 */
#include "agent-windows/device_configuration.hpp"

#include "peers/device_configuration_test_support.hpp"

#include "agent-core/encoding.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using cloud::DeviceCapabilityV1;
using testing::FakeServiceControl;
using testing::ScriptedAuthorizer;
using testing::TempRoot;

// Both SIDs use the Unix-mapped form that the writer accepts, so files can be written for either
// user.
constexpr std::string_view kUser = "S-1-22-1-1000";
constexpr std::string_view kOtherUser = "S-1-22-1-1001";

// The service host's side, kept in plain fields the test can look at.
class RecordingHost : public ConfigurationHost {
 public:
  const DeviceAuthorizer& authorizer() override { return cloud; }
  ServiceControl& service_control() override { return control; }
  // While poisoned, the body never runs. This simulates a host whose authorization state cannot be
  // entered.
  bool with_authorization_state(const std::function<void()>& body) override {
    if (poisoned) return false;
    body();
    return true;
  }
  // Keeps every record the flow applies, so tests can check it was applied once and only on
  // success.
  void apply_accepted_configuration(const MiddlewareDeviceAuthorizationV1& record) override {
    applied.push_back(record);
  }

  ScriptedAuthorizer cloud;
  FakeServiceControl control;
  bool poisoned = false;
  std::vector<MiddlewareDeviceAuthorizationV1> applied;
};

// Builds a request carrying the token and submits it as coming from the given SID.
DeviceConfigurationResponseV1 configure(RecordingHost& host, std::string_view sid, std::string token) {
  return apply_configuration_request(sid, DeviceConfigurationRequestV1(1, std::move(token)), host);
}

class DeviceConfiguration : public ::testing::Test {
 protected:
  TempRoot root;
  RecordingHost host;
};

TEST_F(DeviceConfiguration, FirstConfigurationStoresTokenAndUserAndStartsAutomatically) {
  auto record = testing::good_record();
  // ERP_EXCHANGE appears twice so the reply can be checked for keeping repeats.
  record.capabilities = {DeviceCapabilityV1::ERP_EXCHANGE, DeviceCapabilityV1::SHIPPING_PRINT,
                         DeviceCapabilityV1::ERP_EXCHANGE};
  host.cloud.answer = testing::envelope_of(record);

  // The surrounding spaces and newline are trimmed: the cloud and the stored file both see
  // "token-1".
  auto reply = configure(host, kUser, "  token-1\n");
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.organizationName, "示例医药");
  EXPECT_EQ(reply.deviceName, "前台电脑");
  EXPECT_EQ(reply.capabilities, record.capabilities);  // the cloud's order, repeats kept
  EXPECT_EQ(reply.servicePolicy, ServicePolicyV1::AUTOMATIC_AND_RUNNING);
  EXPECT_EQ(reply.errorCode, std::nullopt);

  EXPECT_EQ(host.cloud.tokens, std::vector<std::string>{"token-1"});
  EXPECT_EQ(testing::plaintext_of(device_token_path()), "token-1");
  EXPECT_EQ(testing::plaintext_of(authorized_user_path()), kUser);
  // The start type goes to demand start and then to automatic. open_handles of 0 means every
  // service handle opened was closed again.
  EXPECT_EQ(host.control.state.changes, (std::vector<std::uint32_t>{kServiceDemandStart, kServiceAutoStart}));
  EXPECT_EQ(host.control.state.start_type, kServiceAutoStart);
  EXPECT_EQ(host.control.state.open_handles, 0);
  ASSERT_EQ(host.applied.size(), 1u);
  EXPECT_EQ(host.applied[0], record);
}

TEST_F(DeviceConfiguration, OnlyTheConfiguringUserMayRotateTheToken) {
  ASSERT_TRUE(configure(host, kUser, "token-1").success);
  auto refused = configure(host, kOtherUser, "token-2");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.errorCode, "AUTHORIZATION_REJECTED");
  EXPECT_EQ(host.cloud.tokens.size(), 1u);  // refused before any cloud call
  EXPECT_EQ(testing::plaintext_of(device_token_path()), "token-1");

  auto rotated = configure(host, kUser, "token-2");
  EXPECT_TRUE(rotated.success);
  EXPECT_EQ(testing::plaintext_of(device_token_path()), "token-2");
  // A rotation keeps the stored configuring user.
  EXPECT_EQ(testing::plaintext_of(authorized_user_path()), kUser);
}

TEST_F(DeviceConfiguration, RefusalsBeforeStoringChangeNothing) {
  struct Case {
    const char* what;
    std::string token;
    std::function<void(RecordingHost&)> arrange;
    std::string error_code;
    std::size_t cloud_calls;
  };
  // The first three cases fail the token check before the cloud is called, the middle ones after
  // one call, and the poisoned state before any call.
  const Case cases[] = {
      {"tab inside the token", "tok\ten", [](RecordingHost&) {}, "CONFIGURATION_MISSING", 0},
      {"blank token", " \n ", [](RecordingHost&) {}, "CONFIGURATION_MISSING", 0},
      {"token of 8193 bytes", std::string(8193, 'a'), [](RecordingHost&) {}, "CONFIGURATION_MISSING", 0},
      {"cloud refuses", "token",
       [](RecordingHost& h) { h.cloud.answer = fail(cloud::cloud_error(AgentErrorCode::AUTHORIZATION_REJECTED)); },
       "AUTHORIZATION_REJECTED", 1},
      {"cloud unreachable", "token",
       [](RecordingHost& h) { h.cloud.answer = fail(cloud::cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE)); },
       "BACKEND_UNAVAILABLE", 1},
      {"device disabled", "token",
       [](RecordingHost& h) {
         auto record = testing::good_record();
         record.status = cloud::DeviceAuthorizationStatus::DISABLED;
         h.cloud.answer = testing::envelope_of(record);
       },
       "AUTHORIZATION_REJECTED", 1},
      {"service switching state", "token", [](RecordingHost& h) { h.control.state.current_state = 2; },
       "LOCAL_CONFIGURATION_FAILED", 1},
      {"service not installed", "token", [](RecordingHost& h) { h.control.state.installed = false; },
       "LOCAL_CONFIGURATION_FAILED", 1},
      {"authorization state poisoned", "token", [](RecordingHost& h) { h.poisoned = true; },
       "LOCAL_CONFIGURATION_FAILED", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh host but shares the fixture's root. Any file a refused case left
    // behind would therefore break the checks of later cases.
    RecordingHost fresh;
    c.arrange(fresh);
    auto reply = configure(fresh, kUser, c.token);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.errorCode, c.error_code);
    EXPECT_EQ(reply.organizationName, std::nullopt);
    EXPECT_TRUE(reply.capabilities.empty());
    EXPECT_EQ(reply.servicePolicy, std::nullopt);
    EXPECT_EQ(fresh.cloud.tokens.size(), c.cloud_calls);
    EXPECT_FALSE(fs::exists(device_token_path()));
    EXPECT_FALSE(fs::exists(authorized_user_path()));
    EXPECT_TRUE(fresh.control.state.changes.empty());
    EXPECT_TRUE(fresh.applied.empty());
  }
}

TEST_F(DeviceConfiguration, SecondConfigurationMeanwhileIsRefusedAtOnce) {
  // The mutex is not re-entrant: a second acquire fails at once, even from the same process.
  auto held = acquire_configure_mutex(kUser);
  ASSERT_TRUE(held) << testing::text_of(held.error());
  auto second = acquire_configure_mutex(kUser);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), testing::failure_of("另一份设备配置程序正在运行；请等待当前配置完成后重试。"));
  // While the mutex is held, a full configuration fails locally without calling the cloud.
  auto reply = configure(host, kUser, "token");
  EXPECT_EQ(reply.errorCode, "LOCAL_CONFIGURATION_FAILED");
  EXPECT_TRUE(host.cloud.tokens.empty());
  EXPECT_EQ(acquire_configure_mutex("S-1-5").error(), testing::failure_of("仓库用户 SID 格式无效。"));

  const auto& identity = instance::build_identity();
  EXPECT_EQ(held->device_token_path(), device_token_path());
  // The guard holds a lock file in the instance's run folder, named after the instance.
  EXPECT_TRUE(fs::exists(*platform::run_folder(identity.DATA_DIRECTORY) /
                         "BrenviaAgent-test.Configure.SingleInstance.lock"));
}

TEST_F(DeviceConfiguration, FailureAfterWritingPutsThePreviousStateBack) {
  ASSERT_TRUE(configure(host, kUser, "token-1").success);
  host.control.state.start_type = kServiceDemandStart;
  host.control.state.changes.clear();
  // failing_changes maps a start type to the error that setting it returns, so the switch to
  // automatic start fails.
  host.control.state.failing_changes[kServiceAutoStart] = "修改 Vornhost 启动类型失败（Win32 5）。";

  auto guard = acquire_configure_mutex(kUser);
  ASSERT_TRUE(guard);
  auto saved = save_device_token(*guard, "token-2", host.control);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // The message is the cause followed by a localized note that the token and the service state
  // were restored.
  EXPECT_EQ(saved.error().message, "修改 Vornhost 启动类型失败（Win32 5）。；本机 Token 与 Service 状态已回滚。");
  EXPECT_EQ(testing::plaintext_of(device_token_path()), "token-1");
  EXPECT_EQ(testing::plaintext_of(authorized_user_path()), kUser);
  // The third change puts back the demand start type that was in place before.
  EXPECT_EQ(host.control.state.changes,
            (std::vector<std::uint32_t>{kServiceDemandStart, kServiceAutoStart, kServiceDemandStart}));
  EXPECT_EQ(host.control.state.open_handles, 0);
}

TEST_F(DeviceConfiguration, RollbackOfAFirstConfigurationRemovesTheNewFiles) {
  host.control.state.start_type = 4;  // disabled before
  host.control.state.failing_changes[kServiceAutoStart] = "E";
  host.control.state.failing_changes[4] = "R";
  auto guard = acquire_configure_mutex(kUser);
  ASSERT_TRUE(guard);
  auto saved = save_device_token(*guard, "token-1", host.control);
  ASSERT_FALSE(saved);
  // Restoring the start type failed too: said after the cause, with what could not be put back.
  EXPECT_EQ(saved.error().message, "E；回滚未完全成功：R");
  EXPECT_FALSE(fs::exists(device_token_path()));
  EXPECT_FALSE(fs::exists(authorized_user_path()));
  EXPECT_EQ(host.control.state.changes, (std::vector<std::uint32_t>{kServiceDemandStart, kServiceAutoStart, 4}));
}

TEST_F(DeviceConfiguration, SaveRefusesALinkOnTheWayAndAnotherUsersRecord) {
  auto guard = acquire_configure_mutex(kUser);
  ASSERT_TRUE(guard);

  // A record owned by another user blocks saving even when the mutex is held.
  ASSERT_TRUE(write_protected_credential(authorized_user_path(), bytes_of(kOtherUser), kOtherUser));
  auto other = save_device_token(*guard, "token", host.control);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "此设备已绑定其他 Windows 用户；请使用首次配置设备的用户进行 Token 轮换。");

  fs::remove_all(device_token_path().parent_path());
  fs::create_directories(root.path() / "elsewhere");
  // The Credentials folder is replaced by a link. The save is refused without writing through the
  // link and without touching the service.
  fs::create_directory_symlink(root.path() / "elsewhere", device_token_path().parent_path());
  auto linked = save_device_token(*guard, "token", host.control);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message,
            "凭据目录或文件是 Windows 重解析点，拒绝写入：" + device_token_path().parent_path().string());
  EXPECT_TRUE(host.control.state.changes.empty());
  EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));

  fs::remove(device_token_path().parent_path());
  host.control.state.installed = false;
  auto missing = save_device_token(*guard, "token", host.control);
  ASSERT_FALSE(missing);
  // Once the link is gone, the missing service is reported by name in a localized message.
  EXPECT_EQ(missing.error().message, "Vornhost 尚未安装，ERP_SYNC 配置未保存。");
}

TEST(DeviceAuthorizationAcceptance, RecordsAreJudgedInOrder) {
  struct Case {
    const char* what;
    std::function<void(cloud::DeviceAuthorizationResponse&)> change;
    std::optional<AgentErrorCode> error;
  };
  // The pairs of cases fix the order of checks: success before data, blank names before the
  // disabled status, then capabilities, then the ERP source. Each blank check also treats the
  // ideographic space and tabs as blank.
  const Case cases[] = {
      {"accepted", [](auto&) {}, std::nullopt},
      {"success false", [](auto& e) { e.success = false; }, AgentErrorCode::AUTHORIZATION_REJECTED},
      {"no data", [](auto& e) { e.data.reset(); }, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"success false wins over no data", [](auto& e) { e.success = false; e.data.reset(); },
       AgentErrorCode::AUTHORIZATION_REJECTED},
      {"blank device name", [](auto& e) { e.data->device_name = " \u3000"; }, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"blank client id", [](auto& e) { e.data->client_id = ""; }, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"disabled", [](auto& e) { e.data->status = cloud::DeviceAuthorizationStatus::DISABLED; },
       AgentErrorCode::AUTHORIZATION_REJECTED},
      {"blank name before disabled",
       [](auto& e) {
         e.data->organization_name = " ";
         e.data->status = cloud::DeviceAuthorizationStatus::DISABLED;
       },
       AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"no capability", [](auto& e) { e.data->capabilities.clear(); }, AgentErrorCode::AUTHORIZATION_REJECTED},
      {"ERP_SYNC without source", [](auto& e) { e.data->external_database_source_unique_id.reset(); },
       AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"ERP_SYNC with blank source", [](auto& e) { e.data->external_database_source_unique_id = "\t"; },
       AgentErrorCode::INVALID_SERVER_RESPONSE},
      {"shipping only without source",
       [](auto& e) {
         // A source is required only when ERP_SYNC is among the capabilities.
         e.data->capabilities = {DeviceCapabilityV1::SHIPPING_PRINT};
         e.data->external_database_source_unique_id.reset();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto envelope = testing::envelope_of(testing::good_record());
    c.change(envelope);
    auto accepted = accept_authorization_record(envelope);
    if (!c.error) {
      EXPECT_TRUE(accepted);
      continue;
    }
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(), AgentError::of(*c.error));
  }
}

TEST(DeviceAuthorizationAcceptance, TokenIsTrimmedAndCheckedBeforeTheCloudCall) {
  ScriptedAuthorizer cloud;
  // Both the ideographic space and CR LF are trimmed before the token reaches the cloud.
  ASSERT_TRUE(authorize_with_token("\u3000 token \r\n", cloud));
  EXPECT_EQ(cloud.tokens, std::vector<std::string>{"token"});
  for (const std::string& token : {std::string(8193, 'x'), std::string("to\tken"), std::string("  ")}) {
    auto refused = authorize_with_token(token, cloud);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, AgentErrorCode::CONFIGURATION_MISSING);
  }
  // None of the three refused tokens reached the cloud.
  EXPECT_EQ(cloud.tokens.size(), 1u);
  // 8192 bytes is the longest token accepted, and one more byte is refused.
  EXPECT_TRUE(authorize_with_token(std::string(8192, 'x'), cloud));

  // The apply step's error comes back unchanged.
  auto applied = authorize_and_apply(" t ", cloud, [](std::string_view trimmed, const AcceptedDeviceAuthorization&) {
    EXPECT_EQ(trimmed, "t");
    return Result<void, AgentError>(fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "x")));
  });
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "x");
}

}  // namespace
}  // namespace brenvia::windows
