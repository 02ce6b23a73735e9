/*
 * Tests the pixel operations that the label renderers use to analyse a page, and the SF and EMS
 * geometry analyses built on them. Small images from image_with pin exact behaviour: which pixels
 * count as dark, how fills clip, how scale_blit maps pixels, the thresholds for horizontal and
 * vertical rules, and how ink runs, bounds and text groups are found. page_image renders the
 * pdf_fixtures.hpp label PDFs at 600 dpi across the width. The geometry tests compare found
 * positions in millimetres with what the fixtures draw, and check that altered layouts fail with
 * UnexpectedGeometry.
 */
#include "raster.hpp"
#include "ems_geometry.hpp"

#include "agent-platform/pdf_engine.hpp"
#include "pdf_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brenvia::render {
namespace {

using testing::EmsLabelOptions;
using testing::SfLabelOptions;

// Every refusal in these tests expects this one error code.
constexpr auto kGeometry = LabelRenderError::UnexpectedGeometry;

// The page image the renderers analyse: 600 dpi across the width, the height at the same scale.
struct PageImage {
  RgbaImage image;
  float width_mm = 0;
  float height_mm = 0;
};
// The width is rounded to whole pixels first, and the scale is derived from it so the height uses
// the same pixels per point. For example, a 76 mm page is 215.43 pt, and 600 × 215.43 / 72 =
// 1795.3 rounds to 1795.
PageImage page_image(const std::string& pdf) {
  auto document = platform::PdfDocument::load(pdf);
  EXPECT_TRUE(document);
  auto size = document->page_size(0);
  EXPECT_TRUE(size);
  PageImage page;
  const double scale = std::round(600.0 * size->width_pt / 72.0) / size->width_pt;
  page.image.width = static_cast<std::uint64_t>(std::round(600.0 * size->width_pt / 72.0));
  page.image.height = static_cast<std::uint64_t>(std::round(scale * size->height_pt));
  auto pixels = document->render_page(0, static_cast<std::uint32_t>(page.image.width),
                                      static_cast<std::uint32_t>(page.image.height));
  EXPECT_TRUE(pixels);
  page.image.pixels = std::move(*pixels);
  // 2.8346457 points per millimetre is 72 / 25.4.
  page.width_mm = size->width_pt / 2.8346457f;
  page.height_mm = size->height_pt / 2.8346457f;
  return page;
}

// A white image with black rectangles.
RgbaImage image_with(std::uint64_t width, std::uint64_t height, std::initializer_list<PixelRect> black) {
  RgbaImage image = new_white_image(width, height);
  for (const PixelRect& rect : black) fill_rect_gray(image, rect, 0);
  return image;
}

TEST(RasterOps, DarkIsEachColourBelow160AndAlphaIsIgnored) {
  RgbaImage image = new_white_image(3, 1);
  // Pixel 0 is 159 in each colour with alpha 0 and counts as dark. Pixel 1 has red at 160, so it
  // is not dark even though green and blue are 0.
  image.pixels = {159, 159, 159, 0, 160, 0, 0, 255, 0, 0, 0, 255};
  EXPECT_TRUE(is_dark_pixel(image, 0, 0));
  EXPECT_FALSE(is_dark_pixel(image, 1, 0));
  EXPECT_TRUE(is_dark_pixel(image, 2, 0));
}

TEST(RasterOps, FillKeepsAlphaAndSkipsWhatLiesOutside) {
  RgbaImage image = new_white_image(4, 4);
  image.pixels[3] = 7;
  // A rect 100 wide on a 4-wide image is clipped to the image, and only the colour bytes take the
  // gray.
  fill_rect_gray(image, PixelRect{0, 0, 100, 1}, 10);
  EXPECT_EQ(image.pixels[0], 10);
  EXPECT_EQ(image.pixels[3], 7);
  EXPECT_EQ(image.pixels[4 * 4], 255);  // row 1 untouched
  fill_rect_gray(image, PixelRect{9, 9, 3, 3}, 0);  // entirely outside: nothing
}

TEST(RasterOps, ScaleBlitCopiesOrRepeatsPixelsAndRefusesRectsOutside) {
  RgbaImage source = new_white_image(2, 1);
  source.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  RgbaImage same = new_white_image(2, 1);
  ASSERT_TRUE(scale_blit(same, source, PixelRect{0, 0, 2, 1}, PixelRect{0, 0, 2, 1}));
  EXPECT_EQ(same.pixels, source.pixels);
  RgbaImage wide = new_white_image(4, 1);
  // Doubling the width repeats each source pixel twice across.
  ASSERT_TRUE(scale_blit(wide, source, PixelRect{0, 0, 2, 1}, PixelRect{0, 0, 4, 1}));
  EXPECT_EQ(wide.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8}));
  // Shrinking from an offset: target column j reads source column x + floor(j * 3 / 2); rows likewise.
  RgbaImage strip = new_white_image(5, 3);
  for (std::size_t i = 0; i < strip.pixels.size(); ++i) strip.pixels[i] = static_cast<std::uint8_t>(i);
  RgbaImage narrow = new_white_image(3, 2);
  // The source rect starts at x 1 and is 3 × 3; the target rect starts at x 1 and is 2 × 2. Target
  // column 0 reads 1 + floor(0) = 1, column 1 reads 1 + floor(1.5) = 2, and rows read 0 and 1. The
  // target image's column 0 lies outside the rect and stays white.
  ASSERT_TRUE(scale_blit(narrow, strip, PixelRect{1, 0, 3, 3}, PixelRect{1, 0, 2, 2}));
  const auto at = [&](std::size_t x, std::size_t y) {
    const std::size_t offset = (y * 5 + x) * 4;
    return std::vector<std::uint8_t>(strip.pixels.begin() + offset, strip.pixels.begin() + offset + 4);
  };
  std::vector<std::uint8_t> expected;
  const std::pair<int, int> read[] = {{-1, -1}, {1, 0}, {2, 0}, {-1, -1}, {1, 1}, {2, 1}};  // -1: left white
  for (const auto& [x, y] : read) {
    const auto pixel = x < 0 ? std::vector<std::uint8_t>{255, 255, 255, 255} : at(x, y);
    expected.insert(expected.end(), pixel.begin(), pixel.end());
  }
  EXPECT_EQ(narrow.pixels, expected);
  RgbaImage untouched = new_white_image(4, 1);
  // All three calls fail without writing a pixel: a source rect past the source's 2 columns, a
  // target rect past the target's 4 columns, and an empty source rect.
  auto outside = scale_blit(untouched, source, PixelRect{1, 0, 2, 1}, PixelRect{0, 0, 2, 1});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), kGeometry);
  EXPECT_EQ(scale_blit(untouched, source, PixelRect{0, 0, 2, 1}, PixelRect{3, 0, 2, 1}).error(), kGeometry);
  EXPECT_EQ(scale_blit(untouched, source, PixelRect{0, 0, 0, 1}, PixelRect{0, 0, 2, 1}).error(), kGeometry);
  EXPECT_EQ(untouched.pixels, new_white_image(4, 1).pixels);
}

