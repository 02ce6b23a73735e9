/*
 * Builds and sends the authenticated cloud requests. `new_exchange` checks the base URL and fills
 * the fields both engines share. `machine_agent_request` and `run_device_token_request` add their
 * own checks, time-outs and header block (bearer token, content type, accept, client version),
 * then call `perform_exchange`. A device-token request may run under a RequestDeadline: each phase
 * is clamped to the time left, and the deadline is checked again after a successful exchange. The
 * overloads without an endpoint use `default_cloud_endpoint()`.
 */
#include "agent-cloud/cloud_request.hpp"

#include <algorithm>

#include "agent-core/ascii.hpp"
#include "agent-core/build_config.hpp"
#include "agent-core/unicode.hpp"
#include "http_exchange.hpp"

namespace brenvia::cloud {
namespace {

// Each helper builds a CloudError with only its code set.
CloudError unavailable() { return cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE); }
CloudError invalid() { return cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE); }
CloudError missing() { return cloud_error(AgentErrorCode::CONFIGURATION_MISSING); }

// The token is judged as given, not trimmed: within kMaxDeviceTokenBytes, not blank and free of
// control characters.
bool is_valid_device_token(std::string_view token) {
  return token.size() <= kMaxDeviceTokenBytes && !is_blank(token) && !contains_control(token);
}

// Printable ASCII without the space, 0x21 to 0x7e; an empty string passes.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// Letters, digits and hyphens only; an empty string passes, so callers check for emptiness
// themselves.
bool is_header_name(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// The parts of an exchange both engines fill the same way. Fails with INVALID_SERVER_RESPONSE when the base
// URL is refused.
CloudResult<detail::ExchangeRequest> new_exchange(const CloudEndpoint& endpoint, std::string_view method,
                                                  std::string_view path) {
  const auto base = validate_cloud_base_url(endpoint.base_url, endpoint.environment);
  if (!base) return fail(invalid());
  detail::ExchangeRequest exchange;
  exchange.base = *base;
  exchange.method = std::string(method);
  exchange.object_name = object_name(*base, path);
  // The extra CA file is passed on only outside production, so a production endpoint never uses
  // one, whatever it holds.
  if (endpoint.environment != "production") exchange.extra_ca_file = endpoint.extra_ca_file;
  exchange.resolve_ms = endpoint.timeouts.resolve_ms;
  exchange.connect_ms = endpoint.timeouts.connect_ms;
  exchange.stop_requested = endpoint.stop_requested;
  return exchange;
}

}  // namespace

CloudRequestOptions json_request_options() { return CloudRequestOptions{}; }

RequestDeadline RequestDeadline::starting_now(std::chrono::nanoseconds budget) {
  return RequestDeadline{std::chrono::steady_clock::now(), budget};
}

std::int64_t RequestDeadline::time_left_ms(std::chrono::steady_clock::time_point now) const {
  // Elapsed time is never negative, so a `now` before `start` cannot lengthen the budget.
  const auto elapsed = std::max(now - start, std::chrono::steady_clock::duration::zero());
  const auto left = budget - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  // Truncated to whole milliseconds: 1.9 ms left gives 1, and 0.9 ms gives 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
}

Result<void, CloudError> check_deadline(const RequestDeadline& deadline) {
  // Less than one whole millisecond left counts as the backend being unavailable.
  if (deadline.time_left_ms() < 1) return fail(unavailable());
  return {};
}

Result<std::int32_t, CloudError> clamp_to_deadline(const RequestDeadline& deadline, std::int64_t value_ms) {
  const std::int64_t left = deadline.time_left_ms();
  if (left < 1 || value_ms <= 0) return fail(unavailable());
  // The smallest of time left, requested value and INT32_MAX: 4000 ms left and a 10000 ms value
  // give 4000. A requested value of zero or less fails.
  return static_cast<std::int32_t>(std::min({left, value_ms, std::int64_t{INT32_MAX}}));
}

// The token is validated untrimmed, then returned trimmed; failure means CONFIGURATION_MISSING.
Result<std::string_view, CloudError> check_device_token(std::string_view token) {
  if (!is_valid_device_token(token)) return fail(missing());
  return trim_white_space(token);
}

