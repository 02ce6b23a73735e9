/*
 * Checks that a label preview command, the source snapshot stored for it and the downloaded source
 * PDF all describe the same label before anything is rendered. build_preview_source_check accepts
 * only schema 2 commands and wraps the command's source in a version 1 check.
 * check_preview_source_snapshot compares schema versions, source identity, snapshot id, PDF
 * digest, renderer key and label content. It then calls the supplied render function and requires
 * the output to look like a PDF. Every mismatch fails with the same INVALID_SERVER_RESPONSE error;
 * only a failed render passes on its own error.
 */
#include "agent-shipping/preview_source_check.hpp"

#include <array>
#include <utility>
#include <variant>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::shipping {
namespace {

constexpr std::uint16_t kPreviewCommandSchemaVersion = 2;
constexpr std::uint16_t kPreviewCheckSchemaVersion = 1;
constexpr std::uint16_t kSnapshotSchemaVersion = 1;
constexpr std::string_view kPdfMagic = "%PDF-";
// The source must hold at least the five header bytes; a rendered PDF must hold at least 8 bytes.
constexpr std::size_t kMinSourcePdfBytes = 5;
constexpr std::size_t kMinRenderedPdfBytes = 8;

AgentError disagreement() { return AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// kMaxPreviewPdfBytes bounds the source and the rendered output alike.
bool looks_like_pdf(std::string_view bytes, std::size_t min_bytes) {
  return bytes.size() >= min_bytes && bytes.size() <= kMaxPreviewPdfBytes && bytes.starts_with(kPdfMagic);
}

// Anything that is not a template sample is read as a shipment parcel. A sample needs a catalog id
// and two nonzero versions; a parcel needs both of its ids.
bool identity_present(const LabelPdfPreviewCommandSourceV1& source) {
  if (const auto* sample = std::get_if<LabelPdfPreviewTemplateSampleV1>(&source)) {
    return !is_blank(sample->catalog_entry_id) && sample->sample_version != 0 && sample->demo_content_version != 0;
  }
  const auto& parcel = std::get<LabelPdfPreviewShipmentParcelV1>(source);
  return !is_blank(parcel.shipment_unique_id) && !is_blank(parcel.parcel_unique_id);
}

bool renderer_complete(const LabelPdfPreviewRendererKeyV1& renderer) {
  return !is_blank(renderer.provider_code) && !is_blank(renderer.official_template_code) &&
         !is_blank(renderer.paper_spec_key) && renderer.layout_version != 0 && renderer.input_contract_version != 0 &&
         renderer.font_version != 0;
}

bool content_complete(const LabelPdfPreviewRenderContentV1& content) {
  // Company name and notes may be empty; a label without a name, contact or address on either side is not.
  const std::array<const std::string*, 6> required = {&content.recipient_name_masked, &content.recipient_contact,
                                                      &content.recipient_address,     &content.sender_name_masked,
                                                      &content.sender_contact,        &content.sender_address};
  for (const std::string* text : required) {
    if (is_blank(*text)) return false;
  }
  // Every field, optional ones included, is capped at kMaxPreviewTextCharacters counted in code
  // points, not bytes.
  const std::array<const std::string*, 8> all = {&content.recipient_name_masked, &content.recipient_contact,
                                                 &content.recipient_address,     &content.sender_name_masked,
                                                 &content.sender_contact,        &content.sender_address,
                                                 &content.company_name,          &content.notes};
  for (const std::string* text : all) {
    if (count_code_points(*text) > kMaxPreviewTextCharacters) return false;
  }
  return true;
}

// The fields both source kinds share.
struct SourceCommon {
  // These are references into the source, so a SourceCommon must not outlive the command it was
  // taken from.
  const std::string& source_snapshot_id;
  const std::string& source_pdf_sha256;
  const LabelPdfPreviewRendererKeyV1& renderer;
};

SourceCommon common_of(const LabelPdfPreviewCommandSourceV1& source) {
  // The visit is done on the variant base of the source type, and each alternative supplies the
  // three fields under the same names.
  return std::visit(
      [](const auto& kind) { return SourceCommon{kind.source_snapshot_id, kind.source_pdf_sha256, kind.renderer}; },
      static_cast<const LabelPdfPreviewCommandSourceV1::variant&>(source));
}

}  // namespace

Result<CheckedPreview, AgentError> build_preview_source_check(const LabelPdfPreviewCommandV2& command,
                                                              const LabelPdfPreviewSourceSnapshotV1& snapshot,
                                                              const DownloadedPreviewSource& download,
                                                              const PreviewRenderFunction& render) {
  if (command.schema_version != kPreviewCommandSchemaVersion) return fail(disagreement());
  return check_preview_source_snapshot(PreviewSourceCheck{kPreviewCheckSchemaVersion, command.source}, snapshot,
                                       download, render);
}

Result<CheckedPreview, AgentError> check_preview_source_snapshot(const PreviewSourceCheck& check,
                                                                 const LabelPdfPreviewSourceSnapshotV1& snapshot,
                                                                 const DownloadedPreviewSource& download,
                                                                 const PreviewRenderFunction& render) {
  if (check.schema_version != kPreviewCheckSchemaVersion || snapshot.schema_version != kSnapshotSchemaVersion) {
    return fail(disagreement());
  }
  if (!identity_present(check.source)) return fail(disagreement());

  const SourceCommon command = common_of(check.source);
  // A blank snapshot id fails even when the snapshot's id is blank as well.
  if (is_blank(command.source_snapshot_id) || command.source_snapshot_id != snapshot.source_snapshot_id) {
    return fail(disagreement());
  }
  // Both digests must be 64 hex characters and are compared ignoring letter case.
  if (!is_hex64(command.source_pdf_sha256) || !is_hex64(snapshot.source_pdf_sha256) ||
      !ascii_iequals(command.source_pdf_sha256, snapshot.source_pdf_sha256)) {
    return fail(disagreement());
  }
  // Renderer keys must match exactly, and the command's key must have every part set.
  if (snapshot.renderer != command.renderer || !renderer_complete(command.renderer)) return fail(disagreement());
  if (!content_complete(snapshot.content)) return fail(disagreement());
  // The download is matched against the command's digest, which by now equals the snapshot's.
  if (!looks_like_pdf(download.bytes, kMinSourcePdfBytes) || !is_hex64(download.sha256) ||
      !ascii_iequals(download.sha256, command.source_pdf_sha256)) {
    return fail(disagreement());
  }

  // Rendering runs only after every comparison has passed.
  auto rendered = render(command.renderer, download.bytes, snapshot.content);
  if (!rendered) return fail(std::move(rendered).error());
  if (!looks_like_pdf(*rendered, kMinRenderedPdfBytes)) return fail(disagreement());
  // The digest returned is the download's as given, so its letter case can differ from the
  // command's.
  return CheckedPreview{snapshot.source_snapshot_id, std::string(download.sha256), std::move(rendered).value()};
}

}  // namespace brenvia::shipping
