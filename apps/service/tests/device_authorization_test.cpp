/*
 * Tests the device authorization step. authorize_device reads the protected token from
 * device_token_path and sends it to the scripted cloud authorizer. On an accepted record it fills
 * the authorization context, publishes the device name, derives the capability flags, calls the
 * start-type hook and stores an outcome code. The failure cases check that the context and all
 * three flags end cleared and that the outcome carries the case's code. The fixture owns the
 * shared state and builds the dependencies anew for each call, and the last tests cover outcome
 * codes per error and the configuration host applying an accepted record directly.
 */
#include "host/device_authorization.hpp"

#include "host/configuration_host.hpp"
#include "peers/device_configuration_test_support.hpp"

#include "agent-core/encoding.hpp"

#include <gtest/gtest.h>

namespace brenvia::service {
namespace {

namespace fs = std::filesystem;
using cloud::DeviceCapabilityV1;
using windows::testing::ScriptedAuthorizer;
using windows::testing::TempRoot;

class AuthorizeDevice : public ::testing::Test {
 public:
  // The two lambdas stand in for the start-type check, which is counted and fails when
  // ensure_fails is set, and for name publishing, which keeps the last published name or nullopt
  // when it is cleared.
  AuthorizationDependencies dependencies() {
    return AuthorizationDependencies{state,
                                     flags,
                                     outcome,
                                     cloud,
                                     windows::device_token_path(),
                                     [this] {
                                       ++ensure_calls;
                                       return !ensure_fails;
                                     },
                                     [this](std::optional<std::string> name) { published = std::move(name); }};
  }
  void store_token(std::string_view token) {
    // A fatal assertion inside this void helper ends only the helper, so a caller's later checks
    // still run.
    ASSERT_TRUE(windows::write_protected_credential(windows::device_token_path(), bytes_of(token), "S-1-5-18"));
  }
  // Reads device_unique_id under the state's lock; nullopt means the context was cleared.
  std::optional<std::string> context() {
    std::optional<std::string> id;
    state.with_lock([&](DeviceAuthorizationContext& c) { id = c.device_unique_id; });
    return id;
  }