// Unlike `check_device_token`, this checks the trimmed form, so surrounding white space does not
// count toward the size limit.
Result<std::string_view, CloudError> check_trimmed_device_token(std::string_view token) {
  const std::string_view trimmed = trim_white_space(token);
  if (trimmed.empty() || trimmed.size() > kMaxDeviceTokenBytes || contains_control(trimmed)) return fail(missing());
  return trimmed;
}

// The path must lie under "/machine-agent/" and contain no "?", "#" or backslash; every failure is
// CONFIGURATION_MISSING.
Result<std::string_view, CloudError> check_machine_agent_target(std::string_view token, std::string_view path) {
  auto trimmed = check_device_token(token);
  if (!trimmed) return trimmed;
  if (path.size() < 15 || !path.starts_with("/machine-agent/") ||
      path.find_first_of("?#\\") != std::string_view::npos) {
    return fail(missing());
  }
  return trimmed;
}

CloudResult<CloudResponse> machine_agent_request(const CloudEndpoint& endpoint, std::string_view token,
                                                 std::string_view method, std::string_view path,
                                                 std::span<const std::uint8_t> body, std::string_view content_type,
                                                 std::uint64_t max_response_bytes) {
  // A body of 2^32 bytes or more is refused.
  if (body.size() >= (std::uint64_t{1} << 32)) return fail(invalid());
  if (content_type.empty() || contains_control(content_type)) return fail(invalid());
  auto exchange = new_exchange(endpoint, method, path);
  if (!exchange) return fail(std::move(exchange).error());
  // Machine-agent requests take no deadline: their send/receive pause limit always comes from
  // `machine_agent_io_ms`.
  exchange->io_ms = endpoint.timeouts.machine_agent_io_ms;
  exchange->max_response_bytes = max_response_bytes;
  exchange->body = body;
  SecretBuffer& block = exchange->header_block;
  // Evaluation stops at the first append that fails, and any failure refuses the whole request.
  const bool written = detail::append_bearer_line(block, token) &&
                       detail::append_header_line(block, "Content-Type", content_type) &&
                       detail::append_header_line(block, "Accept", "*/*") &&
                       detail::append_header_line(block, kClientVersionHeader, build::kProductVersion);
  if (!written) return fail(invalid());
  return detail::perform_exchange(*exchange);
}

namespace {

// The device-token exchange; `held_body` (or none) receives the reply body instead of CloudResponse::body.
CloudResult<CloudResponse> run_device_token_request(const CloudEndpoint& endpoint, std::string_view token,
                                                    std::string_view method, std::string_view path,
                                                    std::optional<std::span<const std::uint8_t>> body,
                                                    const CloudRequestOptions& options, SecretBuffer* held_body) {
  // The deadline starts before validation, so the time spent checking counts against the budget.
  std::optional<RequestDeadline> deadline;
  if (options.deadline) {
    deadline = RequestDeadline::starting_now(*options.deadline);
    if (auto left = check_deadline(*deadline); !left) return fail(std::move(left).error());
  }
  // Here a bad token or option is INVALID_SERVER_RESPONSE, not the CONFIGURATION_MISSING that
  // `check_device_token` gives.
  if (!is_valid_device_token(token)) return fail(invalid());
  if (options.content_type.empty()) return fail(invalid());
  // A missing body is allowed; a present one must fit `max_request_bytes`.
  if (body && body->size() > options.max_request_bytes) return fail(invalid());
  if (contains_control(options.content_type)) return fail(invalid());
  if (options.accept.empty() || !is_visible_ascii(options.accept)) return fail(invalid());
  if (options.captured_header && (options.captured_header->empty() || !is_header_name(*options.captured_header))) {
    return fail(invalid());
  }
  auto exchange = new_exchange(endpoint, method, path);
  if (!exchange) return fail(std::move(exchange).error());

  // Without a deadline, the caller's `timeout_ms` is the send/receive limit.
  exchange->io_ms = options.timeout_ms;
  if (deadline) {
    // Each phase gets at most the time left. The session takes the caller's send/receive value (it must be
    // positive); the request then replaces it with the fixed one.
    auto resolve = clamp_to_deadline(*deadline, endpoint.timeouts.resolve_ms);
    auto connect = clamp_to_deadline(*deadline, endpoint.timeouts.connect_ms);
    // Only the success of this clamp is used, to require a positive `timeout_ms` and time left;
    // its value is not stored.
    auto session_io = clamp_to_deadline(*deadline, options.timeout_ms);
    if (!resolve || !connect || !session_io) return fail(unavailable());
    auto io = clamp_to_deadline(*deadline, endpoint.timeouts.deadline_io_ms);
    if (!io) return fail(unavailable());
    exchange->resolve_ms = *resolve;
    exchange->connect_ms = *connect;
    exchange->io_ms = *io;
    exchange->deadline = deadline;
  }
  exchange->max_response_bytes = options.max_response_bytes;
  exchange->body = body;
  exchange->captured_header = options.captured_header;
  exchange->held_body = held_body;

  SecretBuffer& block = exchange->header_block;
  bool written = detail::append_bearer_line(block, token) &&
                 detail::append_header_line(block, "Accept", options.accept);
  // Content-Type is sent only with a body.
  if (written && body) written = detail::append_header_line(block, "Content-Type", options.content_type);
  written = written && detail::append_header_line(block, kClientVersionHeader, build::kProductVersion);
  if (!written) return fail(invalid());

  auto response = detail::perform_exchange(*exchange);
  // A reply that arrives after the deadline has run out is still reported as unavailable; a failed
  // exchange is returned unchanged.
  if (response && deadline) {
    if (auto left = check_deadline(*deadline); !left) return fail(std::move(left).error());
  }
  return response;
}

}  // namespace