TEST(RasterOps, RuleRunsAreRowsAtLeast70PercentDark) {
  // Width 10: 7 dark pixels make a rule row, 6 do not; a run reaching the bottom ends at the height.
  RgbaImage image = image_with(10, 6, {{0, 1, 7, 2}, {0, 3, 6, 1}, {0, 5, 10, 1}});
  // Runs are half-open row ranges. Rows 1 and 2 have 7 of 10 dark and form {1, 3}, row 3 with 6 is
  // skipped, and row 5 ends at the height 6.
  EXPECT_EQ(horizontal_rule_runs(image), (std::vector<RowRun>{{1, 3}, {5, 6}}));
  // A pixel is dark only when all three channels are: row 2 turned blue is no rule any more.
  for (std::size_t x = 0; x < 10; ++x) image.pixels[(2 * 10 + x) * 4 + 2] = 160;
  EXPECT_EQ(horizontal_rule_runs(image), (std::vector<RowRun>{{1, 2}, {5, 6}}));
  // A wide row read in blocks: its dark part at the end, after the white it may have at most (90 of 300).
  RgbaImage wide = image_with(300, 4, {{90, 0, 210, 1}, {91, 1, 209, 1}, {0, 2, 105, 1}, {195, 2, 105, 1}});
  // Row 0 has 210 of 300 dark, exactly 70 %, and passes, while row 1 has 209 and fails. Row 2 also
  // has 210 dark, split over both ends around 90 white columns, and passes.
  EXPECT_EQ(horizontal_rule_runs(wide), (std::vector<RowRun>{{0, 1}, {2, 3}}));
}

