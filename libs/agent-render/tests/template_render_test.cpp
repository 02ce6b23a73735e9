/*
 * Tests the label renderer's two courier redraws and its overlay fallback against fixture PDFs.
 * The checks cover the output's page size and PDF structure, pixel comparison with reference
 * images, which inputs are hard errors and which become a fallback with a reason, and that cleared
 * courier texts are removed from the document. One LabelRenderer is shared by the fixture's tests:
 * it is created in SetUpTestSuite and deleted in TearDownTestSuite. Its font goes to every render
 * call, and it also rasterizes outputs for the pixel checks. Two plain tests call compose_raster
 * and the ink scans directly on synthetic white images.
 */
#include "ems_renderer.hpp"
#include "sf_renderer.hpp"

#include "agent-render/label_renderer.hpp"
#include "pdf_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace brenvia::render {
namespace {

using testing::EmsLabelOptions;
using testing::SfLabelOptions;

// Eight texts in LabelTexts order. Cases below replace a single entry through the index constants
// (kRecipientAddress, kCompanyName, kNotes, kRecipientContact), so each case breaks one text and
// keeps the others valid.
LabelTexts sample_texts() {
  return {"张三丰",
          "138****5678",
          "广东省深圳市南山区科技园南区高新南七道数字技术园A栋5楼",
          "李四",
          "139****1234",
          "上海市浦东新区世纪大道100号",
          "深圳市布伦维亚科技有限公司",
          "易碎品 轻放"};
}

class TemplateRenderTest : public ::testing::Test {
 protected:
  // Built once per suite from the test font path. font() and raster_of read it, so every test in
  // the fixture depends on this setup having run.
  static void SetUpTestSuite() { renderer_ = new LabelRenderer(renderer_bind(testing::test_font_path())); }
  static void TearDownTestSuite() {
    delete renderer_;
    // Back to null, so the static never points at a deleted renderer between suites.
    renderer_ = nullptr;
  }
  static const platform::PdfFont& font() { return renderer_->font(); }
  // The 203 dpi default in both axes is the resolution the reference image names carry. A failed
  // rasterization records a failure and returns an empty LabelRaster, so later checks fail instead
  // of reading an empty result.
  static LabelRaster raster_of(const std::string& pdf, std::uint16_t dpi = 203) {
    auto raster = rasterize_pdf_page(*renderer_, pdf, dpi, dpi);
    EXPECT_TRUE(raster);
    return raster ? *raster : LabelRaster{};
  }
  // Each rendered label must load and have exactly one page; only page 0's size is returned.
  static platform::PdfPageSize size_of(const std::string& pdf) {
    auto document = platform::PdfDocument::load(pdf);
    EXPECT_TRUE(document);
    EXPECT_EQ(document->page_count(), 1);
    return document->page_size(0).value();
  }
  // Dark pixels over the whole raster, used as a "something was drawn" check.
  static std::uint64_t dark(const LabelRaster& raster) {
    return testing::count_dark(raster.pixels, raster.width, 0, 0, raster.width, raster.height);
  }
  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one byte after each match, so overlapping hits count: "aa" in "aaa" gives
    // 2.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }
  // The families of the fonts a PDF names (/BaseFont, subset tag and style cut off).
  static std::set<std::string> base_fonts(const std::string& pdf) {
    std::set<std::string> families;
    const std::string key = "/BaseFont /";
    for (auto at = pdf.find(key); at != std::string::npos; at = pdf.find(key, at + 1)) {
      // The name runs from after the key to the first space, slash, line break or '>', e.g.
      // "/BaseFont /XYZ+Family-Bold>" yields "XYZ+Family-Bold".
      std::string name = pdf.substr(at + key.size(), pdf.find_first_of(" /\r\n>", at + key.size()) - at - key.size());
      // Drops the subset tag up to '+': "XYZ+Family-Bold" becomes "Family-Bold".
      if (const auto plus = name.find('+'); plus != std::string::npos) name.erase(0, plus + 1);
      // Cuts at the first '-', so "Family-Bold" and "Family-Regular" both count as "Family"; a set
      // keeps each family once.
      families.insert(name.substr(0, name.find('-')));
    }
    return families;
  }
  static LabelRenderer* renderer_;
};
LabelRenderer* TemplateRenderTest::renderer_ = nullptr;

// The three sizes are the defaults, 75 × 129 mm, and 77 × 131 mm with a 0.5 mm shift. Each output
// must keep its source's size to 0.01 pt.
TEST_F(TemplateRenderTest, SfLabelIsRebuiltWithTheTextsAtTheSourcePageSize) {
  // Pages of exactly the bounds of the accepted size are accepted.
  for (const SfLabelOptions& options : {SfLabelOptions{}, SfLabelOptions{.width_mm = 75, .height_mm = 129},
                                        SfLabelOptions{.width_mm = 77, .height_mm = 131, .shift_mm = 0.5}}) {
    SCOPED_TRACE(options.width_mm);
    const std::string source = testing::sf_label_pdf(options);
    auto result = render_sf_76130(source, font(), sample_texts());
    ASSERT_TRUE(result) << label_render_error_text(result.error());
    // The message dereferences fallback, but gtest evaluates it only when the expectation fails,
    // that is, only when a fallback exists.
    EXPECT_FALSE(result->fallback) << label_render_error_text(result->fallback->reason);
    const platform::PdfPageSize size = size_of(result->pdf);
    EXPECT_NEAR(size.width_pt, options.width_mm * testing::kPointsPerMm, 0.01);
    EXPECT_NEAR(size.height_pt, options.height_mm * testing::kPointsPerMm, 0.01);
    // The new page is one image of the composed label: nothing of the courier's page is drawn as vectors.
    EXPECT_EQ(count_of(result->pdf, "/Subtype /Form"), 0u);
    // Exactly one image, with no form XObjects, so the courier's vector content cannot survive in
    // the output.
    EXPECT_EQ(count_of(result->pdf, "/Subtype /Image"), 1u);
    EXPECT_NE(result->pdf.find("/FontFile"), std::string::npos);  // the texts are real text in the CJK font
    // An upper bound on output size: 2 MiB = 2 × 1024 × 1024 bytes.
    EXPECT_LT(result->pdf.size(), 2u * 1024 * 1024);
  }
}

TEST_F(TemplateRenderTest, SfRedrawMatchesItsReferenceImage) {
  auto result = render_sf_76130(testing::sf_label_pdf(), font(), sample_texts());
  ASSERT_TRUE(result);
  EXPECT_TRUE(testing::matches_golden(raster_of(result->pdf), "sf_redrawn_203dpi"));
}

TEST_F(TemplateRenderTest, SfFallsBackToTheOverlayOrTheSourceWithItsReason) {
  LabelTexts overflowing = sample_texts();
  // 600 'W' characters before the address make it too long for its area, which forces TextOverflow
  // rather than a geometry failure.
  overflowing[kRecipientAddress] = std::string(600, 'W') + "广东省深圳市南山区";
  LabelTexts blank_company = sample_texts();
  // Two spaces count as a blank company, which leaves the overlay nothing to add.
  blank_company[kCompanyName] = "  ";
  struct Case {
    const char* name;
    std::string source;
    LabelTexts texts;
    LabelRenderError reason;
    bool overlay_applied;
  };
  // Geometry failures still try the overlay. A 100 × 150 mm page gets it, but the same page with a
  // blank company does not. Two pages are not overlaid either, and those cases return the source
  // unchanged.
  const std::vector<Case> cases = {
      {"two pages", testing::sf_label_pdf(SfLabelOptions{.pages = 2}), sample_texts(),
       LabelRenderError::UnexpectedGeometry, false},
      {"100 x 150 mm page", testing::sf_label_pdf(SfLabelOptions{.width_mm = 100, .height_mm = 150}), sample_texts(),
       LabelRenderError::UnexpectedGeometry, true},
      {"100 x 150 mm page, blank company", testing::sf_label_pdf(SfLabelOptions{.width_mm = 100, .height_mm = 150}),
       blank_company, LabelRenderError::UnexpectedGeometry, false},
      {"doubled rule line", testing::sf_label_pdf(SfLabelOptions{.double_line_a = true}), sample_texts(),
       LabelRenderError::UnexpectedGeometry, true},
      {"texts that do not fit", testing::sf_label_pdf(), overflowing, LabelRenderError::TextOverflow, true},
  };
  for (const Case& c : cases) {
    auto result = render_sf_76130(c.source, font(), c.texts);
    ASSERT_TRUE(result) << c.name;
    ASSERT_TRUE(result->fallback) << c.name;
    EXPECT_EQ(result->fallback->reason, c.reason) << c.name;
    EXPECT_EQ(result->fallback->overlay_applied, c.overlay_applied) << c.name;
    // Overlay applied means the bytes differ from the source; otherwise the output must equal the
    // source byte for byte.
    if (c.overlay_applied) {
      EXPECT_NE(result->pdf, c.source) << c.name;
    } else {
      EXPECT_EQ(result->pdf, c.source) << c.name;
    }
  }
}

TEST_F(TemplateRenderTest, SfSourceThatCannotBeReadIsAFailureNotAFallback) {
  const std::string source = testing::sf_label_pdf();
  // Half a PDF cannot be read at all, so the result is the PdfFailure error rather than a
  // fallback.
  auto result = render_sf_76130(source.substr(0, source.size() / 2), font(), sample_texts());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LabelRenderError::PdfFailure);
}

