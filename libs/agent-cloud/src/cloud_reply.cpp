/*
 * Turns a cloud HTTP status or the code of a failed API envelope into an AgentErrorCode error for
 * one request family. `judge_status` returns nothing for any 2xx status and an error otherwise.
 * `judge_failed_envelope` always returns an error. Both classify 401/403 as authorization and
 * 408/425/429 as transient, and each family decides what those and the other codes mean.
 * Machine-shipping errors also carry the numeric status or code, and a 5xx envelope may add its
 * trace id.
 */
#include "agent-cloud/cloud_reply.hpp"

#include <algorithm>

#include "agent-core/unicode.hpp"

namespace brenvia::cloud {
namespace {

using Code = AgentErrorCode;

// Longest trace id kept, in bytes.
constexpr std::size_t kMaxTraceIdBytes = 128;

// 401 or 403: the request's authorization was refused.
bool is_auth(std::int64_t value) { return value == 401 || value == 403; }
// 408, 425 or 429: statuses treated as temporary, not as a refusal.
bool is_transient(std::int64_t value) { return value == 408 || value == 425 || value == 429; }

// The trace id of a machine-shipping failure: "traceId" of an object payload, 1 to 128 bytes, no control
// character.
std::optional<std::string> shipping_trace_id(const json::CanonicalTree* data) {
  // Data that is not an object, or has no string "traceId", yields no id. An id that breaks the
  // rules is dropped and does not turn the error into another one.
  if (data == nullptr || data->as_object() == nullptr) return std::nullopt;
  const json::CanonicalTree* value = data->find("traceId");
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  const std::string& text = *value->as_string();
  if (text.empty() || text.size() > kMaxTraceIdBytes || contains_control(text)) return std::nullopt;
  return text;
}

}  // namespace

// Any status from 200 to 299 is success and yields no error.
std::optional<CloudError> judge_status(CloudFamily family, std::uint32_t status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  const std::int64_t s = status;
  switch (family) {
    case CloudFamily::DeviceAuthorization:
      // Device authorization tells only refused authorization from anything else, so a 404 counts
      // as backend unavailable.
      return cloud_error(is_auth(s) ? Code::AUTHORIZATION_REJECTED : Code::BACKEND_UNAVAILABLE);
    case CloudFamily::MachineAgent:
      if (is_auth(s)) return cloud_error(Code::AUTHORIZATION_REJECTED);
      if (s == 409) return cloud_error(Code::COMMAND_CONFLICT);
      return cloud_error(Code::BACKEND_UNAVAILABLE);
    case CloudFamily::ErpSync:
      if (is_auth(s)) return cloud_error(Code::AUTHORIZATION_REJECTED);
      // Every status of 500 or more is unavailable here, while 400 or 404 becomes
      // ERP_SYNC_REJECTED.
      if (is_transient(s) || s >= 500) return cloud_error(Code::BACKEND_UNAVAILABLE);
      return cloud_error(Code::ERP_SYNC_REJECTED);
    case CloudFamily::ErpConfiguration:
      if (is_auth(s)) return cloud_error(Code::AUTHORIZATION_REJECTED);
      // A 404 or 409 means the ERP configuration is missing; any other failure is unavailable.
      if (s == 404 || s == 409) return cloud_error(Code::ERP_CONFIGURATION_MISSING);
      return cloud_error(Code::BACKEND_UNAVAILABLE);
    case CloudFamily::StagingExchange:
      if (is_auth(s)) return cloud_error(Code::AUTHORIZATION_REJECTED);
      // Only 500–599 count as unavailable here, so a status of 600 or above is judged a rejected
      // request.
      if (is_transient(s) || (s >= 500 && s <= 599)) return cloud_error(Code::BACKEND_UNAVAILABLE);
      return cloud_error(Code::BACKEND_REQUEST_REJECTED);
    case CloudFamily::MachineShipping: {
      // The status travels with every machine-shipping refusal. Statuses are three digits on the wire.
      const auto backend = static_cast<std::int32_t>(std::min<std::int64_t>(s, INT32_MAX));
      if (is_auth(s)) return cloud_error(Code::AUTHORIZATION_REJECTED, backend);
      if (is_transient(s) || s >= 500) return cloud_error(Code::BACKEND_UNAVAILABLE, backend);
      return cloud_error(Code::BACKEND_REQUEST_REJECTED, backend);
    }
  }
  // Reached only for a family value outside the listed cases.
  return cloud_error(Code::BACKEND_UNAVAILABLE);
}

CloudError judge_failed_envelope(CloudFamily family, std::int32_t code, const json::CanonicalTree* data) {
  const std::int64_t c = code;
  switch (family) {
    case CloudFamily::DeviceAuthorization:
      // The envelope code does not matter for device authorization; every failed envelope is
      // unavailable.
      return cloud_error(Code::BACKEND_UNAVAILABLE);
    case CloudFamily::MachineAgent:
      if (is_auth(c)) return cloud_error(Code::AUTHORIZATION_REJECTED);
      if (c == 409) return cloud_error(Code::COMMAND_CONFLICT);
      return cloud_error(Code::BACKEND_UNAVAILABLE);
    case CloudFamily::ErpSync:
      if (is_auth(c)) return cloud_error(Code::AUTHORIZATION_REJECTED);
      if (is_transient(c) || (c >= 500 && c <= 599)) return cloud_error(Code::BACKEND_UNAVAILABLE);
      return cloud_error(Code::ERP_SYNC_REJECTED);
    case CloudFamily::ErpConfiguration:
      if (is_auth(c)) return cloud_error(Code::AUTHORIZATION_REJECTED);
      if (c == 404 || c == 409) return cloud_error(Code::ERP_CONFIGURATION_MISSING);
      return cloud_error(Code::BACKEND_UNAVAILABLE);
    case CloudFamily::StagingExchange: {
      // A negative code is judged as 0 and so ends up as a rejected request.
      const std::int64_t judged = c < 0 ? 0 : c;
      if (is_auth(judged)) return cloud_error(Code::AUTHORIZATION_REJECTED);
      if (is_transient(judged) || (judged >= 500 && judged <= 599)) return cloud_error(Code::BACKEND_UNAVAILABLE);
      return cloud_error(Code::BACKEND_REQUEST_REJECTED);
    }
    case CloudFamily::MachineShipping:
      // A code outside 1–599 makes the envelope itself invalid, and no code is attached.
      if (c <= 0 || c >= 600) return cloud_error(Code::INVALID_SERVER_RESPONSE);
      if (is_auth(c)) return cloud_error(Code::AUTHORIZATION_REJECTED, code);
      if (is_transient(c)) return cloud_error(Code::BACKEND_UNAVAILABLE, code);
      // Only here is a trace id attached. Code 502 with data {"traceId":"abc"} gives
      // BACKEND_UNAVAILABLE, 502 and "abc"; 408/425/429 are handled above and carry none.
      if (c >= 500) return cloud_error(Code::BACKEND_UNAVAILABLE, code, shipping_trace_id(data));
      return cloud_error(Code::BACKEND_REQUEST_REJECTED, code);
  }
  return cloud_error(Code::BACKEND_UNAVAILABLE);
}

}  // namespace brenvia::cloud
