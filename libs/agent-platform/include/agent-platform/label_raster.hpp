// A rasterized label or page, as the rasterizer makes it, the printer back end prints it and the preview
// writer wraps it. Plain data; it sits this low so that both the renderer and the printing layer can use it.
#pragma once

#include <cstdint>
#include <vector>

namespace brenvia {

struct LabelRaster {
  // 4 bytes per pixel, rows top to bottom, left to right, no row padding. A raster from the rasterizer is
  // pure black and white: three equal colour bytes, 0 or 255, and a fourth byte 0 that means nothing.
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The PDF page size, not the pixel size.
  float page_width_mm = 0;
  float page_height_mm = 0;
  std::uint16_t dpi_x = 0;
  std::uint16_t dpi_y = 0;

  friend bool operator==(const LabelRaster&, const LabelRaster&) = default;
};

}  // namespace brenvia
