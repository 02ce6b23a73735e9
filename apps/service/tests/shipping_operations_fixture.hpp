// Fixture of the tests that drive the service's shipping operations against the fake cloud: a machine-control
// rig (store, flags, token) pointed at the fake, the real ExecutorShippingOperations over it, and the
// authorization state they check the device against.
#pragma once

#include "machine_control_test_support.hpp"
#include "shipping/shipping_operations.hpp"

#include "peers/machine_agent_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brenvia::service::testing {

class ShippingOperationsFixture : public cloud::testing::MachineAgentTest {
 protected:
  void SetUp() override {
    MachineAgentTest::SetUp();
    rig_ = std::make_unique<MachineControlRig>(endpoint_);
    ops_ = std::make_unique<ExecutorShippingOperations>(rig_->dependencies(), authorization_);
  }
  void TearDown() override {
    ops_.reset();
    rig_.reset();
  }

  // Caches `device_id` (none: no device) as the last authorization's device.
  void authorize(std::optional<std::string> device_id) {
    ASSERT_TRUE(authorization_.with_lock(
        [&](DeviceAuthorizationContext& context) { context.device_unique_id = std::move(device_id); }));
  }

  AuthorizationState authorization_;
  std::unique_ptr<MachineControlRig> rig_;
  std::unique_ptr<ExecutorShippingOperations> ops_;
};

}  // namespace brenvia::service::testing
