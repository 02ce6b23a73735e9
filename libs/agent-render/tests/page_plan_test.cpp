#include "raster.hpp"
#include "sf_layout.hpp"
#include "sf_renderer.hpp"

#include "agent-platform/pdf_engine.hpp"
#include "agent-render/label_renderer.hpp"
#include "pdf_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

namespace brenvia::render {
namespace {

constexpr auto kGeometry = LabelRenderError::UnexpectedGeometry;

// Every pixel told apart from its neighbours: a copy that reads the wrong row or column shows.
RgbaImage patterned(std::uint64_t width, std::uint64_t height) {
  RgbaImage image = new_white_image(width, height);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &image.pixels[(y * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x * 9 + y);
      pixel[1] = static_cast<std::uint8_t>(y * 5);
      pixel[2] = static_cast<std::uint8_t>((x * y) % 7 == 0 ? 0 : 200);
    }
  }
  return image;
}

TEST(PagePlan, ClearsCarriedByACopyMatchClearingTheSourceFirst) {
  struct Case {
    const char* name;
    PixelRect from, to, clear;
  };
  const std::vector<Case> cases = {
      {"same size, moved", {2, 3, 10, 8}, {20, 1, 10, 8}, {4, 5, 3, 20}},
      {"shrunk to 90 %", {0, 10, 30, 20}, {1, 12, 27, 18}, {3, 14, 11, 5}},
      {"halved", {4, 4, 16, 12}, {30, 20, 8, 6}, {5, 5, 3, 3}},
      {"doubled", {1, 1, 6, 5}, {10, 20, 12, 10}, {2, 3, 9, 1}},
      {"clear covering the whole source", {5, 5, 7, 7}, {20, 20, 7, 7}, {0, 0, 40, 40}},
      {"clear beside the source", {5, 5, 7, 7}, {20, 20, 7, 7}, {13, 5, 4, 7}},
      {"clear on the source's last row", {0, 0, 9, 9}, {30, 30, 5, 5}, {0, 8, 9, 1}},
  };
  const RgbaImage source = patterned(40, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagePlan carried{40, 40, false, {}};
    ASSERT_TRUE(add_copy(carried, c.from, c.to, {c.clear}));
    PagePlan plain{40, 40, false, {}};
    ASSERT_TRUE(add_copy(plain, c.from, c.to));
    RgbaImage cleared = copy_image(source);
    fill_rect_gray(cleared, c.clear, 255);
    auto expected = compose_plan(cleared, plain);
    auto actual = compose_plan(source, carried);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(actual);
    EXPECT_EQ(actual->pixels, expected->pixels);
  }
}

TEST(PagePlan, ACopyThatDoesNotFitThePageIsRefusedAndNotAdded) {
  PagePlan plan{20, 10, true, {}};
  for (const auto& [from, to] : std::vector<std::pair<PixelRect, PixelRect>>{
           {{0, 0, 0, 5}, {0, 0, 5, 5}},     // empty source
           {{0, 0, 5, 5}, {0, 0, 5, 0}},     // empty target
           {{16, 0, 5, 5}, {0, 0, 5, 5}},    // source past the right edge
           {{0, 0, 5, 5}, {0, 6, 5, 5}},     // target past the bottom edge
       }) {
    EXPECT_EQ(add_copy(plan, from, to).error(), kGeometry);
  }
  EXPECT_TRUE(plan.steps.empty());
  EXPECT_EQ(compose_plan(new_white_image(20, 11), plan).error(), kGeometry);  // a source of another size
}

TEST(PixelBuffers, ATakenBufferHasExactlyTheAskedSizeWhateverWasKept) {
  for (std::size_t kept : {std::size_t{3} << 20, std::size_t{2} << 20}) recycle_pixel_buffer(std::vector<std::uint8_t>(kept, 7));
  for (std::size_t asked : {std::size_t{0}, std::size_t{12}, std::size_t{2} << 20, (std::size_t{5} << 20) + 3,
                            std::size_t{3} << 20}) {
    auto buffer = take_pixel_buffer(asked);
    EXPECT_EQ(buffer.size(), asked);
    recycle_pixel_buffer(std::move(buffer));
  }
  const RgbaImage white = new_white_image(600, 600);  // from a kept buffer full of other bytes
  EXPECT_TRUE(std::all_of(white.pixels.begin(), white.pixels.end(), [](std::uint8_t b) { return b == 255; }));
}

// The pool keeps no pixels of the label it last held: a page-sized buffer comes back as zeros, the part a
// smaller image left unused included.
TEST(PixelBuffers, AKeptBufferHoldsNothingOfItsLastImage) {
  constexpr std::size_t kPage = std::size_t{4} << 20;
  // Whatever earlier tests left in this thread's pool is taken out first (it keeps two at most).
  const auto earlier = std::array{take_pixel_buffer(std::size_t{1} << 20), take_pixel_buffer(std::size_t{1} << 20)};
  std::vector<std::uint8_t> page(kPage, 0x5a);
  const std::uint8_t* const memory = page.data();
  recycle_pixel_buffer(std::move(page));
  auto smaller = take_pixel_buffer(kPage / 2);
  ASSERT_EQ(smaller.data(), memory) << "not the kept buffer";
  EXPECT_TRUE(std::all_of(smaller.begin(), smaller.end(), [](std::uint8_t b) { return b == 0; }));
  std::fill(smaller.begin(), smaller.end(), std::uint8_t{0xa5});
  recycle_pixel_buffer(std::move(smaller));
  auto whole = take_pixel_buffer(kPage);
  ASSERT_EQ(whole.data(), memory) << "not the kept buffer";
  EXPECT_TRUE(std::all_of(whole.begin(), whole.end(), [](std::uint8_t b) { return b == 0; }));
  recycle_pixel_buffer(std::move(whole));
}

TEST(PageEngine, RenderingIntoAUsedBufferReplacesAllOfIt) {
  auto document = platform::PdfDocument::load(testing::sf_label_pdf());
  ASSERT_TRUE(document);
  auto fresh = document->render_page(0, 300, 510);
  ASSERT_TRUE(fresh);
  std::vector<std::uint8_t> used(300 * 600 * 4, 0x55);
  ASSERT_TRUE(document->render_page_into(0, 300, 510, used));
  EXPECT_EQ(used, *fresh);
}

class PlanPaintingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { renderer_ = new LabelRenderer(renderer_bind(testing::test_font_path())); }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
  }

  // The plan painted as vectors and the plan applied to the page image, each rasterized at `dpi` as a
  // printer receives it: the share of pixels in which they differ.
  static double differing_share(const LabelPage& page, const PagePlan& plan, std::uint16_t dpi) {
    auto vectors = platform::PdfPageWriter::create(page.width_pt, page.height_pt);
    EXPECT_TRUE(vectors);
    EXPECT_TRUE(paint_plan(*vectors, page, plan));
    auto vector_pdf = vectors->save();
    auto composed = compose_plan(page.image, plan);
    EXPECT_TRUE(composed);
    auto image = platform::PdfPageWriter::create(page.width_pt, page.height_pt);
    EXPECT_TRUE(image->draw_image(composed->pixels, static_cast<std::uint32_t>(composed->width),
                                  static_cast<std::uint32_t>(composed->height)));
    auto image_pdf = image->save();
    EXPECT_TRUE(vector_pdf && image_pdf);
    auto a = rasterize_pdf_page(*renderer_, *vector_pdf, dpi, dpi);
    auto b = rasterize_pdf_page(*renderer_, *image_pdf, dpi, dpi);
    EXPECT_TRUE(a && b);
    EXPECT_EQ(a->pixels.size(), b->pixels.size());
    std::uint64_t differing = 0;
    for (std::size_t index = 0; index < a->pixels.size(); index += 4) {
      differing += a->pixels[index] != b->pixels[index] ? 1 : 0;
    }
    // Both must show the label, not two blank pages.
    EXPECT_GT(testing::count_dark(a->pixels, a->width, 0, 0, a->width, a->height), a->pixels.size() / 4 / 50);
    return static_cast<double>(differing) / static_cast<double>(a->pixels.size() / 4);
  }

  static LabelRenderer* renderer_;
};
LabelRenderer* PlanPaintingTest::renderer_ = nullptr;

