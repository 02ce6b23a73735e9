// The two cloud request engines and the checks the endpoint operations run before them.
//
// The engines stand in for the WinHTTP exchange on libcurl and keep its observable behaviour:
// - one exchange per call on its own easy handle: no retry, no connection reuse, no cache;
// - no proxy (proxy environment variables are ignored), no redirect followed (a 3xx is returned as a status);
// - HTTP/1.1; on https TLS 1.2 only, with peer and host verification always on against the system store
//   (plus one extra CA file in non-production builds);
// - the resolve, connect, send and receive time-outs, each clamped to a deadline when one is given;
// - an overall limit on every exchange, the sum of those four time-outs (a drip of bytes that never pauses
//   long enough for one of them still ends), and the endpoint's stop flag, which abandons the exchange in
//   flight and refuses new ones (both BACKEND_UNAVAILABLE);
// - exactly the header block of the endpoint form (no Expect:, no default Content-Type; the platform adds
//   only Host, Content-Length and the user agent), zeroed right after the send, failed or not;
// - the reply size limit enforced while receiving: the exchange is cut off as soon as the bytes held plus the
//   bytes arriving would pass the limit, before they are kept;
// - the value of one named reply header captured as WinHTTP's 128-unit buffer would hold it.
// The HTTP status never makes an engine fail; judging it belongs to the endpoint operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-core/secret.hpp"

namespace brenvia::cloud {

inline constexpr std::uint64_t kMaxJsonReplyBytes = 1'048'576;
inline constexpr std::uint64_t kMaxPdfReplyBytes = 20'971'520;
inline constexpr std::uint64_t kMaxDeviceTokenRequestBytes = 16'777'216;
inline constexpr std::size_t kMaxDeviceTokenBytes = 8192;

// Options of one device_token_request call.
struct CloudRequestOptions {
  // Budget for the whole request; none: the fixed time-outs alone bound it.
  std::optional<std::chrono::nanoseconds> deadline;
  std::string accept = "application/json";
  std::string content_type = "application/json";
  // Name of the one reply header whose value the caller wants.
  std::optional<std::string> captured_header;
  std::uint64_t max_response_bytes = kMaxJsonReplyBytes;
  std::uint64_t max_request_bytes = kMaxDeviceTokenRequestBytes;
  // Send and receive time-out; 0 or below means none (with a deadline it must be positive).
  std::int32_t timeout_ms = 10000;
};

// The options of json_request and json_post_with_deadline.
CloudRequestOptions json_request_options();

// A completed exchange, whatever its status.
struct CloudResponse {
  std::uint32_t status = 0;
  std::string body;
  std::optional<std::string> captured_header_value;
};

// A completed exchange whose body was received into memory that is wiped when released (shipping replies:
// label PDFs and the records around them).
struct HeldCloudResponse {
  std::uint32_t status = 0;
  SecretBuffer body;
  std::optional<std::string> captured_header_value;
};

// The start of a request and its budget.
struct RequestDeadline {
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds budget{0};

  static RequestDeadline starting_now(std::chrono::nanoseconds budget);
  // Whole milliseconds left, rounded down; 0 when the budget is spent.
  std::int64_t time_left_ms(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
};

// BACKEND_UNAVAILABLE when less than one whole millisecond is left.
Result<void, CloudError> check_deadline(const RequestDeadline& deadline);
// The smaller of the time left and `value_ms`; BACKEND_UNAVAILABLE when nothing is left or the value is not
// positive.
Result<std::int32_t, CloudError> clamp_to_deadline(const RequestDeadline& deadline, std::int64_t value_ms);

// ---- Prechecks of the endpoint operations (CONFIGURATION_MISSING on failure) ----------------------------

// The token as given: at most 8192 bytes, not blank, no control character. Gives the trimmed token.
Result<std::string_view, CloudError> check_device_token(std::string_view token);
// The token trimmed of white space: 1 to 8192 bytes, no control character. Gives the trimmed token.
Result<std::string_view, CloudError> check_trimmed_device_token(std::string_view token);
// check_device_token, then the machine-agent path: at least 15 bytes, starting "/machine-agent/", without
// "?", "#" or "\". Gives the trimmed token.
Result<std::string_view, CloudError> check_machine_agent_target(std::string_view token, std::string_view path);

// ---- Engines --------------------------------------------------------------------------------------------

// Every "/machine-agent" exchange. Sends Authorization, Content-Type, Accept: */* and the client version;
// the body is always sent as given, even when empty.
CloudResult<CloudResponse> machine_agent_request(const CloudEndpoint& endpoint, std::string_view token,
                                                 std::string_view method, std::string_view path,
                                                 std::span<const std::uint8_t> body, std::string_view content_type,
                                                 std::uint64_t max_response_bytes);
CloudResult<CloudResponse> machine_agent_request(std::string_view token, std::string_view method, std::string_view path,
                                                 std::span<const std::uint8_t> body, std::string_view content_type,
                                                 std::uint64_t max_response_bytes);

// Every other family. An absent body sends no request data and no Content-Type header.
CloudResult<CloudResponse> device_token_request(const CloudEndpoint& endpoint, std::string_view token,
                                                std::string_view method, std::string_view path,
                                                std::optional<std::span<const std::uint8_t>> body,
                                                const CloudRequestOptions& options);
CloudResult<CloudResponse> device_token_request(std::string_view token, std::string_view method, std::string_view path,
                                                std::optional<std::span<const std::uint8_t>> body,
                                                const CloudRequestOptions& options);

// device_token_request with the reply body received into a wiping buffer, reserved once when the reply
// announces its length within the limit.
CloudResult<HeldCloudResponse> device_token_request_held(const CloudEndpoint& endpoint, std::string_view token,
                                                         std::string_view method, std::string_view path,
                                                         std::optional<std::span<const std::uint8_t>> body,
                                                         const CloudRequestOptions& options);

// device_token_request with the JSON options; the captured header is dropped.
CloudResult<CloudResponse> json_request(const CloudEndpoint& endpoint, std::string_view token, std::string_view method,
                                        std::string_view path, std::optional<std::span<const std::uint8_t>> body);
CloudResult<CloudResponse> json_request(std::string_view token, std::string_view method, std::string_view path,
                                        std::optional<std::span<const std::uint8_t>> body);
// A POST with the JSON options under a budget for the whole request.
CloudResult<CloudResponse> json_post_with_deadline(const CloudEndpoint& endpoint, std::string_view token,
                                                   std::string_view path,
                                                   std::optional<std::span<const std::uint8_t>> body,
                                                   std::chrono::nanoseconds budget);
CloudResult<CloudResponse> json_post_with_deadline(std::string_view token, std::string_view path,
                                                   std::optional<std::span<const std::uint8_t>> body,
                                                   std::chrono::nanoseconds budget);

// A text as the bytes of a request body.
inline std::span<const std::uint8_t> body_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace brenvia::cloud
