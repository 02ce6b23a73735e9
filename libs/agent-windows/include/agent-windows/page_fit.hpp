// Page fit: where a rendered label lands on the printer's page and how large it is drawn, from the label's size
// in millimetres, the template profile's scales and offsets and the page's device values. When the label does
// not fit, the diagnosis names the dimension that is too large and the largest scale that would fit; the result
// travels as a short code text (the message of a PRINTER_UNAVAILABLE error), which machine control reads back.
// Pure functions: no state, no I/O. The order of the floating-point operations is part of the result.
#pragma once

#include "agent-protocol/print_profile_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brenvia::windows {

// Device pixels of the printer's page.
struct PageGeometry {
  std::int32_t dpi_x = 0;
  std::int32_t dpi_y = 0;
  std::int32_t printable_width = 0;  // the smaller of the printable width and physical width less the x offset
  std::int32_t physical_height = 0;
  std::int32_t physical_offset_y = 0;
};

// Device pixels relative to the top-left corner of the printable area; y may be negative.
struct PagePlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  friend bool operator==(const PagePlacement&, const PagePlacement&) = default;
};

enum class PageFitErrorKind : std::uint8_t { PAPER_SIZE_MISMATCH, TOO_WIDE, TOO_TALL, OUT_OF_BOUNDS };

// PAPER_SIZE_MISMATCH carries w and h (tenths of a millimetre); TOO_WIDE and TOO_TALL the dimension (tenths of a
// millimetre) and the largest fitting percent; OUT_OF_BOUNDS nothing.
struct PageFitError {
  PageFitErrorKind kind = PageFitErrorKind::OUT_OF_BOUNDS;
  std::uint32_t first = 0;   // w, or the dimension
  std::uint32_t second = 0;  // h, or the percent

  static PageFitError paper_size_mismatch(std::uint32_t w, std::uint32_t h) {
    return {PageFitErrorKind::PAPER_SIZE_MISMATCH, w, h};
  }
  static PageFitError too_wide(std::uint32_t dimension, std::uint16_t percent) {
    return {PageFitErrorKind::TOO_WIDE, dimension, percent};
  }
  static PageFitError too_tall(std::uint32_t dimension, std::uint16_t percent) {
    return {PageFitErrorKind::TOO_TALL, dimension, percent};
  }
  static PageFitError out_of_bounds() { return {PageFitErrorKind::OUT_OF_BOUNDS, 0, 0}; }

  friend bool operator==(const PageFitError&, const PageFitError&) = default;
};

// What the diagnosis finds: the fit after all, or the error.
struct PageFits {
  friend bool operator==(const PageFits&, const PageFits&) = default;
};
using PageFitDiagnosis = std::variant<PageFits, PageFitError>;

// round(mm × dpi ÷ 25.4) as the fit computes it: halves away from zero, saturated to 32 bits, NaN → 0.
std::int32_t millimetres_to_pixels(double value) noexcept;

std::optional<PagePlacement> fit_label_on_page(double width_mm, double height_mm,
                                               const PrintTemplateProfileV1& profile, const PageGeometry& geometry);
// TOO_TALL (examined first), TOO_WIDE or OUT_OF_BOUNDS; PageFits when the fit succeeds after all.
PageFitDiagnosis diagnose_page_fit(double width_mm, double height_mm, const PrintTemplateProfileV1& profile,
                                   const PageGeometry& geometry);

// "PAPER_SIZE_MISMATCH_<w>X<h>", "PAGE_TOO_WIDE_W<d>_MAX<p>", "PAGE_TOO_TALL_H<d>_MAX<p>", "PAGE_OUT_OF_BOUNDS".
std::string format_page_fit_error(const PageFitError& error);
// Strict: only a text that formats back to itself, with numbers in range; none for anything else.
std::optional<PageFitError> parse_page_fit_error(std::string_view text);

}  // namespace brenvia::windows
