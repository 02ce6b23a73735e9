#include "agent-render/label_renderer.hpp"

#include "pdf_fixtures.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own account of its heap (its header does not come with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace brenvia::render {
namespace {

using testing::fill_mm;
using testing::make_pdf;
using testing::make_pdf_mm;

AgentErrorCode code_of(const Result<LabelRaster, AgentError>& result) { return result.error().code; }

using RasterizerTest = testing::ReadyRendererSuite;

TEST_F(RasterizerTest, TheFontLinkBesideTheTestsMakesAReadyRenderer) { EXPECT_TRUE(renderer_->ready()); }

TEST_F(RasterizerTest, DrawsTheLabelAtThePrintersResolutionInPureBlackAndWhite) {
  // A 10 × 20 mm black block at (5, 10) mm on a 76 × 130 mm page.
  const std::string pdf = make_pdf_mm(76, 130, [](cairo_t* context) { fill_mm(context, 5, 10, 10, 20); });
  auto raster = rasterize_pdf_page(*renderer_, pdf, 203, 300);
  ASSERT_TRUE(raster) << static_cast<int>(raster.error().code);
  EXPECT_EQ(raster->width, 607u);   // 203 × 215.43 / 72 = 607.4
  EXPECT_EQ(raster->height, 1535u);  // 300 × 368.5 / 72 = 1535.4
  EXPECT_NEAR(raster->page_width_mm, 76.0f, 0.001f);
  EXPECT_NEAR(raster->page_height_mm, 130.0f, 0.001f);
  EXPECT_EQ(raster->dpi_x, 203);
  EXPECT_EQ(raster->dpi_y, 300);
  ASSERT_EQ(raster->pixels.size(), std::size_t{607} * 1535 * 4);
  for (std::size_t index = 0; index < raster->pixels.size(); index += 4) {
    const std::uint8_t value = raster->pixels[index];
    ASSERT_TRUE(value == 0 || value == 255);
    ASSERT_EQ(raster->pixels[index + 1], value);
    ASSERT_EQ(raster->pixels[index + 2], value);
    ASSERT_EQ(raster->pixels[index + 3], 0);
  }
  auto pixel = [&](std::uint32_t x, std::uint32_t y) { return raster->pixels[(std::size_t{y} * 607 + x) * 4]; };
  // Inside the block (x 40..119, y 118..354 at these resolutions) black, outside white.
  EXPECT_EQ(pixel(80, 200), 0);
  EXPECT_EQ(pixel(30, 200), 255);
  EXPECT_EQ(pixel(80, 100), 255);
  EXPECT_EQ(pixel(300, 1000), 255);
}

TEST_F(RasterizerTest, DpiAndSizeLimitsAreCheckedBeforeThePdfIsOpened) {
  const std::string pdf = make_pdf_mm(20, 20);
  EXPECT_TRUE(rasterize_pdf_page(*renderer_, pdf, 600, 600));
  const std::string garbage = "not a pdf at all";
  EXPECT_EQ(code_of(rasterize_pdf_page(*renderer_, garbage, 601, 600)), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(code_of(rasterize_pdf_page(*renderer_, garbage, 600, 601)), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(code_of(rasterize_pdf_page(*renderer_, garbage, 0, 600)), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(code_of(rasterize_pdf_page(*renderer_, "", 300, 300)), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  const std::string oversized(kMaxPdfBytes + 1, ' ');
  EXPECT_EQ(code_of(rasterize_pdf_page(*renderer_, oversized, 300, 300)), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  // The same garbage within the limits reaches the engine, which cannot read it.
  EXPECT_EQ(code_of(rasterize_pdf_page(*renderer_, garbage, 600, 600)), AgentErrorCode::BACKEND_UNAVAILABLE);
}

TEST_F(RasterizerTest, RefusesBadDocumentsWithThePdfFailureCodes) {
  struct Case {
    const char* name;
    std::string pdf;
    std::uint16_t dpi;
    AgentErrorCode code;
  };
  const std::string good = make_pdf_mm(76, 130, [](cairo_t* context) { fill_mm(context, 5, 5, 30, 30); });
  const std::vector<Case> cases = {
      {"two pages", make_pdf(200, 200, 2), 300, AgentErrorCode::BACKEND_REQUEST_REJECTED},
      {"truncated", good.substr(0, good.size() / 3), 300, AgentErrorCode::BACKEND_UNAVAILABLE},
      {"200 x 200 inches at 600 dpi", make_pdf(200 * 72, 200 * 72), 600, AgentErrorCode::BACKEND_REQUEST_REJECTED},
  };
  for (const Case& c : cases) {
    auto result = rasterize_pdf_page(*renderer_, c.pdf, c.dpi, c.dpi);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_FALSE(result.error().message) << c.name;
  }
}

// A page whose media box is 0 × 0 points: written by hand, cairo makes no such page.
std::string page_pdf_with_media_box(const std::string& box) {
  std::string body = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& text) {
    offsets.push_back(body.size());
    body += std::to_string(offsets.size()) + " 0 obj\n" + text + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [" + box + "] >>");
  const std::size_t xref = body.size();
  body += "xref\n0 4\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    body += line;
  }
  body += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return body;
}

TEST_F(RasterizerTest, APageTooSmallForOnePixelGivesNoRaster) {
  for (const char* box : {"0 0 0.01 0.01", "0 0 0.01 100", "0 0 100 0.01"}) {
    auto result = rasterize_pdf_page(*renderer_, page_pdf_with_media_box(box), 300, 300);
    ASSERT_FALSE(result) << box;
    EXPECT_EQ(result.error().code, AgentErrorCode::BACKEND_REQUEST_REJECTED) << box;
  }
  // poppler replaces a degenerate 0 x 0 media box by its default page (US Letter) while reading, so such a
  // page reaches the size checks as a Letter page and gives a blank Letter raster, never a division by zero.
  auto zero = rasterize_pdf_page(*renderer_, page_pdf_with_media_box("0 0 0 0"), 72, 72);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->width, 612u);
  EXPECT_EQ(zero->height, 792u);
}

// Bytes the program holds on its heap right now: what it allocated and has not freed, whatever the heap
// keeps from the system besides.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A label page whose text is `count` ideographs from `first` on, so that each page embeds its own subset of
// the font, as labels with different addresses do, rasterized as a label to print is.
void print_text_page(const LabelRenderer& renderer, char32_t first, int count) {
  std::string text;
  for (char32_t character = first; character < first + static_cast<char32_t>(count); ++character) {
    text += static_cast<char>(0xE0 | (character >> 12));
    text += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (character & 0x3F));
  }
  auto page = platform::PdfPageWriter::create(215.4f, 368.5f);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->draw_text(renderer.font(), text, 11, 10, 300, false));
  auto pdf = page->save();
  ASSERT_TRUE(pdf);
  ASSERT_TRUE(rasterize_pdf_page(renderer, *pdf, 72, 72));  // the face is made at any resolution
}

TEST_F(RasterizerTest, PrintingManyLabelsKeepsNoFontOfAnEarlierLabel) {
  // Rasterizing a label makes the engine a face for the label's own font subset, some 0.7 MB; a face kept
  // after its label would add that much per label to the heap for the next few hundred labels.
  constexpr int kCharacters = 24;
  char32_t next = U'\u4E00';
  for (int label = 0; label < 4; ++label, next += kCharacters) print_text_page(*renderer_, next, kCharacters);
  const std::size_t before = heap_in_use();
  constexpr int kLabels = 20;
  for (int label = 0; label < kLabels; ++label, next += kCharacters) print_text_page(*renderer_, next, kCharacters);
  const std::size_t after = heap_in_use();
  const double grown_mib = (static_cast<double>(after) - static_cast<double>(before)) / (1024.0 * 1024.0);
  EXPECT_LT(grown_mib, 3.0) << "the heap grew by " << grown_mib << " MiB over " << kLabels << " labels";
}

TEST(ThresholdToBw, CompositesOverWhiteAndSplitsAtLuma18000) {
  struct Case {
    std::uint8_t r, g, b, a;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {255, 255, 255, 0, 255}, {0, 0, 0, 0, 255},       // fully transparent is white, whatever the colour
      {153, 153, 153, 255, 0}, {180, 180, 180, 255, 255},  // luma 15,300 and exactly 18,000
      {0, 0, 0, 255, 0},       {0, 0, 0, 64, 255},       // a light veil of black over white stays white
      {0, 0, 0, 128, 0},       {255, 0, 0, 255, 0},      // red alone is dark (luma 7,650)
  };
  for (const Case& c : cases) {
    auto out = threshold_to_bw({c.r, c.g, c.b, c.a});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{c.expected, c.expected, c.expected, 0}))
        << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a);
  }
  EXPECT_EQ(threshold_to_bw({0, 0, 0, 255, 9, 9}).size(), 4u);  // a trailing part group is dropped
  EXPECT_TRUE(threshold_to_bw({1, 2, 3}).empty());
}

