/*
 * Tests fit_text, text_width and place_text with the test font. The cases cover line-break forms
 * and blank text, greedy wrapping between characters, overflow when one character cannot fit, and
 * agreement between measured metrics and drawn ink. Like the template tests, the fixture shares
 * one LabelRenderer for the suite. draw() places a fitted block on a 60 × 40 mm page and
 * rasterizes it at 300 dpi, so ink_rows and column scans can compare pixel positions with point
 * metrics.
 */
#include "text_fit.hpp"

#include "agent-render/label_renderer.hpp"
#include "pdf_fixtures.hpp"

#include <gtest/gtest.h>

namespace brenvia::render {
namespace {

class TextFitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { renderer_ = new LabelRenderer(renderer_bind(testing::test_font_path())); }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
  }
  const platform::PdfFont& font() const { return renderer_->font(); }

  // Draws the placed text on a 60 × 40 mm page and rasterizes it at 300 dpi.
  LabelRaster draw(const PlacedText& placed, bool bold) const {
    // 2.8346457 points per mm is 72 / 25.4, giving about 170.1 × 113.4 pt.
    auto page = platform::PdfPageWriter::create(60 * 2.8346457f, 40 * 2.8346457f);
    EXPECT_TRUE(page);
    EXPECT_TRUE(place_text(*page, font(), placed, bold));
    auto pdf = page->save();
    EXPECT_TRUE(pdf);
    auto raster = rasterize_pdf_page(*renderer_, *pdf, 300, 300);
    EXPECT_TRUE(raster);
    return *raster;
  }
  // Rows (top to bottom) that hold ink, as [start, end) runs.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> ink_rows(const LabelRaster& raster) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    bool open = false;
    for (std::uint32_t y = 0; y < raster.height; ++y) {
      const bool inked = testing::count_dark(raster.pixels, raster.width, 0, y, raster.width, y + 1) > 0;
      // A run opens with its end equal to its start; the end is filled in when ink stops.
      if (inked && !open) runs.push_back({y, y});
      if (!inked && open) runs.back().second = y;
      open = inked;
    }
    // Closes a run that reaches the last row. For example, ink in rows 3-5 of a 6-row raster gives
    // {3, 6}.
    if (open) runs.back().second = raster.height;
    return runs;
  }
  static LabelRenderer* renderer_;
};
LabelRenderer* TextFitTest::renderer_ = nullptr;

TEST_F(TextFitTest, AllLineBreakFormsGiveTheSameLines) {
  // All four give the same two lines: \r\n, \n and a lone \r each break once, while leading and
  // trailing spaces and a trailing blank line are dropped. The inner space is kept.
  for (const char* text : {"收件 地址\r\nABC", "收件 地址\nABC", "收件 地址\rABC", "  收件 地址\nABC \n "}) {
    auto fitted = fit_text(font(), text, 200, 10);
    ASSERT_TRUE(fitted) << text;
    EXPECT_EQ(fitted->lines, (std::vector<std::string>{"收件 地址", "ABC"})) << text;
  }
}

TEST_F(TextFitTest, ABlankTextIsOneEmptyLine) {
  // A tab and an ideographic space count as blank.
  auto fitted = fit_text(font(), " \t\u3000 ", 100, 10);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->lines, std::vector<std::string>{""});
  // The line height falls back to 1.08 × size, here 10.8 pt. The ascent is 0 because there is no
  // ink.
  EXPECT_FLOAT_EQ(fitted->line_height, 10 * 1.08f);
  EXPECT_FLOAT_EQ(fitted->ascent, 0);
}

