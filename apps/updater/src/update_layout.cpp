/*
 * Computes the update window's geometry from top to bottom out of a copy of the view state. It
 * lays out a fixed-width column holding the title, body, optional detail box and footnote. Below
 * them comes either a progress bar or a button bar with right-aligned buttons. Each stacked box
 * starts from the bottom of the last one placed, so a part with empty text adds neither height nor
 * gap. hit_test_update_buttons reads the button boxes this produces, so it needs a layout computed
 * from the same state.
 */
#include "update_layout.hpp"

#include <algorithm>

namespace brenvia::updater {

UpdateLayout compute_update_layout(const UpdateViewState& state, const TextMeasurer& measure) {
  const int dpi = state.dpi;
  const auto s = [dpi](int units) { return scaled(units, dpi); };
  UpdateLayout layout;
  const int width = s(state.wide ? 460 : 380);
  // In a question the text column starts after the 22-unit icon and a 12-unit gap: at 96 dpi left
  // is 24 + 22 + 12 = 58, and in a narrow window the column is 356 − 58 = 298 pixels.
  const int left = state.question ? s(24) + s(22) + s(12) : s(24);
  const int right = width - s(24);
  const int column = right - left;
  const auto height_of = [&](std::string_view text, UpdateFont font, int at) {
    return text.empty() ? 0 : measure(text, font, at);
  };
  // The height of one title line, measured with a single CJK character, centres the icon on the
  // title's first line.
  const int line = height_of("国", UpdateFont::title, column);
  const int title_height = height_of(state.title, UpdateFont::title, column);
  const int body_height = height_of(state.text, UpdateFont::body, column);
  const int detail_height = height_of(state.detail, UpdateFont::body, column - s(12) - s(12));
  const int footnote_height = height_of(state.footnote, UpdateFont::body, column);

  layout.client_width = width;
  if (state.question) {
    // At 96 dpi with a 24-pixel line: top = 22 + (24 − 22) / 2 = 23.
    const int top = s(22) + (line - s(22)) / 2;
    layout.icon = PixelBox{s(24), top, s(24) + s(22), top + s(22)};
  }
  layout.title = PixelBox{left, s(22), right, s(22) + title_height};
  const int body_top = layout.title.bottom + (body_height > 0 ? s(6) : 0);
  // The body box is capped at 260 units; the painter clips any text taller than that.
  layout.body = PixelBox{left, body_top, right, body_top + std::min(body_height, s(260))};
  int last = layout.body.bottom;
  if (detail_height > 0) {
    const int top = last + s(14);
    // The detail text gets up to 200 units plus 12 units of padding above and below; it was
    // measured 24 units narrower so it fits inside that padding.
    const int bottom = top + std::min(detail_height, s(200)) + s(12) + s(12);
    layout.detail_box = PixelBox{left, top, right, bottom};
    layout.detail_text = PixelBox{left + s(12), top + s(12), right - s(12), bottom - s(12)};
    last = bottom;
  }
  if (footnote_height > 0) {
    const int top = last + s(14);
    layout.footnote = PixelBox{left, top, right, top + footnote_height};
    last = layout.footnote->bottom;
  }
  if (!state.question) {
    const int top = last + s(20);
    layout.progress_bar = PixelBox{left, top, right, top + s(4)};
    // Progress view: a 4-unit bar 20 units below the last text, with 24 units of margin under it;
    // no buttons are laid out.
    layout.client_height = layout.progress_bar->bottom + s(24);
    return layout;
  }
  const int bar_top = last + s(22);
  layout.button_bar = PixelBox{0, bar_top, width, bar_top + s(64)};
  layout.client_height = layout.button_bar->bottom;
  const int count = static_cast<int>(state.buttons.size());
  // Buttons are 96 units wide with 8-unit gaps, packed against the right margin in order: at 96
  // dpi two buttons take 200 pixels, so in a 380-pixel window the first starts at 380 − 24 − 200 =
  // 156 and the second at 260.
  const int total = s(96) * count + s(8) * std::max(count - 1, 0);
  // Buttons are 32 units high, centred in the 64-unit bar.
  const int button_top = bar_top + (s(64) - s(32)) / 2;
  for (int i = 0; i < count; ++i) {
    const int button_left = width - s(24) - total + i * (s(96) + s(8));
    layout.buttons.push_back(PixelBox{button_left, button_top, button_left + s(96), button_top + s(32)});
  }
  return layout;
}

std::optional<std::size_t> hit_test_update_buttons(const UpdateViewState& state, const UpdateLayout& layout, int x,
                                                   int y) {
  // Once a question is answered its buttons no longer react to hover or clicks.
  if (!state.question || state.answered) return std::nullopt;
  // contains excludes the right and bottom edges, so the 8-unit gap between buttons hits nothing.
  for (std::size_t i = 0; i < layout.buttons.size(); ++i) {
    if (layout.buttons[i].contains(x, y)) return i;
  }
  return std::nullopt;
}

}  // namespace brenvia::updater
