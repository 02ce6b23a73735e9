/*
 * Defines the JSON codecs of the configuration request and response, and keeps the request's
 * access token from lingering in memory. The request's move constructor, move assignment and
 * destructor wipe the token text they leave behind. Reading parses into a local record and wipes
 * its token on any failure. Writing reserves the worst-case buffer up front so that the serialized
 * token is never copied by a growing buffer. Both records are read and written in array form and
 * refuse unknown keys.
 */
#include "agent-windows/configuration_pipe_records.hpp"

#include "agent-core/secret.hpp"
#include "agent-json/reader.hpp"
#include "agent-json/writer.hpp"

#include <algorithm>

namespace brenvia::windows {

// The source's token is wiped after the move, so a moved-from string that kept its characters
// holds none.
DeviceConfigurationRequestV1::DeviceConfigurationRequestV1(DeviceConfigurationRequestV1&& other) noexcept
    : protocolVersion(other.protocolVersion), accessToken(std::move(other.accessToken)) {
  zeroize_secret_text(other.accessToken);
}

// The target's old token is wiped before it is replaced; the self-check keeps a self-move from
// wiping the token the record is meant to keep.
DeviceConfigurationRequestV1& DeviceConfigurationRequestV1::operator=(DeviceConfigurationRequestV1&& other) noexcept {
  if (this != &other) {
    zeroize_secret_text(accessToken);
    protocolVersion = other.protocolVersion;
    accessToken = std::move(other.accessToken);
    zeroize_secret_text(other.accessToken);
  }
  return *this;
}

DeviceConfigurationRequestV1::~DeviceConfigurationRequestV1() { zeroize_secret_text(accessToken); }

const json::Record<DeviceConfigurationRequestV1>& json_codec(json::Tag<DeviceConfigurationRequestV1>) {
  using R = DeviceConfigurationRequestV1;
  // Built once, on the first call (function-local static), and shared by every later read and
  // write of the request.
  static const json::Record<R> codec = json::Record<R>("DeviceConfigurationRequestV1", json::UnknownKeys::refuse)
                                          .array_form()
                                          .field("protocolVersion", &R::protocolVersion)
                                          .field("accessToken", &R::accessToken);
  return codec;
}

const json::Record<DeviceConfigurationResponseV1>& json_codec(json::Tag<DeviceConfigurationResponseV1>) {
  using R = DeviceConfigurationResponseV1;
  // Only organizationName, deviceName, servicePolicy and errorCode are marked optional; the other
  // three fields carry no optional marker.
  static const json::Record<R> codec =
      json::Record<R>("DeviceConfigurationResponseV1", json::UnknownKeys::refuse)
          .array_form()
          .field("protocolVersion", &R::protocolVersion)
          .field("success", &R::success)
          .field("organizationName", &R::organizationName, json::Presence::optional)
          .field("deviceName", &R::deviceName, json::Presence::optional)
          .field("capabilities", &R::capabilities)
          .field("servicePolicy", &R::servicePolicy, json::Presence::optional)
          .field("errorCode", &R::errorCode, json::Presence::optional);
  return codec;
}

// Only errorCode is set, to the code's wire text; every other field keeps the record's default
// value.
DeviceConfigurationResponseV1 failed_configuration_response(AgentErrorCode code) {
  DeviceConfigurationResponseV1 response;
  response.errorCode = std::string(agent_error_code_text(code));
  return response;
}

// The server sends this answer to a body that does not parse or that names another protocol
// version.
DeviceConfigurationResponseV1 invalid_request_response() {
  return failed_configuration_response(AgentErrorCode::INVALID_SERVER_RESPONSE);
}

Result<DeviceConfigurationRequestV1, json::Error> read_device_configuration_request(std::string_view body) {
  json::Source src(body);
  DeviceConfigurationRequestV1 request;
  // The record is read in place so that a token taken before a later failure is wiped here.
  if (auto read = json_codec(json::Tag<DeviceConfigurationRequestV1>{}).read(src, request); !read) {
    zeroize_secret_text(request.accessToken);
    return fail(std::move(read).error());
  }
  // A failure from src.finish() after a good record also fails the whole request, and its token is
  // wiped as well.
  if (auto end = src.finish(); !end) {
    zeroize_secret_text(request.accessToken);
    return fail(std::move(end).error());
  }
  return request;
}

Result<std::string, json::Error> write_device_configuration_request(const DeviceConfigurationRequestV1& request) {
  // Room for the worst case up front (every token byte escaped as \u00xx): a buffer that grew would
  // leave a copy of the token in the block it gave back.
  constexpr std::size_t kEnvelope = 64;
  // Each token byte takes at most 6 output bytes. A 100-byte token reserves 64 + 600 = 664 bytes;
  // a 5-byte token would give 94, so the floor of 128 applies.
  json::Writer writer(std::max<std::size_t>(128, kEnvelope + 6 * request.accessToken.size()));
  json_codec(json::Tag<DeviceConfigurationRequestV1>{}).write(writer, request);
  return std::move(writer).finish();
}

Result<std::string, json::Error> write_device_configuration_response(const DeviceConfigurationResponseV1& response) {
  // The response carries no token, so a small starting buffer that grows as needed is enough.
  json::Writer writer(128);
  json_codec(json::Tag<DeviceConfigurationResponseV1>{}).write(writer, response);
  return std::move(writer).finish();
}

Result<DeviceConfigurationResponseV1, json::Error> read_device_configuration_response(std::string_view body) {
  // Unlike the request, the response is parsed by from_json directly, since it holds no token to
  // wipe.
  return json::from_json<DeviceConfigurationResponseV1>(body);
}

}  // namespace brenvia::windows
