// The EMS 129 template (75 × 130 mm): the courier's page, analysed in its 600-dpi image, is rebuilt from its
// own parts (blank top margin removed, the band down to 7.5 mm below rule line A kept, the part from rule
// line D down shrunk to 90 %) with five text blocks set in between. No fallback: every failure goes back to the caller.
#pragma once

#include "agent-render/label_render.hpp"
#include "raster.hpp"

#include <optional>

namespace brenvia::render {

// The first row of [row0, row1) with a dark pixel anywhere across the image.
std::optional<std::uint64_t> next_inked_row(const RgbaImage& image, std::uint64_t row0, std::uint64_t row1);
// The ink box of rows [y0, y1) and columns [left_margin, width − right_margin); none when the range is empty
// or reaches beyond the image, or there is no ink.
std::optional<PixelRect> ink_bounds_in_rows(const RgbaImage& image, std::uint64_t left_margin, std::uint64_t y0,
                                            std::uint64_t y1, std::uint64_t right_margin);

Result<std::string, LabelRenderError> render_ems_129(std::string_view source_pdf, const platform::PdfFont& font,
                                                     const LabelTexts& texts);

}  // namespace brenvia::render