TEST(RasterOps, BandsIncludeBothEnds) {
  const std::vector<RowRun> runs = {{349, 350}, {350, 351}, {380, 381}, {381, 382}};
  // 10 px per mm: 35.0 and 38.0 mm are inside, 34.9 and 38.1 outside.
  EXPECT_EQ(filter_runs_in_band(runs, 10, 35, 38), (std::vector<RowRun>{{350, 351}, {380, 381}}));
  // A single run at 103 mm is taken as the bottom rule. Adding a second run at 105 mm, or passing
  // no runs, makes the search fail.
  EXPECT_EQ(find_sf_bottom_rule({{1030, 1032}}, 10).value(), (RowRun{1030, 1032}));
  EXPECT_EQ(find_sf_bottom_rule({{1030, 1032}, {1050, 1052}}, 10).error(), kGeometry);
  EXPECT_EQ(find_sf_bottom_rule({}, 10).error(), kGeometry);
}

TEST(RasterOps, DarkestColumnPrefersTheLaterOfEqualColumns) {
  RgbaImage image = image_with(6, 4, {{1, 0, 1, 3}, {4, 0, 1, 3}});
  // Columns 1 and 4 both have 3 dark rows, and the tie goes to column 4.
  const DarkestColumn best = darkest_column(image, 0, 4, 0, 6);
  EXPECT_EQ(best.column, 4u);
  EXPECT_EQ(best.count, 3u);
}

TEST(RasterOps, VerticalRuleWidensOverPassingNeighbours) {
  // Columns 3..5 dark on every row, column 6 on 9 of 10 rows (passes 85 %), column 2 on 8 (fails).
  RgbaImage image = image_with(10, 10, {{3, 0, 3, 10}, {6, 1, 1, 9}, {2, 2, 1, 8}});
  // The result is a half-open column range. Columns 3–5 plus column 6 at 90 % give {3, 7}, and
  // column 2 at 80 % stops the widening on the left.
  EXPECT_EQ(find_vertical_rule(image, 0, 10, 0, 10).value(), (RowRun{3, 7}));
  EXPECT_EQ(find_vertical_rule(image, 0, 10, 4, 6).value(), (RowRun{4, 6}));  // not beyond the window
  EXPECT_EQ(find_vertical_rule(image, 0, 10, 7, 10).error(), kGeometry);     // nothing passes
  EXPECT_EQ(find_vertical_rule(image, 0, 10, 5, 5).error(), kGeometry);
  EXPECT_EQ(find_vertical_rule(image, 0, 11, 0, 10).error(), kGeometry);     // rows beyond the image
}

TEST(RasterOps, InkScansStayInsideTheirRect) {
  RgbaImage image = image_with(20, 20, {{2, 2, 3, 2}, {10, 8, 4, 5}});
  // The rectangles cover rows 2–3 and 8–12, returned as half-open runs.
  EXPECT_EQ(ink_row_runs(image, {0, 0, 20, 20}).value(), (std::vector<RowRun>{{2, 4}, {8, 13}}));
  EXPECT_EQ(ink_row_runs(image, {0, 0, 21, 20}).error(), kGeometry);
  EXPECT_EQ(longest_run({{2, 4}, {8, 10}}).value(), (RowRun{8, 10}));  // a tie goes to the later run
  EXPECT_FALSE(longest_run({}));
  // The ink spans x 2 to 13 and y 2 to 12, giving width 12 and height 11.
  EXPECT_EQ(ink_bounds(image, {0, 0, 20, 20}).value(), (PixelRect{2, 2, 12, 11}));
  // Three rects fail: one with no ink, one of zero width, and one reaching past the image edge.
  EXPECT_EQ(ink_bounds(image, {15, 15, 5, 5}).error(), kGeometry);
  EXPECT_EQ(ink_bounds(image, {0, 0, 0, 5}).error(), kGeometry);
  EXPECT_EQ(ink_bounds(image, {18, 18, 5, 5}).error(), kGeometry);
}