TEST(RendererSetUp, AMissingOrEmptyFontLeavesTheRendererNotReady) {
  test_peers::TempFolder folder("brenvia-render");
  EXPECT_FALSE(renderer_bind(folder.path() / "missing.ttf").ready());
  const auto empty = folder.path() / "empty.ttf";
  std::ofstream(empty).close();
  EXPECT_FALSE(renderer_bind(empty).ready());
  const auto not_a_font = folder.path() / "text.ttf";
  std::ofstream(not_a_font) << "no font here";
  EXPECT_FALSE(renderer_bind(not_a_font).ready());
  EXPECT_EQ(LabelRenderer::not_ready_error(), AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));

  LabelRenderer not_ready = renderer_bind(empty);
  auto result = rasterize_pdf_page(not_ready, make_pdf_mm(10, 10), 300, 300);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, AgentErrorCode::BACKEND_UNAVAILABLE);
}

TEST(RendererSetUp, TheFontBesideTheRunningProgramIsFound) {
  LabelRenderer renderer = open_label_renderer();
  EXPECT_TRUE(renderer.ready());
}

TEST(RendererSetUp, ASecondReadyRendererWaitsUntilTheFirstIsDropped) {
  auto first = std::make_unique<LabelRenderer>(renderer_bind(testing::test_font_path()));
  ASSERT_TRUE(first->ready());
  std::atomic<bool> second_ready{false};
  std::thread other([&] {
    LabelRenderer second = renderer_bind(testing::test_font_path());
    second_ready = second.ready();
  });
  // The other thread is blocked on the lock; dropping the first renderer lets it through.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_ready.load());
  first.reset();
  other.join();
  EXPECT_TRUE(second_ready.load());
}

}  // namespace
}  // namespace brenvia::render
