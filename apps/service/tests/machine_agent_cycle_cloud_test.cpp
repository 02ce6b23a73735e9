// The cycle over the real typed operations and executor against the fake cloud: what the cloud receives.
#include "machine_control/machine_agent_cycle.hpp"

#include "claimed_command_test_support.hpp"
#include "machine_control_test_support.hpp"

#include "peers/machine_agent_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brenvia::service::testing {
namespace {

using cloud::testing::ok_envelope;
using test_peers::FakeReply;
using Kind = MiddlewareDeviceCommandKind;

// The scripted replies and bodies_to both key on these paths.
const std::string kHeartbeatPath = "/api/v1/machine-agent/heartbeat";
const std::string kClaimPath = "/api/v1/machine-agent/commands/claim";
const std::string kAuthorizationPath = "/api/v1/middleware-devices/authorization";
// A successful heartbeat envelope; the tests here check only what the cloud receives.
const std::string kHeartbeatReply =
    ok_envelope(R"({"serverTime":"2026-12-14T07:00:00Z","heartbeatIntervalSeconds":15,"onlineWindowSeconds":45})");

std::string ack_path(const std::string& command_id) { return "/api/v1/machine-agent/commands/" + command_id + "/ack"; }

// The reply echoes the command id and the status given, so the cycle sees its own command
// acknowledged with that status.
std::string ack_reply(const std::string& command_id, const std::string& status) {
  return ok_envelope(R"({"commandId":")" + command_id + R"(","status":")" + status +
                     R"(","resultCode":"OK","finishedAt":"2026-12-14T07:00:02Z"})");
}

// Wraps one item's JSON in the claim envelope's items array.
std::string claim_data(const std::string& item_json) {
  return ok_envelope(R"({"items":[)" + item_json + R"(],"serverTime":"2026-12-14T07:00:01Z"})");
}

// Authorization data with the ERP_SYNC capability, read by the manual sync that the first test
// claims.
std::string authorization_body() {
  return ok_envelope(
      R"({"organizationUniqueId":"ORG-1","organizationName":"Org","externalDatabaseSourceUniqueId":"SRC-1",)"
      R"("boundUserUniqueId":"U-1","boundUserAccount":"ops","boundUserRole":"ADMIN","deviceUniqueId":"DEV-1",)"
      R"("clientId":"client-1","deviceName":"Desk","capabilities":["ERP_SYNC"],"status":"NORMAL"})");
}

class MachineAgentCycleCloudTest : public cloud::testing::MachineAgentTest {
 protected:
  void SetUp() override {
    MachineAgentTest::SetUp();
    rig_ = std::make_unique<MachineControlRig>(endpoint_);
    // The ops run the real executor over the rig's dependencies, built on this test's cloud
    // endpoint.
    ops_ = std::make_unique<ExecutorMachineAgentOps>(rig_->dependencies());
  }
  void TearDown() override {
    // ops_ is released before rig_, whose dependencies it was built from.
    ops_.reset();
    rig_.reset();
  }

  // Only event names are kept; the detail is ignored here.
  Result<MachineAgentCycleOutcome, AgentError> cycle() {
    return run_machine_agent_cycle(state_, *ops_, handlers_, HeartbeatFacts{},
                                   [this](std::string_view event, std::string_view) { events_.emplace_back(event); });
  }
  // Matching the path with a space on each side keeps one path from matching a longer one that
  // starts with it.
  std::vector<std::string> bodies_to(const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& request : requests()) {
      if (request.request_line.find(" " + path + " ") != std::string::npos) bodies.push_back(request.body);
    }
    return bodies;
  }

  std::unique_ptr<MachineControlRig> rig_;
  std::unique_ptr<ExecutorMachineAgentOps> ops_;
  FakeMachineControlHost host_;
  CommandHandlers handlers_{LabelRendererRuntimeV1{}, &host_};
  MachineAgentState state_{"bridge-session-1"};
  std::vector<std::string> events_;
};