CloudResult<CloudResponse> device_token_request(const CloudEndpoint& endpoint, std::string_view token,
                                                std::string_view method, std::string_view path,
                                                std::optional<std::span<const std::uint8_t>> body,
                                                const CloudRequestOptions& options) {
  return run_device_token_request(endpoint, token, method, path, body, options, nullptr);
}

CloudResult<HeldCloudResponse> device_token_request_held(const CloudEndpoint& endpoint, std::string_view token,
                                                         std::string_view method, std::string_view path,
                                                         std::optional<std::span<const std::uint8_t>> body,
                                                         const CloudRequestOptions& options) {
  // The reply body goes into `held.body`, not CloudResponse::body; status and captured header are
  // then copied across.
  HeldCloudResponse held;
  auto response = run_device_token_request(endpoint, token, method, path, body, options, &held.body);
  if (!response) return fail(std::move(response).error());
  held.status = response->status;
  held.captured_header_value = std::move(response->captured_header_value);
  return held;
}

CloudResult<CloudResponse> json_request(const CloudEndpoint& endpoint, std::string_view token, std::string_view method,
                                        std::string_view path, std::optional<std::span<const std::uint8_t>> body) {
  auto response = device_token_request(endpoint, token, method, path, body, json_request_options());
  // JSON requests never hand a captured header value back to the caller.
  if (response) response->captured_header_value.reset();
  return response;
}

CloudResult<CloudResponse> json_post_with_deadline(const CloudEndpoint& endpoint, std::string_view token,
                                                   std::string_view path,
                                                   std::optional<std::span<const std::uint8_t>> body,
                                                   std::chrono::nanoseconds budget) {
  // The budget starts inside `run_device_token_request`, not here.
  CloudRequestOptions options = json_request_options();
  options.deadline = budget;
  auto response = device_token_request(endpoint, token, "POST", path, body, options);
  if (response) response->captured_header_value.reset();
  return response;
}

// This and the overloads below use the build's default endpoint, which has no stop hook.
CloudResult<CloudResponse> machine_agent_request(std::string_view token, std::string_view method, std::string_view path,
                                                 std::span<const std::uint8_t> body, std::string_view content_type,
                                                 std::uint64_t max_response_bytes) {
  return machine_agent_request(default_cloud_endpoint(), token, method, path, body, content_type, max_response_bytes);
}

CloudResult<CloudResponse> device_token_request(std::string_view token, std::string_view method, std::string_view path,
                                                std::optional<std::span<const std::uint8_t>> body,
                                                const CloudRequestOptions& options) {
  return device_token_request(default_cloud_endpoint(), token, method, path, body, options);
}

CloudResult<CloudResponse> json_request(std::string_view token, std::string_view method, std::string_view path,
                                        std::optional<std::span<const std::uint8_t>> body) {
  return json_request(default_cloud_endpoint(), token, method, path, body);
}

CloudResult<CloudResponse> json_post_with_deadline(std::string_view token, std::string_view path,
                                                   std::optional<std::span<const std::uint8_t>> body,
                                                   std::chrono::nanoseconds budget) {
  return json_post_with_deadline(default_cloud_endpoint(), token, path, body, budget);
}

}  // namespace brenvia::cloud
