// One HTTP exchange on libcurl: the part of both engines below their checks and header blocks.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-core/secret.hpp"

namespace brenvia::cloud::detail {

class TrustStoreCache;

// Appends "Name: value" CR LF. Refuses a value holding CR, LF or NUL, which would split the line.
bool append_header_line(SecretBuffer& block, std::string_view name, std::string_view value);
// Appends "Authorization: Bearer <token>" CR LF straight into the block: the token is never copied into
// memory that is freed without being wiped. Refuses a token holding CR, LF or NUL.
bool append_bearer_line(SecretBuffer& block, std::string_view token);

struct ExchangeRequest {
  CloudBaseUrl base;
  std::string method;
  std::string object_name;
  // Header lines, each ending in CR LF. Overwritten with zeros right after the send, failed or not.
  SecretBuffer header_block;
  // None: no request data at all.
  std::optional<std::span<const std::uint8_t>> body;
  // Extra trusted CA file (non-production only); empty for the system store alone.
  std::string extra_ca_file;
  // Where the parsed trust store is kept between exchanges; none: the process's own cache.
  TrustStoreCache* trust_stores = nullptr;
  // Resolve and connect time-outs (the TLS handshake included); 0 or below: none.
  std::int32_t resolve_ms = 0;
  std::int32_t connect_ms = 0;
  // Longest pause in sending or receiving; 0 or below: none.
  std::int32_t io_ms = 0;
  // When set, the exchange ends with BACKEND_UNAVAILABLE once less than a millisecond of it is left.
  std::optional<RequestDeadline> deadline;
  std::uint64_t max_response_bytes = 0;
  std::optional<std::string> captured_header;
  // The caller's stop flag, or none: see CloudEndpoint::stop_requested.
  const std::atomic<bool>* stop_requested = nullptr;
  // When set, the reply body is received here instead of into CloudResponse::body: reserved once from an
  // announced Content-Length within the limit, so no unwiped copy is left behind by growing.
  SecretBuffer* held_body = nullptr;
  // When set, the body of a 200 reply is handed here piece by piece instead (each piece checked against
  // max_response_bytes before it is handed on: over it, INVALID_SERVER_RESPONSE), and the body of any other
  // status is not read at all. A sink that answers false ends the exchange: body_sink_failed is then set and
  // the result is BACKEND_UNAVAILABLE.
  std::function<bool(std::span<const std::uint8_t>)> body_sink;
  bool body_sink_failed = false;
  // The user agent of this request.
  std::string user_agent = std::string(kUserAgent);
  // False: the request carries no Accept header at all (the platform adds none by itself).
  bool send_accept = true;
  // Added to the overall limit, less where the send time-out is shorter than the receive time-out that io_ms
  // holds for both.
  std::int64_t extra_time_limit_ms = 0;
  // False: no overall limit at all, for a long download whose length a slow line sets (a person watches its
  // progress). The connect time-out, the pause limit (io_ms) and the stop flag still end it.
  bool overall_limit = true;
};

// The longest the whole exchange may take when it has an overall limit: resolve + connect + send + receive
// time-outs, a non-positive one counted with its production default, plus the request's extra time. Per-phase time-outs alone do not bound an exchange: a peer that sends
// one byte just before each pause runs out would keep it open for ever.
std::int64_t overall_time_limit_ms(const ExchangeRequest& request);

// Runs the exchange. BACKEND_UNAVAILABLE for any transport failure or time-out and when the stop flag is
// (or becomes) set, INVALID_SERVER_RESPONSE for a reply body over the limit.
CloudResult<CloudResponse> perform_exchange(ExchangeRequest& request);

// The captured value of a reply header as WinHTTP's 256-byte query buffer holds it: none when the value
// needs 128 or more UTF-16 units or is not valid UTF-8; otherwise trimmed of white space, none when empty.
std::optional<std::string> captured_header_value(std::string_view raw_value);

}  // namespace brenvia::cloud::detail
