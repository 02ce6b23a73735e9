/*
 * Loads a one-page courier label, checks its size in millimetres and renders it to a page image
 * with 600 pixels per inch of page width. From the analysed SF geometry it lays out the
 * replacement texts, trying smaller font sizes until every block fits above the bottom margin, and
 * it reports where the zones, signs and rules move. As a lighter path it can redraw the source
 * page with only a company line written under the lowest ink. Page images come from the per-thread
 * buffer pool and are handed back on failure or through RecycleOnExit.
 */
#include "sf_layout.hpp"

#include "agent-core/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace brenvia::render {
namespace {

constexpr float kGap = 3.401575f;
constexpr float kDoubleGap = 6.80315f;
constexpr float kLineGap = 0.8503938f;
constexpr float kLabelGap = 1.7007875f;
constexpr float kBottomMargin = 5.6692915f;
constexpr float kOverlayOffset = 4.2519684f;
constexpr float kOverlaySideMargins = 17.007874f;
constexpr float kOverlayLeft = 8.503937f;
constexpr std::string_view kCompanyLabel = "公司名称：";
constexpr std::string_view kNotesLabel = "备注：";

// Zero, negative and NaN give 0; any other value rounds up, so 12.1 becomes 13 and a zone never
// ends short of its text.
std::uint64_t ceil_pixels(float value) {
  if (!(value > 0)) return 0;
  return static_cast<std::uint64_t>(std::ceil(value));
}

float block_height(const FittedText& text) { return static_cast<float>(text.lines.size()) * text.line_height; }

// Trims both parts and joins them with one space; the space is added even when a part is empty.
std::string joined_line(std::string_view first, std::string_view second) {
  std::string line(trim_white_space(first));
  line += ' ';
  line += trim_white_space(second);
  return line;
}

float px(std::uint64_t pixels) { return static_cast<float>(pixels); }

}  // namespace

// For a 76 mm (215.43 pt) page the width is 600 × 215.43 / 72 ≈ 1795 px. The height keeps the
// page's aspect from that rounded width: 368.50 pt × 1795 / 215.43 ≈ 3070 px.
Result<RgbaImage, LabelRenderError> render_page_image(const platform::PdfDocument& document,
                                                      platform::PdfPageSize size) {
  const float width_pt = size.width_pt;
  const float height_pt = size.height_pt;
  const std::uint64_t width = round_to_pixels(600.0f * width_pt / 72.0f);
  // width_pt is checked before it is used as a divisor below; the `!(x > 0)` form also catches
  // NaN.
  if (width == 0 || !(width_pt > 0)) return fail(LabelRenderError::UnexpectedGeometry);
  const std::uint64_t height = round_to_pixels(height_pt * static_cast<float>(width) / width_pt);
  // Each side is at most 32767, so the product cannot overflow before it is compared with
  // kMaxRasterPixels.
  if (height == 0 || width > 32767 || height > 32767 || width * height > kMaxRasterPixels) {
    return fail(LabelRenderError::UnexpectedGeometry);
  }
  RgbaImage image;
  image.pixels = take_pixel_buffer(width * height * 4);
  auto rendered = document.render_page_into(0, static_cast<std::uint32_t>(width),
                                                  static_cast<std::uint32_t>(height), image.pixels);
  if (!rendered) {
    // The buffer came from the thread's pool and no image carries it out, so it is returned here.
    recycle_pixel_buffer(std::move(image.pixels));
    return fail(LabelRenderError::PdfFailure);
  }
  // The sizes are set only after a successful render, so a failed image never claims a size.
  image.width = width;
  image.height = height;
  return image;
}

Result<LabelPage, LabelRenderError> load_label_page(std::string_view source_pdf, PageBounds bounds) {
  auto document = platform::PdfDocument::load(source_pdf);
  if (!document) return fail(LabelRenderError::PdfFailure);
  // A document with more than one page is refused as geometry, not treated as a PDF failure.
  if (document->page_count() != 1) return fail(LabelRenderError::UnexpectedGeometry);
  auto size = document->page_size(0);
  if (!size) return fail(LabelRenderError::PdfFailure);
  LabelPage page{std::move(*document), 0, 0, 0, 0, {}};
  page.width_pt = size->width_pt;
  page.height_pt = size->height_pt;
  page.width_mm = page.width_pt / kPointsPerMm;
  page.height_mm = page.height_pt / kPointsPerMm;
  // The size is checked in millimetres, with within_mm's small tolerance, before anything is
  // rasterised, so a page outside the bounds is never rendered.
  if (!within_mm(page.width_mm, bounds.min_width_mm, bounds.max_width_mm) ||
      !within_mm(page.height_mm, bounds.min_height_mm, bounds.max_height_mm)) {
    return fail(LabelRenderError::UnexpectedGeometry);
  }
  auto image = render_page_image(page.document, *size);
  if (!image) return fail(image.error());
  page.image = std::move(*image);
  return page;
}

