/*
 * Redraws the EMS 75 × 130 mm label from the courier's page. The page is loaded as an image and
 * its frame is found. The recipient line, address, sender block, company and notes are fitted at
 * stepped-down sizes. A new page is then planned from copied regions of the courier image: the top
 * band moved up by the cut margin, the lower part shrunk to 90 %, and the block between lines C
 * and D. New rules are painted over it, and the texts are drawn last. The old recipient line is
 * blanked in the image itself before the C–D ink scan, so that scan never sees it. Each failure
 * ends as a LabelRenderError.
 */
#include "ems_renderer.hpp"

#include "agent-core/unicode.hpp"
#include "ems_geometry.hpp"
#include "sf_layout.hpp"
#include "text_fit.hpp"

#include <algorithm>
#include <cmath>

namespace brenvia::render {
namespace {

constexpr float kMm = kPointsPerMm;
// In points, the largest line height the one-line recipient text may take.
constexpr float kRecipientLineHeightLimit = 17.007874f;
constexpr float kNotesHeightLimit = 33.165356f;
constexpr std::string_view kCompanyLabel = "公司名称：";
constexpr std::string_view kNotesLabel = "备注：";

// Keeps unsigned arithmetic from wrapping: saturating_sub(3, 5) is 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
float block_height(const FittedText& text) { return static_cast<float>(text.lines.size()) * text.line_height; }
float px(std::uint64_t pixels) { return static_cast<float>(pixels); }

}  // namespace

// The first row in [row0, min(row1, height)) holding any dark pixel across the full width; nullopt
// when none.
std::optional<std::uint64_t> next_inked_row(const RgbaImage& image, std::uint64_t row0, std::uint64_t row1) {
  row1 = std::min(row1, image.height);
  for (std::uint64_t y = row0; y < row1; ++y) {
    for (std::uint64_t x = 0; x < image.width; ++x) {
      if (is_dark_pixel(image, x, y)) return y;
    }
  }
  return std::nullopt;
}

// Ink bounds of rows [y0, y1) with the margins left out; nullopt for an empty window or no ink.
std::optional<PixelRect> ink_bounds_in_rows(const RgbaImage& image, std::uint64_t left_margin, std::uint64_t y0,
                                            std::uint64_t y1, std::uint64_t right_margin) {
  if (y0 >= y1 || y1 > image.height || right_margin >= image.width) return std::nullopt;
  const std::uint64_t x1 = image.width - right_margin;
  if (left_margin >= x1) return std::nullopt;
  auto bounds = ink_bounds(image, PixelRect{left_margin, y0, x1 - left_margin, y1 - y0});
  if (!bounds) return std::nullopt;
  return *bounds;
}

Result<std::string, LabelRenderError> render_ems_129(std::string_view source_pdf, const platform::PdfFont& font,
                                                     const LabelTexts& texts) {
  // 1-3. The page, its image and its frame.
  auto loaded = load_label_page(source_pdf, PageBounds{74, 77, 128, 132});
  if (!loaded) return fail(loaded.error());
  const float w = loaded->width_pt;
  const float h = loaded->height_pt;
  const float width_mm = loaded->width_mm;
  const float height_mm = loaded->height_mm;
  RgbaImage& image = loaded->image;
  const RecycleOnExit recycle_source(image);
  auto analysed = analyze_ems_geometry(image, width_mm, height_mm);
  if (!analysed) return fail(analysed.error());
  const EmsLabelGeometry g = *analysed;

  const std::uint64_t W = image.width;
  const std::uint64_t H = image.height;
  // Unlike the geometry scan, which scales by height. ppp converts pixel positions into page
  // points.
  const float ppm = px(W) / width_mm;  // this template scales by the width
  const float ppp = w / px(W);
  // With 23.6 px/mm, m12 is 28 rows and m75 is 177. A top at row 400 gives a band of 549 rows,
  // copied from row 28 up to row 0.
  const std::uint64_t m12 = round_to_pixels(1.2f * ppm);
  const std::uint64_t m75 = round_to_pixels(7.5f * ppm);
  // Keeps band_height's unsigned arithmetic from wrapping.
  if (g.line_a_top + m75 < m12 || g.line_a_top < m12) return fail(LabelRenderError::UnexpectedGeometry);
  const std::uint64_t band_height = m75 + g.line_a_top - m12;
  const std::uint64_t lower_height = H - g.line_d_top;
  // The part from line D down is shrunk to 90 % and set bottom-centred. A width of 1772 gives
  // 1595, placed at x 88.
  const std::uint64_t lower_scaled_height = round_to_pixels(0.9 * static_cast<double>(lower_height));
  const std::uint64_t lower_scaled_width = round_to_pixels(0.9 * static_cast<double>(W));
  const std::uint64_t lower_top = H - lower_scaled_height;
  const std::uint64_t lower_left = (W - lower_scaled_width) / 2;
  const std::uint64_t thickness = g.line_b_thickness;

  // 4. The top margin must be blank: it is cut away.
  if (next_inked_row(image, 0, m12)) return fail(LabelRenderError::UnexpectedGeometry);

  // 6-7. Recipient line at 11 pt on one line, then the old one is cleared.
  std::string recipient_line = texts[kRecipientName];
  recipient_line += ' ';
  recipient_line += trim_white_space(texts[kRecipientContact]);
  // The name and contact must fit one line, running from 8 mm in to 10 mm short of the right rule.
  auto recipient = fit_text(font, recipient_line, px(g.right_vline_x) * ppp - 10 * kMm, 11);
  if (!recipient) return fail(recipient.error());
  if (recipient->lines.size() != 1 || recipient->line_height > kRecipientLineHeightLimit) {
    return fail(LabelRenderError::TextOverflow);
  }
  // Cleared in the page image here, since the scans below read it, and again wherever the page is copied.
  const PixelRect old_recipient_line{round_to_pixels(7 * ppm), g.line_a_top + thickness,
                                     saturating_sub(g.right_vline_x, m75), saturating_sub(m75, thickness)};
  fill_rect_gray(image, old_recipient_line, 255);

  // 8. The other blocks' texts.
  std::string sender_block(trim_white_space(texts[kSenderName]));
  sender_block += ' ';
  sender_block += trim_white_space(texts[kSenderContact]);
  sender_block += '\n';
  sender_block += trim_white_space(texts[kSenderAddress]);
  const std::string_view company_name = trim_white_space(texts[kCompanyName]);
  const std::string company_block =
      company_name.empty() ? std::string() : std::string(kCompanyLabel) + std::string(company_name);

  // 9. The courier's content between lines C and D is kept as a block.
  const auto saved_rect = ink_bounds_in_rows(image, round_to_pixels(2 * ppm), g.line_c_bottom, g.line_d_top,
                                             round_to_pixels(1.5f * ppm));
  // Wide when the kept block spans over 55 % of the width (over 974 of 1772 pixels). A wide block
  // keeps its place, and the sender goes above it.
  const bool wide = saved_rect && W * 55 / 100 < saved_rect->width;
  const float block_top = saved_rect ? px(saved_rect->y) * ppp : 0.0f;

  // 10-11. Sizes step down until address, sender block and company fit between the kept parts.
  const float y_address = px(band_height) * ppp + 1 * kMm;
  const float lower_top_pt = px(lower_top) * ppp;
  std::optional<FittedText> address, sender, company;
  float u = 0, v = 0;
  // The first fitting step wins. The main size runs from 11 pt down to 8 pt; the small size runs
  // from 8 pt down and holds at 6 pt from step 8.
  for (int e = 0; e <= 12 && !address; ++e) {
    const float main_size = 11.0f - 0.25f * static_cast<float>(e);
    const float small_size = std::max(8.0f - 0.25f * static_cast<float>(e), 6.0f);
    auto a = fit_text(font, texts[kRecipientAddress], px(g.right_vline_x) * ppp - 4 * kMm, main_size);
    if (!a) return fail(a.error());
    auto s = fit_text(font, sender_block, w - 4 * kMm, small_size);
    if (!s) return fail(s.error());
    auto c = fit_text(font, company_block, px(saturating_sub(g.middle_vline_x, round_to_pixels(4 * ppm))) * ppp,
                      small_size);
    if (!c) return fail(c.error());
    const float hA = block_height(*a);
    const float hS = block_height(*s) + 0.4f * kMm;
    const float hC = block_height(*c);
    // u is where the sender block starts and v is the company band height. Both are in points,
    // measured from the page top.
    const float step_v = wide ? hC + 0.5f * kMm : std::max(hC + 2 * kMm, 4.8f * kMm);
    const float step_u = wide ? block_top - hS : lower_top_pt - hS - step_v;
    bool fits = c->lines.size() <= 2;
    if (wide) {
      fits = fits && step_v <= px(lower_top - g.line_d_top) * ppp && step_u >= hA + y_address + 1 * kMm;
    } else {
      fits = fits && lower_top_pt - y_address >= hS + hA + 2 * kMm + step_v;
    }
    if (fits) {
      address = std::move(*a);
      sender = std::move(*s);
      company = std::move(*c);
      u = step_u;
      v = step_v;
    }
  }
  if (!address) return fail(LabelRenderError::TextOverflow);
  const float z = wide ? px(g.line_d_top) * ppp : lower_top_pt - v;
  // The address must still end 1 mm above the sender block.
  if (u < block_height(*address) + y_address + 1 * kMm) return fail(LabelRenderError::TextOverflow);
  // The company text is centred vertically between z and the shrunk lower part.
  const float y_company = z + (lower_top_pt - z - block_height(*company)) / 2;

  // 12. Notes, from 10 pt down in half points, at most 11.7 mm high.
  const std::string_view notes_text = trim_white_space(texts[kNotes]);
  const std::string notes = notes_text.empty() ? std::string() : std::string(kNotesLabel) + std::string(notes_text);
  std::optional<FittedText> fitted_notes;
  // k counts half points: 10 pt down to 6.5 pt.
  for (int k = 20; k >= 13 && !fitted_notes; --k) {
    auto n = fit_text(font, notes, px(g.middle_vline_x) * ppp * 0.9f - 4 * kMm, static_cast<float>(k) * 0.5f);
    if (!n) return fail(n.error());
    if (block_height(*n) <= kNotesHeightLimit) fitted_notes = std::move(*n);
  }
  if (!fitted_notes) return fail(LabelRenderError::TextOverflow);

  // 13-15. The new page: the kept band, the shrunk lower part and the saved block on white, new rule lines.
  const PixelRect old_notes{round_to_pixels(ppm), g.line_d_top + thickness,
                            saturating_sub(g.middle_vline_x, round_to_pixels(2 * ppm)), round_to_pixels(15 * ppm)};
  const std::vector<PixelRect> cleared = {old_recipient_line, old_notes};
  PagePlan plan;
  plan.width = W;
  plan.height = H;
  // The top band moves up by m12, and the part from line D is squeezed into the lower rectangle.
  // Both copies blank the cleared rectangles.
  if (!add_copy(plan, PixelRect{0, m12, W, band_height}, PixelRect{0, 0, W, band_height}, cleared) ||
      !add_copy(plan, PixelRect{0, g.line_d_top, W, lower_height},
                PixelRect{lower_left, lower_top, lower_scaled_width, lower_scaled_height}, cleared)) {
    return fail(LabelRenderError::UnexpectedGeometry);
  }
  const std::uint64_t yz = round_to_pixels(z / ppp);
  if (saved_rect) {
    // The block was taken before the old notes were cleared.
    const PixelRect& k = *saved_rect;
    PixelRect target{k.x, k.y, k.width, k.height};
    // A narrow block is set 2 mm from the right edge and centred between row yz and lower_top.
    if (!wide) {
      const std::uint64_t right = k.width + round_to_pixels(2 * ppm);
      if (right > W) return fail(LabelRenderError::UnexpectedGeometry);
      target.x = W - right;
      target.y = yz + saturating_sub(lower_top, yz + k.height) / 2;
    }
    // Only the recipient line is cleared here, so the block keeps the notes area's ink.
    if (!add_copy(plan, k, target, {old_recipient_line})) return fail(LabelRenderError::UnexpectedGeometry);
  }
  const std::uint64_t u_row = round_to_pixels(u / ppp);
  // The rules go under the address, at z, above the shrunk part, and as the right vertical rule
  // from its moved top down to the sender rule.
  for (const PixelRect& rule : {PixelRect{0, u_row, W, thickness}, PixelRect{0, yz, W, thickness},
                                PixelRect{g.right_vline_x, g.line_a_top - m12, thickness,
                                          saturating_sub(m12 + u_row, g.line_a_top)},
                                PixelRect{0, lower_top, W, thickness}}) {
    plan.steps.push_back(PaintStep{PaintStep::Kind::Black, rule, {}});
  }

  // 16-18. The page, then the texts.
  auto writer = platform::PdfPageWriter::create(w, h);
  if (!writer) return fail(LabelRenderError::PdfFailure);
  // The composed image goes down first, so the texts placed after it draw on top.
  auto painted = draw_composed_page(*writer, image, plan);
  if (!painted) return fail(painted.error());
  const struct {
    PlacedText placed;
    bool bold;
  } items[] = {
      {PlacedText{std::move(*recipient), 8 * kMm, px(g.line_a_top - m12) * ppp + 2 * kMm}, false},
      {PlacedText{std::move(*address), 2 * kMm, y_address}, false},
      {PlacedText{std::move(*sender), 2 * kMm, u + 0.2f * kMm}, false},
      {PlacedText{std::move(*company), 2 * kMm, y_company}, false},
      {PlacedText{std::move(*fitted_notes), px(lower_left) * ppp + 2 * kMm, lower_top_pt + 1 * kMm}, true},
  };
  for (const auto& item : items) {
    auto placed = place_text(*writer, font, item.placed, item.bold);
    if (!placed) return fail(placed.error());
  }
  auto saved = writer->save();
  // Any writer failure is reported as PdfFailure.
  if (!saved) return fail(LabelRenderError::PdfFailure);
  return std::move(*saved);
}

}  // namespace brenvia::render