TEST_F(PlanPaintingTest, TheSfPagePaintedAsVectorsPrintsAsItsImageWould) {
  // Thin bars in a zone that moves, and text that stays: the details a printer could lose.
  auto page = load_label_page(testing::sf_label_pdf(testing::SfLabelOptions{.fine_detail = true}),
                              PageBounds{75, 77, 129, 131});
  ASSERT_TRUE(page);
  auto geometry = analyze_sf_geometry(page->image, page->width_mm, page->height_mm);
  ASSERT_TRUE(geometry);
  const LabelTexts texts = {"张三丰", "138****5678", "广东省深圳市南山区科技园", "李四", "139****1234",
                            "上海市浦东新区世纪大道100号", "布伦维亚", "轻放"};
  auto layout = layout_text_block(renderer_->font(), texts, *geometry,
                                  page->width_pt / static_cast<float>(page->image.width), page->height_pt);
  ASSERT_TRUE(layout);
  auto plan = sf_page_plan(page->image.width, page->image.height, *geometry, *layout);
  ASSERT_TRUE(plan);
  // The page image's rows sit a fraction of a pixel off a finer printer's grid (3070 rows for a page 3070.9
  // pixels high at 600 dpi), so there an edge may move by one row.
  for (const auto& [dpi, allowed] : {std::pair<std::uint16_t, double>{203, 0.001}, {300, 0.003}, {600, 0.003}}) {
    SCOPED_TRACE(dpi);
    EXPECT_LT(differing_share(*page, *plan, dpi), allowed);
  }
}

