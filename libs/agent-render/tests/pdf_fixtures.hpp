// Courier-like label PDFs drawn with cairo for the renderer's tests (no real courier labels exist), and small
// helpers to look at rasters.
#pragma once

#include "agent-platform/label_raster.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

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
// The text of a PDF's first page as poppler extracts it (also text painted over or hidden); empty when the
// document does not load.
std::string page_text(const std::string& pdf);
// The last row (+1) that holds a dark pixel; 0 when none.
std::uint32_t ink_bottom_row(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

}  // namespace brenvia::render::testing

namespace brenvia::render::testing {

// An SF 76 × 130 mm courier-like label: a header above rule line A, five rule lines A to E across the
// frame, the frame's sides L and R, the middle line M between C and D, the recipient sign glyph group, the
// sender sign, the sender block, the zone B–C content and a footer below E.
struct SfLabelOptions {
  double width_mm = 76;
  double height_mm = 130;
  double shift_mm = 0;            // moves every rule line and zone down
  double line_mm = 0.3;           // rule thickness
  bool double_line_a = false;     // a second line A 1.5 mm below the first
  bool footer = true;
  bool header = true;
  double zone_bc_ink_width_mm = 20;
  int pages = 1;
  bool fine_detail = false;       // thin barcode bars instead of the stamp, and a line of text in the header
  // The recipient's, the sender's and the footer's texts (kSfCourierTexts) as real PDF text, drawn black inside
  // their black blocks: the page image is the same, the document holds the texts.
  bool courier_texts = false;
};
std::string sf_label_pdf(const SfLabelOptions& options = {});
inline const std::vector<std::string> kSfCourierTexts = {"ZHANG SAN 13800138000", "1 SHENNAN ROAD SHENZHEN",
                                                         "LI SI 13900139000", "FRAGILE COD 88"};

// An EMS 75 × 130 mm courier-like label: blank top margin, a header, rule lines A to D in their bands, the
// vertical line between A and B, the middle vertical line below D, content between C and D and below D.
struct EmsLabelOptions {
  double width_mm = 75;
  double height_mm = 130;
  double top_ink_mm = 3;          // where the header starts; below 1.2 puts ink in the blank margin
  bool line_c = true;
  bool double_line_c = false;
  bool saved_block = true;        // ink between C and D
  double saved_block_width_mm = 30;
  double line_a_mm = 45;
  // The old recipient line's and the address's texts (kEmsCourierTexts), as for SfLabelOptions.
  bool courier_texts = false;
};
std::string ems_label_pdf(const EmsLabelOptions& options = {});
inline const std::vector<std::string> kEmsCourierTexts = {"WANG WU 13700137000", "2 CENTURY AVENUE SHANGHAI"};

}  // namespace brenvia::render::testing

namespace brenvia::render::testing {

// Compares a raster with a small reference PNG kept in the repository (tests/golden/<name>.png): at most
// `max_differing` of the pixels may differ. With BRENVIA_UPDATE_GOLDEN=1 in the environment the reference is
// rewritten from the raster instead, which is the only way references change.
::testing::AssertionResult matches_golden(const LabelRaster& raster, const std::string& name,
                                          double max_differing = 0.005);

}  // namespace brenvia::render::testing

#include "agent-render/label_renderer.hpp"

namespace brenvia::render::testing {

// A test suite sharing one ready renderer with the test font; only one ready renderer can exist at a time, so it
// lives from the suite's start to its end.
class ReadyRendererSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { renderer_ = new LabelRenderer(renderer_bind(test_font_path())); }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
  }
  static inline LabelRenderer* renderer_ = nullptr;
};

}  // namespace brenvia::render::testing
