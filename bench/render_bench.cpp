// Label renderer: courier PDF → redrawn label → 203-dpi black-and-white raster, for the SF and EMS test
// labels. The redraw looks at the courier page at 600 dpi before it composes the new page, so its fair floor,
// measured in the same run, is poppler's own `pdftoppm -r 600` on the courier PDF plus `pdftoppm -r 203 -mono`
// on the redrawn PDF; the goal is at most 1.5 times that floor. The older ratio against `pdftoppm -r 203 -mono`
// on the courier PDF alone is printed beside it. Prints the median of several runs, the redraw and raster
// halves of our time, the redrawn PDF's size and the process's peak memory. A plain program: run it by hand
// from the build's bin folder (it needs renderer/NotoSansCJKsc-Regular.ttf beside it).
#include "agent-platform/process.hpp"
#include "agent-render/label_render.hpp"
#include "agent-render/label_renderer.hpp"
#include "pdf_fixtures.hpp"
#include "peers/temp_folder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace brenvia;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident memory of this process, from the kernel's own account.
std::string peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return "unknown";
}

bool bench_one(const char* name, const render::LabelRenderer& renderer, const LabelPdfPreviewRendererKeyV1& key,
               const std::string& courier, const std::filesystem::path& folder) {
  const render::LabelTexts texts = {"张三丰", "138****5678", "广东省深圳市南山区科技园南区高新南七道数字技术园A栋5楼",
                                    "李四", "139****1234", "上海市浦东新区世纪大道100号", "深圳市布伦维亚科技有限公司",
                                    "易碎品 轻放"};
  std::vector<double> ours, redraws, rasters, courier_203, courier_600, redrawn_203;
  std::size_t redrawn_size = 0;
  const auto input = folder / (std::string(name) + ".pdf");
  const auto redrawn = folder / (std::string(name) + "-redrawn.pdf");
  std::ofstream(input, std::ios::binary) << courier;
  // One pdftoppm run, its time in milliseconds, or a negative figure when it failed.
  auto pdftoppm = [&](std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.arguments = std::move(arguments);
    const auto start = Clock::now();
    auto tool = platform::run_process("/usr/bin/pdftoppm", options, std::chrono::seconds(60));
    if (!tool || !tool->status.success()) return -1.0;
    return elapsed_ms(start);
  };
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    auto rendered = render::render_label(renderer, key, courier, texts);
    if (!rendered) {
      std::fprintf(stderr, "%s: render failed: %s\n", name, std::string(render::label_render_error_text(rendered.error())).c_str());
      return false;
    }
    const auto raster_start = Clock::now();
    auto raster = render::rasterize_pdf_page(renderer, rendered->pdf, 203, 203);
    if (!raster) {
      std::fprintf(stderr, "%s: rasterize failed\n", name);
      return false;
    }
    ours.push_back(elapsed_ms(start));
    rasters.push_back(elapsed_ms(raster_start));
    redraws.push_back(ours.back() - rasters.back());
    redrawn_size = rendered->pdf.size();
    if (run == 0) std::ofstream(redrawn, std::ios::binary) << rendered->pdf;

    const double old_floor = pdftoppm({"-r", "203", "-mono", input.string(), (folder / name).string()});
    const double source_600 = pdftoppm({"-r", "600", input.string(), (folder / name).string()});
    const double result_203 = pdftoppm({"-r", "203", "-mono", redrawn.string(), (folder / name).string()});
    if (old_floor < 0 || source_600 < 0 || result_203 < 0) {
      std::fprintf(stderr, "%s: pdftoppm failed\n", name);
      return false;
    }
    courier_203.push_back(old_floor);
    courier_600.push_back(source_600);
    redrawn_203.push_back(result_203);
  }
  const double our_ms = median(ours);
  const double floor_ms = median(courier_600) + median(redrawn_203);
  const double old_ms = median(courier_203);
  const double ratio = our_ms / floor_ms;
  std::printf("%-4s redraw + 203-dpi raster %7.1f ms (redraw %.1f, raster %.1f) | floor: pdftoppm -r 600 courier "
              "%.1f + pdftoppm -r 203 -mono redrawn %.1f = %.1f ms | ratio %.2f (goal <= 1.5) %s\n",
              name, our_ms, median(redraws), median(rasters), median(courier_600), median(redrawn_203), floor_ms,
              ratio, ratio <= 1.5 ? "met" : "NOT MET");
  std::printf("%-4s beside pdftoppm -r 203 -mono courier %.1f ms: ratio %.2f | redrawn PDF %zu bytes\n", name,
              old_ms, our_ms / old_ms, redrawn_size);
  return true;
}

}  // namespace

int main() {
  render::LabelRenderer renderer = render::open_label_renderer();
  if (!renderer.ready()) {
    std::fprintf(stderr, "renderer not ready: renderer/NotoSansCJKsc-Regular.ttf beside the program\n");
    return 1;
  }
  test_peers::TempFolder folder("brenvia-render-bench");
  const auto keys = render::list_renderer_capabilities();  // EMS, SF
  bool ok = bench_one("SF", renderer, keys[1], render::testing::sf_label_pdf(), folder.path());
  ok = bench_one("EMS", renderer, keys[0], render::testing::ems_label_pdf(), folder.path()) && ok;
  std::printf("peak memory (VmHWM):%s\n", peak_memory().c_str());
  return ok ? 0 : 1;
}
