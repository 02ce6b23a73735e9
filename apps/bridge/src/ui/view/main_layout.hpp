// Where the main window's controls go for a client size: a pure function, so that the layout is tested without a
// window. Sizes are logical pixels (Qt scales them for the screen).
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace brenvia::bridge::view {

struct ControlRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const ControlRect&, const ControlRect&) = default;
};

// The ten controls in their creation order.
enum class MainControl : std::size_t {
  title,
  device_name,
  environment,
  device_command,
  local_status_heading,
  local_status_box,
  configure_button,
  self_check_button,
  update_button,
  update_status,
};
inline constexpr std::size_t kMainControlCount = 10;

using MainLayout = std::array<ControlRect, kMainControlCount>;

inline const ControlRect& at(const MainLayout& layout, MainControl control) {
  return layout[static_cast<std::size_t>(control)];
}

// None when the client area has no positive width or height. A client area below 566 × 358 is laid out as if
// it were that large, so controls may be cut at the edges but never overlap.
std::optional<MainLayout> layout_main_controls(int client_width, int client_height);

// The window's outer start size and its smallest size.
inline constexpr int kMainWindowSize = 760;
inline constexpr int kMainWindowMinimum = 620;

}  // namespace brenvia::bridge::view
