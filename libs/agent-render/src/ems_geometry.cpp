#include "ems_geometry.hpp"

#include <cmath>

namespace brenvia::render {
namespace {
constexpr auto kGeometry = LabelRenderError::UnexpectedGeometry;
}  // namespace

Result<std::uint64_t, LabelRenderError> find_ems_vertical_rule(const RgbaImage& image, std::uint64_t row0,
                                                               std::uint64_t row1, float low, float high) {
  // Window edges are truncated fractions of the width: width 1772 and low 0.65 give column 1151.
  const auto c0 = static_cast<std::uint64_t>(low * static_cast<float>(image.width));
  const auto c1 = static_cast<std::uint64_t>(high * static_cast<float>(image.width));
  // An empty window, or one reaching past the image, is refused before any scan.
  if (c0 >= c1 || c1 > image.width || row0 >= row1 || row1 > image.height) return fail(kGeometry);
  const DarkestColumn darkest = darkest_column(image, row0, row1, c0, c1);
  // The 70 % rule in integers: over 100 rows the column needs at least 70 dark rows.
  if (darkest.count * 100 < (row1 - row0) * 70) return fail(kGeometry);
  return darkest.column;
}

Result<EmsLabelGeometry, LabelRenderError> analyze_ems_geometry(const RgbaImage& image, float page_width_mm,
                                                                float page_height_mm) {
  if (!within_mm(page_width_mm, 74, 77) || !within_mm(page_height_mm, 128, 132)) {
    return fail(kGeometry);
  }
  // Four bytes per pixel must match the size exactly, so the later scans stay inside the buffer.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != image.width * image.height * 4) {
    return fail(kGeometry);
  }
  // p is whole pixels per millimetre, truncated: 3070 rows over 130 mm give 23.6, so p is 23.
  const float ppm = static_cast<float>(image.height) / page_height_mm;
  const auto p = static_cast<std::uint64_t>(ppm);

  const auto runs = horizontal_rule_runs(image);
  const auto a = filter_runs_in_band(runs, ppm, 43.0f, 47.0f);
  const auto b = filter_runs_in_band(runs, ppm, 70.0f, 76.0f);
  const auto c = filter_runs_in_band(runs, ppm, 77.5f, 79.5f);
  const auto d = filter_runs_in_band(runs, ppm, 80.5f, 83.0f);
  // Lines A, B and D must each appear exactly once, while C may be missing.
  if (a.size() != 1 || b.size() != 1 || c.size() > 1 || d.size() != 1) return fail(kGeometry);
  const RowRun A = a.front(), B = b.front(), D = d.front();
  if (!(A.end < B.start && B.end < D.start)) return fail(kGeometry);
  if (!c.empty() && !(B.end < c.front().start && c.front().end < D.start)) return fail(kGeometry);

  std::uint64_t line_c_bottom = 0;
  if (!c.empty()) {
    line_c_bottom = c.front().end;
  } else {
    const std::uint64_t four_mm = round_to_pixels(4.0f * ppm);
    // With 23.6 px/mm, 4 mm rounds to 94 rows above D, floored at 0.
    line_c_bottom = D.start > four_mm ? D.start - four_mm : 0;
  }
  if (!(line_c_bottom < D.start)) return fail(kGeometry);

  // Guards the unsigned subtractions B.start - p and height - 6p below.
  if (B.start < p || image.height < 6 * p) return fail(kGeometry);
  auto right = find_ems_vertical_rule(image, A.end + p, B.start - p, 0.65f, 0.86f);
  if (!right) return fail(right.error());
  auto middle = find_ems_vertical_rule(image, D.end + p, image.height - 6 * p, 0.48f, 0.65f);
  if (!middle) return fail(middle.error());

  EmsLabelGeometry geometry;
  geometry.line_a_top = A.start;
  geometry.line_d_top = D.start;
  geometry.line_c_bottom = line_c_bottom;
  geometry.line_d_top_again = D.start;
  geometry.right_vline_x = *right;
  geometry.middle_vline_x = *middle;
  // Runs end one past their last row, so this is B's row count, at least 1.
  geometry.line_b_thickness = B.end > B.start ? B.end - B.start : 1;
  return geometry;
}

}  // namespace brenvia::render
