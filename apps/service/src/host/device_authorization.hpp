// The device authorization cycle: the authorization callback the service main calls at start,
// every 300 s while healthy, every 30 s after a failure and at once on a recheck request. One
// call reads the token from its credential file, asks the cloud for the device authorization,
// judges it, makes sure the service starts automatically, and sets the capability flags that
// gate the workers.
#pragma once

#include "host/service_flags.hpp"

#include "agent-cloud/device_authorization.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenvia::service {

// The deviceUniqueId of the last accepted authorization.
struct DeviceAuthorizationContext {
  std::optional<std::string> device_unique_id;
};

// The authorization-state lock and what it guards. A holder that fails by an exception marks the
// lock broken; every later holder is then refused.
class AuthorizationState {
 public:
  // Runs body(context) under the lock; false, without running it, when the lock is broken.
  template <class Body>
  bool with_lock(Body&& body) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    BreakOnUnwind marker(broken_);
    body(context_);
    return true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  DeviceAuthorizationContext context_;
};

// The last check's outcome, published by the machine-control worker: 12 authorized (also
// before any check); 0, 5, 6, 9, 10, 11 for the failures.
inline constexpr std::uint8_t kOutcomeAuthorized = 12;
// The outcome byte of a failure code.
std::uint8_t outcome_code_of(AgentErrorCode code) noexcept;

// What one check needs; the service's root passes its own pieces, tests theirs.
struct AuthorizationDependencies {
  AuthorizationState& state;
  ServiceFlags& flags;
  std::atomic<std::uint8_t>& outcome;
  const cloud::DeviceAuthorizer& authorizer;
  std::filesystem::path token_path;
  // Whether the service now starts with the machine; a failure fails the check.
  std::function<bool()> ensure_service_start_type;
  std::function<void(std::optional<std::string>)> publish_device_name;
};

// One check; success or the failure the service main judges by its code (the message is what it records).
Result<void, AgentError> authorize_device(const AuthorizationDependencies& dependencies);

// The capability flags of an accepted capability list (repeats and order do not matter).
void set_capability_flags(ServiceFlags& flags, const std::vector<cloud::DeviceCapabilityV1>& capabilities);

}  // namespace brenvia::service
