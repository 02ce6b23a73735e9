#include "agent-cloud/shipping_transport.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::cloud {
namespace {

constexpr std::string_view kPdfMagic = "%PDF-";

CloudError invalid() { return cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE); }

class EndpointShippingTransport final : public ShippingCloudTransport {
 public:
  explicit EndpointShippingTransport(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<HeldCloudResponse> get(std::string_view token, std::string_view path,
                                     std::optional<std::string_view> captured_header) const override {
    CloudRequestOptions options = json_request_options();
    if (captured_header) {
      options.accept = "application/pdf";
      options.captured_header = std::string(*captured_header);
      options.max_response_bytes = kMaxPdfReplyBytes;
    }
    return device_token_request_held(endpoint_, token, "GET", path, std::nullopt, options);
  }

  CloudResult<HeldCloudResponse> post_json(std::string_view token, std::string_view path,
                                           std::span<const std::uint8_t> body) const override {
    auto reply = device_token_request_held(endpoint_, token, "POST", path, body, json_request_options());
    if (reply) reply->captured_header_value.reset();
    return reply;
  }

  CloudResult<HeldCloudResponse> post_json_with_deadline(std::string_view token, std::string_view path,
                                                         std::span<const std::uint8_t> body,
                                                         std::chrono::nanoseconds budget) const override {
    CloudRequestOptions options = json_request_options();
    options.deadline = budget;
    auto reply = device_token_request_held(endpoint_, token, "POST", path, body, options);
    if (reply) reply->captured_header_value.reset();
    return reply;
  }

 private:
  CloudEndpoint endpoint_;
};

}  // namespace

std::shared_ptr<const ShippingCloudTransport> new_shipping_transport(const CloudEndpoint& endpoint) {
  return std::make_shared<EndpointShippingTransport>(endpoint);
}

std::shared_ptr<const ShippingCloudTransport> new_shipping_transport() {
  return new_shipping_transport(default_cloud_endpoint());
}

CloudResult<json::CanonicalTree> judge_shipping_envelope(std::string_view body) {
  auto envelope = read_api_response<json::CanonicalTree>(body);
  if (!envelope) return fail(invalid());
  return judge_envelope(CloudFamily::MachineShipping, std::move(*envelope));
}

CloudResult<ParcelLabelFile> judge_label_reply(HeldCloudResponse reply) {
  if (auto error = judge_status(CloudFamily::MachineShipping, reply.status)) return fail(std::move(*error));
  const std::string_view body = reply.body.view();
  if (!body.starts_with(kPdfMagic)) {
    // The cloud answers a refused download with its envelope instead of a file.
    auto judged = judge_shipping_envelope(body);
    if (!judged) return fail(std::move(judged).error());
    return fail(invalid());
  }
  if (body.size() > kMaxPdfReplyBytes) return fail(invalid());
  if (!reply.captured_header_value) return fail(invalid());
  const std::string_view announced = trim_white_space(*reply.captured_header_value);
  if (!is_hex64(announced)) return fail(invalid());
  auto digest = sha256_hex(body);
  if (!digest || *digest != ascii_lowercase(announced)) return fail(invalid());
  return ParcelLabelFile{std::move(reply.body), std::move(*digest)};
}

}  // namespace brenvia::cloud
