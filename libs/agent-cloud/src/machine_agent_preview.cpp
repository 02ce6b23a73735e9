/*
 * Serves label PDF previews under "/machine-agent/commands/<id>/": it fetches the preview source
 * snapshot, renews the preview lease, downloads the source PDF and uploads a rendered preview PDF.
 * The three JSON requests carry only the bridge session id, in a PreviewIdentifierBody. The
 * download checks that the reply starts like a PDF and returns it with its SHA-256 hex digest. The
 * upload builds a multipart/form-data body whose boundary is chosen from the clock and a
 * process-wide counter, so that it does not occur in the PDF bytes. The overload that takes a
 * clock and a counter lets the caller supply both.
 */
#include "agent-cloud/machine_agent_preview.hpp"

#include <algorithm>
#include <functional>

#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "agent-json/record.hpp"
#include "endpoint_paths.hpp"
#include "machine_agent_exchange.hpp"
#include "multipart_support.hpp"
#include "preview_upload_body.hpp"

namespace brenvia::cloud {
namespace {

using multipart::occurs_in;
using multipart::system_micros;

using detail::invalid_request;
using detail::is_crockford_command_id;

constexpr std::string_view kPdfMagic = "%PDF-";
constexpr std::string_view kCrLf = "\r\n";

// The body of the three JSON preview requests.
struct PreviewIdentifierBody {
  std::string bridge_session_id;
};

// The codec is built once, on the first call. It maps the single field to "bridgeSessionId" and
// refuses unknown keys when reading.
const json::Record<PreviewIdentifierBody>& json_codec(json::Tag<PreviewIdentifierBody>) {
  static const json::Record<PreviewIdentifierBody> codec =
      json::Record<PreviewIdentifierBody>("PreviewIdentifierBody", json::UnknownKeys::refuse)
          .field("bridgeSessionId", &PreviewIdentifierBody::bridge_session_id);
  return codec;
}

// Process-wide, for this upload only; the first value handed out is 1.
std::atomic<std::uint64_t> g_preview_boundary_counter{1};

// Only a minimum length and the "%PDF-" opening are checked; the rest of the file is not parsed.
bool looks_like_pdf(std::string_view bytes) {
  return bytes.size() >= kMinPreviewPdfBytes && bytes.substr(0, kPdfMagic.size()) == kPdfMagic;
}

// Unlike the diagnostics paths, the leaf has no slash of its own: "7K2" and "preview-lease" give
// "/machine-agent/commands/7K2/preview-lease".
std::string command_path(std::string_view command_id, std::string_view leaf) {
  std::string path = "/machine-agent/commands/";
  path.append(command_id).append("/").append(leaf);
  return path;
}

// Shared by the two JSON preview calls. The identifier is checked before it goes into the path;
// the session id is sent as given.
template <class T>
CloudResult<T> post_identifier(const CloudEndpoint& endpoint, std::string_view token,
                               std::string_view bridge_session_id, std::string_view command_id,
                               std::string_view leaf) {
  if (!is_crockford_command_id(command_id)) return fail(invalid_request());
  const std::string path = command_path(command_id, leaf);
  return detail::machine_agent_post_record<T>(endpoint, token, path,
                                              PreviewIdentifierBody{std::string(bridge_session_id)},
                                              kMaxPreviewIdentifierBodyBytes);
}

// An empty string counts as blank, because all_of holds on an empty range. Space and tab through
// CR (tab, LF, VT, FF, CR) count as blank.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

CloudResult<LabelPdfPreviewSourceSnapshotV1> CloudLabelPreview::fetch_label_preview_source(
    std::string_view device_token, std::string_view bridge_session_id, std::string_view command_id) const {
  return post_identifier<LabelPdfPreviewSourceSnapshotV1>(endpoint_, device_token, bridge_session_id, command_id,
                                                          "preview-source");
}

CloudResult<LabelPdfPreviewLeaseV1> CloudLabelPreview::renew_label_preview_lease(std::string_view device_token,
                                                                                 std::string_view bridge_session_id,
                                                                                 std::string_view command_id) const {
  return post_identifier<LabelPdfPreviewLeaseV1>(endpoint_, device_token, bridge_session_id, command_id,
                                                 "preview-lease");
}

CloudResult<PreviewSourcePdf> CloudLabelPreview::download_label_preview_source_pdf(std::string_view device_token,
                                                                                   std::string_view bridge_session_id,
                                                                                   std::string_view command_id) const {
  if (!is_crockford_command_id(command_id)) return fail(invalid_request());
  const std::string path = command_path(command_id, "preview-source-pdf");
  auto trimmed = check_machine_agent_target(device_token, path);
  if (!trimmed) return fail(std::move(trimmed).error());
  auto body = detail::write_limited_body(PreviewIdentifierBody{std::string(bridge_session_id)},
                                         kMaxPreviewSourcePdfRequestBytes);
  if (!body) return fail(std::move(body).error());
  // The reply limit is kMaxPdfReplyBytes rather than the JSON limit, and the body is taken as raw
  // bytes, not as an envelope.
  auto response = machine_agent_request(endpoint_, *trimmed, "POST", path, body_bytes(*body), "application/json",
                                        kMaxPdfReplyBytes);
  if (!response) return fail(std::move(response).error());
  if (auto error = judge_status(CloudFamily::MachineAgent, response->status)) return fail(std::move(*error));
  // A 2xx reply that is too short or lacks the PDF opening is refused as INVALID_SERVER_RESPONSE.
  if (!looks_like_pdf(response->body)) return fail(invalid_request());
  PreviewSourcePdf pdf;
  // The digest is taken before the body is moved into the result, so it covers exactly the bytes
  // returned in pdf.bytes.
  auto digest = sha256_hex(response->body);
  if (!digest) return fail(crypto_agent_error(digest.error()));
  pdf.sha256 = std::move(*digest);
  pdf.bytes = std::move(response->body);
  return pdf;
}

std::string preview_boundary(std::uint64_t micros, std::uint64_t counter) {
  return multipart::boundary_text("BrenviaPreview", micros, counter);
}

CloudResult<PreviewUploadBody> build_preview_upload_body(std::string_view metadata_json,
                                                         std::span<const std::uint8_t> pdf,
                                                         const std::function<std::uint64_t()>& clock_micros,
                                                         std::atomic<std::uint64_t>& counter) {
  const std::string_view pdf_text = text_of(pdf);
  // Up to kMaxPreviewBoundaryCandidates boundaries are generated from the clock and the counter. A
  // candidate is rejected when it occurs in the PDF text.
  auto chosen = multipart::choose_boundary("BrenviaPreview", kMaxPreviewBoundaryCandidates, clock_micros, counter,
                                           [&](std::string_view boundary) { return occurs_in(pdf_text, boundary); });
  // If every candidate occurs in the PDF, the upload ends as BACKEND_UNAVAILABLE.
  if (!chosen) return fail(cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  std::string boundary = std::move(*chosen);

  // Each part opens with "--" and the boundary; the middle and the tail begin with CR LF so that
  // the preceding content ends its part. The closing delimiter adds "--".
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
                           "Content-Type: application/json\r\n\r\n";
  const std::string middle = "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"preview.pdf\"\r\n"
                             "Content-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // Every part is far below SIZE_MAX on its own, so the sum cannot wrap; checking it against the limit
  // before adding the PDF keeps the last addition in range too.
  const std::size_t fixed = head.size() + metadata_json.size() + middle.size() + tail.size();
  // Comparing pdf.size() with the limit minus the fixed parts, rather than adding the two, keeps
  // the test within range for any PDF size.
  if (fixed > kMaxPreviewUploadBodyBytes || pdf.size() > kMaxPreviewUploadBodyBytes - fixed) {
    return fail(invalid_request());
  }
  PreviewUploadBody result;
  // The reservation is the exact final size, so the appends below do not reallocate.
  result.body.reserve(fixed + pdf.size());
  result.body.append(head).append(metadata_json).append(middle).append(pdf_text).append(tail);
  result.boundary = std::move(boundary);
  return result;
}

CloudResult<PreviewUploadBody> build_preview_upload_body(std::string_view metadata_json,
                                                         std::span<const std::uint8_t> pdf) {
  // Uses the system clock and the process-wide counter, whose first value is 1.
  return build_preview_upload_body(metadata_json, pdf, system_micros, g_preview_boundary_counter);
}

CloudResult<LabelPdfPreviewArtifactV1> CloudLabelPreview::upload_label_preview_pdf(
    std::string_view device_token, std::string_view command_id, const LabelPdfPreviewArtifactUploadV1& metadata,
    std::span<const std::uint8_t> pdf) const {
  if (!is_crockford_command_id(command_id)) return fail(invalid_request());
  // kMaxPreviewPdfBytes bounds the PDF alone. The multipart body built from it is checked
  // separately against kMaxPreviewUploadBodyBytes.
  if (pdf.size() > kMaxPreviewPdfBytes || !looks_like_pdf(text_of(pdf))) return fail(invalid_request());
  // An empty or whitespace-only session id is refused before any body is built.
  if (is_blank(metadata.bridge_session_id)) return fail(invalid_request());
  const std::string path = command_path(command_id, "preview-pdf");
  auto metadata_json = detail::write_body(metadata);
  if (!metadata_json) return fail(std::move(metadata_json).error());
  auto upload = build_preview_upload_body(*metadata_json, pdf);
  if (!upload) return fail(std::move(upload).error());
  // The header must name the same boundary that was placed in the body, or the server cannot split
  // the parts.
  const std::string content_type = "multipart/form-data; boundary=" + upload->boundary;
  // The token is checked only after the body is built, so body errors are reported first.
  auto trimmed = check_machine_agent_target(device_token, path);
  if (!trimmed) return fail(std::move(trimmed).error());
  return detail::machine_agent_post<LabelPdfPreviewArtifactV1>(endpoint_, *trimmed, path, body_bytes(upload->body),
                                                               content_type, kMaxPreviewUploadReplyBytes);
}

}  // namespace brenvia::cloud