TEST_F(TemplateRenderTest, TheOverlayAddsTheCompanyLineBelowTheLowestInk) {
  const std::string source = testing::sf_label_pdf(SfLabelOptions{.width_mm = 100, .height_mm = 150});
  auto overlay = overlay_text_on_source(source, font(), sample_texts());
  ASSERT_TRUE(overlay);
  ASSERT_TRUE(overlay->has_value());
  const LabelRaster before = raster_of(source);
  const LabelRaster after = raster_of(**overlay);
  // The lowest inked row of the source. Requiring it above 0 makes sure the fixture actually has
  // ink to compare against.
  const std::uint32_t source_bottom = testing::ink_bottom_row(before.pixels, before.width, before.height);
  ASSERT_GT(source_bottom, 0u);
  // The source's own ink is all still there, and new ink lies below it.
  EXPECT_GT(testing::count_dark(after.pixels, after.width, 0, source_bottom, after.width, after.height), 0u);
  // Allows 1% loss of the source's dark pixels above that row: 10000 before needs at least 10000 ×
  // 99 / 100 = 9900 after.
  EXPECT_GE(testing::count_dark(after.pixels, after.width, 0, 0, after.width, source_bottom),
            testing::count_dark(before.pixels, before.width, 0, 0, before.width, source_bottom) * 99 / 100);
  EXPECT_TRUE(testing::matches_golden(after, "sf_overlay_203dpi"));
}

