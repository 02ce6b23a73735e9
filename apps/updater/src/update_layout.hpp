// The update window's state and its layout: a pure function of the state, the screen's dpi and a text
// measurer, so that the geometry is tested without a screen. Lengths are in units of 1/96 inch, each constant
// scaled on its own (k × dpi / 96, rounded down) before the scaled values are added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::updater {

enum class UpdateIcon : std::uint8_t { information = 0, success = 1, error = 2 };
enum class UpdateFont : std::uint8_t { title, body };

struct UpdateViewState {
  bool question = false;  // else the progress view
  std::optional<std::size_t> hovered_button;
  std::optional<float> fraction;  // progress only; none: indeterminate
  std::vector<std::string> buttons;
  bool answered = false;
  UpdateIcon icon = UpdateIcon::information;
  std::string title;
  std::string text;
  std::string detail;
  std::string footnote;
  std::int32_t animation_phase = 0;
  int dpi = 96;
  bool wide = false;
  bool show_timer_armed = false;
};

struct PixelBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const noexcept { return right - left; }
  int height() const noexcept { return bottom - top; }
  bool contains(int x, int y) const noexcept { return x >= left && x < right && y >= top && y < bottom; }
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

struct UpdateLayout {
  int client_width = 0;
  int client_height = 0;
  std::optional<PixelBox> icon;
  PixelBox title;
  PixelBox body;
  std::optional<PixelBox> detail_box;
  std::optional<PixelBox> detail_text;
  std::optional<PixelBox> footnote;
  std::optional<PixelBox> progress_bar;
  std::optional<PixelBox> button_bar;
  std::vector<PixelBox> buttons;
};

// The height in pixels of `text` in `font` wrapped at `width` pixels; 0 for an empty text.
using TextMeasurer = std::function<int(std::string_view text, UpdateFont font, int width)>;

inline int scaled(int units, int dpi) noexcept { return units * dpi / 96; }

UpdateLayout compute_update_layout(const UpdateViewState& state, const TextMeasurer& measure);

// The button under the point; none in the progress view and in an answered question.
std::optional<std::size_t> hit_test_update_buttons(const UpdateViewState& state, const UpdateLayout& layout, int x,
                                                   int y);

}  // namespace brenvia::updater
