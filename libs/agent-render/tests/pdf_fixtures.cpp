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
