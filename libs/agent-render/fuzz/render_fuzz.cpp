// Feeds arbitrary bytes, as a courier's or the cloud's PDF, to the rasterizer and to both template
// renderers. Whatever the input: nothing crashes, no scan reads outside an image, and a raster that comes
// out has exactly the size it claims and is pure black and white.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent-render/label_render.hpp"
#include "agent-render/label_renderer.hpp"
#include "peers/fuzz_target.hpp"

namespace {

using namespace brenvia;
using namespace brenvia::render;

using brenvia::fuzzing::check;

const LabelRenderer& renderer() {
  static const LabelRenderer instance = open_label_renderer();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!renderer().ready()) {
    std::fprintf(stderr, "renderer not ready: renderer/NotoSansCJKsc-Regular.ttf beside the fuzz program\n");
    std::abort();
  }
  const std::string_view pdf(reinterpret_cast<const char*>(data), size);

  auto raster = rasterize_pdf_page(renderer(), pdf, 72, 72);
  if (raster) {
    check(raster->pixels.size() == std::size_t{raster->width} * raster->height * 4, "raster size");
    for (std::size_t index = 0; index < raster->pixels.size(); index += 4) {
      const std::uint8_t value = raster->pixels[index];
      check((value == 0 || value == 255) && raster->pixels[index + 1] == value &&
                raster->pixels[index + 2] == value && raster->pixels[index + 3] == 0,
            "black and white");
    }
  }

  const LabelTexts texts = {"张三", "138****5678", "广东省深圳市南山区", "李四", "139****1234", "上海市浦东新区",
                            "布伦维亚", "轻放"};
  for (const auto& key : list_renderer_capabilities()) {
    auto rendered = render_label(renderer(), key, pdf, texts);
    if (rendered) check(!rendered->pdf.empty(), "rendered bytes");
  }
  return 0;
}

// cairo 1.16 loses one internal array while it finishes a PDF surface that embeds a font subset (inside
// cairo_surface_finish); the leak checker is to report ours.
// poppler draws a courier page's own fonts through fontconfig, which keeps its font patterns for the life of
// the process (a few hundred bytes, once).
extern "C" const char* __lsan_default_suppressions() { return "leak:libcairo.so\nleak:libfontconfig.so\n"; }
