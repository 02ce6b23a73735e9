/*
 * Places a label, sized in millimetres and scaled by a print template profile, on a printer page
 * measured in device pixels, and explains when it cannot. fit_label_on_page converts the top
 * offset, height, width and left offset to pixels. It requires the height to fit below the top and
 * the width to centre inside the printable width. diagnose_page_fit reruns the same helpers with
 * smaller scales and reports the largest one that fits. format_page_fit_error and
 * parse_page_fit_error turn diagnoses into codes and back, and the parser accepts only the exact
 * spelling the formatter produces.
 */
#include "agent-windows/page_fit.hpp"

#include "agent-core/ascii.hpp"
#include "agent-windows/printer_catalog.hpp"

#include <cmath>
#include <limits>

namespace brenvia::windows {
namespace {

bool inputs_usable(double width_mm, double height_mm, const PrintTemplateProfileV1& profile,
                   const PageGeometry& geometry) noexcept {
  // Scale must be 50–150 and horizontal scale 50–100, matching the ranges the diagnosis searches.
  // The label sizes only need to be finite, because a zero or negative size gives a non-positive
  // height or width that later checks reject.
  return std::isfinite(width_mm) && std::isfinite(height_mm) && geometry.dpi_x > 0 && geometry.dpi_y > 0 &&
         geometry.printable_width > 0 && geometry.physical_height > 0 && geometry.physical_offset_y >= 0 &&
         profile.scale_percent >= 50 && profile.scale_percent <= 150 && profile.horizontal_scale_percent >= 50 &&
         profile.horizontal_scale_percent <= 100;
}

std::int32_t top_of(const PrintTemplateProfileV1& profile, const PageGeometry& geometry) noexcept {
  // Tenths of a millimetre become millimetres, then pixels. For example, 50 tenths at 300 dpi is 5
  // × 300 / 25.4 = 59.06, which rounds to 59; with a physical offset of 20 this gives 39, a top
  // measured from the printable area. The subtraction runs in 64 bits and is clamped back to
  // int32.
  const double offset = (static_cast<double>(profile.offset_y_tenths_mm) / 10.0) * geometry.dpi_y / 25.4;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(millimetres_to_pixels(offset)) - geometry.physical_offset_y,
                               std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t height_of(double height_mm, std::uint16_t scale, const PageGeometry& geometry) noexcept {
  // For example, 30 mm at 100% and 300 dpi is 354.33 pixels, which rounds to 354.
  return millimetres_to_pixels((((height_mm * scale) / 100.0) * geometry.dpi_y) / 25.4);
}

std::int32_t width_of(double width_mm, std::uint16_t scale, std::uint16_t horizontal, const PageGeometry& geometry) noexcept {
  // Both percentages multiply, hence the division by 10000. For example, 50 mm at scale 100 and
  // horizontal 80 is 40 mm, which at 300 dpi is 472.44 and rounds to 472.
  return millimetres_to_pixels((((horizontal * (scale * width_mm)) / 10000.0) * geometry.dpi_x) / 25.4);
}

std::int32_t left_of(const PrintTemplateProfileV1& profile, const PageGeometry& geometry) noexcept {
  return millimetres_to_pixels(((static_cast<double>(profile.offset_x_tenths_mm) / 10.0) * geometry.dpi_x) / 25.4);
}

bool height_fits(std::int32_t top, std::int32_t height, const PageGeometry& geometry) noexcept {
  // The bottom bound is physical height minus the physical offset, in the same coordinates as
  // `top`. Widening to 64 bits keeps top + height from overflowing.
  return height > 0 && static_cast<std::int64_t>(top) + height <=
                           static_cast<std::int64_t>(geometry.physical_height) - geometry.physical_offset_y;
}

// The centred x, when the width fits the printable width.
std::optional<std::int32_t> centred_x(std::int32_t left, std::int32_t width, const PageGeometry& geometry) noexcept {
  if (width <= 0) return std::nullopt;
  // Integer division truncates. With printable width 2400, width 472 and left 0, x = (2400 − 472)
  // / 2 = 964. A negative left offset can push x below zero, and the label is then refused.
  const std::int64_t x = static_cast<std::int64_t>(left) + (static_cast<std::int64_t>(geometry.printable_width) - width) / 2;
  if (x < 0 || x + width > geometry.printable_width) return std::nullopt;
  return static_cast<std::int32_t>(x);
}

// 1 to `digits` ASCII digits with a value in [1, max].
std::optional<std::uint32_t> read_number(std::string_view text, std::uint32_t max) {
  // Five digits at most keep value × 10 within uint32 before the range check. Leading zeros pass
  // here and are caught by the round-trip check in the parser.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

std::optional<PageFitError> parse_dimension_percent(std::string_view rest, PageFitErrorKind kind,
                                                    std::uint32_t max_percent) {
  // The text before the first "_MAX" is the dimension and the text after it is the percent. For
  // example, "2032_MAX80" gives 2032 and 80.
  const std::size_t split = rest.find("_MAX");
  if (split == std::string_view::npos) return std::nullopt;
  auto dimension = read_number(rest.substr(0, split), 32767);
  auto percent = read_number(rest.substr(split + 4), max_percent);
  if (!dimension || !percent) return std::nullopt;
  return PageFitError{kind, *dimension, *percent};
}

}  // namespace

std::int32_t millimetres_to_pixels(double value) noexcept {
  // NaN maps to 0. std::round rounds halves away from zero, and results past the int32 range
  // saturate instead of overflowing the cast.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (rounded <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

std::optional<PagePlacement> fit_label_on_page(double width_mm, double height_mm,
                                               const PrintTemplateProfileV1& profile, const PageGeometry& geometry) {
  if (!inputs_usable(width_mm, height_mm, profile, geometry)) return std::nullopt;
  const std::int32_t top = top_of(profile, geometry);
  const std::int32_t height = height_of(height_mm, profile.scale_percent, geometry);
  if (!height_fits(top, height, geometry)) return std::nullopt;
  const std::int32_t width = width_of(width_mm, profile.scale_percent, profile.horizontal_scale_percent, geometry);
  auto x = centred_x(left_of(profile, geometry), width, geometry);
  if (!x) return std::nullopt;
  return PagePlacement{*x, top, width, height};
}

PageFitDiagnosis diagnose_page_fit(double width_mm, double height_mm, const PrintTemplateProfileV1& profile,
                                   const PageGeometry& geometry) {
  // A label that fits needs no diagnosis, so the fit check runs first.
  if (fit_label_on_page(width_mm, height_mm, profile, geometry)) return PageFits{};
  if (!inputs_usable(width_mm, height_mm, profile, geometry)) return PageFitError::out_of_bounds();
  const std::int32_t top = top_of(profile, geometry);
  if (!height_fits(top, height_of(height_mm, profile.scale_percent, geometry), geometry)) {
    // Counting down from one below the current scale makes the first fit the largest usable scale;
    // it is reported with the physical page height in tenths of a millimetre. A profile already at
    // 50 starts the loop at 49, which ends it at once.
    for (std::uint16_t scale = profile.scale_percent - 1; scale >= 50; --scale) {
      if (height_fits(top, height_of(height_mm, scale, geometry), geometry)) {
        return PageFitError::too_tall(pixels_to_tenths_mm(geometry.physical_height, geometry.dpi_y), scale);
      }
    }
    return PageFitError::out_of_bounds();
  }
  // Width is diagnosed only once the height fits at the current scale. The vertical scale stays
  // fixed and only the horizontal scale is lowered.
  const std::int32_t left = left_of(profile, geometry);
  for (std::uint16_t horizontal = profile.horizontal_scale_percent - 1; horizontal >= 50; --horizontal) {
    if (centred_x(left, width_of(width_mm, profile.scale_percent, horizontal, geometry), geometry)) {
      return PageFitError::too_wide(pixels_to_tenths_mm(geometry.printable_width, geometry.dpi_x), horizontal);
    }
  }
  // Even a 50% horizontal scale does not centre within the printable width, for example when the
  // left offset alone pushes the label off the page.
  return PageFitError::out_of_bounds();
}

std::string format_page_fit_error(const PageFitError& error) {
  switch (error.kind) {
    case PageFitErrorKind::PAPER_SIZE_MISMATCH:
      // For example, PAPER_SIZE_MISMATCH_2100X2970, PAGE_TOO_WIDE_W2032_MAX80 or
      // PAGE_TOO_TALL_H2970_MAX95.
      return "PAPER_SIZE_MISMATCH_" + std::to_string(error.first) + "X" + std::to_string(error.second);
    case PageFitErrorKind::TOO_WIDE:
      return "PAGE_TOO_WIDE_W" + std::to_string(error.first) + "_MAX" + std::to_string(error.second);
    case PageFitErrorKind::TOO_TALL:
      return "PAGE_TOO_TALL_H" + std::to_string(error.first) + "_MAX" + std::to_string(error.second);
    case PageFitErrorKind::OUT_OF_BOUNDS:
      break;
  }
  return "PAGE_OUT_OF_BOUNDS";
}

std::optional<PageFitError> parse_page_fit_error(std::string_view text) {
  std::optional<PageFitError> parsed;
  if (text == "PAGE_OUT_OF_BOUNDS") {
    parsed = PageFitError::out_of_bounds();
  } else if (text.starts_with("PAPER_SIZE_MISMATCH_")) {
    // 20 is the length of "PAPER_SIZE_MISMATCH_". Both sizes must be 1–32767.
    std::string_view rest = text.substr(20);
    const std::size_t x = rest.find('X');
    if (x == std::string_view::npos) return std::nullopt;
    auto w = read_number(rest.substr(0, x), 32767);
    auto h = read_number(rest.substr(x + 1), 32767);
    if (!w || !h) return std::nullopt;
    parsed = PageFitError::paper_size_mismatch(*w, *h);
  } else if (text.starts_with("PAGE_TOO_WIDE_W")) {
    // 15 is the length of "PAGE_TOO_WIDE_W" and of "PAGE_TOO_TALL_H". The percent caps of 100 and
    // 150 match the horizontal and vertical scale ranges.
    parsed = parse_dimension_percent(text.substr(15), PageFitErrorKind::TOO_WIDE, 100);
  } else if (text.starts_with("PAGE_TOO_TALL_H")) {
    parsed = parse_dimension_percent(text.substr(15), PageFitErrorKind::TOO_TALL, 150);
  }
  // Leading zeros and other spellings of the same numbers are not the code.
  if (!parsed || format_page_fit_error(*parsed) != text) return std::nullopt;
  return parsed;
}

}  // namespace brenvia::windows