  TempRoot root;
  AuthorizationState state;
  ServiceFlags flags;
  // Starts at the authorized code so a test can see what the call wrote.
  std::atomic<std::uint8_t> outcome{kOutcomeAuthorized};
  ScriptedAuthorizer cloud;
  int ensure_calls = 0;
  bool ensure_fails = false;
  // Starts as "before" so a test can tell nothing published, a new name and a clear (nullopt)
  // apart.
  std::optional<std::string> published = "before";
};

TEST_F(AuthorizeDevice, AcceptedRecordSetsContextNameFlagsAndStartType) {
  store_token("token-1");
  auto record = windows::testing::good_record();
  // The duplicate SHIPPING_PRINT still yields only the shipping-print flag. The record carries no
  // ERP capability and its external source id is removed, so erp_sync, set beforehand, ends false
  // along with erp_exchange.
  record.capabilities = {DeviceCapabilityV1::SHIPPING_PRINT, DeviceCapabilityV1::SHIPPING_PRINT};
  record.external_database_source_unique_id.reset();
  cloud.answer = windows::testing::envelope_of(record);
  flags.erp_sync = true;

  ASSERT_TRUE(authorize_device(dependencies()));
  EXPECT_EQ(cloud.tokens, std::vector<std::string>{"token-1"});
  EXPECT_EQ(context(), "device-1");
  EXPECT_EQ(published, "前台电脑");
  EXPECT_TRUE(flags.shipping_print.load());
  EXPECT_FALSE(flags.erp_sync.load());
  EXPECT_FALSE(flags.erp_exchange.load());
  EXPECT_EQ(ensure_calls, 1);
  EXPECT_EQ(outcome.load(), 12);
}

TEST_F(AuthorizeDevice, EveryFailureLeavesTheDeviceUnauthorizedWithItsOutcome) {
  // Each row holds the arrangement, the expected error message, the outcome code and whether the
  // published name is cleared. Only the missing-token case clears it; the others leave "before" in
  // place.
  struct Case {
    const char* what;
    std::function<void(AuthorizeDevice&)> arrange;
    std::string error;
    std::uint8_t outcome;
    bool name_cleared;
  };
  const Case cases[] = {
      {"no token file", [](AuthorizeDevice&) {}, "CONFIGURATION_MISSING", 0, true},
      {"token not UTF-8", [](AuthorizeDevice& t) { t.store_token("\xff"); }, "INVALID_SERVER_RESPONSE", 9, false},
      {"cloud unreachable",
       [](AuthorizeDevice& t) {
         t.store_token("t");
         t.cloud.answer = fail(cloud::cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
       },
       "BACKEND_UNAVAILABLE", 5, false},
      {"envelope refused",
       [](AuthorizeDevice& t) {
         t.store_token("t");
         t.cloud.answer = cloud::DeviceAuthorizationResponse{false, 401, "no", std::nullopt};
       },
       "AUTHORIZATION_REJECTED", 6, false},
      {"device disabled",
       [](AuthorizeDevice& t) {
         t.store_token("t");
         auto record = windows::testing::good_record();
         record.status = cloud::DeviceAuthorizationStatus::DISABLED;
         t.cloud.answer = windows::testing::envelope_of(record);
       },
       "AUTHORIZATION_REJECTED", 6, false},
      {"blank device name",
       [](AuthorizeDevice& t) {
         t.store_token("t");
         auto record = windows::testing::good_record();
         record.device_name = "  ";
         t.cloud.answer = windows::testing::envelope_of(record);
       },
       "INVALID_SERVER_RESPONSE", 9, false},
      {"request refused",
       [](AuthorizeDevice& t) {
         t.store_token("t");
         t.cloud.answer = fail(cloud::cloud_error(AgentErrorCode::BACKEND_REQUEST_REJECTED));
       },
       "BACKEND_REQUEST_REJECTED", 10, false},
      {"start type cannot be ensured",
       [](AuthorizeDevice& t) {
         t.store_token("t");
         t.ensure_fails = true;
       },
       "LOCAL_CONFIGURATION_FAILED", 11, false},
      {"link in the credential folder",
       [](AuthorizeDevice& t) {
         t.store_token("t");
         // This case expects a message text rather than a code name, since `error` is compared
         // with the error's message.
         fs::create_directory_symlink(t.root.path(), windows::device_token_path().parent_path() / "link");
       },
       "credential reparse points are not permitted", 11, false},
  };
  // Before each case the fixture is put back to a fully authorized look: context "old", all three
  // flags set, a good cloud answer and no start-type failure. A case that failed to clear any of
  // them would then be caught.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot fresh_root;
    AuthorizeDevice* self = this;
    self->cloud.tokens.clear();
    self->cloud.answer = windows::testing::envelope_of(windows::testing::good_record());
    self->ensure_fails = false;
    self->published = "before";
    state.with_lock([](DeviceAuthorizationContext& context) { context.device_unique_id = "old"; });
    flags.shipping_print = true;
    flags.erp_sync = true;
    flags.erp_exchange = true;
    // arrange runs after the reset so it can override the default answer.
    c.arrange(*self);

    auto result = authorize_device(dependencies());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(outcome.load(), c.outcome);
    EXPECT_EQ(context(), std::nullopt);
    EXPECT_FALSE(flags.shipping_print.load() || flags.erp_sync.load() || flags.erp_exchange.load());
    EXPECT_EQ(published, c.name_cleared ? std::nullopt : std::optional<std::string>("before"));
  }
}

// A holder that throws inside with_lock leaves the authorization state unusable. Both later
// attempts fail with LOCAL_CONFIGURATION_FAILED and outcome 11, and the cloud never receives the
// stored token.
TEST_F(AuthorizeDevice, BrokenAuthorizationLockFailsEveryCheck) {
  store_token("t");
  try {
    state.with_lock([](DeviceAuthorizationContext&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto result = authorize_device(dependencies());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
    EXPECT_EQ(outcome.load(), 11);
  }
  EXPECT_TRUE(cloud.tokens.empty());
}

TEST(OutcomeCodes, FollowTheErrorCode) {
  // Different error codes can share an outcome: COMMAND_CONFLICT gives 10 like
  // BACKEND_REQUEST_REJECTED above, and PRINTER_UNAVAILABLE gives 5 like BACKEND_UNAVAILABLE.
  EXPECT_EQ(outcome_code_of(AgentErrorCode::COMMAND_CONFLICT), 10);
  EXPECT_EQ(outcome_code_of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED), 11);
  EXPECT_EQ(outcome_code_of(AgentErrorCode::PRINTER_UNAVAILABLE), 5);
}

TEST(ServiceConfigurationHost, AppliedConfigurationSetsContextNameFlagsAndGeneration) {
  AuthorizationState state;
  ServiceFlags flags;
  ScriptedAuthorizer cloud;
  windows::testing::FakeServiceControl control;
  std::optional<std::string> published;
  ServiceConfigurationHost host(state, flags, cloud, control,
                                [&](std::optional<std::string> name) { published = std::move(name); });
  auto record = windows::testing::good_record();
  record.capabilities = {DeviceCapabilityV1::ERP_EXCHANGE, DeviceCapabilityV1::ERP_SYNC};
  // apply_accepted_configuration runs inside with_authorization_state, whose own result is
  // asserted; one application leaves configuration_generation at 1.
  ASSERT_TRUE(host.with_authorization_state([&] { host.apply_accepted_configuration(record); }));
  std::optional<std::string> id;
  state.with_lock([&](DeviceAuthorizationContext& context) { id = context.device_unique_id; });
  EXPECT_EQ(id, "device-1");
  EXPECT_EQ(published, "前台电脑");
  EXPECT_TRUE(flags.erp_sync.load() && flags.erp_exchange.load());
  EXPECT_FALSE(flags.shipping_print.load());
  EXPECT_EQ(flags.configuration_generation.load(), 1u);
}

}  // namespace
}  // namespace brenvia::service
