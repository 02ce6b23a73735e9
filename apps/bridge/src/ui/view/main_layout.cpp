#include "ui/view/main_layout.hpp"

#include <algorithm>

namespace brenvia::bridge::view {

std::optional<MainLayout> layout_main_controls(int W, int H) {
  if (W <= 0 || H <= 0) return std::nullopt;
  const int w = std::max(W, 152) - 32;
  const int h = std::max(H, 358);
  const int a = std::max(W, 496);
  const int b = std::max(W, 566);
  return MainLayout{{
      {16, 14, b - 364, 30},          // title
      {b - 336, 8, a - b + 220, 38},  // device name
      {a - 108, 14, 92, 26},          // environment
      {16, 50, w, 22},                // device command
      {16, 78, w, 22},                // local status heading
      {16, 106, w, h - 198},          // local status box
      {16, h - 76, 160, 34},          // configure button
      {188, h - 76, 112, 34},         // self-check button
      {312, h - 76, 112, 34},         // update button
      {16, h - 34, w, 22},            // update status
  }};
}

}  // namespace brenvia::bridge::view
