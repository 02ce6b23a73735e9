#include "pdf_fixtures.hpp"

#include <cairo-pdf.h>

#include <filesystem>

namespace brenvia::render::testing {
namespace {
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::string make_pdf(double width_pt, double height_pt, int pages,
                     const std::function<void(cairo_t*, int)>& draw) {
  std::string bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &bytes, width_pt, height_pt);
  cairo_t* context = cairo_create(surface);
  for (int page = 0; page < pages; ++page) {
    cairo_save(context);
    cairo_scale(context, kPointsPerMm, kPointsPerMm);
    if (draw) draw(context, page);
    cairo_restore(context);
    cairo_show_page(context);
  }
  cairo_destroy(context);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return bytes;
}

std::string make_pdf_mm(double width_mm, double height_mm, const std::function<void(cairo_t*)>& draw) {
  return make_pdf(width_mm * kPointsPerMm, height_mm * kPointsPerMm, 1, [&](cairo_t* context, int) {
    if (draw) draw(context);
  });
}

void fill_mm(cairo_t* context, double x, double y, double width, double height, double grey) {
  cairo_set_source_rgb(context, grey, grey, grey);
  cairo_rectangle(context, x, y, width, height);
  cairo_fill(context);
}

std::string test_font_path() {
  return (std::filesystem::path(BRENVIA_BINARY_DIR) / "tests" / "renderer" / "NotoSansCJKsc-Regular.ttf").string();
}

std::uint64_t count_dark(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t x0,
                         std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  std::uint64_t count = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      if (pixel[0] < 160 && pixel[1] < 160 && pixel[2] < 160) ++count;
    }
  }
  return count;
}

std::uint32_t ink_bottom_row(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  for (std::uint32_t row = height; row > 0; --row) {
    if (count_dark(rgba, width, 0, row - 1, width, row) > 0) return row;
  }
  return 0;
}

}  // namespace brenvia::render::testing

namespace brenvia::render::testing {

std::string sf_label_pdf(const SfLabelOptions& o) {
  return make_pdf(o.width_mm * kPointsPerMm, o.height_mm * kPointsPerMm, o.pages, [&](cairo_t* c, int) {
    const double s = o.shift_mm;
    const double t = o.line_mm;
    const double left = 2.0, right = 73.5;  // frame line positions
    if (o.header) {
      fill_mm(c, 6, 6, 30, 10);   // barcode-like block
      fill_mm(c, 40, 8, 20, 4);
      fill_mm(c, 8, 22, 40, 6);
    }
    for (double y : {36.0, 46.0, 56.0, 83.5, 105.0}) fill_mm(c, left, y + s, right + t - left, t);
    if (o.double_line_a) fill_mm(c, left, 37.5 + s, right + t - left, t);
    // Frame sides L and R from line A to line E, M from line C to line D.
    fill_mm(c, left, 36 + s, t, 105 + t - 36);
    fill_mm(c, right, 36 + s, t, 105 + t - 36);
    fill_mm(c, 45, 56 + s, t, 83.5 - 56);
    // Zone A–B: the routing code; zone B–C: the courier's printed content.
    fill_mm(c, 10, 39 + s, 30, 4);
    fill_mm(c, 10, 49 + s, o.zone_bc_ink_width_mm, 4);
    // Recipient sign: a group of two glyph-like marks 6 mm wide, then the old recipient text.
    fill_mm(c, 4, 58 + s, 2.8, 4);
    fill_mm(c, 7.1, 58 + s, 2.9, 4);
    fill_mm(c, 13, 58.5 + s, 25, 3);
    fill_mm(c, 5, 66 + s, 35, 3);
    if (o.fine_detail) {
      // Zone C–D right: barcode bars down to 0.2 mm, which a printer at 203 dpi draws one or two dots wide.
      double x = 50;
      for (int bar = 0; bar < 24; ++bar) {
        const double width = 0.2 + 0.1 * (bar % 4);
        fill_mm(c, x, 60 + s, width, 15);
        x += width + 0.25 + 0.1 * (bar % 3);
      }
      cairo_set_source_rgb(c, 0, 0, 0);
      cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(c, 2.5);
      cairo_move_to(c, 40, 18);
      cairo_show_text(c, "SF 0123456789 express");
    } else {
      fill_mm(c, 50, 60 + s, 18, 15);  // zone C–D right: a stamp
    }
    // Sender sign, sender text, then the block.
    fill_mm(c, 4, 85 + s, 2.5, 3);
    fill_mm(c, 9, 85 + s, 30, 2.5);
    fill_mm(c, 4, 95 + s, 16, 8);
    if (o.footer) fill_mm(c, 10, 106.5 + s, 50, 3);
  });
}

std::string ems_label_pdf(const EmsLabelOptions& o) {
  return make_pdf(o.width_mm * kPointsPerMm, o.height_mm * kPointsPerMm, 1, [&](cairo_t* c, int) {
    const double t = 0.3;
    fill_mm(c, 5, o.top_ink_mm, 30, 8);   // header: logo and barcode
    fill_mm(c, 40, o.top_ink_mm + 2, 25, 10);
    fill_mm(c, 5, 30, 40, 6);
    for (double y : {o.line_a_mm, 73.0, 82.0}) fill_mm(c, 1, y, 73, t);
    if (o.line_c) fill_mm(c, 1, 78.5, 73, t);
    if (o.double_line_c) fill_mm(c, 1, 79.2, 73, t);
    fill_mm(c, 56, o.line_a_mm, t, 73 - o.line_a_mm);  // between A and B
    fill_mm(c, 41, 82, t, 46);                     // below D
    fill_mm(c, 8, o.line_a_mm + 2, 30, 3);          // old recipient line
    fill_mm(c, 4, 55, 45, 8);                       // address area
    if (o.saved_block) fill_mm(c, 5, 79.5, o.saved_block_width_mm, 1.8);
    fill_mm(c, 3, 90, 30, 10);                      // lower content
    fill_mm(c, 45, 95, 20, 20);
  });
}

}  // namespace brenvia::render::testing

// cairo 1.16 loses one internal array while it finishes a PDF surface that embeds a subset of the CJK font
// (the allocation is made and lost inside cairo_surface_finish); under the sanitizer build it is not ours to
// report.
// poppler draws a courier page's own fonts through fontconfig, which keeps its font patterns for the life of
// the process (a few hundred bytes, once).
extern "C" const char* __lsan_default_suppressions() { return "leak:libcairo.so\nleak:libfontconfig.so\n"; }
