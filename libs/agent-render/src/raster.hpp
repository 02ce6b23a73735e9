// Pixel-level operations on a label's page image and the analysis of the SF 76 × 130 mm label's structure.
// Plain integer and float arithmetic; no engine call. Every scan checks its rectangle against the image
// first, so none reads outside an image; a rectangle that does not fit is UNEXPECTED_GEOMETRY.
#pragma once

#include "agent-core/result.hpp"
#include "agent-render/render_error.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace brenvia::render {

// 4 bytes per pixel, red, green, blue, alpha; rows top to bottom without padding.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct PixelRect {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// [start, end) of rows or columns.
struct RowRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const RowRun&, const RowRun&) = default;
};

struct SfLabelGeometry {
  std::optional<PixelRect> footer;
  PixelRect frame;
  std::uint64_t rule_thickness = 0;
  std::uint64_t min_rule_thickness = 0;
  RowRun line_a;
  RowRun line_b;
  PixelRect zone_bc;
  PixelRect zone_bc_ink;
  PixelRect zone_cd_left;
  PixelRect zone_cd_right;
  PixelRect zone_de;
  PixelRect cd_left_sign;
  PixelRect de_sign;
  PixelRect de_block;
};

struct DarkestColumn {
  std::uint64_t column = 0;
  std::uint64_t count = 0;
};

// A redrawn label's page is described as steps over the courier's page image: the renderers paint the steps
// onto the output page as vectors, and compose_plan applies them to pixels (the page image that the steps
// stand for). A copy reads the unchanged source; fills and copies land in order, each covering its target.
struct PaintStep {
  enum class Kind : std::uint8_t { White, Black, Copy };
  Kind kind = Kind::White;
  PixelRect to;    // in the composed page; fills are cut at the page's edges
  PixelRect from;  // a copy's source rectangle in the source page image
  friend bool operator==(const PaintStep&, const PaintStep&) = default;
};
struct PagePlan {
  std::uint64_t width = 0;   // of the source page image and the composed page, pixels
  std::uint64_t height = 0;
  bool starts_from_source = false;  // the composed page starts as the source page, else white
  std::vector<PaintStep> steps;
};
// Adds a copy of `from` to `to` (nearest neighbour) and, after it, the parts of `cleared` (rectangles of the
// source that are to read white) that the copy carries, where they land. UnexpectedGeometry when a size is 0
// or a rectangle leaves the page.
Result<void, LabelRenderError> add_copy(PagePlan& plan, const PixelRect& from, const PixelRect& to,
                                        const std::vector<PixelRect>& cleared = {});
// The plan as pixels over `source` (of the plan's size).
Result<RgbaImage, LabelRenderError> compose_plan(const RgbaImage& source, const PagePlan& plan);

// A page measure in millimetres inside [low, high]. PDF writers give page sizes in points with a few
// decimals, and the conversion to millimetres in single precision lands a hair off, so a page of exactly
// the bound (75 mm written as 212.598 points) is let through by a thousandth of a millimetre.
bool within_mm(float value, float low, float high) noexcept;

// Round to nearest, halves away from zero; negative or not-a-number gives 0; saturates.
std::uint64_t round_to_pixels(double value) noexcept;

// Red, green and blue each below 160. The pixel must lie inside the image.
bool is_dark_pixel(const RgbaImage& image, std::uint64_t x, std::uint64_t y) noexcept;
RgbaImage new_white_image(std::uint64_t width, std::uint64_t height);
// A copy of `image` (its buffer taken as by take_pixel_buffer).
RgbaImage copy_image(const RgbaImage& image);

// Page images are tens of megabytes, and fresh memory costs far more to fault in than to fill, so the buffers
// of page-sized images are kept per thread and reused by the next render on that thread (all calls of one
// renderer run on the thread that owns it). A few buffers are kept, only page-sized ones.
// A buffer of exactly `bytes` zero bytes.
std::vector<std::uint8_t> take_pixel_buffer(std::size_t bytes);
// Zeroes a page-sized `buffer`, then keeps it for a later take_pixel_buffer on this thread or frees it.
void recycle_pixel_buffer(std::vector<std::uint8_t> buffer) noexcept;
// Hands an image's buffer back when the scope ends, on every path out of it.
class RecycleOnExit {
 public:
  explicit RecycleOnExit(RgbaImage& image) noexcept : image_(image) {}
  RecycleOnExit(const RecycleOnExit&) = delete;
  RecycleOnExit& operator=(const RecycleOnExit&) = delete;
  ~RecycleOnExit() { recycle_pixel_buffer(std::move(image_.pixels)); }

 private:
  RgbaImage& image_;
};
// Sets red, green and blue of the rect's pixels to `value`, alpha kept; parts beyond the image are skipped.
void fill_rect_gray(RgbaImage& image, const PixelRect& rect, std::uint8_t value) noexcept;
// Nearest-neighbour copy of whole pixels from `source` rect into `destination` rect.
Result<void, LabelRenderError> scale_blit(RgbaImage& destination, const RgbaImage& source, const PixelRect& from,
                                          const PixelRect& to);
// Runs of rows in which at least 70 % of the pixels are dark.
std::vector<RowRun> horizontal_rule_runs(const RgbaImage& image);
// The runs whose start / px_per_mm lies in [low_mm, high_mm].
std::vector<RowRun> filter_runs_in_band(const std::vector<RowRun>& runs, float px_per_mm, float low_mm, float high_mm);
Result<RowRun, LabelRenderError> find_sf_bottom_rule(const std::vector<RowRun>& runs, float px_per_mm);
// The column of [x0, x1) with the most dark pixels in rows [y0, y1); a later column wins a tie. The range
// must lie inside the image and not be empty.
DarkestColumn darkest_column(const RgbaImage& image, std::uint64_t y0, std::uint64_t y1, std::uint64_t x0,
                             std::uint64_t x1) noexcept;
// A vertical line: the darkest column, dark on at least 85 % of the rows, widened over its passing neighbours.
Result<RowRun, LabelRenderError> find_vertical_rule(const RgbaImage& image, std::uint64_t y0, std::uint64_t y1,
                                                    std::uint64_t x0, std::uint64_t x1);
Result<std::vector<RowRun>, LabelRenderError> ink_row_runs(const RgbaImage& image, const PixelRect& rect);
std::optional<RowRun> longest_run(const std::vector<RowRun>& runs) noexcept;
Result<PixelRect, LabelRenderError> ink_bounds(const RgbaImage& image, const PixelRect& rect);
Result<PixelRect, LabelRenderError> first_text_group(const RgbaImage& image, const PixelRect& rect,
                                                     std::uint64_t min_gap);
Result<SfLabelGeometry, LabelRenderError> analyze_sf_geometry(const RgbaImage& image, float page_width_mm,
                                                              float page_height_mm);

}  // namespace brenvia::render
