// Courier-like label PDFs drawn with cairo for the renderer's tests (no real courier labels exist), and small
// helpers to look at rasters.
#pragma once

#include "agent-platform/label_raster.hpp"

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brenvia::render::testing {

inline constexpr double kPointsPerMm = 72.0 / 25.4;

// One PDF document with `pages` pages of width × height points; `draw` is called for each page with a
// context whose unit is one millimetre, origin at the top left.
std::string make_pdf(double width_pt, double height_pt, int pages = 1,
                     const std::function<void(cairo_t*, int page)>& draw = {});
std::string make_pdf_mm(double width_mm, double height_mm, const std::function<void(cairo_t*)>& draw = {});

// Fills a rectangle in millimetres with a grey level (0 black).
void fill_mm(cairo_t* context, double x, double y, double width, double height, double grey = 0);

// The path of the font link beside the test program.
std::string test_font_path();

// Dark pixels (each colour byte below 160) of an RGBA buffer inside [x0, x1) × [y0, y1).
std::uint64_t count_dark(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t x0,
                         std::uint32_t y0, std::uint32_t x1, std::uint32_t y1);
// The last row (+1) that holds a dark pixel; 0 when none.
std::uint32_t ink_bottom_row(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

}  // namespace brenvia::render::testing
