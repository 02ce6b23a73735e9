// Judging the cloud's device authorization and the token-checking path in front of it: shared by
// the service's authorization cycle, the device configuration, and the ERP sync and database
// access, which judge the same answer by the same rules.
#pragma once

#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/device_authorization.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-windows/configuration_pipe_records.hpp"

#include <functional>
#include <string_view>

namespace brenvia::windows {

using cloud::DeviceAuthorizationResponse;
using cloud::DeviceAuthorizer;
using cloud::MiddlewareDeviceAuthorizationV1;

// An accepted authorization with the service policy it implies (always automatic and running).
struct AcceptedDeviceAuthorization {
  MiddlewareDeviceAuthorizationV1 record;
  ServicePolicyV1 service_policy = ServicePolicyV1::AUTOMATIC_AND_RUNNING;
};

// The acceptance rules, first failure decides: success false → AUTHORIZATION_REJECTED; no data →
// INVALID_SERVER_RESPONSE; organizationUniqueId, organizationName, deviceUniqueId, clientId,
// deviceName blank after trimming → INVALID_SERVER_RESPONSE; status not NORMAL or no
// capability → AUTHORIZATION_REJECTED; ERP_SYNC without a non-blank
// externalDatabaseSourceUniqueId → INVALID_SERVER_RESPONSE. Errors carry only their code.
cloud::CloudResult<MiddlewareDeviceAuthorizationV1> accept_authorization_record(DeviceAuthorizationResponse envelope);

// Trims the token, requires 1 to 8192 bytes without control characters (CONFIGURATION_MISSING
// before any cloud call), fetches the authorization with the trimmed token and accepts it.
cloud::CloudResult<AcceptedDeviceAuthorization> authorize_with_token(std::string_view token,
                                                                     const DeviceAuthorizer& authorizer);

// What authorize_and_apply hands an accepted authorization to (save_device_token).
using AuthorizationApply =
    std::function<Result<void, AgentError>(std::string_view trimmed_token, const AcceptedDeviceAuthorization&)>;

// authorize_with_token, then `apply` with the trimmed token; the apply error is returned
// unchanged and the record dropped.
Result<AcceptedDeviceAuthorization, AgentError> authorize_and_apply(std::string_view token,
                                                                    const DeviceAuthorizer& authorizer,
                                                                    const AuthorizationApply& apply);

}  // namespace brenvia::windows
