// The SF 76 × 130 mm template: the courier's page, analysed in its 600-dpi image, is rebuilt from its own
// parts with room made for the masked texts, which are set as real text on top. A page it cannot analyse or texts it cannot fit fall back
// to the company-line overlay on the courier's page, or to the courier's PDF unchanged.
#pragma once

#include "agent-render/label_render.hpp"
#include "raster.hpp"
#include "sf_layout.hpp"

namespace brenvia::render {

// The new page: the kept regions of the source page moved to the layout's places, rule lines redrawn.
Result<PagePlan, LabelRenderError> sf_page_plan(std::uint64_t width, std::uint64_t height,
                                                const SfLabelGeometry& geometry, const SfTextLayout& layout);
// That page as pixels over the source page image.
Result<RgbaImage, LabelRenderError> compose_raster(const RgbaImage& source, const SfLabelGeometry& geometry,
                                                   const SfTextLayout& layout);

Result<LabelRenderResult, LabelRenderError> render_sf_76130(std::string_view source_pdf, const platform::PdfFont& font,
                                                            const LabelTexts& texts);

}  // namespace brenvia::render
