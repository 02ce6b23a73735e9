/*
 * Validates label texts and sends them to the render function that a fixed two-row table picks for
 * each template key. It also builds those texts from either a preview content record or a
 * shipment. render_label is the shared path: find_template matches the key, then the PDF size,
 * text lengths and required texts are checked, the recipient name is shortened, readiness is
 * checked, and the table row renders, with bad_alloc turned into PdfFailure. render_shipment_label
 * first checks the shipment's provider and template against the key, then takes the texts from
 * label_content_from_shipment by way of find_parcel. Render-layer errors become AgentError through
 * preview_render_agent_error or shipment_render_agent_error.
 */
#include "agent-render/label_render.hpp"
#include "agent-render/shipment_label.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "ems_renderer.hpp"
#include "sf_renderer.hpp"

#include <new>

namespace brenvia::render {
namespace {

// Counted in code points, not bytes; any text above this fails the whole render with TextOverflow
// before anything is drawn.
constexpr std::size_t kMaxTextCharacters = 2048;
// The recipient name is cut to this many code points after trimming, so "  ABCDEFG " becomes
// "ABCDE".
constexpr std::size_t kRecipientNamePrefix = 5;

// Fits render_ems_129, which returns only the PDF string, to the table's function type; the second
// member of the result is left empty.
Result<LabelRenderResult, LabelRenderError> render_ems_entry(std::string_view source_pdf,
                                                             const platform::PdfFont& font, const LabelTexts& texts) {
  auto pdf = render_ems_129(source_pdf, font, texts);
  if (!pdf) return fail(pdf.error());
  return LabelRenderResult{std::move(*pdf), std::nullopt};
}

// find_template must match a key against a row in every field, so a key naming a version that no
// row carries gets UnsupportedTemplate.
const std::array<LabelTemplate, 2> kTemplates = {{
    {"EMS", "129", "75x130", &render_ems_entry, 75.0f, 130.0f, 2, 2, 1},
    {"SF", "fm_76130_standard", "76x130", &render_sf_76130, 76.0f, 130.0f, 2, 1, 1},
}};

// Lengths are compared first, so ascii_iequals only ever sees strings of equal length.
bool same_ignoring_case(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_iequals(a, b); }

}  // namespace

std::string recipient_name_prefix(std::string_view name) {
  return std::string(truncate_code_points(trim_white_space(name), kRecipientNamePrefix));
}

const std::array<LabelTemplate, 2>& label_templates() { return kTemplates; }

// One key per table row, in table order, built from the same fields that find_template compares.
std::vector<LabelPdfPreviewRendererKeyV1> list_renderer_capabilities() {
  std::vector<LabelPdfPreviewRendererKeyV1> keys;
  for (const LabelTemplate& row : kTemplates) {
    keys.push_back(LabelPdfPreviewRendererKeyV1{std::string(row.provider_code), std::string(row.official_template_code),
                                                std::string(row.paper_spec_key), row.layout_version,
                                                row.input_contract_version, row.font_version});
  }
  return keys;
}

// The provider code is compared ignoring ASCII case; every other field must match exactly. The
// pointer refers into the static table and stays valid for the life of the program; nullptr means
// no row matched.
const LabelTemplate* find_template(const LabelPdfPreviewRendererKeyV1& key) {
  for (const LabelTemplate& row : kTemplates) {
    if (same_ignoring_case(key.provider_code, row.provider_code) &&
        key.official_template_code == row.official_template_code && key.paper_spec_key == row.paper_spec_key &&
        key.layout_version == row.layout_version && key.input_contract_version == row.input_contract_version &&
        key.font_version == row.font_version) {
      return &row;
    }
  }
  return nullptr;
}

Result<LabelRenderResult, LabelRenderError> render_label(const LabelRenderer& renderer,
                                                         const LabelPdfPreviewRendererKeyV1& key,
                                                         std::string_view source_pdf, LabelTexts texts) {
  const LabelTemplate* row = find_template(key);
  if (row == nullptr) return fail(LabelRenderError::UnsupportedTemplate);
  // An oversized PDF is reported as UnexpectedGeometry, not as a separate error.
  if (source_pdf.size() > kMaxPdfBytes) return fail(LabelRenderError::UnexpectedGeometry);
  for (const std::string& text : texts) {
    // Every text is counted, including the optional company name and notes.
    if (count_code_points(text) > kMaxTextCharacters) return fail(LabelRenderError::TextOverflow);
  }
  // Only the indices from kRecipientName through kSenderAddress must be non-blank; the company
  // name and notes may be empty.
  for (std::size_t index = kRecipientName; index <= kSenderAddress; ++index) {
    if (is_blank(texts[index])) return fail(LabelRenderError::MissingContent);
  }
  // Shortening comes after the blank check, and texts is a by-value copy, so the caller's strings
  // are untouched.
  texts[kRecipientName] = recipient_name_prefix(texts[kRecipientName]);
  // Readiness is checked after the content checks, so content errors are reported even when no
  // font is bound.
  if (!renderer.ready()) return fail(LabelRenderError::PdfFailure);
  // Only bad_alloc is caught here; any other exception leaves render_label.
  try {
    return row->render(source_pdf, renderer.font(), texts);
  } catch (const std::bad_alloc&) {
    // A page image or a document that memory cannot hold fails like any other engine step.
    return fail(LabelRenderError::PdfFailure);
  }
}

Result<std::string, AgentError> render_label_preview(const LabelRenderer& renderer,
                                                     const LabelPdfPreviewRendererKeyV1& key,
                                                     std::string_view source_pdf,
                                                     const LabelPdfPreviewRenderContentV1& content) {
  // The brace order must follow the LabelTexts index constants, from kRecipientName through
  // kNotes.
  LabelTexts texts = {content.recipient_name_masked, content.recipient_contact, content.recipient_address,
                      content.sender_name_masked,    content.sender_contact,    content.sender_address,
                      content.company_name,          content.notes};
  auto rendered = render_label(renderer, key, source_pdf, std::move(texts));
  if (!rendered) return fail(preview_render_agent_error(rendered.error()));
  return std::move(rendered->pdf);
}

// Only two provider and template pairs are accepted: SF with fm_76130_standard, and EMS with 129.
// Here the template code is trimmed and compared case-sensitively, while find_template compares it
// exactly.
Result<LabelTexts, LabelRenderError> label_content_from_shipment(const ShipmentV1& shipment) {
  if (!shipment.logistics_platform_code) return fail(LabelRenderError::UnsupportedTemplate);
  const std::string_view provider = *shipment.logistics_platform_code;
  const std::string_view template_code =
      shipment.label_template_code ? trim_white_space(*shipment.label_template_code) : std::string_view();
  const bool sf = same_ignoring_case(provider, "SF") && shipment.label_template_code &&
                  template_code == "fm_76130_standard";
  const bool ems = same_ignoring_case(provider, "EMS") && shipment.label_template_code && template_code == "129";
  if (!sf && !ems) return fail(LabelRenderError::UnsupportedTemplate);
  if (!shipment.recipient || !shipment.label_render_content) return fail(LabelRenderError::MissingContent);
  const ShipmentLabelRenderContentV1& content = *shipment.label_render_content;
  // Yields a pointer to the contained string, or null when it is absent, so absent and blank fail
  // alike in the loop below.
  const auto present = [](const std::optional<std::string>& text) { return text ? &*text : nullptr; };
  // Checked in label order; the recipient's address is always there once the recipient is.
  const std::string* required[] = {
      present(content.recipient_name_masked), present(content.recipient_contact_masked),
      &shipment.recipient->address,           present(content.sender_name_masked),
      present(content.sender_contact_masked), present(content.sender_address),
  };
  LabelTexts texts;
  // The six required texts land in indices 0 to 5, in the order of the array above, which must
  // match the LabelTexts constants.
  for (std::size_t index = 0; index < 6; ++index) {
    if (required[index] == nullptr || is_blank(*required[index])) return fail(LabelRenderError::MissingContent);
    texts[index] = *required[index];
  }
  // An absent unit or absent notes becomes an empty string and is not checked for blankness.
  texts[kCompanyName] = content.recipient_unit.value_or(std::string());
  texts[kNotes] = content.notes.value_or(std::string());
  return texts;
}

// The parcel only gates rendering: all parcels are scanned, so a repeated id gives
// AmbiguousParcel. No match gives ParcelNotFound, and a parcel that is not ready or has expired
// gives ParcelLabelUnavailable. The texts then come from the shipment as a whole.
Result<LabelTexts, LabelRenderError> find_parcel(const ShipmentV1& shipment, std::string_view parcel_unique_id) {
  const ShipmentParcelV1* found = nullptr;
  for (const ShipmentParcelV1& parcel : shipment.parcels) {
    if (parcel.unique_id != parcel_unique_id) continue;
    if (found != nullptr) return fail(LabelRenderError::AmbiguousParcel);
    found = &parcel;
  }
  if (found == nullptr) return fail(LabelRenderError::ParcelNotFound);
  if (!found->label_ready || found->label_expired) return fail(LabelRenderError::ParcelLabelUnavailable);
  return label_content_from_shipment(shipment);
}

Result<LabelRenderResult, AgentError> render_shipment_label(const LabelRenderer& renderer,
                                                            const LabelPdfPreviewRendererKeyV1& key,
                                                            const ShipmentV1& shipment,
                                                            std::string_view parcel_unique_id,
                                                            std::string_view courier_pdf) {
  // Every mismatch between the shipment and the key yields this single error.
  const AgentError invalid = AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE);
  // Both codes are compared ignoring ASCII case and without trimming; render_label then runs
  // find_template on the key again.
  if (!shipment.logistics_platform_code || !same_ignoring_case(*shipment.logistics_platform_code, key.provider_code) ||
      !shipment.label_template_code ||
      !same_ignoring_case(*shipment.label_template_code, key.official_template_code)) {
    return fail(invalid);
  }
  // ORIGINAL mode hands back the courier PDF unchanged, without touching the renderer, the parcel
  // or the content, and only when purpose is exactly "TEST".
  if (shipment.label_render_mode == LabelRenderModeV1::ORIGINAL) {
    if (shipment.purpose != "TEST") return fail(invalid);
    return LabelRenderResult{std::string(courier_pdf), std::nullopt};
  }
  auto texts = find_parcel(shipment, parcel_unique_id);
  if (!texts) return fail(shipment_render_agent_error(texts.error()));
  auto rendered = render_label(renderer, key, courier_pdf, std::move(*texts));
  if (!rendered) return fail(shipment_render_agent_error(rendered.error()));
  return std::move(*rendered);
}

}  // namespace brenvia::render
