// Page fit: placement, diagnosis and the code texts.
#include "agent-windows/page_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvia::windows {
namespace {

// Builds a profile from whole percents and offsets in tenths of a millimetre; the defaults (100,
// 100, 0, 0) leave the label unscaled and unmoved.
PrintTemplateProfileV1 profile(std::uint16_t scale = 100, std::uint16_t horizontal = 100, std::int16_t offset_x = 0,
                               std::int16_t offset_y = 0) {
  PrintTemplateProfileV1 p;
  p.scale_percent = scale;
  p.horizontal_scale_percent = horizontal;
  p.offset_x_tenths_mm = offset_x;
  p.offset_y_tenths_mm = offset_y;
  return p;
}

// Geometry with 203 in both of its first two fields; the default 608 by 1040 pixels takes a 76 by
// 130 mm label exactly, as the first case shows.
PageGeometry at_203(std::int32_t printable_width = 608, std::int32_t physical_height = 1040,
                    std::int32_t offset_y = 0) {
  return {203, 203, printable_width, physical_height, offset_y};
}

struct FitCase {
  const char* name;
  double width_mm;
  double height_mm;
  PrintTemplateProfileV1 profile;
  PageGeometry geometry;
  // None whenever the diagnosis is an error.
  std::optional<PagePlacement> placement;
  PageFitDiagnosis diagnosis;
  const char* code;  // the diagnosis written out; empty when it fits
};

TEST(PageFitTest, PlacementsAndDiagnoses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Worked numbers: 76 mm becomes 607 pixels and 130 mm becomes 1039, and a label is centred
  // across the printable width, so at scale 50 its 304 pixels start at (608 - 304) / 2 = 152. In
  // the codes, W and H give the printable size in tenths of a millimetre (576 pixels give 721),
  // and MAX gives the largest whole percent that fits (576 / 607 gives 94). A label both too tall
  // and too wide is reported as too tall, and one that still fails under a scale other than 100
  // gets PAGE_OUT_OF_BOUNDS instead of a percent.
  const FitCase cases[] = {
      {"exact fit", 76, 130, profile(), at_203(), PagePlacement{0, 0, 607, 1039}, PageFits{}, ""},
      {"too wide", 76, 130, profile(), at_203(576), std::nullopt, PageFitError::too_wide(721, 94),
       "PAGE_TOO_WIDE_W721_MAX94"},
      {"too tall", 76, 130, profile(), at_203(608, 1000), std::nullopt, PageFitError::too_tall(1251, 96),
       "PAGE_TOO_TALL_H1251_MAX96"},
      {"too tall and too wide is too tall", 76, 130, profile(), at_203(576, 1000), std::nullopt,
       PageFitError::too_tall(1251, 96), "PAGE_TOO_TALL_H1251_MAX96"},
      // 5 mm up: 40 pixels above the printable area, and the label still fits.
      {"negative top", 76, 130, profile(100, 100, 0, -50), at_203(), PagePlacement{0, -40, 607, 1039}, PageFits{},
       ""},
      {"physical offset moves the top", 76, 120, profile(), at_203(608, 1040, 20),
       PagePlacement{0, -20, 607, 959}, PageFits{}, ""},
      {"x offset moves the label", 50, 100, profile(100, 100, 20), at_203(),
       PagePlacement{16 + (608 - 400) / 2, 0, 400, 799}, PageFits{}, ""},
      {"x offset beyond the edge", 50, 100, profile(100, 100, 200), at_203(), std::nullopt,
       PageFitError::too_wide(761, 72), "PAGE_TOO_WIDE_W761_MAX72"},
      {"scaled down", 76, 130, profile(50, 100), at_203(), PagePlacement{152, 0, 304, 519}, PageFits{}, ""},
      {"scale 50 still too tall", 76, 130, profile(50, 100), at_203(608, 500), std::nullopt,
       PageFitError::out_of_bounds(), "PAGE_OUT_OF_BOUNDS"},
      {"horizontal 50 still too wide", 200, 100, profile(100, 50), at_203(), std::nullopt,
       PageFitError::out_of_bounds(), "PAGE_OUT_OF_BOUNDS"},
      {"scale out of range", 76, 130, profile(151), at_203(), std::nullopt, PageFitError::out_of_bounds(),
       "PAGE_OUT_OF_BOUNDS"},
      {"horizontal scale out of range", 76, 130, profile(100, 101), at_203(), std::nullopt,
       PageFitError::out_of_bounds(), "PAGE_OUT_OF_BOUNDS"},
      {"label size not finite", nan, 130, profile(), at_203(), std::nullopt, PageFitError::out_of_bounds(),
       "PAGE_OUT_OF_BOUNDS"},
      {"no printable width", 76, 130, profile(), at_203(0), std::nullopt, PageFitError::out_of_bounds(),
       "PAGE_OUT_OF_BOUNDS"},
      {"negative physical offset", 76, 130, profile(), at_203(608, 1040, -1), std::nullopt,
       PageFitError::out_of_bounds(), "PAGE_OUT_OF_BOUNDS"},
      {"zero height label", 76, 0, profile(), at_203(), std::nullopt, PageFitError::out_of_bounds(),
       "PAGE_OUT_OF_BOUNDS"},
  };
  for (const FitCase& c : cases) {
    // SCOPED_TRACE names the row, so a failure shows which case broke.
    SCOPED_TRACE(c.name);
    // Placement and diagnosis come from separate calls, so each row checks that the two agree on
    // whether the label fits.
    EXPECT_EQ(fit_label_on_page(c.width_mm, c.height_mm, c.profile, c.geometry), c.placement);
    const PageFitDiagnosis diagnosis = diagnose_page_fit(c.width_mm, c.height_mm, c.profile, c.geometry);
    EXPECT_EQ(diagnosis, c.diagnosis);
    if (const auto* error = std::get_if<PageFitError>(&diagnosis)) {
      // Each error must round-trip: its written code parses back to the same error.
      EXPECT_EQ(format_page_fit_error(*error), c.code);
      EXPECT_EQ(parse_page_fit_error(c.code), *error);
      // The reported percent is below the profile's own.
      if (error->kind == PageFitErrorKind::TOO_TALL) {
        EXPECT_LT(error->second, c.profile.scale_percent);
      }
      if (error->kind == PageFitErrorKind::TOO_WIDE) {
        EXPECT_LT(error->second, c.profile.horizontal_scale_percent);
      }
    }
  }
}

// 2.5 and -2.5 go to 3 and -3, magnitudes of 1e12 clamp to the int32 limits, and NaN gives 0.
TEST(PageFitTest, PixelRoundingHalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(millimetres_to_pixels(2.5), 3);
  EXPECT_EQ(millimetres_to_pixels(-2.5), -3);
  EXPECT_EQ(millimetres_to_pixels(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(millimetres_to_pixels(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(millimetres_to_pixels(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(PageFitTest, CodeTextsParseStrictly) {
  // The parser takes only the exact upper-case forms. It rejects a leading zero, a sign, a
  // trailing space or a lower-case x. Percents must run from 1 up to 100 for width and up to 150
  // for height, and sizes from 1 to 32767.
  const std::pair<const char*, std::optional<PageFitError>> cases[] = {
      {"PAGE_OUT_OF_BOUNDS", PageFitError::out_of_bounds()},
      {"PAPER_SIZE_MISMATCH_1016X1524", PageFitError::paper_size_mismatch(1016, 1524)},
      {"PAPER_SIZE_MISMATCH_32767X1", PageFitError::paper_size_mismatch(32767, 1)},
      {"PAGE_TOO_WIDE_W721_MAX94", PageFitError::too_wide(721, 94)},
      {"PAGE_TOO_WIDE_W721_MAX100", PageFitError::too_wide(721, 100)},
      {"PAGE_TOO_TALL_H1251_MAX150", PageFitError::too_tall(1251, 150)},
      {"PAGE_TOO_WIDE_W0721_MAX94", std::nullopt},
      {"PAGE_TOO_WIDE_W721_MAX101", std::nullopt},
      {"PAGE_TOO_TALL_H1251_MAX151", std::nullopt},
      {"PAGE_TOO_WIDE_W721_MAX0", std::nullopt},
      {"PAGE_TOO_WIDE_W32768_MAX50", std::nullopt},
      {"PAGE_TOO_WIDE_W721_MAX94 ", std::nullopt},
      {"PAGE_TOO_WIDE_W+721_MAX94", std::nullopt},
      {"PAGE_TOO_WIDE_W721", std::nullopt},
      {"PAGE_TOO_WIDE_W_MAX94", std::nullopt},
      {"PAPER_SIZE_MISMATCH_0X1524", std::nullopt},
      {"PAPER_SIZE_MISMATCH_40000X1524", std::nullopt},
      {"PAPER_SIZE_MISMATCH_1016X", std::nullopt},
      {"PAPER_SIZE_MISMATCH_1016x1524", std::nullopt},
      {"PAGE_OUT_OF_BOUNDS_", std::nullopt},
      {"page_out_of_bounds", std::nullopt},
      {"", std::nullopt},
  };
  // Each text goes through the parser on its own, and the message names the text that failed.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_page_fit_error(text), expected) << text;
  }
  // Written but not read back: numbers out of the readable range.
  EXPECT_EQ(format_page_fit_error(PageFitError::paper_size_mismatch(0, 40000)), "PAPER_SIZE_MISMATCH_0X40000");
}

}  // namespace
}  // namespace brenvia::windows
