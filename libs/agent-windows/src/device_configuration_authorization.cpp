/*
 * Checks a cloud device-authorization reply and, once accepted, hands the trimmed token to a
 * caller-supplied apply step. authorize_with_token checks the token, fetches the envelope through
 * the authorizer and validates it with accept_authorization_record; authorize_and_apply runs the
 * apply step only after that succeeded, so nothing is stored for a rejected token.
 */
#include "agent-windows/device_configuration_authorization.hpp"

#include "agent-cloud/cloud_request.hpp"
#include "agent-core/unicode.hpp"

#include <algorithm>

namespace brenvia::windows {

using cloud::DeviceCapabilityV1;

// Rules: success false or a status other than NORMAL or no capabilities gives
// AUTHORIZATION_REJECTED; missing data, any blank required field, or ERP_SYNC without a non-blank
// external database source id gives INVALID_SERVER_RESPONSE.
cloud::CloudResult<MiddlewareDeviceAuthorizationV1> accept_authorization_record(DeviceAuthorizationResponse envelope) {
  if (!envelope.success) return fail(cloud::cloud_error(AgentErrorCode::AUTHORIZATION_REJECTED));
  if (!envelope.data) return fail(cloud::cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  MiddlewareDeviceAuthorizationV1& record = *envelope.data;
  for (const std::string* required : {&record.organization_unique_id, &record.organization_name,
                                      &record.device_unique_id, &record.client_id, &record.device_name}) {
    if (is_blank(*required)) return fail(cloud::cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  if (record.status != cloud::DeviceAuthorizationStatus::NORMAL || record.capabilities.empty()) {
    return fail(cloud::cloud_error(AgentErrorCode::AUTHORIZATION_REJECTED));
  }
  const bool erp_sync = std::find(record.capabilities.begin(), record.capabilities.end(),
                                  DeviceCapabilityV1::ERP_SYNC) != record.capabilities.end();
  if (erp_sync && (!record.external_database_source_unique_id || is_blank(*record.external_database_source_unique_id))) {
    return fail(cloud::cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  return std::move(record);
}

cloud::CloudResult<AcceptedDeviceAuthorization> authorize_with_token(std::string_view token,
                                                                     const DeviceAuthorizer& authorizer) {
  auto trimmed = cloud::check_trimmed_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  auto envelope = authorizer.fetch_device_authorization(*trimmed);
  if (!envelope) return fail(std::move(envelope).error());
  auto record = accept_authorization_record(std::move(*envelope));
  if (!record) return fail(std::move(record).error());
  // The service policy of an accepted authorization is always AUTOMATIC_AND_RUNNING.
  return AcceptedDeviceAuthorization{std::move(*record), ServicePolicyV1::AUTOMATIC_AND_RUNNING};
}

// A failed apply step is returned as the error and the accepted authorization is discarded.
Result<AcceptedDeviceAuthorization, AgentError> authorize_and_apply(std::string_view token,
                                                                    const DeviceAuthorizer& authorizer,
                                                                    const AuthorizationApply& apply) {
  auto accepted = authorize_with_token(token, authorizer);
  if (!accepted) return fail(std::move(accepted).error());
  // The check above succeeded, so the trimmed token is its result again.
  const std::string_view trimmed = trim_white_space(token);
  if (auto applied = apply(trimmed, *accepted); !applied) return fail(std::move(applied).error());
  return std::move(*accepted);
}

}  // namespace brenvia::windows
