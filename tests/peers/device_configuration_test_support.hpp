// Fixtures for the device configuration tests: a root and ProgramData of their own, a scripted cloud
// authorizer and a service registration whose answers and failures the test chooses.
#pragma once

#include "peers/print_profile_storage_test_support.hpp"

#include "agent-windows/device_configuration.hpp"
#include "agent-windows/device_configuration_credentials.hpp"
#include "peers/authorization_records.hpp"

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

// The shared authorization records (tests/peers), under the names these tests and the service's use.
using test_peers::ScriptedAuthorizer;
inline cloud::MiddlewareDeviceAuthorizationV1 good_record() { return test_peers::authorization_record(); }
inline cloud::DeviceAuthorizationResponse envelope_of(cloud::MiddlewareDeviceAuthorizationV1 record) {
  return test_peers::authorization_envelope(std::move(record));
}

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
