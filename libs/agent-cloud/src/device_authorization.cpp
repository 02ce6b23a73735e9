/*
 * Reads the device's authorization record from the cloud. The codec maps the reply's fields, and
 * fetch_device_authorization runs the call in steps: check the token, send a body-less GET, judge
 * the status, then parse the reply envelope.
 */
#include "agent-cloud/device_authorization.hpp"

#include "agent-cloud/cloud_request.hpp"
#include "endpoint_paths.hpp"

namespace brenvia::cloud {

// externalDatabaseSourceUniqueId is the only optional field; any other missing field fails the
// parse. Unknown keys are skipped.
const json::Record<MiddlewareDeviceAuthorizationV1>& json_codec(json::Tag<MiddlewareDeviceAuthorizationV1>) {
  using R = MiddlewareDeviceAuthorizationV1;
  static const json::Record<R> codec =
      json::Record<R>("MiddlewareDeviceAuthorizationV1", json::UnknownKeys::skip)
          .array_form()
          .field("organizationUniqueId", &R::organization_unique_id)
          .field("organizationName", &R::organization_name)
          .field("externalDatabaseSourceUniqueId", &R::external_database_source_unique_id, json::Presence::optional)
          .field("boundUserUniqueId", &R::bound_user_unique_id)
          .field("boundUserAccount", &R::bound_user_account)
          .field("boundUserRole", &R::bound_user_role)
          .field("deviceUniqueId", &R::device_unique_id)
          .field("clientId", &R::client_id)
          .field("deviceName", &R::device_name)
          .field("capabilities", &R::capabilities)
          .field("status", &R::status);
  return codec;
}

CloudResult<DeviceAuthorizationResponse> CloudDeviceAuthorizer::fetch_device_authorization(
    std::string_view device_token) const {
  // A rejected token fails before any request is made.
  auto token = check_device_token(device_token);
  if (!token) return fail(std::move(token).error());
  auto response = json_request(endpoint_, *token, "GET", kDeviceAuthorizationPath, std::nullopt);
  if (!response) return fail(std::move(response).error());
  // Status is judged before parsing, so an error reply's body is never read as a record.
  if (auto error = judge_status(CloudFamily::DeviceAuthorization, response->status)) return fail(std::move(*error));
  auto envelope = read_api_response<MiddlewareDeviceAuthorizationV1>(response->body);
  // Parse details are dropped; any malformed envelope is reported as INVALID_SERVER_RESPONSE.
  if (!envelope) return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return std::move(*envelope);
}

}  // namespace brenvia::cloud