TEST(RasterOps, FirstTextGroupEndsAtAGapOfMinGapBlankColumns) {
  // Marks at columns 2-3 and 5-6 (gap 1), then a gap of 3 before column 10.
  RgbaImage image = image_with(16, 6, {{2, 1, 2, 3}, {5, 2, 2, 2}, {10, 1, 3, 3}});
  // The single blank column 4 is narrower than min_gap 3, so the marks at 2–3 and 5–6 stay one
  // group. Blank columns 7–9 end it, giving x 2 to 6 and y 1 to 3.
  EXPECT_EQ(first_text_group(image, {0, 0, 16, 6}, 3).value(), (PixelRect{2, 1, 5, 3}));
  // With a larger min_gap the text runs into the rect's right edge: no group.
  EXPECT_EQ(first_text_group(image, {0, 0, 14, 6}, 5).error(), kGeometry);
  EXPECT_EQ(first_text_group(new_white_image(8, 8), {0, 0, 8, 8}, 2).error(), kGeometry);
}

TEST(SfGeometry, FindsTheLinesZonesAndSignsOfACourierLabel) {
  // The same positions must hold with every line moved 0.8 mm down.
  for (double shift : {0.0, 0.8}) {
    SCOPED_TRACE(shift);
    const PageImage page = page_image(testing::sf_label_pdf(SfLabelOptions{.shift_mm = shift}));
    ASSERT_EQ(page.image.width, 1795u);
    auto geometry = analyze_sf_geometry(page.image, page.width_mm, page.height_mm);
    ASSERT_TRUE(geometry) << label_render_error_text(geometry.error());
    // About 1795 / 76 = 23.6 pixels per millimetre, so a 0.1 mm tolerance is about 2 pixels.
    const float ppm = static_cast<float>(page.image.height) / page.height_mm;
    auto mm = [&](std::uint64_t pixels) { return static_cast<double>(pixels) / ppm; };
    EXPECT_NEAR(mm(geometry->line_a.start), 36 + shift, 0.1);
    EXPECT_NEAR(mm(geometry->line_b.start), 46 + shift, 0.1);
    EXPECT_NEAR(mm(geometry->rule_thickness), 0.3, 0.1);
    // A 0.3 mm rule is about 7 pixels at this scale, so the floor of 14 is what min_rule_thickness
    // holds.
    EXPECT_EQ(geometry->min_rule_thickness, std::max<std::uint64_t>(geometry->rule_thickness, 14));
    EXPECT_NEAR(mm(geometry->frame.x), 2, 0.1);
    EXPECT_NEAR(mm(geometry->frame.width), 71.8, 0.15);
    EXPECT_NEAR(mm(geometry->zone_bc_ink.width), 20, 0.1);
    EXPECT_NEAR(mm(geometry->cd_left_sign.x), 4, 0.1);
    EXPECT_NEAR(mm(geometry->cd_left_sign.width), 6, 0.1);
    EXPECT_NEAR(mm(geometry->de_sign.width), 2.5, 0.1);
    EXPECT_NEAR(mm(geometry->de_block.height), 8, 0.1);
    EXPECT_NEAR(mm(geometry->zone_cd_right.x), 45, 0.1);
    ASSERT_TRUE(geometry->footer);
    EXPECT_NEAR(mm(geometry->footer->y), 106.5 + shift, 0.1);
  }
}

TEST(SfGeometry, RefusesLabelsThatAreNotTheExpectedLayout) {
  struct Case {
    const char* name;
    SfLabelOptions options;
  };
  const Case cases[] = {
      {"doubled line A", SfLabelOptions{.double_line_a = true}},
      {"lines moved out of their bands", SfLabelOptions{.shift_mm = 3.5}},
      {"page 100 mm wide", SfLabelOptions{.width_mm = 100}},
      {"content of zone B-C too wide", SfLabelOptions{.zone_bc_ink_width_mm = 30}},
  };
  for (const Case& c : cases) {
    const PageImage page = page_image(testing::sf_label_pdf(c.options));
    auto geometry = analyze_sf_geometry(page.image, page.width_mm, page.height_mm);
    ASSERT_FALSE(geometry) << c.name;
    EXPECT_EQ(geometry.error(), kGeometry) << c.name;
  }
  // Without a footer the analysis succeeds and reports none.
  const PageImage page = page_image(testing::sf_label_pdf(SfLabelOptions{.footer = false}));
  auto geometry = analyze_sf_geometry(page.image, page.width_mm, page.height_mm);
  ASSERT_TRUE(geometry);
  EXPECT_FALSE(geometry->footer);
}

