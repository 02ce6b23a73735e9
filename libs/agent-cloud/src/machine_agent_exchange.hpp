// What the "/machine-agent" endpoint operations share: the command identifier forms, the body limit check
// and one POST judged by the machine-agent family.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_reply.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-core/ascii.hpp"
#include "erp_request_support.hpp"

namespace brenvia::cloud::detail {

inline CloudError invalid_request() { return cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// 1 to 26 characters of Crockford's upper-case base-32 alphabet (digits, A-Z without I, L, O, U): the form
// of a command identifier on the diagnostics and preview paths.
inline bool is_crockford_command_id(std::string_view command_id) noexcept {
  if (command_id.empty() || command_id.size() > 26) return false;
  return std::all_of(command_id.begin(), command_id.end(), [](char c) {
    return is_ascii_digit(c) || (is_ascii_upper(c) && c != 'I' && c != 'L' && c != 'O' && c != 'U');
  });
}

// The record written as compact JSON, refused (INVALID_SERVER_RESPONSE) when it cannot be written or is
// longer than `limit` bytes.
template <class T>
CloudResult<std::string> write_limited_body(const T& record, std::size_t limit) {
  auto body = write_body(record);
  if (!body) return fail(std::move(body).error());
  if (body->size() > limit) return fail(invalid_request());
  return std::move(*body);
}

// One POST through machine_agent_request with the already checked, trimmed token, judged by the
// machine-agent family: 401/403, 409, other non-2xx by status; a 2xx body as the envelope around T.
template <class T>
CloudResult<T> machine_agent_post(const CloudEndpoint& endpoint, std::string_view trimmed_token,
                                  std::string_view path, std::span<const std::uint8_t> body,
                                  std::string_view content_type, std::uint64_t max_reply_bytes) {
  auto response = machine_agent_request(endpoint, trimmed_token, "POST", path, body, content_type, max_reply_bytes);
  if (!response) return fail(std::move(response).error());
  if (auto error = judge_status(CloudFamily::MachineAgent, response->status)) return fail(std::move(*error));
  return judge_machine_agent_reply<T>(response->body);
}

// The JSON form: token and path checks (CONFIGURATION_MISSING), the body written within its limit
// (INVALID_SERVER_RESPONSE), then the exchange with a 1 MiB reply limit.
template <class T, class Body>
CloudResult<T> machine_agent_post_record(const CloudEndpoint& endpoint, std::string_view token,
                                         std::string_view path, const Body& record, std::size_t body_limit) {
  auto trimmed = check_machine_agent_target(token, path);
  if (!trimmed) return fail(std::move(trimmed).error());
  auto body = write_limited_body(record, body_limit);
  if (!body) return fail(std::move(body).error());
  return machine_agent_post<T>(endpoint, *trimmed, path, body_bytes(*body), "application/json", kMaxJsonReplyBytes);
}

}  // namespace brenvia::cloud::detail
