/*
 * Runs the label preview command as a fixed chain: the cloud lease is renewed, the source snapshot
 * is read and the source PDF downloaded, the lease is renewed again, and the local renderer turns
 * the source into the preview through build_preview_source_check. When the command carries a
 * profile preview, the rendered PDF is then rasterised and laid out as the named local queue would
 * print it, and the result is written back as a raster PDF. The PDF is uploaded and the cloud's
 * receipt must echo what was sent. Each failure leaves with a stage text as its message: at_stage
 * replaces the message outright, while attach_preview_stage keeps a renderer or profile code after
 * the stage.
 */
#include "shipping/label_preview_command.hpp"

#include "shipping/label_print_setup.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-render/label_render.hpp"
#include "agent-render/raster_pdf_writer.hpp"
#include "agent-shipping/preview_source_check.hpp"
#include "agent-shipping/print_profile_validation.hpp"

#include <cmath>
#include <utility>

namespace brenvia::service {
namespace {

// Stage texts that become the error message; only the render and profile stages can gain a suffix,
// through attach_preview_stage.
constexpr std::string_view kLeaseRenew = "preview-stage:lease-renew";
constexpr std::string_view kSourceSnapshot = "preview-stage:source-snapshot";
constexpr std::string_view kSourcePdf = "preview-stage:source-pdf";
constexpr std::string_view kLeaseAfterSourcePdf = "preview-stage:lease-after-source-pdf";
constexpr std::string_view kRender = "preview-stage:render";
constexpr std::string_view kProfile = "preview-stage:profile";
constexpr std::string_view kArtifactUpload = "preview-stage:artifact-upload";
// Renderer messages that begin with this prefix keep whatever follows it when they pass the render
// stage.
constexpr std::string_view kRenderPrefix = "preview-render:";
// simulate_profile rejects a queue name longer than this many bytes.
constexpr std::size_t kMaxQueueNameBytes = 256;

AgentError code_only(AgentErrorCode code) { return AgentError::of(code); }
// Unlike code_only, the code's name is also the message, so the profile stage keeps it: the
// failure reads "preview-stage:profile:PRINTER_UNAVAILABLE".
AgentError printer_unavailable_text() {
  return AgentError::with_message(AgentErrorCode::PRINTER_UNAVAILABLE, "PRINTER_UNAVAILABLE");
}

// Any earlier message is thrown away; only the stage text is left.
AgentError at_stage(AgentError error, std::string_view stage) {
  error.message = std::string(stage);
  return error;
}

// True only for a non-empty text made of digits, upper-case A to Z and '_'. "PRINTER_UNAVAILABLE"
// passes, while "Printer busy" and "" fail.
bool is_code_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// Linear search of the renderer's templates, with both codes compared ignoring ASCII case; null
// when none matches, which simulate_profile treats as an invalid server response.
const render::LabelTemplate* template_row(std::string_view provider, std::string_view code) {
  for (const auto& row : render::label_templates()) {
    if (ascii_iequals(row.provider_code, provider) && ascii_iequals(row.official_template_code, code)) return &row;
  }
  return nullptr;
}

// A view over the string's own bytes with no copy, so it is valid only while the string lives;
// here pdf outlives the upload call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The receipt must echo the snapshot id and every renderer-key field byte for byte, report exactly
// the uploaded size, and describe one page. It also needs a 64-character hex sha256, finite
// positive page sizes and a non-blank expiry. An empty or 63-character digest fails because the
// size test seeds the hex flag.
bool receipt_accepted(const LabelPdfPreviewArtifactV1& artifact, const LabelPdfPreviewArtifactUploadV1& upload,
                      std::size_t uploaded_bytes) {
  const auto& key = upload.renderer;
  bool hex = artifact.sha256.size() == 64;
  for (char c : artifact.sha256) hex = hex && is_ascii_hex_digit(c);
  return artifact.source_snapshot_id == upload.source_snapshot_id && artifact.provider_code == key.provider_code &&
         artifact.official_template_code == key.official_template_code &&
         artifact.paper_spec_key == key.paper_spec_key && artifact.layout_version == key.layout_version &&
         artifact.input_contract_version == key.input_contract_version && artifact.font_version == key.font_version &&
         artifact.size_bytes == uploaded_bytes && artifact.page_count == 1 && hex &&
         std::isfinite(artifact.page_width_mm) && artifact.page_width_mm > 0 &&
         std::isfinite(artifact.page_height_mm) && artifact.page_height_mm > 0 &&
         !trim_white_space(artifact.expires_at).empty();
}

// Every alternative of the source variant has a renderer member; the cast lets std::visit see the
// source as its variant and return a reference to that member.
const LabelPdfPreviewRendererKeyV1& renderer_key_of(const LabelPdfPreviewCommandSourceV1& source) {
  return std::visit([](const auto& variant) -> const LabelPdfPreviewRendererKeyV1& { return variant.renderer; },
                    static_cast<const LabelPdfPreviewCommandSourceV1::variant&>(source));
}

}  // namespace

// The ops error is passed on unchanged; callers then replace its message with their stage text.
Result<void, AgentError> renew_and_check_preview_lease(const MachineAgentOps& ops, std::string_view bridge_session_id,
                                                       std::string_view command_id) {
  auto lease = ops.renew_preview_lease(bridge_session_id, command_id);
  if (!lease) return fail(std::move(lease).error());
  if (lease->command_id != command_id || trim_white_space(lease->lease_expires_at).empty() ||
      trim_white_space(lease->hard_expires_at).empty()) {
    return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  return {};
}

AgentError attach_preview_stage(AgentError error, std::string_view stage) {
  // A missing message counts as empty, and neither suffix branch accepts an empty text, so such an
  // error ends up with the bare stage.
  const std::string_view message = error.message ? std::string_view(*error.message) : std::string_view();
  std::string text(stage);
  // For example, "preview-render:X" at the render stage becomes "preview-stage:render:X"; a
  // message without the prefix keeps only the stage.
  if (stage == kRender && message.size() >= kRenderPrefix.size() && message.starts_with(kRenderPrefix)) {
    text += ":" + std::string(message.substr(kRenderPrefix.size()));
  } else if (stage == kProfile && is_code_text(message)) {
    text += ":" + std::string(message);
  }
  error.message = std::move(text);
  return error;
}

// Each step runs only if the one before succeeded. The second renewal, after the download, makes
// rendering and upload depend on the lease still holding once the transfer is done.
Result<LabelPdfPreviewArtifactV1, AgentError> LabelPreviewCommand::run_label_preview_command(
    const MachineAgentOps& ops, std::string_view bridge_session_id, std::string_view command_id,
    const LabelPdfPreviewCommandV2& command) const {
  if (auto renewed = renew_and_check_preview_lease(ops, bridge_session_id, command_id); !renewed) {
    return fail(at_stage(std::move(renewed).error(), kLeaseRenew));
  }
  auto snapshot = ops.read_preview_source_snapshot(bridge_session_id, command_id);
  if (!snapshot) return fail(at_stage(std::move(snapshot).error(), kSourceSnapshot));
  auto source = ops.download_preview_source_pdf(bridge_session_id, command_id);
  if (!source) return fail(at_stage(std::move(source).error(), kSourcePdf));
  if (auto renewed = renew_and_check_preview_lease(ops, bridge_session_id, command_id); !renewed) {
    return fail(at_stage(std::move(renewed).error(), kLeaseAfterSourcePdf));
  }

  const render::LabelRenderer& renderer = renderer_;
  const shipping::PreviewRenderFunction render = [&renderer](const LabelPdfPreviewRendererKeyV1& key,
                                                             std::string_view pdf,
                                                             const LabelPdfPreviewRenderContentV1& content) {
    return render::render_label_preview(renderer, key, pdf, content);
  };
  // The check gets the command, the snapshot and the downloaded bytes with their digest. Its
  // errors keep a renderer code through attach_preview_stage.
  auto checked = shipping::build_preview_source_check(command, *snapshot, {source->bytes, source->sha256}, render);
  if (!checked) return fail(attach_preview_stage(std::move(checked).error(), kRender));

  // The rendered PDF is uploaded as it is, unless a profile preview replaces it with the simulated
  // raster PDF.
  std::string pdf = std::move(checked->pdf);
  if (command.profile_preview) {
    auto placed = simulate_profile(*command.profile_preview, pdf);
    if (!placed) return fail(attach_preview_stage(std::move(placed).error(), kProfile));
    pdf = std::move(*placed);
  }

  // The same upload record is checked later against the receipt, so the snapshot id and renderer
  // key sent are the ones the cloud must echo.
  const LabelPdfPreviewArtifactUploadV1 upload{std::string(bridge_session_id), checked->source_snapshot_id,
                                               checked->source_pdf_sha256, renderer_key_of(command.source)};
  auto artifact = ops.upload_preview_pdf(command_id, upload, bytes_of(pdf));
  if (!artifact) return fail(at_stage(std::move(artifact).error(), kArtifactUpload));
  // A receipt that does not match is a code-only failure with no stage text.
  if (!receipt_accepted(*artifact, upload, pdf.size())) return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return std::move(*artifact);
}

// Errors returned here get the profile stage from the caller. Validation comes before any printer
// access, and printer checks come before rasterising, so a bad profile costs no rendering.
Result<std::string, AgentError> LabelPreviewCommand::simulate_profile(const LabelPdfPreviewProfileSnapshotV2& profile,
                                                                      std::string_view rendered_pdf) const {
  const AgentError invalid = code_only(AgentErrorCode::INVALID_SERVER_RESPONSE);
  const render::LabelTemplate* row = template_row(profile.provider_code, profile.official_template_code);
  if (row == nullptr) return fail(invalid);
  // Only portrait profiles with non-zero paper sizes and a non-blank queue name of at most 256
  // bytes are simulated.
  if (profile.orientation != PrintOrientationV1::PORTRAIT || profile.paper_width_tenths_mm == 0 ||
      profile.paper_height_tenths_mm == 0 || profile.queue_name.size() > kMaxQueueNameBytes ||
      trim_white_space(profile.queue_name).empty()) {
    return fail(invalid);
  }

  auto catalogue = host_.collect_printer_catalog();
  if (!catalogue) return fail(std::move(catalogue).error());
  const PrinterQueueV1* queue = find_printable_queue(*catalogue, profile.queue_name);
  // A queue that is missing, not physical, not available, or lacking paper forms or resolutions
  // all give the same PRINTER_UNAVAILABLE.
  if (queue == nullptr) return fail(printer_unavailable_text());
  auto state = printer_.probe_printer_queue_state(queue->queue_name);
  if (!state) return fail(std::move(state).error());
  // A busy queue still lays out the same page.
  if (*state == windows::PrinterQueueState::UNAVAILABLE) return fail(printer_unavailable_text());
  auto resolution = pick_nearest_resolution(queue->resolutions);
  if (!resolution) return fail(printer_unavailable_text());

  // The snapshot's fields form a portrait template profile with STRICT_SPOOLER completion, the
  // shape a stored binding's template takes.
  PrintTemplateProfileV1 template_profile;
  template_profile.official_template_code = profile.official_template_code;
  template_profile.paper_id = profile.paper_id;
  template_profile.paper_width_tenths_mm = profile.paper_width_tenths_mm;
  template_profile.paper_height_tenths_mm = profile.paper_height_tenths_mm;
  template_profile.orientation = PrintOrientationV1::PORTRAIT;
  template_profile.rotation_degrees = profile.rotation_degrees;
  template_profile.scale_percent = profile.scale_percent;
  template_profile.horizontal_scale_percent = profile.horizontal_scale_percent;
  template_profile.offset_x_tenths_mm = profile.offset_x_tenths_mm;
  template_profile.offset_y_tenths_mm = profile.offset_y_tenths_mm;
  template_profile.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  // The template is wrapped in a revision with one binding, so validate_print_profile can check it
  // against the local catalogue.
  DevicePrintProfileRevisionV1 revision;
  revision.revision_version = 1;
  revision.expected_version = 0;
  revision.profile.schema_version = 4;
  revision.profile.bindings = {PrinterBindingV1{profile.provider_code, profile.queue_name, {template_profile}}};
  if (auto valid = error_from_profile_code(shipping::validate_print_profile(revision, *catalogue)); !valid) {
    return fail(std::move(valid).error());
  }
  auto paper = paper_form_or_profile_error(shipping::select_profile_paper_form(template_profile, queue->paper_forms));
  if (!paper) return fail(std::move(paper).error());

  // The page is rasterised at the queue's chosen resolution, the same dpi the layout below uses.
  auto raster = render::rasterize_pdf_page(renderer_, rendered_pdf, resolution->horizontal_dpi,
                                           resolution->vertical_dpi);
  if (!raster) return fail(std::move(raster).error());
  // A page more than 2 mm off the template's label size in either direction is refused before
  // layout.
  if (!page_fits_template(*row, raster->page_width_mm, raster->page_height_mm)) return fail(invalid);
  auto page = printer_.layout_print_page(queue->queue_name, *paper, resolution->horizontal_dpi,
                                         resolution->vertical_dpi, template_profile, *raster);
  if (!page) return fail(std::move(page).error());
  return render::write_raster_pdf(*page);
}

}  // namespace brenvia::service
