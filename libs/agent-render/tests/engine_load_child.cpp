// render-engine-child: the renderer used as the service uses it, in a process of its own, for the tests of
// when the PDF engine is loaded. Opens the renderer with the font beside the program, then rasterizes the PDF
// file named by its argument at 203 dpi, and says before and after whether poppler is mapped:
//   ready 1 / poppler 0 / raster 160x160 (or: error <AgentErrorCode>) / poppler 1
#include "agent-render/label_renderer.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

bool poppler_mapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libpoppler") != std::string::npos;
}

}  // namespace

// cairo and fontconfig keep some of their memory for the life of the process (as in the renderer's tests).
extern "C" const char* __lsan_default_suppressions() { return "leak:libcairo.so\nleak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  using namespace brenvia;
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const render::LabelRenderer renderer = render::open_label_renderer();
  std::printf("ready %d\npoppler %d\n", renderer.ready() ? 1 : 0, poppler_mapped() ? 1 : 0);
  auto raster = render::rasterize_pdf_page(renderer, pdf, 203, 203);
  if (raster) {
    std::printf("raster %ux%u\n", raster->width, raster->height);
  } else {
    std::printf("error %d\n", static_cast<int>(raster.error().code));
  }
  std::printf("poppler %d\n", poppler_mapped() ? 1 : 0);
  return 0;
}
