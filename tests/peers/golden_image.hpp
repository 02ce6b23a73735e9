// The one comparison of images with reference PNGs kept in the repository: label rasters and window
// screenshots alike. A reference changes only when the test runs with BRENVIA_UPDATE_GOLDEN=1, which writes it
// from the fresh image instead of comparing; a pure black-and-white image is written as a grey PNG (small), any
// other in colour. On a mismatch the fresh image is written beside the build's temporary files so that
// it can be looked at.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace brenvia::test_peers {

// An image to compare: 4 bytes a pixel in R, G, B, X order (X is not looked at), `stride` bytes a row.
struct ImageView {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct GoldenOptions {
  // Share of the pixels that may differ.
  double max_differing = 0.005;
  // A pixel differs when one of its colour channels differs by more than this.
  int channel_tolerance = 0;
  // Areas left out of the comparison (what differs from machine to machine).
  std::vector<PixelRect> masked;
};

// Compares `image` with the PNG at `reference` (or rewrites it, see above). The sizes must match.
::testing::AssertionResult matches_golden(const ImageView& image, const std::filesystem::path& reference,
                                          const GoldenOptions& options = {});

}  // namespace brenvia::test_peers