TEST_F(TemplateRenderTest, TheOverlayNeedsRoomACompanyAndOnePage) {
  // Ink down to 5 mm above the bottom edge leaves less than the 2 mm margin after the 1.5 mm offset... and the line.
  const std::string low_ink = testing::make_pdf_mm(100, 150, [](cairo_t* c) { testing::fill_mm(c, 10, 10, 50, 135); });
  auto no_room = overlay_text_on_source(low_ink, font(), sample_texts());
  ASSERT_TRUE(no_room);
  // No room is a successful call with an empty optional, not an error.
  EXPECT_FALSE(no_room->has_value());
  LabelTexts blank_company = sample_texts();
  // An ideographic space plus an ASCII space is blank too.
  blank_company[kCompanyName] = "\u3000 ";
  auto blank = overlay_text_on_source(testing::make_pdf_mm(100, 150), font(), blank_company);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  // More than one page also yields no overlay instead of an error.
  auto two_pages = overlay_text_on_source(testing::make_pdf(200, 200, 2), font(), sample_texts());
  ASSERT_TRUE(two_pages);
  EXPECT_FALSE(two_pages->has_value());
  // Only unreadable input is an error: "garbage" is not a PDF.
  EXPECT_EQ(overlay_text_on_source("garbage", font(), sample_texts()).error(), LabelRenderError::PdfFailure);
}

TEST(ComposeRaster, AThinRuleIsWidenedToTheLabelsThinnestRule) {
  RgbaImage source = new_white_image(100, 200);
  SfLabelGeometry g;
  // The rule is 2 rows, but the label's thinnest allowed rule is 14, so line A widens by 12 rows,
  // 6 above its start: 40 − 6 = 34 to 48.
  g.rule_thickness = 2;
  g.min_rule_thickness = 14;
  g.line_a = RowRun{40, 42};
  g.line_b = RowRun{60, 62};
  g.frame = PixelRect{5, 40, 90, 150};
  g.zone_de = PixelRect{10, 120, 80, 60};
  // The same 4 × 4 rect inside the image stands in for every zone and block the composition
  // copies.
  g.zone_bc_ink = g.zone_cd_right = g.cd_left_sign = g.de_sign = g.de_block = PixelRect{20, 70, 4, 4};
  SfTextLayout layout;
  layout.moved_bc_ink = layout.moved_cd_sign = layout.moved_de_sign = layout.moved_de_block = PixelRect{20, 70, 4, 4};
  layout.moved_cd_zone = PixelRect{10, 90, 40, 20};
  layout.line_d_row = 110;
  layout.sender_bottom = 130;
  layout.company_bottom = 150;
  layout.last_line_top = 170;
  auto out = compose_raster(source, g, layout);
  ASSERT_TRUE(out);
  // Line A (rows 40-41) is drawn 14 rows thick starting 6 rows higher, across the inner columns only.
  for (std::uint64_t y = 30; y < 52; ++y) {  // line B, widened too, starts at 54
    // Column 50 lies inside the frame, so there the widened rule covers rows 34-47 and nothing
    // else in rows 30-51.
    EXPECT_EQ(is_dark_pixel(*out, 50, y), y >= 34 && y < 48) << y;
  }
  // Column 5 is the frame's left edge, outside the inner columns the widened rule spans, so it
  // stays white.
  EXPECT_FALSE(is_dark_pixel(*out, 5, 40));
  // A copy that does not fit the image ends the composition.
  layout.moved_de_block = PixelRect{98, 70, 4, 4};
  EXPECT_EQ(compose_raster(source, g, layout).error(), LabelRenderError::UnexpectedGeometry);
}

TEST_F(TemplateRenderTest, EmsLabelIsRebuiltAtTheSourcePageSize) {
  // A wide saved block stays in place and leaves the company line only the gap the shrunk lower part opens
  // (a tenth of its height): one line.
  LabelTexts short_company = sample_texts();
  // A short company fits the single line the wide saved block leaves.
  short_company[kCompanyName] = "布伦维亚";
  struct Case {
    const char* name;
    EmsLabelOptions options;
    LabelTexts texts;
  };
  const std::vector<Case> cases = {
      {"with line C and a saved block", EmsLabelOptions{}, sample_texts()},
      {"no saved block", EmsLabelOptions{.saved_block = false}, sample_texts()},
      {"wide saved block", EmsLabelOptions{.saved_block_width_mm = 50}, short_company},
      {"no line C", EmsLabelOptions{.line_c = false}, sample_texts()},
  };
  for (const Case& c : cases) {
    const std::string source = testing::ems_label_pdf(c.options);
    auto result = render_ems_129(source, font(), c.texts);
    ASSERT_TRUE(result) << c.name << ": " << label_render_error_text(result.error());
    const platform::PdfPageSize size = size_of(*result);
    // Every case must come out at 75 × 130 mm, to 0.01 pt.
    EXPECT_NEAR(size.width_pt, 75 * testing::kPointsPerMm, 0.01);
    EXPECT_NEAR(size.height_pt, 130 * testing::kPointsPerMm, 0.01);
    EXPECT_GT(dark(raster_of(*result)), 0u);
  }
  // An empty company and blank notes are valid input; the render must still succeed.
  LabelTexts empty_blocks = sample_texts();
  empty_blocks[kCompanyName] = "";
  empty_blocks[kNotes] = " ";
  EXPECT_TRUE(render_ems_129(testing::ems_label_pdf(), font(), empty_blocks));
}

TEST_F(TemplateRenderTest, EmsRedrawMatchesItsReferenceImage) {
  auto result = render_ems_129(testing::ems_label_pdf(), font(), sample_texts());
  ASSERT_TRUE(result);
  EXPECT_TRUE(testing::matches_golden(raster_of(*result), "ems_redrawn_203dpi"));
}

// The courier's texts in the parts a redraw clears (names, phones, addresses, the footer) are gone from the
// document, not merely painted over: no text of the page and no font of the courier holds them.
TEST_F(TemplateRenderTest, ARedrawnLabelHoldsNoneOfTheCouriersClearedTexts) {
  struct Case {
    const char* name;
    std::string source;
    // Refers to the fixture's static text lists, which outlive the cases.
    const std::vector<std::string>& cleared;
    // Adapts both renderers to one result type so the loop treats them alike.
    std::function<Result<std::string, LabelRenderError>(const std::string&)> render;
  };
  const Case cases[] = {
      {"SF", testing::sf_label_pdf({.courier_texts = true}), testing::kSfCourierTexts,
       [](const std::string& source) -> Result<std::string, LabelRenderError> {
         auto result = render_sf_76130(source, font(), sample_texts());
         if (!result) return fail(result.error());
         // A fallback can return the source itself, which still holds the courier texts, so this
         // path must be a full redraw.
         EXPECT_FALSE(result->fallback);
         return std::move(result->pdf);
       }},
      {"EMS", testing::ems_label_pdf({.courier_texts = true}), testing::kEmsCourierTexts,
       [](const std::string& source) { return render_ems_129(source, font(), sample_texts()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts hide inside the courier's black blocks: the page looks as it always did, and its text shows them.
    const std::string source_text = testing::page_text(c.source);
    // Precondition: the source's text really contains each cleared string, so its absence
    // afterwards proves removal.
    for (const std::string& text : c.cleared) EXPECT_NE(source_text.find(text), std::string::npos) << text;

    auto result = c.render(c.source);
    ASSERT_TRUE(result) << label_render_error_text(result.error());
    const std::string text = testing::page_text(*result);
    for (const std::string& cleared : c.cleared) EXPECT_EQ(text.find(cleared), std::string::npos) << cleared;
    EXPECT_NE(text.find("张三丰"), std::string::npos) << "the new texts are real text";
    // The courier's font is gone with its texts: the only font is the one the new texts are set in.
    EXPECT_NE(base_fonts(c.source), std::set<std::string>{"NotoSansCJKsc"});
    EXPECT_EQ(base_fonts(*result), std::set<std::string>{"NotoSansCJKsc"});
    EXPECT_EQ(count_of(*result, "/Subtype /Form"), 0u);
  }
}

TEST_F(TemplateRenderTest, EmsRefusesWhatItCannotRedraw) {
  LabelTexts long_recipient = sample_texts();
  // Forty digits fit only on one line at 11 pt; this contact does not fit, so it overflows.
  long_recipient[kRecipientContact] = std::string(40, '8');  // one line at 11 pt only
  LabelTexts long_notes = sample_texts();
  long_notes[kNotes] = std::string(200, 'N') + "轻放易碎品";
  struct Case {
    const char* name;
    std::string source;
    LabelTexts texts;
    LabelRenderError error;
  };
  // Geometry faults, overflowing texts and a damaged PDF must all fail outright; this redraw has
  // no fallback result.
  const std::vector<Case> cases = {
      {"ink in the top margin", testing::ems_label_pdf(EmsLabelOptions{.top_ink_mm = 0.5}), sample_texts(),
       LabelRenderError::UnexpectedGeometry},
      {"two pages", testing::make_pdf(75 * testing::kPointsPerMm, 130 * testing::kPointsPerMm, 2), sample_texts(),
       LabelRenderError::UnexpectedGeometry},
      {"page 73 mm wide", testing::ems_label_pdf(EmsLabelOptions{.width_mm = 73}), sample_texts(),
       LabelRenderError::UnexpectedGeometry},
      {"recipient line too long", testing::ems_label_pdf(), long_recipient, LabelRenderError::TextOverflow},
      {"notes too long", testing::ems_label_pdf(), long_notes, LabelRenderError::TextOverflow},
      {"damaged PDF", "%PDF-1.4 broken", sample_texts(), LabelRenderError::PdfFailure},
  };
  for (const Case& c : cases) {
    auto result = render_ems_129(c.source, font(), c.texts);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << label_render_error_text(result.error());
  }
}

TEST(EmsScans, InkedRowsAndBoundsStayInsideTheImage) {
  RgbaImage image = new_white_image(20, 20);
  // A 3 × 2 block covering columns 5-7 and rows 8-9.
  fill_rect_gray(image, PixelRect{5, 8, 3, 2}, 0);
  EXPECT_EQ(next_inked_row(image, 0, 20), 8u);
  // The row range [0, 8) stops just above the block, so no inked row is found.
  EXPECT_FALSE(next_inked_row(image, 0, 8));
  // A row end of 99 beyond the 20-row image yields nothing rather than being clamped.
  EXPECT_FALSE(next_inked_row(image, 10, 99));
  // From column 2 the bounds are the whole block; from column 6 they are clipped to columns 6-7.
  EXPECT_EQ(ink_bounds_in_rows(image, 2, 0, 20, 2).value(), (PixelRect{5, 8, 3, 2}));
  EXPECT_EQ(ink_bounds_in_rows(image, 6, 0, 20, 2).value(), (PixelRect{6, 8, 2, 2}));
  EXPECT_FALSE(ink_bounds_in_rows(image, 8, 0, 20, 2));
  EXPECT_FALSE(ink_bounds_in_rows(image, 0, 5, 5, 0));
  // A row end of 21, one past the image, yields nothing rather than being clamped.
  EXPECT_FALSE(ink_bounds_in_rows(image, 0, 0, 21, 0));
  EXPECT_FALSE(ink_bounds_in_rows(image, 10, 0, 20, 10));
}

}  // namespace
}  // namespace brenvia::render
