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
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Every in-use entry of the document's cross-reference table points at the object it names: a reader that
// trusts the table finds each object where the table says.
::testing::AssertionResult cross_references_hold(const std::string& pdf) {
  std::size_t at = pdf.rfind("\nxref\n");
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no cross-reference table";
  std::size_t first = 0, count = 0;
  if (std::sscanf(pdf.c_str() + at + 6, "%zu %zu", &first, &count) != 2) return ::testing::AssertionFailure();
  at = pdf.find('\n', at + 6) + 1;
  for (std::size_t entry = 0; entry < count; ++entry, at += 20) {
    if (pdf.compare(at + 17, 1, "n") != 0) continue;
    const std::size_t offset = std::strtoull(pdf.c_str() + at, nullptr, 10);
    const std::string expected = std::to_string(first + entry) + " 0 obj";
    if (pdf.compare(offset, expected.size(), expected) != 0) {
      return ::testing::AssertionFailure() << "object " << first + entry << " is not at " << offset;
    }
  }
  const std::size_t start = std::strtoull(pdf.c_str() + pdf.rfind("startxref\n") + 10, nullptr, 10);
  if (pdf.compare(start, 5, "xref\n") != 0) return ::testing::AssertionFailure() << "startxref is off";
  return ::testing::AssertionSuccess();
}

TEST(PageImages, ComeBackPixelForPixelInGreyAndInColour) {
  // Each image as many points as pixels, read back at 72 dpi: one page pixel per image pixel.
  auto grey_image = [](std::uint64_t width, std::uint64_t height) {
    RgbaImage image = new_white_image(width, height);
    for (std::uint64_t index = 0; index < width * height; ++index) {
      const auto value = static_cast<std::uint8_t>((index * 37) % 256);
      std::fill_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(index * 4), 3, value);
    }
    return image;
  };
  const RgbaImage grey = grey_image(40, 30);
  const RgbaImage colour = patterned(40, 30);
  // Larger than the slices the writer takes samples in, grey up to its very last pixel.
  RgbaImage late_colour = grey_image(300, 300);
  late_colour.pixels[late_colour.pixels.size() - 2] = 3;
  struct Case {
    const char* name;
    std::vector<const RgbaImage*> drawn;  // all of one size; the last one shows
  };
  const std::vector<Case> cases = {
      {"grey", {&grey}},
      {"colour", {&colour}},
      {"grey under colour", {&grey, &colour}},
      {"colour under grey", {&colour, &grey}},
      {"colour in the last pixel", {&late_colour}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const RgbaImage& shown = *test.drawn.back();
    const auto width = static_cast<std::uint32_t>(shown.width);
    const auto height = static_cast<std::uint32_t>(shown.height);
    auto writer = platform::PdfPageWriter::create(static_cast<float>(width), static_cast<float>(height));
    ASSERT_TRUE(writer);
    for (const RgbaImage* image : test.drawn) ASSERT_TRUE(writer->draw_image(image->pixels, width, height));
    auto pdf = writer->save();
    ASSERT_TRUE(pdf);
    EXPECT_TRUE(cross_references_hold(*pdf));
    auto document = platform::PdfDocument::load(*pdf);
    ASSERT_TRUE(document);
    auto pixels = document->render_page(0, width, height);
    ASSERT_TRUE(pixels);
    std::size_t differing = 0;
    for (std::size_t index = 0; index < std::size_t{width} * height; ++index) {
      differing += std::equal(pixels->begin() + static_cast<std::ptrdiff_t>(index * 4),
                              pixels->begin() + static_cast<std::ptrdiff_t>(index * 4 + 3),
                              shown.pixels.begin() + static_cast<std::ptrdiff_t>(index * 4))
                       ? 0
                       : 1;
    }
    EXPECT_EQ(differing, 0u);
  }
}

class PlanPaintingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { renderer_ = new LabelRenderer(renderer_bind(testing::test_font_path())); }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
  }

  static LabelRenderer* renderer_;
};
LabelRenderer* PlanPaintingTest::renderer_ = nullptr;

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
