/*
 * Compares an RGBX image with a reference PNG using cairo, or rewrites the reference when
 * BRENVIA_UPDATE_GOLDEN is exactly "1". A loaded reference is first checked for size. It is then
 * painted onto a white RGB24 surface, so every stored format is read the same way, and compared
 * pixel by pixel outside the masked rectangles. If the sizes differ, or the share of differing
 * pixels is above the limit, the fresh image is written to the temporary directory as
 * <stem>.actual.png and the failure message names that file.
 */
#include "peers/golden_image.hpp"

#include <cairo.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace brenvia::test_peers {
namespace {

// Lets unique_ptr destroy the cairo surfaces on every return path, including the early failures in
// matches_golden.
struct SurfaceDestroyer {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroyer>;

const std::uint8_t* pixel_at(const ImageView& image, std::uint32_t x, std::uint32_t y) {
  // Rows lie stride bytes apart and each pixel takes 4 bytes. Both values are widened to size_t
  // before multiplying, so the offset cannot overflow 32 bits. For example, with stride 160, pixel
  // (3, 2) is at 2*160 + 3*4 = 332.
  return image.pixels + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 4;
}

bool black_and_white(const ImageView& image) {
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = pixel_at(image, x, y);
      // A pixel counts as black and white only when R, G and B are equal and the value is 0 or
      // 255. A single grey pixel of 200 makes the whole image colour.
      if (p[0] != p[1] || p[1] != p[2] || (p[0] != 0 && p[0] != 255)) return false;
    }
  }
  return true;
}

// Grey when the image is black and white (cairo writes an A1 surface as a grey PNG, a set bit being white),
// else colour.
cairo_status_t write_png(const ImageView& image, const std::filesystem::path& path) {
  const bool one_bit = black_and_white(image);
  Surface surface(cairo_image_surface_create(one_bit ? CAIRO_FORMAT_A1 : CAIRO_FORMAT_RGB24,
                                             static_cast<int>(image.width), static_cast<int>(image.height)));
  // The surface is flushed before its memory is written directly and marked dirty afterwards, as
  // cairo requires around direct access.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = pixel_at(image, x, y);
      if (one_bit) {
        // A new cairo surface starts with every bit cleared, so only the non-black pixels need a
        // write. For example, x = 33 sets bit 1 of word 1 in its row.
        if (p[0] != 0) row[x / 32] |= std::uint32_t{1} << (x % 32);  // bit x%32 of word x/32, little-endian
      } else {
        // RGB24 keeps each pixel as one native 32-bit word 0x00RRGGBB, so R goes to bits 16 to 23
        // and the X byte is dropped.
        row[x] = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      }
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return cairo_surface_write_to_png(surface.get(), path.c_str());
}

bool masked(const GoldenOptions& options, std::uint32_t x, std::uint32_t y) {
  for (const PixelRect& rect : options.masked) {
    // Rectangles are half-open, and the subtraction happens only after x >= rect.x, so rect.x +
    // width is never computed and cannot overflow. For example, {0, 0, 4, 1} covers x from 0 to 3
    // on row 0 only.
    if (x >= rect.x && x - rect.x < rect.width && y >= rect.y && y - rect.y < rect.height) return true;
  }
  return false;
}

}  // namespace

::testing::AssertionResult matches_golden(const ImageView& image, const std::filesystem::path& reference,
                                          const GoldenOptions& options) {
  const char* update = std::getenv("BRENVIA_UPDATE_GOLDEN");
  // Any other value, such as "yes", compares instead of writing.
  if (update != nullptr && std::string(update) == "1") {
    if (write_png(image, reference) != CAIRO_STATUS_SUCCESS) {
      return ::testing::AssertionFailure() << "cannot write " << reference;
    }
    return ::testing::AssertionSuccess();
  }
  Surface loaded(cairo_image_surface_create_from_png(reference.c_str()));
  if (cairo_surface_status(loaded.get()) != CAIRO_STATUS_SUCCESS) {
    return ::testing::AssertionFailure() << "no reference image " << reference
                                         << " (BRENVIA_UPDATE_GOLDEN=1 writes it)";
  }
  const int width = cairo_image_surface_get_width(loaded.get());
  const int height = cairo_image_surface_get_height(loaded.get());
  const std::filesystem::path fresh =
      std::filesystem::temp_directory_path() / (reference.stem().string() + ".actual.png");
  // Sizes are checked before any pixel is read, so a mismatch reports both sizes and never
  // compares pixels.
  if (static_cast<std::uint32_t>(width) != image.width || static_cast<std::uint32_t>(height) != image.height) {
    (void)write_png(image, fresh);
    return ::testing::AssertionFailure() << reference.stem() << ": size " << image.width << "x" << image.height
                                         << ", reference " << width << "x" << height << " (fresh image " << fresh
                                         << ")";
  }
  // Whatever format the PNG loads as, paint it onto white RGB to read it one way.
  Surface rgb(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  // Painting white first makes any transparent part of the loaded PNG read as white rather than
  // black.
  cairo_t* context = cairo_create(rgb.get());
  cairo_set_source_rgb(context, 1, 1, 1);
  cairo_paint(context);
  cairo_set_source_surface(context, loaded.get(), 0, 0);
  cairo_paint(context);
  cairo_destroy(context);
  // The surface is flushed so that the painted pixels are in memory before they are read directly.
  cairo_surface_flush(rgb.get());
  const unsigned char* data = cairo_image_surface_get_data(rgb.get());
  const int stride = cairo_image_surface_get_stride(rgb.get());
  std::uint64_t differing = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (masked(options, x, y)) continue;
      const std::uint8_t* p = pixel_at(image, x, y);
      // Unpacks R, G and B from the native 0x00RRGGBB word, in the same order as the image's bytes
      // p[0], p[1] and p[2].
      const int channels[3] = {static_cast<int>(row[x] >> 16 & 0xFF), static_cast<int>(row[x] >> 8 & 0xFF),
                               static_cast<int>(row[x] & 0xFF)};
      for (int c = 0; c < 3; ++c) {
        if (std::abs(channels[c] - p[c]) > options.channel_tolerance) {
          ++differing;
          // One channel over the tolerance is enough, and the pixel counts only once even if all
          // three differ.
          break;
        }
      }
    }
  }
  // Masked pixels still count in the denominator. For example, 5 differing pixels out of 20x10
  // give 0.025, which fails a limit of 0.02 but passes 0.025, because only a share strictly above
  // the limit fails.
  const double share = static_cast<double>(differing) / (static_cast<double>(width) * height);
  if (share > options.max_differing) {
    (void)write_png(image, fresh);
    return ::testing::AssertionFailure() << reference.stem() << ": " << differing << " pixels differ ("
                                         << share * 100 << " %), allowed " << options.max_differing * 100
                                         << " % (fresh image " << fresh << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace brenvia::test_peers
