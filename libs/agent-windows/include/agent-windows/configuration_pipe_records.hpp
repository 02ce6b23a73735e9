// The two records of the configuration pipe, shared by the service (server) and Vornsetup
// (client): the request that carries a device token to the service and the service's reply.
// Both readers refuse unknown keys; both records may also be written as arrays of their values.
#pragma once

#include "agent-cloud/device_authorization.hpp"
#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/record.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::windows {

using cloud::DeviceCapabilityV1;

// The service policy of a successful configuration. The service only ever writes
// AUTOMATIC_AND_RUNNING; the other value exists for readers.
enum class ServicePolicyV1 : std::uint8_t { AUTOMATIC_AND_RUNNING = 0, MANUAL_AND_STOPPED = 1 };

inline std::span<const std::string_view> json_enum_texts(json::Tag<ServicePolicyV1>) {
  static constexpr std::array<std::string_view, 2> texts = {"AUTOMATIC_AND_RUNNING", "MANUAL_AND_STOPPED"};
  return texts;
}

inline constexpr std::uint16_t kConfigurationProtocolVersion = 1;

// The token is a secret: the record overwrites it with zeros when it goes away, moved-from
// copies included.
struct DeviceConfigurationRequestV1 {
  std::uint16_t protocolVersion = 0;
  std::string accessToken;

  DeviceConfigurationRequestV1() = default;
  DeviceConfigurationRequestV1(std::uint16_t version, std::string token)
      : protocolVersion(version), accessToken(std::move(token)) {}
  DeviceConfigurationRequestV1(DeviceConfigurationRequestV1&& other) noexcept;
  DeviceConfigurationRequestV1& operator=(DeviceConfigurationRequestV1&& other) noexcept;
  DeviceConfigurationRequestV1(const DeviceConfigurationRequestV1&) = delete;
  DeviceConfigurationRequestV1& operator=(const DeviceConfigurationRequestV1&) = delete;
  ~DeviceConfigurationRequestV1();
};

// Every member is always written; an absent value is written as null.
struct DeviceConfigurationResponseV1 {
  std::uint16_t protocolVersion = kConfigurationProtocolVersion;
  bool success = false;
  std::optional<std::string> organizationName;
  std::optional<std::string> deviceName;
  std::vector<DeviceCapabilityV1> capabilities;
  std::optional<ServicePolicyV1> servicePolicy;
  std::optional<std::string> errorCode;

  friend bool operator==(const DeviceConfigurationResponseV1&, const DeviceConfigurationResponseV1&) = default;
};

const json::Record<DeviceConfigurationRequestV1>& json_codec(json::Tag<DeviceConfigurationRequestV1>);
const json::Record<DeviceConfigurationResponseV1>& json_codec(json::Tag<DeviceConfigurationResponseV1>);

// A failed reply carrying the wire text of `code`.
DeviceConfigurationResponseV1 failed_configuration_response(AgentErrorCode code);
// The reply to a request that cannot be read or has another protocol version.
DeviceConfigurationResponseV1 invalid_request_response();

// The service's reader: one object (or the two-element array), then only JSON white space.
// On any failure the token read so far is overwritten with zeros.
Result<DeviceConfigurationRequestV1, json::Error> read_device_configuration_request(std::string_view body);
// The compact request text (the client's writer); the caller wipes it after use.
Result<std::string, json::Error> write_device_configuration_request(const DeviceConfigurationRequestV1& request);

// The compact reply text, members in declaration order.
Result<std::string, json::Error> write_device_configuration_response(const DeviceConfigurationResponseV1& response);
// The client's reader: every member known, none repeated; protocolVersion, success and
// capabilities required, the others null when absent.
Result<DeviceConfigurationResponseV1, json::Error> read_device_configuration_response(std::string_view body);

}  // namespace brenvia::windows
