/*
 * Adapts a cloud endpoint to ShippingCloudTransport. Each call goes through
 * device_token_request_held with the device token. new_shipping_transport hands the adapter out as
 * a shared const pointer, for a given endpoint or for the default one.
 */
#include "agent-cloud/shipping_transport.hpp"

#include <utility>


namespace brenvia::cloud {
namespace {

class EndpointShippingTransport final : public ShippingCloudTransport {
 public:
  explicit EndpointShippingTransport(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<HeldCloudResponse> get(std::string_view token, std::string_view path,
                                     std::optional<std::string_view> captured_header) const override {
    CloudRequestOptions options = json_request_options();
    // With a header to capture, the request asks for a PDF, records that header and raises the
    // reply cap to kMaxPdfReplyBytes. Without one it uses the plain JSON options.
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
    // Any captured header value is dropped, so callers of a JSON post never see one.
    if (reply) reply->captured_header_value.reset();
    return reply;
  }

  CloudResult<HeldCloudResponse> post_json_with_deadline(std::string_view token, std::string_view path,
                                                         std::span<const std::uint8_t> body,
                                                         std::chrono::nanoseconds budget) const override {
    CloudRequestOptions options = json_request_options();
    // The same as post_json apart from the deadline, which limits the whole request to the given
    // budget.
    options.deadline = budget;
    auto reply = device_token_request_held(endpoint_, token, "POST", path, body, options);
    if (reply) reply->captured_header_value.reset();
    return reply;
  }

 private:
  // Copied at construction and only read afterwards.
  CloudEndpoint endpoint_;
};

}  // namespace

std::shared_ptr<const ShippingCloudTransport> new_shipping_transport(const CloudEndpoint& endpoint) {
  return std::make_shared<EndpointShippingTransport>(endpoint);
}

std::shared_ptr<const ShippingCloudTransport> new_shipping_transport() {
  return new_shipping_transport(default_cloud_endpoint());
}

}  // namespace brenvia::cloud
