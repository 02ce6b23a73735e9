// What the ERP-side endpoint operations share: writing a request record as the body, and one JSON exchange
// judged by a family's tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_reply.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-json/codec.hpp"

namespace brenvia::cloud::detail {

// A body that cannot be written (a text that is not UTF-8) is INVALID_SERVER_RESPONSE; nothing is sent.
template <class T>
CloudResult<std::string> write_body(const T& record) {
  auto text = json::to_json(record);
  if (!text) return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return std::move(*text);
}

// json_request with the token as given, then the family's status table, the envelope around T, success,
// code and data. `body` none sends no body at all; an empty text sends an empty JSON body.
template <class T>
CloudResult<T> exchange_json(const CloudEndpoint& endpoint, CloudFamily family, std::string_view token,
                             std::string_view method, std::string_view path, const std::optional<std::string>& body) {
  std::optional<std::span<const std::uint8_t>> bytes;
  if (body) bytes = body_bytes(*body);
  auto response = json_request(endpoint, token, method, path, bytes);
  if (!response) return fail(std::move(response).error());
  return judge_reply<T>(family, *response);
}

// The same, with the record written as the body first.
template <class T, class Body>
CloudResult<T> post_record(const CloudEndpoint& endpoint, CloudFamily family, std::string_view token,
                           std::string_view method, std::string_view path, const Body& record) {
  auto body = write_body(record);
  if (!body) return fail(std::move(body).error());
  return exchange_json<T>(endpoint, family, token, method, path, std::optional<std::string>(std::move(*body)));
}

}  // namespace brenvia::cloud::detail
