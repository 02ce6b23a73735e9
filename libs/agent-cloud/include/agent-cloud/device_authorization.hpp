// The device authorization: which organisation and device the device token is bound to, with which
// capabilities. The client fetches and reads the answer; judging success and data and applying the
// authorization belong to the service host.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/cloud_reply.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"

namespace brenvia::cloud {

enum class DeviceCapabilityV1 : std::uint8_t { ERP_SYNC = 0, SHIPPING_PRINT = 1, ERP_EXCHANGE = 2 };
enum class DeviceAuthorizationStatus : std::uint8_t { NORMAL = 0, DISABLED = 1 };

inline std::span<const std::string_view> json_enum_texts(json::Tag<DeviceCapabilityV1>) {
  static constexpr std::array<std::string_view, 3> texts = {"ERP_SYNC", "SHIPPING_PRINT", "ERP_EXCHANGE"};
  return texts;
}
inline std::span<const std::string_view> json_enum_texts(json::Tag<DeviceAuthorizationStatus>) {
  static constexpr std::array<std::string_view, 2> texts = {"NORMAL", "DISABLED"};
  return texts;
}

// The cloud's answer to the device authorization request. Unknown keys are skipped.
struct MiddlewareDeviceAuthorizationV1 {
  std::string organization_unique_id;
  std::string organization_name;
  std::optional<std::string> external_database_source_unique_id;
  std::string bound_user_unique_id;
  std::string bound_user_account;
  std::string bound_user_role;
  std::string device_unique_id;
  std::string client_id;
  std::string device_name;
  // The cloud's order, repeats kept.
  std::vector<DeviceCapabilityV1> capabilities;
  DeviceAuthorizationStatus status = DeviceAuthorizationStatus::NORMAL;

  friend bool operator==(const MiddlewareDeviceAuthorizationV1&, const MiddlewareDeviceAuthorizationV1&) = default;
};

const json::Record<MiddlewareDeviceAuthorizationV1>& json_codec(json::Tag<MiddlewareDeviceAuthorizationV1>);

using DeviceAuthorizationResponse = ApiResponseV1<MiddlewareDeviceAuthorizationV1>;

// How the service host, the ERP sync and the machine control ask for the authorization; tests and the sync
// round's reusing form put their own in its place.
class DeviceAuthorizer {
 public:
  virtual ~DeviceAuthorizer() = default;
  // GET "/middleware-devices/authorization" with the trimmed token. Gives the envelope exactly as read
  // (success false or no data is still a result), or CONFIGURATION_MISSING (token), the engine's error,
  // AUTHORIZATION_REJECTED (401, 403), BACKEND_UNAVAILABLE (any other status outside 2xx) or
  // INVALID_SERVER_RESPONSE (unreadable body). No error carries a message, backend code or trace id.
  virtual CloudResult<DeviceAuthorizationResponse> fetch_device_authorization(std::string_view device_token) const = 0;
};

// The cloud's implementation. Holds nothing but the endpoint it talks to (the build's, unless a test gives
// another); any number of holders may share it.
class CloudDeviceAuthorizer final : public DeviceAuthorizer {
 public:
  CloudDeviceAuthorizer() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudDeviceAuthorizer(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<DeviceAuthorizationResponse> fetch_device_authorization(std::string_view device_token) const override;

 private:
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud
