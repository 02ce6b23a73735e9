// The machine-shipping transport and reply judging: every "/machine-shipping" exchange goes through a
// ShippingCloudTransport, and every reply is judged by the machine-shipping table (the HTTP status travels
// in backend_code; an envelope with success false is judged by its code, and a 5xx envelope may carry the
// cloud's traceId). Reply bodies are held in wiping buffers: they carry shipments, addresses and labels.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/cloud_reply.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-core/secret.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::cloud {

inline constexpr std::string_view kLabelDigestHeader = "X-Label-SHA256";

// One exchange each, on the already checked and trimmed token. The implementation over the engine holds only
// the endpoint; tests put a recording one in its place.
class ShippingCloudTransport {
 public:
  virtual ~ShippingCloudTransport() = default;
  // A GET. Without a header name: JSON options (1 MiB reply). With one: asks for application/pdf, allows a
  // 20 MiB reply and captures that header's value.
  virtual CloudResult<HeldCloudResponse> get(std::string_view token, std::string_view path,
                                             std::optional<std::string_view> captured_header) const = 0;
  // A POST with a JSON body (possibly zero bytes), JSON options.
  virtual CloudResult<HeldCloudResponse> post_json(std::string_view token, std::string_view path,
                                                   std::span<const std::uint8_t> body) const = 0;
  // The same under a budget for the whole exchange.
  virtual CloudResult<HeldCloudResponse> post_json_with_deadline(std::string_view token, std::string_view path,
                                                                 std::span<const std::uint8_t> body,
                                                                 std::chrono::nanoseconds budget) const = 0;
};

// The transport over device_token_request to `endpoint` (copied; its stop flag must outlive the handle).
std::shared_ptr<const ShippingCloudTransport> new_shipping_transport(const CloudEndpoint& endpoint);
// The same to the build's endpoint.
std::shared_ptr<const ShippingCloudTransport> new_shipping_transport();

// A parcel's label as downloaded: the PDF (5 to 20,971,520 bytes, starting "%PDF-") and its SHA-256 as 64
// lower-case hexadecimal characters. The PDF lives in a wiping buffer.
struct ParcelLabelFile {
  SecretBuffer pdf;
  std::string sha256;
};

// A 2xx body as the envelope around a free value: unreadable: INVALID_SERVER_RESPONSE; success false: the
// envelope's code by the machine-shipping table; success true without data: INVALID_SERVER_RESPONSE.
CloudResult<json::CanonicalTree> judge_shipping_envelope(std::string_view body);

// A whole reply: the status, then the envelope, then the record read from data (a reader failure is
// INVALID_SERVER_RESPONSE; its text is dropped).
template <class T>
CloudResult<T> judge_shipping_reply(std::uint32_t status, std::string_view body) {
  if (auto error = judge_status(CloudFamily::MachineShipping, status)) return fail(std::move(*error));
  auto data = judge_shipping_envelope(body);
  if (!data) return fail(std::move(data).error());
  auto record = json::from_tree<T>(*data);
  if (!record) return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return std::move(*record);
}

// A label reply: the status; a body that does not start "%PDF-" is read as an envelope (a success envelope is
// no label: INVALID_SERVER_RESPONSE); then the size limit, the digest header (64 hexadecimal digits of either
// case once trimmed) and the digest of the body, computed in one pass. The body moves into the result.
CloudResult<ParcelLabelFile> judge_label_reply(HeldCloudResponse reply);

}  // namespace brenvia::cloud