Result<void, LabelRenderError> draw_composed_page(platform::PdfPageWriter& writer, const RgbaImage& image,
                                                  const PagePlan& plan) {
  auto composed = compose_plan(image, plan);
  if (!composed) return fail(composed.error());
  // The composed image goes back to the pool on both the success and the draw-failure path.
  const RecycleOnExit recycle_composed(*composed);
  if (!writer.draw_image(composed->pixels, static_cast<std::uint32_t>(composed->width),
                         static_cast<std::uint32_t>(composed->height))) {
    return fail(LabelRenderError::PdfFailure);
  }
  return {};
}

Result<SfTextLayout, LabelRenderError> layout_text_block(const platform::PdfFont& font, const LabelTexts& texts,
                                                         const SfLabelGeometry& g, float s, float page_height) {
  // 1. Zone B–C shrinks to its content; the zones below move up by what it gives away.
  const std::uint64_t pad = ceil_pixels(kGap / s);
  const std::uint64_t t = g.rule_thickness;
  // Zone B–C shrinks to its ink plus one pad above and one below, and never grows past its old
  // height. For example, 100 px of ink with a 10 px pad in a 200 px zone gives 120.
  const std::uint64_t hB = std::min(g.zone_bc_ink.height + 2 * pad, g.zone_bc.height);
  const std::uint64_t cd_top = g.zone_bc.y + hB + t;
  const std::uint64_t cd_bottom = cd_top + g.zone_cd_left.height;
  // The C–D zone may only move up, and the sign must lie at least as far below the zone top as the
  // zone moves. Otherwise the unsigned subtraction in sign_y would wrap.
  if (cd_top > g.zone_cd_left.y || g.cd_left_sign.y < g.zone_cd_left.y - cd_top) {
    return fail(LabelRenderError::UnexpectedGeometry);
  }
  // The sign moves up with its zone: a zone moved from row 500 to 440 takes a sign at 520 to 460.
  const std::uint64_t sign_y = g.cd_left_sign.y - (g.zone_cd_left.y - cd_top);

  // 2-3. Recipient line and address, from 11 pt down in quarter points.
  const std::string recipient_line = joined_line(texts[kRecipientName], texts[kRecipientContact]);
  const float recipient_x = px(g.cd_left_sign.x + g.cd_left_sign.width) * s + kGap;
  const float recipient_limit = px(g.zone_cd_left.x + g.zone_cd_left.width) * s - kGap - recipient_x;
  std::optional<PlacedText> recipient;
  std::optional<PlacedText> address;
  // Tries k = 0..12, which means 11 pt down to 8 pt. It keeps the first size where the recipient
  // line fits on one line and the address ends one gap above the zone bottom.
  for (int k = 0; k <= 12 && !recipient; ++k) {
    const float size = 11.0f - 0.25f * static_cast<float>(k);
    auto line = fit_text(font, recipient_line, recipient_limit, size);
    if (!line) return fail(line.error());
    if (line->lines.size() != 1) continue;
    auto body = fit_text(font, texts[kRecipientAddress], px(g.zone_cd_left.width) * s - kDoubleGap, size);
    if (!body) return fail(body.error());
    // The recipient line sits at least one gap below the zone top and is otherwise centred on the
    // sign's height.
    const float line_y = std::max(px(cd_top) * s + kGap,
                                  px(sign_y) * s + (px(g.cd_left_sign.height) * s - line->line_height) / 2);
    // The address starts below both the sign and the recipient line.
    const float address_y =
        std::max(px(sign_y + g.cd_left_sign.height) * s + kGap, line_y + line->line_height + kGap);
    if (px(cd_bottom) * s - kGap >= address_y + block_height(*body)) {
      recipient = PlacedText{std::move(*line), recipient_x, line_y};
      address = PlacedText{std::move(*body), px(g.zone_cd_left.x) * s + kGap, address_y};
    }
  }
  if (!recipient) return fail(LabelRenderError::TextOverflow);

  // 4-5. Sender block, company line and notes, the sender size stepping down to 6 pt.
  const std::string sender_line = joined_line(texts[kSenderName], texts[kSenderContact]);
  const float sender_x = px(g.de_sign.x + g.de_sign.width) * s + kGap;
  const float sender_limit = px(g.zone_de.x + g.zone_de.width) * s - kGap - sender_x;
  const float block_x = px(g.zone_de.x) * s + kGap;
  const float block_width = px(g.zone_de.width) * s - kDoubleGap;
  const std::string_view notes_text = trim_white_space(texts[kNotes]);
  const std::string notes = notes_text.empty() ? std::string() : std::string(kNotesLabel) + std::string(notes_text);

  // Sender size steps down 0.25 pt from 8 pt and stops at 6 pt once e = 8. The notes size in the
  // same pass goes from 9 pt and stops at 6.5 pt once e = 10, so the last passes shrink only the
  // notes.
  for (int e = 0; e <= 12; ++e) {
    const float size = std::max(8.0f - 0.25f * static_cast<float>(e), 6.0f);
    auto sender = fit_text(font, sender_line, sender_limit, size);
    if (!sender) return fail(sender.error());
    // The sender line must fit on one line; if it does not, the next smaller size is tried.
    if (sender->lines.size() >= 2) continue;
    auto sender_address = fit_text(font, texts[kSenderAddress], sender_limit, size);
    if (!sender_address) return fail(sender_address.error());
    const float sender_y = px(cd_bottom + t) * s + kGap;
    const float sender_address_y = sender_y + sender->line_height + kLineGap;
    // The first pixel row below the sender address and its trailing gap.
    const std::uint64_t sender_bottom = ceil_pixels((sender_address_y + block_height(*sender_address) + kGap) / s);

    std::optional<FittedText> label;
    std::optional<FittedText> company;
    float label_width = 0;
    // The company size starts at the sender size and steps down by at most 2 pt, not below 6 pt.
    // The company name must fit in two lines beside the label and its gap.
    for (int f = 0; f <= 8 && !company; ++f) {
      const float company_size = std::max(size - 0.25f * static_cast<float>(f), 6.0f);
      auto fitted_label = fit_text(font, kCompanyLabel, block_width, company_size);
      if (!fitted_label) return fail(fitted_label.error());
      auto width = text_width(font, kCompanyLabel, company_size);
      if (!width) return fail(width.error());
      auto fitted_company = fit_text(font, texts[kCompanyName], block_width - (*width + kLabelGap), company_size);
      if (!fitted_company) return fail(fitted_company.error());
      if (fitted_company->lines.size() <= 2) {
        label = std::move(*fitted_label);
        company = std::move(*fitted_company);
        label_width = *width;
      }
    }
    // A company name that fits at no size fails the whole layout at once; smaller sender sizes are
    // not tried.
    if (!company) return fail(LabelRenderError::TextOverflow);
    const float company_y = px(sender_bottom + t) * s + kGap;
    const std::uint64_t company_bottom =
        ceil_pixels((company_y + std::max(block_height(*label), block_height(*company)) + kGap) / s);

    auto fitted_notes = fit_text(font, notes, block_width, std::max(9.0f - 0.25f * static_cast<float>(e), 6.5f));
    if (!fitted_notes) return fail(fitted_notes.error());
    const float notes_y = px(company_bottom + t) * s + kGap;
    const std::uint64_t notes_bottom = ceil_pixels((notes_y + block_height(*fitted_notes) + kGap) / s);

    const std::uint64_t frame_bottom = g.frame.y + g.frame.height;
    // The bottom rule stays at the frame's bottom unless the notes, half the D–E block and a pad
    // reach lower. The `frame_bottom > t` test keeps the subtraction from wrapping.
    const std::uint64_t last_line_top =
        std::max(frame_bottom > t ? frame_bottom - t : 0, notes_bottom + g.de_block.height / 2 + pad);
    // If the bottom rule would end inside the bottom margin, the next smaller size is tried.
    if (px(last_line_top + t) * s > page_height - kBottomMargin) continue;

    SfTextLayout layout;
    layout.items.push_back(std::move(*recipient));
    layout.items.push_back(std::move(*address));
    layout.items.push_back(PlacedText{std::move(*sender), sender_x, sender_y});
    layout.items.push_back(PlacedText{std::move(*sender_address), sender_x, sender_address_y});
    layout.items.push_back(PlacedText{std::move(*label), block_x, company_y});
    layout.items.push_back(PlacedText{std::move(*company), block_x + label_width + kLabelGap, company_y});
    layout.items.push_back(PlacedText{std::move(*fitted_notes), block_x, notes_y});
    // The B–C ink is centred vertically in the shrunk zone.
    layout.moved_bc_ink = PixelRect{g.zone_bc_ink.x, g.zone_bc.y + (hB - g.zone_bc_ink.height) / 2,
                                    g.zone_bc_ink.width, g.zone_bc_ink.height};
    layout.moved_cd_zone = PixelRect{g.zone_cd_left.x, cd_top, g.zone_cd_left.width, g.zone_cd_left.height};
    layout.moved_cd_sign = PixelRect{g.cd_left_sign.x, sign_y, g.cd_left_sign.width, g.cd_left_sign.height};
    // The D–E sign's top is the sender line's y turned back into pixels and rounded up.
    layout.moved_de_sign =
        PixelRect{g.de_sign.x, ceil_pixels((px(cd_bottom + t) * s + kGap) / s), g.de_sign.width, g.de_sign.height};
    layout.line_d_row = cd_bottom;
    layout.sender_bottom = sender_bottom;
    layout.company_bottom = company_bottom;
    // The D–E block is placed at half its width and half its height, starting right under the
    // notes.
    layout.moved_de_block = PixelRect{g.de_block.x, notes_bottom, g.de_block.width / 2, g.de_block.height / 2};
    layout.last_line_top = last_line_top;
    return layout;
  }
  // None of the 13 sizes fit the page.
  return fail(LabelRenderError::TextOverflow);
}

