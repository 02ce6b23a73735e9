// Judging machine-shipping replies: pure functions of the status, body and captured header, kept apart from
// the transport so that the fuzz target reaches them without a network engine.
#include "agent-cloud/shipping_transport.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::cloud {
namespace {

constexpr std::string_view kPdfMagic = "%PDF-";

CloudError invalid() { return cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE); }

}  // namespace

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
