/*
 * Rebuilds an SF 76 × 130 mm label from the courier's page. The page is loaded and rasterized, its
 * geometry analysed, the texts laid out, and a PagePlan built that whitens the area below rule B,
 * copies the kept regions to the layout's places and redraws the rules. The composed image becomes
 * the new page and the texts are drawn over it. compose_raster uses the same sf_page_plan on
 * pixels only. When analysis or fitting fails, render_sf_76130 tries the company-line overlay,
 * then the unchanged PDF.
 */
#include "sf_renderer.hpp"

#include <algorithm>

namespace brenvia::render {
namespace {

// Rows [top, bottom) black across [x0, x1), widened to the label's thinnest rule.
void add_rule(PagePlan& plan, std::uint64_t top, std::uint64_t bottom, std::uint64_t min_thickness,
              std::uint64_t x0, std::uint64_t x1) {
  // A rule thinner than min_thickness grows about its centre, with the odd extra row going below.
  // Example: top 100, bottom 102, minimum 5 gives pad 1 and rows 99 to 104. Near the top edge, top
  // clamps to 0 and the rule still gets the full minimum.
  const std::uint64_t thickness = bottom > top ? bottom - top : 0;
  if (thickness < min_thickness) {
    const std::uint64_t pad = (min_thickness - thickness) / 2;
    top = top > pad ? top - pad : 0;
    bottom = std::min(top + std::max(min_thickness, thickness), plan.height);
  }
  if (x1 <= x0 || bottom <= top) return;
  plan.steps.push_back(PaintStep{PaintStep::Kind::Black, PixelRect{x0, top, x1 - x0, bottom - top}, {}});
}

Result<std::string, LabelRenderError> rebuild(std::string_view source_pdf, const platform::PdfFont& font,
                                              const LabelTexts& texts) {
  // Only a page 75–77 mm wide and 129–131 mm high is accepted; any other size ends as
  // UnexpectedGeometry, which render_sf_76130 turns into a fallback.
  auto loaded = load_label_page(source_pdf, PageBounds{75, 77, 129, 131});
  if (!loaded) return fail(loaded.error());
  const float width_pt = loaded->width_pt;
  const float height_pt = loaded->height_pt;
  const float width_mm = loaded->width_mm;
  const float height_mm = loaded->height_mm;
  RgbaImage& image = loaded->image;
  const RecycleOnExit recycle_source(image);

  auto geometry = analyze_sf_geometry(image, width_mm, height_mm);
  if (!geometry) return fail(geometry.error());
  // Points per pixel: the layout places texts in points, while the plan works in image pixels.
  const float s = width_pt / static_cast<float>(image.width);
  auto layout = layout_text_block(font, texts, *geometry, s, height_pt);
  if (!layout) return fail(layout.error());
  auto plan = sf_page_plan(image.width, image.height, *geometry, *layout);
  if (!plan) return fail(plan.error());

  auto writer = platform::PdfPageWriter::create(width_pt, height_pt);
  if (!writer) return fail(LabelRenderError::PdfFailure);
  // The composed image goes into the page first and the texts after it, so the texts lie on top;
  // they are drawn regular, not bold.
  auto painted = draw_composed_page(*writer, image, *plan);
  if (!painted) return fail(painted.error());
  for (const PlacedText& item : layout->items) {
    auto placed = place_text(*writer, font, item, false);
    if (!placed) return fail(placed.error());
  }
  auto saved = writer->save();
  if (!saved) return fail(LabelRenderError::PdfFailure);
  return std::move(*saved);
}

}  // namespace

Result<PagePlan, LabelRenderError> sf_page_plan(std::uint64_t width, std::uint64_t height, const SfLabelGeometry& g,
                                                const SfTextLayout& layout) {
  const std::uint64_t t = g.rule_thickness;
  const std::uint64_t inner_x0 = g.zone_de.x;
  const std::uint64_t inner_x1 = std::min(g.zone_de.x + g.zone_de.width, width);
  if (inner_x1 <= inner_x0) return fail(LabelRenderError::UnexpectedGeometry);

  PagePlan plan;
  plan.width = width;
  plan.height = height;
  plan.starts_from_source = true;
  auto white = [&](const PixelRect& rect) { plan.steps.push_back(PaintStep{PaintStep::Kind::White, rect, {}}); };
  auto black = [&](const PixelRect& rect) { plan.steps.push_back(PaintStep{PaintStep::Kind::Black, rect, {}}); };

  if (g.footer) white(*g.footer);
  // Everything from the end of rule B down to the last rule is whitened across the inner zone, so
  // the old texts are gone before the copies are queued. Nothing is whitened when that rule ends
  // at or above line B.
  const std::uint64_t cleared_end = std::min(layout.last_line_top + t, height);
  if (cleared_end > g.line_b.end) {
    white(PixelRect{inner_x0, g.line_b.end, inner_x1 - inner_x0, cleared_end - g.line_b.end});
  }

  const std::uint64_t cd_top = layout.moved_cd_zone.y;
  // Keeps the right part's x, width and height and takes only the moved zone's top.
  const PixelRect moved_cd_right{g.zone_cd_right.x, cd_top, g.zone_cd_right.width, g.zone_cd_right.height};
  const std::pair<PixelRect, PixelRect> copies[] = {
      {g.zone_bc_ink, layout.moved_bc_ink},
      {g.zone_cd_right, moved_cd_right},
      {g.cd_left_sign, layout.moved_cd_sign},
      {g.de_sign, layout.moved_de_sign},
      {g.de_block, layout.moved_de_block},
  };
  for (const auto& [from, to] : copies) {
    auto added = add_copy(plan, from, to);
    if (!added) return fail(added.error());
  }

  // Rule C occupies the t rows just above the moved C–D zone; this guard keeps cd_top − t from
  // wrapping below zero.
  if (cd_top < t) return fail(LabelRenderError::UnexpectedGeometry);
  const std::pair<std::uint64_t, std::uint64_t> rules[] = {
      {g.line_a.start, g.line_a.end},
      {g.line_b.start, g.line_b.end},
      {cd_top - t, cd_top},
      {layout.line_d_row, layout.line_d_row + t},
      {layout.sender_bottom, layout.sender_bottom + t},
      {layout.company_bottom, layout.company_bottom + t},
      {layout.last_line_top, layout.last_line_top + t},
  };
  // Rules A and B stay at their source rows, while the others follow the layout. Each rule spans
  // only the inner zone's columns.
  for (const auto& [top, bottom] : rules) add_rule(plan, top, bottom, g.min_rule_thickness, inner_x0, inner_x1);

  const std::uint64_t frame_bottom = g.frame.y + g.frame.height;
  const std::uint64_t last_bottom = std::min(layout.last_line_top + t, height);
  // When the last rule ends below the old frame, the frame's left and right sides are extended
  // down by the same rows, so the box stays closed.
  if (last_bottom > frame_bottom) {
    const std::uint64_t rows = last_bottom - frame_bottom;
    if (inner_x0 > g.frame.x) black(PixelRect{g.frame.x, frame_bottom, inner_x0 - g.frame.x, rows});
    const std::uint64_t frame_right = g.frame.x + g.frame.width;
    const std::uint64_t zone_right = g.zone_de.x + g.zone_de.width;
    if (frame_right > zone_right) black(PixelRect{zone_right, frame_bottom, frame_right - zone_right, rows});
  }
  return plan;
}

Result<RgbaImage, LabelRenderError> compose_raster(const RgbaImage& source, const SfLabelGeometry& g,
                                                   const SfTextLayout& layout) {
  auto plan = sf_page_plan(source.width, source.height, g, layout);
  if (!plan) return fail(plan.error());
  return compose_plan(source, *plan);
}

Result<LabelRenderResult, LabelRenderError> render_sf_76130(std::string_view source_pdf, const platform::PdfFont& font,
                                                            const LabelTexts& texts) {
  auto rebuilt = rebuild(source_pdf, font, texts);
  if (rebuilt) return LabelRenderResult{std::move(*rebuilt), std::nullopt};
  const LabelRenderError reason = rebuilt.error();
  // Only geometry and overflow failures fall back; PdfFailure and any other error are returned as
  // they are.
  if (reason != LabelRenderError::UnexpectedGeometry && reason != LabelRenderError::TextOverflow) {
    return fail(reason);
  }
  auto overlay = overlay_text_on_source(source_pdf, font, texts);
  // An overlay that fails or gives nothing still ends in the courier's unchanged PDF. The flag
  // records whether the company line was added.
  if (overlay && overlay->has_value()) {
    return LabelRenderResult{std::move(**overlay), LabelRenderFallback{reason, true}};
  }
  return LabelRenderResult{std::string(source_pdf), LabelRenderFallback{reason, false}};
}

}  // namespace brenvia::render
