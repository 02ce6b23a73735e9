// Fixtures for the device configuration tests: a root and ProgramData of their own, a scripted cloud
// authorizer and a service registration whose answers and failures the test chooses.
#pragma once

#include "print_profile_storage_test_support.hpp"

#include "agent-windows/device_configuration.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace brenvia::windows::testing {

// BRENVIA_ROOT and PROGRAMDATA inside one temporary folder.
class TempRoot {
 public:
  TempRoot() : root_env_("BRENVIA_ROOT", folder_.path().string()),
               data_env_("PROGRAMDATA", (folder_.path() / "ProgramData").string()) {}
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
  EnvOverride root_env_;
  EnvOverride data_env_;
};

inline cloud::MiddlewareDeviceAuthorizationV1 good_record() {
  cloud::MiddlewareDeviceAuthorizationV1 record;
  record.organization_unique_id = "org-1";
  record.organization_name = "示例医药";
  record.bound_user_unique_id = "user-1";
  record.bound_user_account = "warehouse";
  record.bound_user_role = "ADMIN";
  record.device_unique_id = "device-1";
  record.client_id = "client-1";
  record.device_name = "前台电脑";
  record.external_database_source_unique_id = "erp-1";
  record.capabilities = {cloud::DeviceCapabilityV1::SHIPPING_PRINT, cloud::DeviceCapabilityV1::ERP_SYNC};
  return record;
}

inline cloud::DeviceAuthorizationResponse envelope_of(cloud::MiddlewareDeviceAuthorizationV1 record) {
  return cloud::DeviceAuthorizationResponse{true, 200, "ok", std::move(record)};
}

// Answers every fetch with the scripted result and remembers the tokens it was given.
class ScriptedAuthorizer : public cloud::DeviceAuthorizer {
 public:
  cloud::CloudResult<cloud::DeviceAuthorizationResponse> fetch_device_authorization(
      std::string_view token) const override {
    tokens.emplace_back(token);
    return answer;
  }
  cloud::CloudResult<cloud::DeviceAuthorizationResponse> answer = envelope_of(good_record());
  mutable std::vector<std::string> tokens;
};

// A registered service whose start type and state the test reads and scripts.
class FakeServiceControl : public ServiceControl {
 public:
  struct State {
    bool installed = true;
    std::uint32_t start_type = kServiceDemandStart;
    std::uint32_t current_state = 4;  // running
    std::vector<std::uint32_t> changes;
    std::map<std::uint32_t, std::string> failing_changes;  // start type → failure text
    int open_handles = 0;
  };

  Result<std::unique_ptr<OpenService>, AgentError> open_service_handle(std::uint32_t) override {
    if (!state.installed) return std::unique_ptr<OpenService>();
    return std::unique_ptr<OpenService>(std::make_unique<Handle>(state));
  }

  State state;

 private:
  class Handle : public OpenService {
   public:
    explicit Handle(State& state) : state_(state) { ++state_.open_handles; }
    ~Handle() override { --state_.open_handles; }
    Result<std::uint32_t, AgentError> query_service_start_type() override { return state_.start_type; }
    Result<std::uint32_t, AgentError> query_service_state() override { return state_.current_state; }
    Result<void, AgentError> change_service_start_type(std::uint32_t type) override {
      state_.changes.push_back(type);
      if (auto failing = state_.failing_changes.find(type); failing != state_.failing_changes.end()) {
        return fail(failure_of(failing->second));
      }
      state_.start_type = type;
      return {};
    }

   private:
    State& state_;
  };
};

inline std::string plaintext_of(const std::filesystem::path& path) {
  auto plain = read_protected_credential(path);
  EXPECT_TRUE(plain) << (plain ? "" : text_of(plain.error()));
  return plain ? std::string(plain->view()) : std::string();
}

}  // namespace brenvia::windows::testing