TEST_F(PlanPaintingTest, ShrunkAndMovedPartsPaintedAsVectorsPrintAsTheirImageWould) {
  auto page = load_label_page(testing::ems_label_pdf(), PageBounds{74, 77, 128, 132});
  ASSERT_TRUE(page);
  const std::uint64_t W = page->image.width;
  const std::uint64_t H = page->image.height;
  // The EMS kind of page: the top band moved up, the lower part shrunk to 90 % at the bottom with a cleared
  // block inside it, a block moved aside, and rule lines on white.
  PagePlan plan{W, H, false, {}};
  const PixelRect cleared{300, H / 2 + 400, 600, 300};
  ASSERT_TRUE(add_copy(plan, {0, 30, W, H / 3}, {0, 0, W, H / 3}));
  ASSERT_TRUE(add_copy(plan, {0, H / 2, W, H / 2}, {W / 20, H - H * 9 / 20, W * 9 / 10, H * 9 / 20}, {cleared}));
  ASSERT_TRUE(add_copy(plan, {100, H / 3, 700, 80}, {W - 800, H / 3 + 200, 700, 80}));
  plan.steps.push_back(PaintStep{PaintStep::Kind::Black, PixelRect{0, H - H * 9 / 20, W, 7}, {}});
  plan.steps.push_back(PaintStep{PaintStep::Kind::Black, PixelRect{W / 2, H / 3, 7, 300}, {}});
  for (const auto& [dpi, allowed] : {std::pair<std::uint16_t, double>{203, 0.002}, {600, 0.003}}) {
    SCOPED_TRACE(dpi);
    EXPECT_LT(differing_share(*page, plan, dpi), allowed);
  }
}

TEST_F(PlanPaintingTest, TheCourierPageIsWrittenOnceHoweverManyPartsAreDrawn) {
  auto page = load_label_page(testing::ems_label_pdf(), PageBounds{74, 77, 128, 132});
  ASSERT_TRUE(page);
  auto once = platform::PdfPageWriter::create(page->width_pt, page->height_pt);
  auto often = platform::PdfPageWriter::create(page->width_pt, page->height_pt);
  const platform::PdfRect whole{0, 0, page->width_pt, page->height_pt};
  ASSERT_TRUE(once->draw_pdf_page_part(page->document, 0, whole, whole));
  for (int part = 0; part < 20; ++part) {
    const double y = part * 10.0;
    ASSERT_TRUE(often->draw_pdf_page_part(page->document, 0, {0, y, 100, 10}, {5, y, 90, 9}));
  }
  auto a = once->save();
  auto b = often->save();
  ASSERT_TRUE(a && b);
  EXPECT_LT(b->size(), a->size() + 4096);
}

TEST_F(PlanPaintingTest, APartIsPaintedOverWhiteAndNothingOutsideItChanges) {
  // A black page copied in part onto a black-filled page: inside the target, the source's own white shows.
  const std::string black_page = testing::make_pdf_mm(20, 20, [](cairo_t* c) { testing::fill_mm(c, 0, 0, 10, 20); });
  auto document = platform::PdfDocument::load(black_page);
  ASSERT_TRUE(document);
  const double mm = testing::kPointsPerMm;
  auto writer = platform::PdfPageWriter::create(static_cast<float>(20 * mm), static_cast<float>(20 * mm));
  ASSERT_TRUE(writer->fill_rect({0, 0, 20 * mm, 20 * mm}, true));
  // Source columns 5..15 mm (half black, half white) into the target columns 0..10 mm of the top half.
  ASSERT_TRUE(writer->draw_pdf_page_part(*document, 0, {5 * mm, 0, 10 * mm, 20 * mm}, {0, 0, 10 * mm, 10 * mm}));
  EXPECT_EQ(writer->fill_rect({0, 0, std::nan(""), 1}, true).error().errno_value, EINVAL);
  auto pdf = writer->save();
  ASSERT_TRUE(pdf);
  auto raster = rasterize_pdf_page(*renderer_, *pdf, 254, 254);  // 10 pixels per millimetre
  ASSERT_TRUE(raster);
  auto dark_at = [&](std::uint32_t x_mm10, std::uint32_t y_mm10) {
    return raster->pixels[(static_cast<std::size_t>(y_mm10) * raster->width + x_mm10) * 4] == 0;
  };
  EXPECT_TRUE(dark_at(20, 50));    // target, from the source's black half
  EXPECT_FALSE(dark_at(80, 50));   // target, from the source's white half
  EXPECT_TRUE(dark_at(150, 50));   // beside the target: the black fill stays
  EXPECT_TRUE(dark_at(80, 150));   // below the target
}

}  // namespace
}  // namespace brenvia::render
