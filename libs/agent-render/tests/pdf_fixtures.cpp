#include "pdf_fixtures.hpp"

#include <cairo-pdf.h>
#include <poppler.h>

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

std::string page_text(const std::string& pdf) {
  GBytes* bytes = g_bytes_new(pdf.data(), pdf.size());
  PopplerDocument* document = poppler_document_new_from_bytes(bytes, nullptr, nullptr);
  g_bytes_unref(bytes);
  if (document == nullptr) return {};
  std::string text;
  if (PopplerPage* page = poppler_document_get_page(document, 0)) {
    if (char* extracted = poppler_page_get_text(page)) {
      text = extracted;
      g_free(extracted);
    }
    g_object_unref(page);
  }
  g_object_unref(document);
  return text;
}

std::uint32_t ink_bottom_row(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  for (std::uint32_t row = height; row > 0; --row) {
    if (count_dark(rgba, width, 0, row - 1, width, row) > 0) return row;
  }
  return 0;
}

// `text` as real text in black, kept 0.3 mm inside the black block (x, y, width, height) it hides in, so the
// block's pixels do not change.
static void hidden_text_mm(cairo_t* c, double x, double y, double width, double height, const std::string& text) {
  cairo_save(c);
  cairo_rectangle(c, x + 0.3, y + 0.3, width - 0.6, height - 0.6);
  cairo_clip(c);
  cairo_set_source_rgb(c, 0, 0, 0);
  cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(c, 1.6);
  cairo_move_to(c, x + 0.4, y + height / 2 + 0.5);
  cairo_show_text(c, text.c_str());
  cairo_restore(c);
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
    if (o.courier_texts) {
      hidden_text_mm(c, 13, 58.5 + s, 25, 3, kSfCourierTexts[0]);
      hidden_text_mm(c, 5, 66 + s, 35, 3, kSfCourierTexts[1]);
      hidden_text_mm(c, 9, 85 + s, 30, 2.5, kSfCourierTexts[2]);
      if (o.footer) hidden_text_mm(c, 10, 106.5 + s, 50, 3, kSfCourierTexts[3]);
    }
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
    if (o.courier_texts) {
      hidden_text_mm(c, 8, o.line_a_mm + 2, 30, 3, kEmsCourierTexts[0]);
      hidden_text_mm(c, 4, 55, 45, 8, kEmsCourierTexts[1]);
    }
    if (o.saved_block) fill_mm(c, 5, 79.5, o.saved_block_width_mm, 1.8);
    fill_mm(c, 3, 90, 30, 10);                      // lower content
    fill_mm(c, 45, 95, 20, 20);
  });
}

}  // namespace brenvia::render::testing

#include <cstdlib>

namespace brenvia::render::testing {

::testing::AssertionResult matches_golden(const LabelRaster& raster, const std::string& name, double max_differing) {
  const std::string path = std::string(BRENVIA_SOURCE_DIR) + "/libs/agent-render/tests/golden/" + name + ".png";
  const char* update = std::getenv("BRENVIA_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_A1, static_cast<int>(raster.width), static_cast<int>(raster.height));
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (std::uint32_t y = 0; y < raster.height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
      for (std::uint32_t x = 0; x < raster.width; ++x) {
        // cairo stores an A1 surface as a 1-bit grey PNG, a set bit being white.
        if (raster.pixels[(static_cast<std::size_t>(y) * raster.width + x) * 4] != 0) {
          row[x / 32] |= std::uint32_t{1} << (x % 32);  // bit x%32 of word x/32 on a little-endian machine
        }
      }
    }
    cairo_surface_mark_dirty(surface);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess();
  }
  cairo_surface_t* reference = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(reference) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(reference);
    return ::testing::AssertionFailure() << "no reference image " << path << " (BRENVIA_UPDATE_GOLDEN=1 writes it)";
  }
  const int width = cairo_image_surface_get_width(reference);
  const int height = cairo_image_surface_get_height(reference);
  if (static_cast<std::uint32_t>(width) != raster.width || static_cast<std::uint32_t>(height) != raster.height) {
    cairo_surface_destroy(reference);
    return ::testing::AssertionFailure() << name << ": size " << raster.width << "x" << raster.height
                                         << ", reference " << width << "x" << height;
  }
  // Whatever format the PNG loads as, paint it onto an ARGB surface to read it one way.
  cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* context = cairo_create(argb);
  cairo_set_source_rgb(context, 1, 1, 1);
  cairo_paint(context);
  cairo_set_source_surface(context, reference, 0, 0);
  cairo_paint(context);
  cairo_destroy(context);
  cairo_surface_flush(argb);
  const unsigned char* data = cairo_image_surface_get_data(argb);
  const int stride = cairo_image_surface_get_stride(argb);
  std::uint64_t differing = 0;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const bool reference_black = (row[x] & 0xFF) < 128;
      const bool raster_black = raster.pixels[(static_cast<std::size_t>(y) * raster.width + x) * 4] == 0;
      differing += reference_black != raster_black ? 1 : 0;
    }
  }
  cairo_surface_destroy(argb);
  cairo_surface_destroy(reference);
  const double share = static_cast<double>(differing) / (static_cast<double>(width) * height);
  if (share > max_differing) {
    return ::testing::AssertionFailure() << name << ": " << differing << " pixels differ (" << share * 100
                                         << " %), allowed " << max_differing * 100 << " %";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace brenvia::render::testing

// cairo 1.16 loses one internal array while it finishes a PDF surface that embeds a subset of the CJK font
// (the allocation is made and lost inside cairo_surface_finish); under the sanitizer build it is not ours to
// report.
// poppler draws a courier page's own fonts through fontconfig, which keeps its font patterns for the life of
// the process (a few hundred bytes, once).
extern "C" const char* __lsan_default_suppressions() { return "leak:libcairo.so\nleak:libfontconfig.so\n"; }