TEST_F(MachineAgentCycleCloudTest, RepeatedAndLostAcknowledgementsCarryTheSameBytes) {
  FakeReply lost = FakeReply::json("POST", ack_path("C1"), 503, "{}");
  // times = 1 makes the 503 answer only the first acknowledgement; later ones get the 200 reply
  // below.
  lost.times = 1;
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("POST", kHeartbeatPath, 200, kHeartbeatReply),
      FakeReply::json("POST", kClaimPath, 200, claim_data(claim_item_json("C1", Kind::MANUAL_SYNC, "{}"))),
      FakeReply::json("GET", kAuthorizationPath, 200, authorization_body()),
      lost,
      FakeReply::json("POST", ack_path("C1"), 200, ack_reply("C1", "APPLIED")),
  }));

  // First cycle: heartbeat, claim, the authorization read, the manual sync, then the lost
  // acknowledgement that fails the cycle.
  auto first = cycle();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, AgentErrorCode::BACKEND_UNAVAILABLE);
  // The claim reply still hands out C1, so two more cycles answer it from memory with the
  // remembered APPLIED result.
  for (int i = 0; i < 2; ++i) {
    auto again = cycle();
    ASSERT_TRUE(again) << agent_error_code_text(again.error().code);
    ASSERT_TRUE(again->acknowledged);
    EXPECT_EQ(again->acknowledged->status, DeviceCommandStatus::APPLIED);
  }

  const std::string body = R"({"bridgeSessionId":"bridge-session-1","result":"APPLIED","runId":null,)"
                           R"("appliedVersion":null,"errorCode":null})";
  EXPECT_EQ(bodies_to(ack_path("C1")), (std::vector<std::string>{body, body, body}));
  // Carried out once: one authorization check, one request in the slot.
  EXPECT_EQ(bodies_to(kAuthorizationPath).size(), 1u);
  // The slot holds the one request from the first cycle; three heartbeats show one per cycle.
  EXPECT_TRUE(rig_->manual_sync.take());
  EXPECT_EQ(bodies_to(kHeartbeatPath).size(), 3u);
}

TEST_F(MachineAgentCycleCloudTest, UnreadableItemIsRejectedOnTheWireAndABadIdNeverReachesIt) {
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("POST", kHeartbeatPath, 200, kHeartbeatReply),
      FakeReply::json("POST", kClaimPath, 200,
                      claim_data(claim_item_json("C-7", Kind::APPLY_PRINT_PROFILE, R"({"revisionVersion":-1})"))),
      FakeReply::json("POST", ack_path("C-7"), 200, ack_reply("C-7", "REJECTED")),
  }));
  // A revision version of -1 cannot be read, so the command is rejected with
  // INVALID_SERVER_RESPONSE without reaching the host.
  auto rejected = cycle();
  ASSERT_TRUE(rejected) << agent_error_code_text(rejected.error().code);
  EXPECT_EQ(bodies_to(ack_path("C-7")),
            std::vector<std::string>{R"({"bridgeSessionId":"bridge-session-1","result":"REJECTED","runId":null,)"
                                     R"("appliedVersion":null,"errorCode":"INVALID_SERVER_RESPONSE"})"});
  EXPECT_TRUE(host_.calls().empty());

  // An id with an underscore: nothing is carried out or sent after the claim, and one event says why.
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("POST", kHeartbeatPath, 200, kHeartbeatReply),
      FakeReply::json("POST", kClaimPath, 200, claim_data(claim_item_json("C_8", Kind::MANUAL_SYNC, "{}"))),
  }));
  const auto before = requests().size();
  ASSERT_TRUE(cycle());
  // Only the heartbeat and the claim reach the cloud: the underscore id is dropped before any
  // acknowledgement.
  EXPECT_EQ(requests().size(), before + 2);
  EXPECT_EQ(events_, std::vector<std::string>{std::string(kClaimedCommandDroppedEvent)});
  EXPECT_FALSE(rig_->manual_sync.take());
}

}  // namespace
}  // namespace brenvia::service::testing
