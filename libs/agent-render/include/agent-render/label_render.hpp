// The front door of the label renderer: the built-in template table, the capability list, and rendering a
// shipment's parcel label or a preview through the template of a key.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/label_pdf_preview_command.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"
#include "agent-render/label_renderer.hpp"
#include "agent-render/render_error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::render {

// The eight texts of a redrawn label, always in this order.
enum LabelTextIndex : std::size_t {
  kRecipientName = 0,
  kRecipientContact = 1,
  kRecipientAddress = 2,
  kSenderName = 3,
  kSenderContact = 4,
  kSenderAddress = 5,
  kCompanyName = 6,  // may be blank
  kNotes = 7,        // may be blank
};
using LabelTexts = std::array<std::string, 8>;

struct LabelRenderFallback {
  LabelRenderError reason = LabelRenderError::UnexpectedGeometry;  // UnexpectedGeometry or TextOverflow
  bool overlay_applied = false;  // the company line was drawn over the courier's page
  friend bool operator==(const LabelRenderFallback&, const LabelRenderFallback&) = default;
};

struct LabelRenderResult {
  std::string pdf;
  // Absent when the label was redrawn (or passed through unchanged for a test shipment).
  std::optional<LabelRenderFallback> fallback;
};

using TemplateRenderFunction = Result<LabelRenderResult, LabelRenderError> (*)(std::string_view source_pdf,
                                                                               const platform::PdfFont& font,
                                                                               const LabelTexts& texts);

struct LabelTemplate {
  std::string_view provider_code;
  std::string_view official_template_code;
  std::string_view paper_spec_key;
  TemplateRenderFunction render = nullptr;
  float page_width_mm = 0;
  float page_height_mm = 0;
  std::uint16_t layout_version = 0;
  std::uint16_t input_contract_version = 0;
  std::uint16_t font_version = 0;
};

// The two built-in templates, EMS first.
const std::array<LabelTemplate, 2>& label_templates();
// One key per template row, in table order. Needs no renderer.
std::vector<LabelPdfPreviewRendererKeyV1> list_renderer_capabilities();
// The row a key names: provider code ignoring ASCII case, the rest exactly.
const LabelTemplate* find_template(const LabelPdfPreviewRendererKeyV1& key);

// The recipient name as the templates get it: its first five characters after trimming white space.
std::string recipient_name_prefix(std::string_view name);

// The common core of both entries: checks the texts (over 2048 characters: TextOverflow; texts 0-5 blank:
// MissingContent) before any engine call, cuts the recipient name to its first five characters and calls
// the template's render function.
Result<LabelRenderResult, LabelRenderError> render_label(const LabelRenderer& renderer,
                                                         const LabelPdfPreviewRendererKeyV1& key,
                                                         std::string_view source_pdf, LabelTexts texts);

// A preview: the texts come from the preview content; failures carry "preview-render:" and the code text.
Result<std::string, AgentError> render_label_preview(const LabelRenderer& renderer,
                                                     const LabelPdfPreviewRendererKeyV1& key,
                                                     std::string_view source_pdf,
                                                     const LabelPdfPreviewRenderContentV1& content);

}  // namespace brenvia::render