TEST(EmsGeometry, FindsTheFourRuleLinesAndTheTwoVerticalLines) {
  const PageImage page = page_image(testing::ems_label_pdf());
  // 75 mm at 600 dpi is 1771.65 pixels, rounded to 1772.
  ASSERT_EQ(page.image.width, 1772u);
  auto geometry = analyze_ems_geometry(page.image, page.width_mm, page.height_mm);
  ASSERT_TRUE(geometry) << label_render_error_text(geometry.error());
  const float ppm = static_cast<float>(page.image.height) / page.height_mm;
  auto mm = [&](std::uint64_t pixels) { return static_cast<double>(pixels) / ppm; };
  EXPECT_NEAR(mm(geometry->line_a_top), 45, 0.1);
  EXPECT_NEAR(mm(geometry->line_d_top), 82, 0.1);
  EXPECT_EQ(geometry->line_d_top_again, geometry->line_d_top);
  EXPECT_NEAR(mm(geometry->line_c_bottom), 78.8, 0.1);
  // The single darkest column: the line's rightmost column wins among equals.
  EXPECT_NEAR(mm(geometry->right_vline_x), 56.3, 0.1);
  EXPECT_NEAR(mm(geometry->middle_vline_x), 41.3, 0.1);
  EXPECT_NEAR(mm(geometry->line_b_thickness), 0.3, 0.1);
}

TEST(EmsGeometry, WithoutLineCTheZoneStarts4MmAboveLineD) {
  const PageImage page = page_image(testing::ems_label_pdf(EmsLabelOptions{.line_c = false}));
  auto geometry = analyze_ems_geometry(page.image, page.width_mm, page.height_mm);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->line_c_bottom, geometry->line_d_top - 94);  // round(4 × 23.6)
}

TEST(EmsGeometry, RefusesWrongBandsAndPageSizes) {
  // A doubled line C and line A at 42.9 mm instead of 45 are both refused.
  for (const EmsLabelOptions& options : {EmsLabelOptions{.double_line_c = true}, EmsLabelOptions{.line_a_mm = 42.9}}) {
    const PageImage page = page_image(testing::ems_label_pdf(options));
    auto geometry = analyze_ems_geometry(page.image, page.width_mm, page.height_mm);
    ASSERT_FALSE(geometry);
    EXPECT_EQ(geometry.error(), kGeometry);
  }
  const RgbaImage blank = new_white_image(10, 10);
  EXPECT_EQ(analyze_ems_geometry(blank, 73.9f, 130).error(), kGeometry);
  EXPECT_EQ(analyze_ems_geometry(blank, 74, 128).error(), kGeometry);  // size passes, the blank image does not
}

TEST(EmsGeometry, AVerticalLineMustBeDarkOn70PercentOfTheRows) {
  // 100 rows; column 60 dark on 70 of them, column 70 on 69.
  RgbaImage image = image_with(100, 100, {{60, 0, 1, 70}, {70, 0, 1, 69}});
  // The window is given as fractions of the width. 0.55–0.65 of 100 columns holds column 60, which
  // is dark on exactly 70 of 100 rows and passes. 0.65–0.8 holds only column 70 at 69 %, and an
  // empty window finds nothing.
  EXPECT_EQ(find_ems_vertical_rule(image, 0, 100, 0.55f, 0.65f).value(), 60u);
  EXPECT_EQ(find_ems_vertical_rule(image, 0, 100, 0.65f, 0.8f).error(), kGeometry);
  EXPECT_EQ(find_ems_vertical_rule(image, 0, 100, 0.65f, 0.65f).error(), kGeometry);
}

}  // namespace
}  // namespace brenvia::render