// Returns no PDF, so the courier's file is kept, when the company name is blank, when the page
// count is not one, or when the page is too large to render. Otherwise it draws the source page
// and writes "公司名称：" plus the company name under the lowest ink.
Result<std::optional<std::string>, LabelRenderError> overlay_text_on_source(std::string_view source_pdf,
                                                                            const platform::PdfFont& font,
                                                                            const LabelTexts& texts) {
  const std::string_view company = trim_white_space(texts[kCompanyName]);
  if (company.empty()) return std::optional<std::string>();
  auto document = platform::PdfDocument::load(source_pdf);
  if (!document) return fail(LabelRenderError::PdfFailure);
  if (document->page_count() != 1) return std::optional<std::string>();
  auto size = document->page_size(0);
  if (!size) return fail(LabelRenderError::PdfFailure);
  SourcePage page{std::move(*document), *size};

  auto image = render_page_image(page.document, page.size);
  if (!image) {
    // A page too large to look at gets no overlay rather than a failure: the courier's PDF is kept.
    if (image.error() == LabelRenderError::UnexpectedGeometry) return std::optional<std::string>();
    return fail(image.error());
  }
  const RecycleOnExit recycle(*image);
  const float width_pt = page.size.width_pt;
  const float height_pt = page.size.height_pt;

  float ink_bottom = 0;
  // Scans rows upward for the first one holding any dark pixel. If none has ink, ink_bottom stays
  // 0 and the text goes near the top.
  for (std::uint64_t row = image->height; row > 0; --row) {
    bool inked = false;
    for (std::uint64_t x = 0; x < image->width && !inked; ++x) inked = is_dark_pixel(*image, x, row - 1);
    if (inked) {
      // Uses `row` and not `row - 1`, so this is the inked row's bottom edge in points: row 3000
      // of 3070 on a 368.5-point page gives about 360.1.
      ink_bottom = height_pt * static_cast<float>(row) / static_cast<float>(image->height);
      break;
    }
  }

  std::string text(kCompanyLabel);
  text += company;
  const float y = ink_bottom + kOverlayOffset;
  const float width_limit = width_pt - kOverlaySideMargins;
  const float room = height_pt - kBottomMargin - y;
  // Sizes run from 9 pt down to 6 pt in half points. Unlike layout_text_block, a fit_text error
  // only skips that size.
  for (int step = 0; step <= 6; ++step) {
    const float size = 9.0f - 0.5f * static_cast<float>(step);
    auto fitted = fit_text(font, text, width_limit, size);
    if (!fitted) continue;
    // The text may take at most two lines and must end above the bottom margin.
    if (fitted->lines.size() > 2 || block_height(*fitted) > room) continue;
    auto writer = platform::PdfPageWriter::create(width_pt, height_pt);
    if (!writer) return fail(LabelRenderError::PdfFailure);
    if (!writer->draw_pdf_page(page.document, 0)) return fail(LabelRenderError::PdfFailure);
    auto placed = place_text(*writer, font, PlacedText{std::move(*fitted), kOverlayLeft, y}, false);
    if (!placed) return fail(placed.error());
    auto saved = writer->save();
    if (!saved) return fail(LabelRenderError::PdfFailure);
    return std::optional<std::string>(std::move(*saved));
  }
  // No size fits, so no overlay is made and the source file stays as it is.
  return std::optional<std::string>();
}

}  // namespace brenvia::render
