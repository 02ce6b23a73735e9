// Finds the frame of the EMS 75 × 130 mm label in its 600-dpi page image: four horizontal rule lines A to D
// in fixed millimetre bands and two vertical lines, one between A and B and one below D.
#pragma once

#include "raster.hpp"

namespace brenvia::render {

struct EmsLabelGeometry {
  std::uint64_t line_a_top = 0;
  std::uint64_t line_d_top = 0;
  // One past line C's last row; without line C, 4 mm above line D (at least 0).
  std::uint64_t line_c_bottom = 0;
  std::uint64_t line_d_top_again = 0;
  std::uint64_t right_vline_x = 0;
  std::uint64_t middle_vline_x = 0;
  std::uint64_t line_b_thickness = 1;
};

Result<EmsLabelGeometry, LabelRenderError> analyze_ems_geometry(const RgbaImage& image, float page_width_mm,
                                                                float page_height_mm);
// The single darkest column of the window [low × width, high × width) over rows [row0, row1) (a later column
// wins a tie), accepted when dark on at least 70 % of the rows; not widened to its neighbours.
Result<std::uint64_t, LabelRenderError> find_ems_vertical_rule(const RgbaImage& image, std::uint64_t row0,
                                                               std::uint64_t row1, float low, float high);

}  // namespace brenvia::render
