// Text work of the SF 76 × 130 mm template: where the redrawn label's texts go (the zone between rule
// lines B and C shrinks to the courier's content, the zones below move up, font sizes step down until the
// blocks fit), and the fallback overlay that adds the company line below a courier page's lowest ink.
#pragma once

#include "agent-render/label_render.hpp"
#include "raster.hpp"
#include "text_fit.hpp"

#include <optional>
#include <string>

namespace brenvia::render {

inline constexpr float kPointsPerMm = 2.8346457f;

struct SfTextLayout {
  // Recipient line, recipient address, sender line, sender address, company label, company text, notes.
  std::vector<PlacedText> items;
  PixelRect moved_bc_ink;
  PixelRect moved_cd_zone;
  PixelRect moved_cd_sign;
  PixelRect moved_de_sign;
  std::uint64_t line_d_row = 0;
  std::uint64_t sender_bottom = 0;
  std::uint64_t company_bottom = 0;
  PixelRect moved_de_block;
  std::uint64_t last_line_top = 0;
};

// s: points per image pixel; page_height in points. TextOverflow when no size combination fits.
Result<SfTextLayout, LabelRenderError> layout_text_block(const platform::PdfFont& font, const LabelTexts& texts,
                                                         const SfLabelGeometry& geometry, float s, float page_height);

// The courier's page with "公司名称：" and the company name drawn below its lowest ink. None when the company
// name is blank, the document has more than one page, or no size fits; PdfFailure when the engine fails.
Result<std::optional<std::string>, LabelRenderError> overlay_text_on_source(std::string_view source_pdf,
                                                                            const platform::PdfFont& font,
                                                                            const LabelTexts& texts);

// The source page rendered onto a white image 600 pixels per 72 points wide, the height at the same scale.
// UnexpectedGeometry when the image would exceed the renderer's pixel cap; PdfFailure when rendering fails.
struct SourcePage {
  platform::PdfDocument document;
  platform::PdfPageSize size;
};
Result<RgbaImage, LabelRenderError> render_page_image(const platform::PdfDocument& document,
                                                      platform::PdfPageSize size);

// A courier PDF of one page whose size lies within the template's bounds in millimetres, with its page image.
// PdfFailure when it does not load or render; UnexpectedGeometry for more pages or another size.
struct LabelPage {
  platform::PdfDocument document;  // open for as long as the page is drawn from
  float width_pt = 0;
  float height_pt = 0;
  float width_mm = 0;
  float height_mm = 0;
  RgbaImage image;
};
struct PageBounds {
  float min_width_mm, max_width_mm, min_height_mm, max_height_mm;
};
Result<LabelPage, LabelRenderError> load_label_page(std::string_view source_pdf, PageBounds bounds);

// The new page of a redrawn label: `plan` applied to the page image (compose_plan), drawn as the page's one
// image. Nothing of the courier's page goes into the document but the pixels the plan keeps, so what the plan
// cleared (names, phones, addresses) is gone, not merely covered. UnexpectedGeometry when the plan does not
// fit the image; PdfFailure when the engine fails.
Result<void, LabelRenderError> draw_composed_page(platform::PdfPageWriter& writer, const RgbaImage& image,
                                                  const PagePlan& plan);

}  // namespace brenvia::render