TEST_F(TextFitTest, BreaksBetweenCharactersSoEveryLineFits) {
  const std::string text = "广东省深圳市南山区科技园南区高新南七道数字技术园";
  auto whole = text_width(font(), text, 10);
  ASSERT_TRUE(whole);
  // A limit of a third of the text's width, less a bit, needs four greedy lines.
  const float limit = *whole / 3.2f;
  auto fitted = fit_text(font(), text, limit, 10);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->lines.size(), 4u);
  std::string joined;
  for (const std::string& line : fitted->lines) {
    joined += line;
    EXPECT_LE(text_width(font(), line, 10).value(), limit);
  }
  EXPECT_EQ(joined, text);
  // Greedy: a line with the next line's first character would not fit.
  const std::string longer = fitted->lines[0] + fitted->lines[1].substr(0, 3);
  EXPECT_GT(text_width(font(), longer, 10).value(), limit);
  // Ascent and line height come from the ink of the lines, so a larger size gives larger metrics.
  auto larger = fit_text(font(), text, limit * 2, 20);
  ASSERT_TRUE(larger);
  EXPECT_GT(larger->ascent, fitted->ascent);
  EXPECT_GT(larger->line_height, fitted->line_height);
  EXPECT_GE(fitted->line_height, 10 * 1.08f);
}

TEST_F(TextFitTest, ACharacterWiderThanTheLimitOverflows) {
  const float one = text_width(font(), "国", 10).value();
  // Set to 90% of the character's own width, the limit cannot hold even one character, however
  // long the text.
  EXPECT_EQ(fit_text(font(), "国", one * 0.9f, 10).error(), LabelRenderError::TextOverflow);
  EXPECT_EQ(fit_text(font(), "国国国", one * 0.9f, 10).error(), LabelRenderError::TextOverflow);
  // One fits, so a long text of them wraps instead of overflowing.
  auto fitted = fit_text(font(), "国国国", one * 1.05f, 10);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->lines.size(), 3u);
}

TEST_F(TextFitTest, AnEmptyLineLeavesItsSpaceBlank) {
  auto fitted = fit_text(font(), "国\n\n国", 100, 12);
  ASSERT_TRUE(fitted);
  ASSERT_EQ(fitted->lines, (std::vector<std::string>{"国", "", "国"}));
  const LabelRaster raster = draw(PlacedText{*fitted, 20, 20}, false);
  const auto rows = ink_rows(raster);
  ASSERT_EQ(rows.size(), 2u);
  // The second character sits two line heights (at 300 dpi) below the first.
  const float expected = 2 * fitted->line_height * 300 / 72;
  EXPECT_NEAR(static_cast<float>(rows[1].first - rows[0].first), expected, 2.0f);
  // The block's top is y: the first glyph's ink starts just below y = 20 pt (83 px at 300 dpi).
  EXPECT_NEAR(static_cast<float>(rows[0].first), 20 * 300 / 72.0f, 3.0f);
}

TEST_F(TextFitTest, BoldStrokesTheGlyphsAsWellAsFillingThem) {
  auto fitted = fit_text(font(), "收件人张三", 150, 10);
  ASSERT_TRUE(fitted);
  const PlacedText placed{*fitted, 10, 10};
  const LabelRaster plain = draw(placed, false);
  const LabelRaster bold = draw(placed, true);
  const auto plain_ink = testing::count_dark(plain.pixels, plain.width, 0, 0, plain.width, plain.height);
  const auto bold_ink = testing::count_dark(bold.pixels, bold.width, 0, 0, bold.width, bold.height);
  EXPECT_GT(plain_ink, 0u);
  // Bold must add more than 10% ink: 1000 plain pixels need more than 1100 in bold.
  EXPECT_GT(bold_ink, plain_ink * 11 / 10);
}

TEST_F(TextFitTest, TheMeasuredWidthIsTheDrawnWidth) {
  const std::string text = "收件人 138****0000";
  auto fitted = fit_text(font(), text, 400, 12);
  ASSERT_TRUE(fitted);
  const LabelRaster raster = draw(PlacedText{*fitted, 10, 10}, false);
  std::uint32_t left = raster.width, right = 0;
  for (std::uint32_t x = 0; x < raster.width; ++x) {
    if (testing::count_dark(raster.pixels, raster.width, x, 0, x + 1, raster.height) > 0) {
      left = std::min(left, x);
      right = x + 1;
    }
  }
  // Pixels become points by 72 / 300, and the 0.6 pt tolerance is about 2.5 px.
  const float drawn_points = static_cast<float>(right - left) * 72 / 300;
  EXPECT_NEAR(drawn_points, text_width(font(), text, 12).value(), 0.6f);
}

}  // namespace
}  // namespace brenvia::render
