/*
 * Tests matches_golden on small synthetic images kept in a temporary folder. The tests cover
 * writing a reference only on request, comparing against it afterwards, reporting size mismatches,
 * the share and tolerance limits, masks, and the grey-PNG path for black-and-white images. Each
 * EnvOverride block sets BRENVIA_UPDATE_GOLDEN only inside its braces, so the next matches_golden
 * call after the block compares again.
 */
#include "peers/golden_image.hpp"

#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

#include <fstream>
#include <iterator>

namespace brenvia::test_peers {
namespace {

// A packed RGBX buffer with stride width*4, with every byte, X included, first set to one value.
// set() changes only R, G and B.
struct TestImage {
  std::vector<std::uint8_t> rgbx;
  std::uint32_t width;
  std::uint32_t height;
  TestImage(std::uint32_t w, std::uint32_t h, std::uint8_t grey = 255) : rgbx(w * h * 4, grey), width(w), height(h) {}
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &rgbx[(y * width + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  }
  ImageView view() const { return {rgbx.data(), width, height, std::size_t{width} * 4}; }
};

// The colour type in a PNG's header (IHDR): 0 grey, 2 colour.
int png_colour_type(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Byte 25 is the colour type: 8 signature bytes, then the chunk length (4), chunk type (4),
  // width (4), height (4) and bit depth (1). A file that is missing or 25 bytes or shorter gives
  // -1.
  return bytes.size() > 25 ? static_cast<unsigned char>(bytes[25]) : -1;
}

TEST(GoldenImage, ReferencesAreWrittenOnlyOnRequestAndThenCompared) {
  TempFolder folder;
  const auto reference = folder.path() / "window.png";
  // White apart from one blue row, so the image is not black and white and must be stored as a
  // colour PNG.
  TestImage image(40, 20);
  for (std::uint32_t x = 0; x < 40; ++x) image.set(x, 10, 30, 90, 200);

  // There is no reference yet and the variable is unset, so the call fails, its message names the
  // variable, and nothing is written.
  auto missing = matches_golden(image.view(), reference);
  EXPECT_FALSE(missing);
  EXPECT_NE(std::string(missing.message()).find("BRENVIA_UPDATE_GOLDEN=1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(reference));
  {
    EnvOverride update("BRENVIA_UPDATE_GOLDEN", "1");
    ASSERT_TRUE(matches_golden(image.view(), reference));
  }
  // Colour type 2 because row 10 is not grey.
  EXPECT_EQ(png_colour_type(reference), 2);
  EXPECT_TRUE(matches_golden(image.view(), reference));
  // Any other value of the variable compares.
  EnvOverride other("BRENVIA_UPDATE_GOLDEN", "yes");
  // An all-white image one row taller. The size check fails before any pixel is compared.
  TestImage wrong_size(40, 21);
  auto resized = matches_golden(wrong_size.view(), reference);
  EXPECT_FALSE(resized);
  EXPECT_NE(std::string(resized.message()).find("size 40x21, reference 40x20"), std::string::npos);
}

TEST(GoldenImage, ThresholdToleranceAndMasks) {
  TempFolder folder;
  const auto reference = folder.path() / "grid.png";
  // Grey 200 is neither 0 nor 255, so this reference is written in colour.
  TestImage base(20, 10, 200);
  {
    EnvOverride update("BRENVIA_UPDATE_GOLDEN", "1");
    ASSERT_TRUE(matches_golden(base.view(), reference));
  }
  TestImage changed = base;
  for (std::uint32_t x = 0; x < 4; ++x) changed.set(x, 0, 0, 0, 0);  // 4 of 200 pixels: 2 %
  // Only G moves from 200 to 210, a difference of exactly 10. That pixel differs at tolerance 9
  // and matches at tolerance 10.
  changed.set(10, 5, 200, 210, 200);                                 // one channel off by 10

  struct Case {
    const char* what;
    GoldenOptions options;
    bool matches;
  };
  // There are 5 differing pixels out of 200, which is 2.5 %, or 4 pixels (2 %) once the tolerance
  // is 10. Masking the 4 black pixels leaves 0, but a mask that is 3 pixels wide leaves x = 3, so
  // the comparison fails at limit 0.
  const std::vector<Case> cases = {
      {"strict", {.max_differing = 0, .channel_tolerance = 0, .masked = {}}, false},
      {"2 % allowed, exact colours", {.max_differing = 0.02, .channel_tolerance = 0, .masked = {}}, false},
      {"2.5 % allowed, exact colours", {.max_differing = 0.025, .channel_tolerance = 0, .masked = {}}, true},
      {"2 % allowed, tolerance 10", {.max_differing = 0.02, .channel_tolerance = 10, .masked = {}}, true},
      {"tolerance 9 counts the channel", {.max_differing = 0.02, .channel_tolerance = 9, .masked = {}}, false},
      {"black run masked", {.max_differing = 0, .channel_tolerance = 10, .masked = {{0, 0, 4, 1}}}, true},
      {"mask one short", {.max_differing = 0, .channel_tolerance = 10, .masked = {{0, 0, 3, 1}}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(matches_golden(changed.view(), reference, c.options)), c.matches) << c.what;
  }
}

TEST(GoldenImage, BlackAndWhiteImagesAreKeptAsGreyPngs) {
  TempFolder folder;
  const auto reference = folder.path() / "label.png";
  // With width 33, each row of the A1 surface spans two 32-bit words.
  TestImage label(33, 7);  // a width that is not a multiple of 32 bits
  // A diagonal of black pixels at x = 0, 5, …, 30 on white, so the image is pure black and white.
  for (std::uint32_t y = 0; y < 7; ++y) label.set(y * 5, y, 0, 0, 0);
  {
    EnvOverride update("BRENVIA_UPDATE_GOLDEN", "1");
    ASSERT_TRUE(matches_golden(label.view(), reference));
  }
  // Colour type 0 shows that the image was written as a grey PNG.
  EXPECT_EQ(png_colour_type(reference), 0);
  // Even at zero tolerance the image matches, so the one-bit round trip loses nothing.
  EXPECT_TRUE(matches_golden(label.view(), reference, {.max_differing = 0, .channel_tolerance = 0, .masked = {}}));
  TestImage moved = label;
  // Pixel 32 is bit 0 of the second word in its row. Its failure shows that the bits past the
  // first word are both written and read back.
  moved.set(32, 6, 0, 0, 0);
  EXPECT_FALSE(matches_golden(moved.view(), reference, {.max_differing = 0, .channel_tolerance = 0, .masked = {}}));
}

}  // namespace
}  // namespace brenvia::test_peers
