/*
 * Runs one device authorization check under the authorization-state lock and maps its failures to
 * outcome bytes. authorize_device first clears the device id and capability flags. It then reads
 * the token, asks the authorizer, accepts the record and ensures the start type, and only a full
 * pass restores the id, name and flags. Each failure sets both the returned error and the outcome
 * byte through one lambda. The byte is stored after the lock is released, including when the lock
 * was refused.
 */
#include "host/device_authorization.hpp"

#include "agent-core/secret.hpp"
#include "agent-core/unicode.hpp"
#include "agent-windows/device_configuration_authorization.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <algorithm>

namespace brenvia::service {
namespace {

using cloud::DeviceCapabilityV1;

bool holds(const std::vector<DeviceCapabilityV1>& capabilities, DeviceCapabilityV1 capability) {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

}  // namespace

// BACKEND_REQUEST_REJECTED and COMMAND_CONFLICT share 10; any code not listed falls back to 5, the
// same as BACKEND_UNAVAILABLE.
std::uint8_t outcome_code_of(AgentErrorCode code) noexcept {
  switch (code) {
    case AgentErrorCode::CONFIGURATION_MISSING: return 0;
    case AgentErrorCode::AUTHORIZATION_REJECTED: return 6;
    case AgentErrorCode::BACKEND_UNAVAILABLE: return 5;
    case AgentErrorCode::BACKEND_REQUEST_REJECTED: return 10;
    case AgentErrorCode::INVALID_SERVER_RESPONSE: return 9;
    case AgentErrorCode::LOCAL_CONFIGURATION_FAILED: return 11;
    case AgentErrorCode::COMMAND_CONFLICT: return 10;
    default: return 5;
  }
}

// Each flag is true exactly when its capability appears at least once; an unlisted capability
// stores false, so an earlier grant is withdrawn.
void set_capability_flags(ServiceFlags& flags, const std::vector<DeviceCapabilityV1>& capabilities) {
  flags.shipping_print.store(holds(capabilities, DeviceCapabilityV1::SHIPPING_PRINT), std::memory_order_release);
  flags.erp_sync.store(holds(capabilities, DeviceCapabilityV1::ERP_SYNC), std::memory_order_release);
  flags.erp_exchange.store(holds(capabilities, DeviceCapabilityV1::ERP_EXCHANGE), std::memory_order_release);
}

Result<void, AgentError> authorize_device(const AuthorizationDependencies& d) {
  std::uint8_t outcome = kOutcomeAuthorized;
  Result<void, AgentError> result;
  // The message is agent_error_code_text of the code, so any message the original error carried is
  // dropped.
  auto failure = [&](AgentErrorCode code) {
    outcome = outcome_code_of(code);
    result = fail(AgentError::with_message(code, std::string(agent_error_code_text(code))));
  };
  // A local failure whose own text is what gets recorded.
  auto local_failure = [&](std::string text) {
    outcome = outcome_code_of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
    result = fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, std::move(text)));
  };

  const bool locked = d.state.with_lock([&](DeviceAuthorizationContext& context) {
    // Not authorized from here until the check succeeds.
    context.device_unique_id.reset();
    d.flags.clear_capabilities();

    const auto folder = d.token_path.parent_path();
    // A bare file name such as token.dat has an empty parent path, and a path ending in a
    // separator has no file name; both fail before any directory is created.
    if (folder.empty() || d.token_path.filename().empty()) {
      local_failure("credential directory missing");
      return;
    }
    if (auto secured = windows::create_credential_directory(folder); !secured) {
      local_failure(secured.error().message.value_or(""));
      return;
    }
    auto token = windows::read_protected_credential(d.token_path);  // wiped when it goes
    if (!token) {
      d.publish_device_name(std::nullopt);
      failure(AgentErrorCode::CONFIGURATION_MISSING);
      return;
    }
    if (!is_valid_utf8(token->view())) {
      failure(AgentErrorCode::INVALID_SERVER_RESPONSE);
      return;
    }
    auto envelope = d.authorizer.fetch_device_authorization(token->view());
    // Wiped right after the only call that needs it, before the answer is judged.
    token->clear();
    if (!envelope) {
      failure(envelope.error().code);
      return;
    }
    auto record = windows::accept_authorization_record(std::move(*envelope));
    if (!record) {
      failure(record.error().code);
      return;
    }
    if (auto ensured = d.ensure_service_start_type(); !ensured) {
      failure(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
      return;
    }
    context.device_unique_id = record->device_unique_id;
    d.publish_device_name(record->device_name);
    set_capability_flags(d.flags, record->capabilities);
  });
  // A refused lock skips the body entirely; the outcome then becomes 11.
  if (!locked) failure(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  d.outcome.store(outcome, std::memory_order_release);
  return result;
}

}  // namespace brenvia::service
