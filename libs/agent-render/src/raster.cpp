/*
 * Works on RGBA page images in pixels: a per-thread pool of large pixel buffers, rectangle fills,
 * nearest-neighbour copies, and a plan of paint steps composed over a source image. It also scans
 * for full-width horizontal rules, vertical rules, inked rows and ink boxes. A pixel is dark when
 * each of R, G and B is below 160; alpha never counts. analyze_sf_geometry joins the scans: it
 * finds five horizontal rules by their millimetre bands and three vertical rules between them,
 * checks sign and block ink against size limits, and returns the zones as pixel rectangles.
 */
#include "raster.hpp"

#include "agent-render/label_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <string.h>

namespace brenvia::render {
namespace {

// Every geometry check in this file fails with this single error.
constexpr auto kGeometry = LabelRenderError::UnexpectedGeometry;

// x + width ≤ image width and y + height ≤ image height, without overflow.
bool inside(const RgbaImage& image, const PixelRect& rect) noexcept {
  // Written with subtraction after each bound check so that x + width cannot wrap around, for
  // example when x is near 2^64.
  return rect.x <= image.width && rect.width <= image.width - rect.x && rect.y <= image.height &&
         rect.height <= image.height - rect.y;
}

// There is no bounds check; callers must pass x < width and y < height, with pixels holding width
// × height × 4 bytes.
const std::uint8_t* pixel_at(const RgbaImage& image, std::uint64_t x, std::uint64_t y) noexcept {
  return image.pixels.data() + (y * image.width + x) * 4;
}

bool dark(const std::uint8_t* pixel) noexcept { return pixel[0] < 160 && pixel[1] < 160 && pixel[2] < 160; }

// The dark pixels among `count` pixels from `pixel` on. Without a branch per pixel: the scans that count run over
// whole page images, where the branches of dark() cost more than the reading.
std::uint64_t dark_count(const std::uint8_t* pixel, std::uint64_t count) noexcept {
  // The same test as dark(), added up as 0 or 1 by a bitwise AND of the three comparisons.
  std::uint64_t dark_pixels = 0;
  for (std::uint64_t i = 0; i < count; ++i, pixel += 4) {
    dark_pixels += static_cast<unsigned>(pixel[0] < 160) & static_cast<unsigned>(pixel[1] < 160) &
                   static_cast<unsigned>(pixel[2] < 160);
  }
  return dark_pixels;
}

// Each step jumps a whole row of memory, so a long column costs one cache line per pixel.
std::uint64_t dark_in_column(const RgbaImage& image, std::uint64_t column, std::uint64_t y0, std::uint64_t y1) noexcept {
  std::uint64_t count = 0;
  for (std::uint64_t y = y0; y < y1; ++y) count += dark(pixel_at(image, column, y)) ? 1 : 0;
  return count;
}

// Stops at the first dark pixel; a fully white row reads all of x0..x1.
bool row_inked(const RgbaImage& image, std::uint64_t y, std::uint64_t x0, std::uint64_t x1) noexcept {
  const std::uint8_t* pixel = pixel_at(image, x0, y);
  for (std::uint64_t x = x0; x < x1; ++x, pixel += 4) {
    if (dark(pixel)) return true;
  }
  return false;
}

// a − b for pixel arithmetic that must not go below zero.
struct Checked {
  bool failed = false;
  // On underflow this sets failed and returns 0. The flag stays set, so one check after several
  // subtractions covers them all.
  std::uint64_t sub(std::uint64_t a, std::uint64_t b) {
    if (a < b) {
      failed = true;
      return 0;
    }
    return a - b;
  }
};

// px_per_mm must be non-zero; callers derive it from the image height and the page height in mm.
float mm_of(std::uint64_t pixels, float px_per_mm) { return static_cast<float>(pixels) / px_per_mm; }

// Exactly one run must start within the band; none or several is a geometry failure.
Result<RowRun, LabelRenderError> single_run_in_band(const std::vector<RowRun>& runs, float px_per_mm, float low,
                                                    float high) {
  auto found = filter_runs_in_band(runs, px_per_mm, low, high);
  if (found.size() != 1) return fail(kGeometry);
  return found.front();
}

}  // namespace

// Both bounds are inclusive, with 0.001 mm of slack for float error, so 128.9995 passes a low
// bound of 129.
bool within_mm(float value, float low, float high) noexcept {
  constexpr float kSlack = 0.001f;
  return value >= low - kSlack && value <= high + kSlack;
}

// NaN and non-positive values give 0, because NaN fails value > 0. Halves round away from zero
// (2.5 gives 3), and values from 2^64 up saturate so the cast stays defined.
std::uint64_t round_to_pixels(double value) noexcept {
  if (!(value > 0)) return 0;
  const double rounded = std::round(value);
  if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

bool is_dark_pixel(const RgbaImage& image, std::uint64_t x, std::uint64_t y) noexcept {
  return dark(pixel_at(image, x, y));
}

namespace {

// Smaller buffers come and go with the allocator; larger ones than the pixel cap are never made.
constexpr std::size_t kPooledMin = 1u << 20;
// Only buffers from 1 MiB up to the size of a largest allowed page are pooled.
constexpr std::size_t kPooledMax = kMaxRasterPixels * 4;
// Each thread keeps at most two buffers.
constexpr std::size_t kPooledCount = 2;

// thread_local, so no locking is needed; a buffer recycled on one thread is reused only by that
// thread.
std::vector<std::vector<std::uint8_t>>& pixel_pool() {
  thread_local std::vector<std::vector<std::uint8_t>> pool;
  return pool;
}

}  // namespace

// Every buffer returned is all zero bytes. A fresh one is value-initialised, and a pooled one was
// zeroed over its full capacity when recycled, and resize here never grows it past that capacity.
std::vector<std::uint8_t> take_pixel_buffer(std::size_t bytes) {
  auto& pool = pixel_pool();
  // Requests outside the pooled range always get a fresh allocation.
  if (bytes >= kPooledMin && bytes <= kPooledMax) {
    // The smallest kept buffer that holds `bytes`.
    auto best = pool.end();
    for (auto it = pool.begin(); it != pool.end(); ++it) {
      if (it->capacity() >= bytes && (best == pool.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != pool.end()) {
      // The buffer is moved out before it is erased, so the pool shrinks by one entry.
      std::vector<std::uint8_t> buffer = std::move(*best);
      pool.erase(best);
      buffer.resize(bytes);
      return buffer;
    }
  }
  std::vector<std::uint8_t> buffer;
  buffer.resize(bytes);
  return buffer;
}

void recycle_pixel_buffer(std::vector<std::uint8_t> buffer) noexcept {
  const std::size_t capacity = buffer.capacity();
  // Buffers outside the pooled range are freed without being zeroed.
  if (capacity < kPooledMin || capacity > kPooledMax) return;
  // A page buffer held a courier's label (names, phones, addresses): none of it stays behind, neither in the
  // pool nor in freed memory. Growing to the capacity zeroes what lies past the size as well.
  explicit_bzero(buffer.data(), buffer.size());
  buffer.resize(capacity);
  auto& pool = pixel_pool();
  // With the pool full, the new buffer replaces the smallest kept one only if it is strictly
  // larger; otherwise it is freed, already zeroed.
  if (pool.size() >= kPooledCount) {
    // The smallest kept buffer gives way to a larger one.
    auto smallest = std::min_element(pool.begin(), pool.end(),
                                     [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() >= capacity) return;
    *smallest = std::move(buffer);
    return;
  }
  // push_back can throw while the pool vector grows; the buffer is then freed, already zeroed.
  try {
    pool.push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    // Not kept: it is freed.
  }
}

// Every byte, alpha included, is set to 255, so the image is opaque white; width × height × 4 is
// not checked for overflow here.
RgbaImage new_white_image(std::uint64_t width, std::uint64_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels = take_pixel_buffer(width * height * 4);
  std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{255});
  return image;
}

// Copies every byte, alpha included, into a pooled or fresh buffer of the same size.
RgbaImage copy_image(const RgbaImage& image) {
  RgbaImage copy;
  copy.width = image.width;
  copy.height = image.height;
  copy.pixels = take_pixel_buffer(image.pixels.size());
  std::copy(image.pixels.begin(), image.pixels.end(), copy.pixels.begin());
  return copy;
}

// The rectangle is clipped to the image, and one starting outside it paints nothing; only R, G and
// B are written, and alpha stays as it was.
void fill_rect_gray(RgbaImage& image, const PixelRect& rect, std::uint8_t value) noexcept {
  if (rect.x >= image.width || rect.y >= image.height) return;
  const std::uint64_t x1 = rect.x + std::min(rect.width, image.width - rect.x);
  const std::uint64_t y1 = rect.y + std::min(rect.height, image.height - rect.y);
  for (std::uint64_t y = rect.y; y < y1; ++y) {
    std::uint8_t* pixel = image.pixels.data() + (y * image.width + rect.x) * 4;
    for (std::uint64_t x = rect.x; x < x1; ++x, pixel += 4) {
      pixel[0] = value;
      pixel[1] = value;
      pixel[2] = value;
    }
  }
}

// Nearest neighbour: target column j reads from.x + floor(j × from.width / to.width). Shrinking
// 1000 columns to 900 sends j = 899 to 998. Both rectangles must be non-empty and inside their
// images.
Result<void, LabelRenderError> scale_blit(RgbaImage& destination, const RgbaImage& source, const PixelRect& from,
                                          const PixelRect& to) {
  if (from.width == 0 || from.height == 0 || to.width == 0 || to.height == 0) return fail(kGeometry);
  if (!inside(source, from) || !inside(destination, to)) return fail(kGeometry);
  // The source column of each target column, worked out once rather than divided out again on every row; a
  // copy at the same width is a copy of whole rows.
  std::vector<std::uint32_t> source_columns;
  if (from.width != to.width) {
    source_columns.resize(to.width);
    for (std::uint64_t j = 0; j < to.width; ++j) {
      source_columns[j] = static_cast<std::uint32_t>(from.x + (j * from.width) / to.width);
    }
  }
  for (std::uint64_t i = 0; i < to.height; ++i) {
    // Rows use the same mapping as columns: target row i reads from.y + floor(i × from.height /
    // to.height).
    const std::uint64_t source_y = from.y + (i * from.height) / to.height;
    std::uint8_t* out = destination.pixels.data() + ((to.y + i) * destination.width + to.x) * 4;
    if (source_columns.empty()) {
      // memmove rather than memcpy tolerates destination and source being the same buffer.
      std::memmove(out, pixel_at(source, from.x, source_y), to.width * 4);
      continue;
    }
    const std::uint8_t* row = pixel_at(source, 0, source_y);
    for (std::uint64_t j = 0; j < to.width; ++j, out += 4) std::copy_n(row + source_columns[j] * 4, 4, out);
  }
  return {};
}

namespace {

// The part of [start, start + length) that a nearest-neighbour copy of `from_length` source units into
// `to_length` target units carries from the source range [c0, c1), as a target range: target j reads source
// from_start + floor(j × from_length / to_length).
RowRun carried(std::uint64_t from_start, std::uint64_t from_length, std::uint64_t to_length, std::uint64_t c0,
               std::uint64_t c1) {
  // Example: a source span of 100 + 200 copied into 180, with a cleared range of [150, 160), gives
  // a = 50 and b = 160. The target range is then [ceil(45), ceil(54)) = [45, 54); j = 53 reads
  // 158, and j = 54 reads 160, which lies outside the cleared range.
  const std::uint64_t a = std::max(c0, from_start) - from_start;
  const std::uint64_t b = std::min(c1, from_start + from_length);
  // Empty when the cleared range misses the source span.
  if (b <= from_start + a) return RowRun{0, 0};
  auto ceil_div = [](std::uint64_t n, std::uint64_t d) { return (n + d - 1) / d; };
  return RowRun{std::min(ceil_div(a * to_length, from_length), to_length),
                std::min(ceil_div((b - from_start) * to_length, from_length), to_length)};
}

}  // namespace

// Records one copy, then one white step per cleared rectangle, placed where that rectangle lands
// after scaling, so ink cleared in the source comes out white in the copy. Source and target share
// the plan's size; bounds carries only that size and serves inside().
Result<void, LabelRenderError> add_copy(PagePlan& plan, const PixelRect& from, const PixelRect& to,
                                        const std::vector<PixelRect>& cleared) {
  RgbaImage bounds;
  bounds.width = plan.width;
  bounds.height = plan.height;
  if (from.width == 0 || from.height == 0 || to.width == 0 || to.height == 0) return fail(kGeometry);
  if (!inside(bounds, from) || !inside(bounds, to)) return fail(kGeometry);
  plan.steps.push_back(PaintStep{PaintStep::Kind::Copy, to, from});
  for (const PixelRect& clear : cleared) {
    const RowRun columns = carried(from.x, from.width, to.width, clear.x, clear.x + clear.width);
    const RowRun rows = carried(from.y, from.height, to.height, clear.y, clear.y + clear.height);
    // Cleared rectangles that miss this copy add no step.
    if (columns.end <= columns.start || rows.end <= rows.start) continue;
    plan.steps.push_back(PaintStep{PaintStep::Kind::White,
                                   PixelRect{to.x + columns.start, to.y + rows.start, columns.end - columns.start,
                                             rows.end - rows.start},
                                   {}});
  }
  return {};
}

// The source must have the plan's size. Steps are applied in order, so a later step paints over an
// earlier one; this is why each copy's white steps follow it.
Result<RgbaImage, LabelRenderError> compose_plan(const RgbaImage& source, const PagePlan& plan) {
  if (source.width != plan.width || source.height != plan.height) return fail(kGeometry);
  // starts_from_source chooses between a copy of the page and a blank white page as the base.
  RgbaImage out = plan.starts_from_source ? copy_image(source) : new_white_image(plan.width, plan.height);
  for (const PaintStep& step : plan.steps) {
    switch (step.kind) {
      case PaintStep::Kind::White:
        fill_rect_gray(out, step.to, 255);
        break;
      case PaintStep::Kind::Black:
        fill_rect_gray(out, step.to, 0);
        break;
      case PaintStep::Kind::Copy: {
        auto copied = scale_blit(out, source, step.from, step.to);
        if (!copied) {
          // The half-built output goes back to the pool before the error is returned.
          recycle_pixel_buffer(std::move(out.pixels));
          return fail(copied.error());
        }
        break;
      }
    }
  }
  return out;
}

namespace {

// At least 70 % of row y's pixels are dark. The row is given up once too few pixels are left to get there:
// most rows of a label are nearly white, so about a third of each is read, not all of it (a page image is
// tens of megabytes, and reading it is what this scan costs).
bool is_rule_row(const RgbaImage& image, std::uint64_t y) noexcept {
  constexpr std::uint64_t kBlock = 64;
  const std::uint64_t width = image.width;
  const std::uint8_t* row = pixel_at(image, 0, y);
  std::uint64_t dark_pixels = 0;
  for (std::uint64_t done = 0; done < width;) {
    const std::uint64_t block = std::min(kBlock, width - done);
    dark_pixels += dark_count(row + done * 4, block);
    done += block;
    if ((dark_pixels + (width - done)) * 100 < width * 70) return false;
  }
  return dark_pixels * 100 >= width * 70;
}

}  // namespace

// Collects maximal runs of consecutive rule rows as half-open [start, end); a run still open at
// the bottom ends at the image height.
std::vector<RowRun> horizontal_rule_runs(const RgbaImage& image) {
  std::vector<RowRun> runs;
  std::optional<std::uint64_t> open;
  for (std::uint64_t y = 0; y < image.height; ++y) {
    const bool rule = is_rule_row(image, y);
    if (rule && !open) open = y;
    if (!rule && open) {
      runs.push_back(RowRun{*open, y});
      open.reset();
    }
  }
  if (open) runs.push_back(RowRun{*open, image.height});
  return runs;
}

// Keeps runs whose start, converted to mm, lies in [low_mm, high_mm] inclusive, without the slack
// that within_mm adds.
std::vector<RowRun> filter_runs_in_band(const std::vector<RowRun>& runs, float px_per_mm, float low_mm,
                                        float high_mm) {
  std::vector<RowRun> kept;
  for (const RowRun& run : runs) {
    const float start_mm = mm_of(run.start, px_per_mm);
    if (low_mm <= start_mm && start_mm <= high_mm) kept.push_back(run);
  }
  return kept;
}

// The SF bottom rule must be the single run starting between 103 and 107 mm.
Result<RowRun, LabelRenderError> find_sf_bottom_rule(const std::vector<RowRun>& runs, float px_per_mm) {
  return single_run_in_band(runs, px_per_mm, 103, 107);
}

// Ties go to the rightmost column, because of >=; an empty column range gives x0 with a count of
// 0.
DarkestColumn darkest_column(const RgbaImage& image, std::uint64_t y0, std::uint64_t y1, std::uint64_t x0,
                             std::uint64_t x1) noexcept {
  if (x1 <= x0) return DarkestColumn{x0, 0};
  // Counted row by row, as the image lies in memory, rather than down each column.
  std::vector<std::uint32_t> counts;
  try {
    // Holds one uint32_t counter per column; each counter is at most y1 − y0.
    counts.assign(x1 - x0, 0);
  } catch (const std::bad_alloc&) {
    // Down each column, then: the same answer without the counts.
    DarkestColumn best{x0, 0};
    for (std::uint64_t x = x0; x < x1; ++x) {
      const std::uint64_t count = dark_in_column(image, x, y0, y1);
      if (x == x0 || count >= best.count) best = DarkestColumn{x, count};
    }
    return best;
  }
  for (std::uint64_t y = y0; y < y1; ++y) {
    const std::uint8_t* pixel = pixel_at(image, x0, y);
    for (std::uint64_t i = 0; i < counts.size(); ++i, pixel += 4) {
      counts[i] += static_cast<unsigned>(pixel[0] < 160) & static_cast<unsigned>(pixel[1] < 160) &
                   static_cast<unsigned>(pixel[2] < 160);
    }
  }
  DarkestColumn best{x0, 0};
  for (std::uint64_t i = 0; i < counts.size(); ++i) {
    if (i == 0 || counts[i] >= best.count) best = DarkestColumn{x0 + i, counts[i]};
  }
  return best;
}

// The darkest column must be dark in at least 85 % of rows y0..y1. The run then grows left and
// right while the neighbouring columns also pass, and the columns come back as a half-open RowRun.
Result<RowRun, LabelRenderError> find_vertical_rule(const RgbaImage& image, std::uint64_t y0, std::uint64_t y1,
                                                    std::uint64_t x0, std::uint64_t x1) {
  if (x0 >= x1 || y0 >= y1 || x1 > image.width || y1 > image.height) return fail(kGeometry);
  const std::uint64_t rows = y1 - y0;
  auto passes = [&](std::uint64_t column) { return dark_in_column(image, column, y0, y1) * 100 >= rows * 85; };
  const DarkestColumn darkest = darkest_column(image, y0, y1, x0, x1);
  if (darkest.count * 100 < rows * 85) return fail(kGeometry);
  std::uint64_t start = darkest.column;
  while (start > x0 && passes(start - 1)) --start;
  std::uint64_t end = darkest.column + 1;
  while (end < x1 && passes(end)) ++end;
  return RowRun{start, end};
}

// Gives runs of rows that hold any dark pixel within the rectangle's columns; a zero-width
// rectangle gives no runs.
Result<std::vector<RowRun>, LabelRenderError> ink_row_runs(const RgbaImage& image, const PixelRect& rect) {
  if (!inside(image, rect)) return fail(kGeometry);
  std::vector<RowRun> runs;
  std::optional<std::uint64_t> open;
  const std::uint64_t end = rect.y + rect.height;
  for (std::uint64_t y = rect.y; y < end; ++y) {
    const bool inked = rect.width > 0 && row_inked(image, y, rect.x, rect.x + rect.width);
    if (inked && !open) open = y;
    if (!inked && open) {
      runs.push_back(RowRun{*open, y});
      open.reset();
    }
  }
  if (open) runs.push_back(RowRun{*open, end});
  return runs;
}

// Ties go to the later run because of >=; an empty list gives none.
std::optional<RowRun> longest_run(const std::vector<RowRun>& runs) noexcept {
  std::optional<RowRun> best;
  for (const RowRun& run : runs) {
    if (!best || run.end - run.start >= best->end - best->start) best = run;
  }
  return best;
}

Result<PixelRect, LabelRenderError> ink_bounds(const RgbaImage& image, const PixelRect& rect) {
  if (rect.width == 0 || rect.height == 0 || !inside(image, rect)) return fail(kGeometry);
  std::uint64_t min_x = std::numeric_limits<std::uint64_t>::max(), min_y = min_x, max_x = 0, max_y = 0;
  bool found = false;
  for (std::uint64_t y = rect.y; y < rect.y + rect.height; ++y) {
    const std::uint8_t* pixel = pixel_at(image, rect.x, y);
    for (std::uint64_t x = rect.x; x < rect.x + rect.width; ++x, pixel += 4) {
      if (!dark(pixel)) continue;
      found = true;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  if (!found) return fail(kGeometry);
  // The +1 turns the last inked column and row into exclusive ends.
  return PixelRect{min_x, min_y, max_x + 1 - min_x, max_y + 1 - min_y};
}

// Uses only the first inked row band. It scans columns left to right and ends the group at the
// first white gap of min_gap columns. With min_gap 3, ink at columns 10 and 11 and white at 12 to
// 14, the gap closes at x = 14 and the group is columns [10, 12), then tightened by ink_bounds.
// Without such a gap before the rectangle ends, it fails even if ink was found.
Result<PixelRect, LabelRenderError> first_text_group(const RgbaImage& image, const PixelRect& rect,
                                                     std::uint64_t min_gap) {
  auto runs = ink_row_runs(image, rect);
  if (!runs) return fail(runs.error());
  if (runs->empty()) return fail(kGeometry);
  const RowRun run = runs->front();
  std::optional<std::uint64_t> first_inked;
  std::uint64_t past_last_inked = 0;
  for (std::uint64_t x = rect.x; x < rect.x + rect.width; ++x) {
    bool inked = false;
    for (std::uint64_t y = run.start; y < run.end && !inked; ++y) inked = is_dark_pixel(image, x, y);
    if (inked) {
      if (!first_inked) first_inked = x;
      past_last_inked = x + 1;
    } else if (first_inked && x + 1 - past_last_inked >= min_gap) {
      return ink_bounds(image, PixelRect{*first_inked, run.start, past_last_inked - *first_inked, run.end - run.start});
    }
  }
  return fail(kGeometry);
}

Result<SfLabelGeometry, LabelRenderError> analyze_sf_geometry(const RgbaImage& image, float page_width_mm,
                                                              float page_height_mm) {
  // The page must be about 76 × 130 mm: width 75 to 77 mm, height 129 to 131 mm.
  if (!within_mm(page_width_mm, 75, 77) || !within_mm(page_height_mm, 129, 131)) {
    return fail(kGeometry);
  }
  if (image.width == 0 || image.height == 0 || image.pixels.size() != image.width * image.height * 4) {
    return fail(kGeometry);
  }
  const std::uint64_t W = image.width;
  const std::uint64_t H = image.height;
  // Pixels per mm come from the height: 130 mm at 600 dpi is 3071 px, or about 23.6 px/mm.
  const float ppm = static_cast<float>(H) / page_height_mm;

  const auto runs = horizontal_rule_runs(image);
  auto a = single_run_in_band(runs, ppm, 35, 38);
  auto b = single_run_in_band(runs, ppm, 44, 48);
  auto c = single_run_in_band(runs, ppm, 54, 58);
  auto d = single_run_in_band(runs, ppm, 82, 85);
  auto e = find_sf_bottom_rule(runs, ppm);
  if (!a || !b || !c || !d || !e) return fail(kGeometry);
  const RowRun A = *a, B = *b, C = *c, D = *d, E = *e;
  // The five rules must be strictly ordered from top to bottom with white rows between them; the
  // gaps below are then never negative.
  if (!(A.end < B.start && B.end < C.start && C.end < D.start && D.end < E.start)) return fail(kGeometry);
  const std::uint64_t gBC = C.start - B.end;
  const std::uint64_t gCD = D.start - C.end;
  const std::uint64_t gDE = E.start - D.end;

  // Searches for the left rule in 1 to 10 % of the width and the right rule in 85 to 99 %, both
  // from C down to E. The middle rule is searched only between C and D, in 45 to 70 %.
  auto l = find_vertical_rule(image, C.end, E.start, W / 100, W / 10);
  auto r = find_vertical_rule(image, C.end, E.start, W * 85 / 100, W * 99 / 100);
  auto m = find_vertical_rule(image, C.end, D.start, W * 45 / 100, W * 70 / 100);
  if (!l || !r || !m) return fail(kGeometry);
  const RowRun L = *l, R = *r, M = *m;
  if (!(L.end < M.start && M.end < R.start)) return fail(kGeometry);
  const std::uint64_t inner = R.start - L.end;

  // At about 23.6 px/mm, margin is 9 px (0.4 mm) and min_gap is 17 px (0.7 mm).
  const std::uint64_t margin = round_to_pixels(0.4f * ppm);
  const std::uint64_t min_gap = round_to_pixels(0.7f * ppm);
  const std::uint64_t left = L.end + margin;
  Checked checked;

  // The sign is searched in the left half of the zone between L and M, over the top 8/25 of the
  // gap from C to D.
  auto cd_left_sign =
      first_text_group(image, PixelRect{left, C.end + margin, (M.start - L.end) / 2, gCD * 8 / 25}, min_gap);
  auto de_sign = first_text_group(image, PixelRect{left, D.end + margin, inner / 5, gDE / 5}, min_gap);
  if (!cd_left_sign || !de_sign) return fail(kGeometry);

  // The block is searched from 40 % of the way down the D–E gap, over 55 % of its height and 45 %
  // of the inner width; the longest inked row run is taken.
  auto block_runs = ink_row_runs(image, PixelRect{left, D.end + gDE * 40 / 100, inner * 45 / 100, gDE * 55 / 100});
  if (!block_runs) return fail(kGeometry);
  const auto block_run = longest_run(*block_runs);
  if (!block_run) return fail(kGeometry);
  auto de_block =
      ink_bounds(image, PixelRect{left, block_run->start, inner * 45 / 100, block_run->end - block_run->start});
  if (!de_block) return fail(kGeometry);

  const float block_mm = mm_of(de_block->height, ppm);
  // The block must be 6 to 13 mm high.
  if (!(block_mm >= 6 && block_mm <= 13)) return fail(kGeometry);
  // The block must start more than 3 mm below the bottom of the D–E sign.
  if (!(static_cast<std::uint64_t>(std::floor(3 * ppm)) + de_sign->y + de_sign->height < de_block->y)) {
    return fail(kGeometry);
  }
  if (!(cd_left_sign->x + cd_left_sign->width < M.start)) return fail(kGeometry);
  const float sign_mm = mm_of(cd_left_sign->width, ppm);
  if (!(sign_mm >= 5 && sign_mm <= 9)) return fail(kGeometry);
  const float de_sign_mm = mm_of(de_sign->width, ppm);
  if (!(de_sign_mm >= 1 && de_sign_mm <= 4)) return fail(kGeometry);

  // The B–C zone is inset by margin on every side; a gap too small for that trips Checked and
  // fails rather than wrapping around.
  auto zone_bc_ink = ink_bounds(
      image, PixelRect{left, B.end + margin, checked.sub(inner, 2 * margin), checked.sub(gBC, 2 * margin)});
  if (checked.failed || !zone_bc_ink) return fail(kGeometry);
  // Ink in the B–C zone may span at most a third of the inner width.
  if (!(zone_bc_ink->width <= inner / 3 && zone_bc_ink->height < gBC)) return fail(kGeometry);

  std::optional<PixelRect> footer;
  // Ink rows below E, across the full width, make an optional footer. It must start within 3 mm of
  // E, span at most 8 mm, and stay horizontally between L and R.
  auto footer_runs = ink_row_runs(image, PixelRect{0, E.end, W, H - E.end});
  if (!footer_runs) return fail(kGeometry);
  if (!footer_runs->empty()) {
    const std::uint64_t f = footer_runs->front().start;
    const std::uint64_t g = footer_runs->back().end;
    auto text = ink_bounds(image, PixelRect{0, f, W, g - f});
    if (!text) return fail(kGeometry);
    if (!(mm_of(f - E.end, ppm) <= 3 && mm_of(g - f, ppm) <= 8 && text->x >= L.end &&
          text->x + text->width <= R.start)) {
      return fail(kGeometry);
    }
    // The footer rectangle is widened to the full inner width between the vertical rules.
    footer = PixelRect{L.end, f, inner, g - f};
  }

  SfLabelGeometry geometry;
  geometry.footer = footer;
  // The frame runs from the left edge of L to the right edge of R, and from the top of A to the
  // bottom of E.
  geometry.frame = PixelRect{L.start, A.start, R.end - L.start, E.end - A.start};
  geometry.rule_thickness = C.end - C.start;
  // The C rule's thickness, but at least 0.6 mm in pixels.
  geometry.min_rule_thickness = std::max(geometry.rule_thickness, round_to_pixels(0.6f * ppm));
  geometry.line_a = A;
  geometry.line_b = B;
  geometry.zone_bc = PixelRect{L.end, B.end, inner, C.start - B.end};
  geometry.zone_bc_ink = *zone_bc_ink;
  geometry.zone_cd_left = PixelRect{L.end, C.end, M.start - L.end, D.start - C.end};
  geometry.zone_cd_right = PixelRect{M.start, C.end, R.start - M.start, D.start - C.end};
  geometry.zone_de = PixelRect{L.end, D.end, inner, E.start - D.end};
  geometry.cd_left_sign = *cd_left_sign;
  geometry.de_sign = *de_sign;
  geometry.de_block = *de_block;
  return geometry;
}

}  // namespace brenvia::render
