// Judging a cloud reply: the HTTP status by the table of the endpoint's family, then (for a 2xx status) the
// body as the ApiResponseV1 envelope around the endpoint's payload record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::cloud {

// The reply envelope of every cloud endpoint. `data` is the payload; a missing key and null both mean none.
// Readers skip unknown keys; the array form [success, code, message] or [..., data] is accepted.
template <class T>
struct ApiResponseV1 {
  bool success = false;
  std::int32_t code = 0;
  std::string message;
  std::optional<T> data;

  friend bool operator==(const ApiResponseV1&, const ApiResponseV1&) = default;
};

template <class T>
const json::Record<ApiResponseV1<T>>& json_codec(json::Tag<ApiResponseV1<T>>) {
  using Envelope = ApiResponseV1<T>;
  static const json::Record<Envelope> codec = json::Record<Envelope>("ApiResponseV1", json::UnknownKeys::skip)
                                                 .array_form()
                                                 .field("success", &Envelope::success)
                                                 .field("code", &Envelope::code)
                                                 .field("message", &Envelope::message)
                                                 .field("data", &Envelope::data, json::Presence::optional_defaulted);
  return codec;
}

// Reads a whole reply body as the envelope of payload T: one value (at most 127 nested levels, the envelope
// included), then only JSON white space. Any failure means the body is unreadable.
template <class T>
Result<ApiResponseV1<T>, json::Error> read_api_response(std::string_view body) {
  return json::from_json<ApiResponseV1<T>>(body);
}

// The endpoint families with their own judging tables.
enum class CloudFamily : std::uint8_t {
  DeviceAuthorization,  // "/middleware-devices": the envelope is handed to the caller unjudged
  MachineAgent,         // "/machine-agent"
  ErpSync,              // "/external-database" uploads, sync runs, heartbeat, order review, customer documents
  ErpConfiguration,     // "/external-database/configuration"
  StagingExchange,      // "/machine-erp"
  MachineShipping,      // "/machine-shipping"
};

// The error of a status outside 200 to 299; none for a 2xx status.
std::optional<CloudError> judge_status(CloudFamily family, std::uint32_t status);

// The error of an envelope whose success is false, by its code. `data` is the envelope's payload as a free
// value where the family reads from it (the machine-shipping trace id); may be null. The device
// authorization family does not judge envelopes: it gives BACKEND_UNAVAILABLE here and its callers never ask.
CloudError judge_failed_envelope(CloudFamily family, std::int32_t code, const json::CanonicalTree* data = nullptr);

// A readable envelope: the payload when success is true and data is present, INVALID_SERVER_RESPONSE when
// data is absent, the family's error when success is false.
template <class T>
CloudResult<T> judge_envelope(CloudFamily family, ApiResponseV1<T> envelope) {
  if (!envelope.success) {
    const json::CanonicalTree* data = nullptr;
    if constexpr (std::is_same_v<T, json::CanonicalTree>) data = envelope.data ? &*envelope.data : nullptr;
    return fail(judge_failed_envelope(family, envelope.code, data));
  }
  if (!envelope.data) return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return std::move(*envelope.data);
}

// A whole reply of a family that judges envelopes: status, then the envelope around T (unreadable, including
// a payload T's reader refuses: INVALID_SERVER_RESPONSE), then success, code and data.
template <class T>
CloudResult<T> judge_reply(CloudFamily family, const CloudResponse& response) {
  if (auto error = judge_status(family, response.status)) return fail(std::move(*error));
  auto envelope = read_api_response<T>(response.body);
  if (!envelope) return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return judge_envelope(family, std::move(*envelope));
}

// The 2xx body of a machine-agent endpoint that answers with an envelope around T.
template <class T>
CloudResult<T> judge_machine_agent_reply(std::string_view body) {
  auto envelope = read_api_response<T>(body);
  if (!envelope) return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return judge_envelope(CloudFamily::MachineAgent, std::move(*envelope));
}

}  // namespace brenvia::cloud
