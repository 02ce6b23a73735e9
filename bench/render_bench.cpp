// Label renderer: courier PDF → redrawn label → 203-dpi black-and-white raster, for the SF and EMS test
// labels, beside poppler's own `pdftoppm -r 203 -mono` on the same courier PDF in the same run. The goal is
// at most twice pdftoppm's time. Prints the median of several runs, the redrawn PDF's size and the
// process's peak memory. A plain program: run it by hand from the build's bin folder (it needs
// renderer/NotoSansCJKsc-Regular.ttf beside it).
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
  std::vector<double> ours, theirs;
  std::size_t redrawn_size = 0;
  const auto input = folder / (std::string(name) + ".pdf");
  std::ofstream(input, std::ios::binary) << courier;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    auto rendered = render::render_label(renderer, key, courier, texts);
    if (!rendered) {
      std::fprintf(stderr, "%s: render failed: %s\n", name, std::string(render::label_render_error_text(rendered.error())).c_str());
      return false;
    }
    auto raster = render::rasterize_pdf_page(renderer, rendered->pdf, 203, 203);
    if (!raster) {
      std::fprintf(stderr, "%s: rasterize failed\n", name);
      return false;
    }
    ours.push_back(elapsed_ms(start));
    redrawn_size = rendered->pdf.size();

    platform::ProcessOptions options;
    options.arguments = {"-r", "203", "-mono", input.string(), (folder / name).string()};
    const auto tool_start = Clock::now();
    auto tool = platform::run_process("/usr/bin/pdftoppm", options, std::chrono::seconds(60));
    if (!tool || !tool->status.success()) {
      std::fprintf(stderr, "%s: pdftoppm failed\n", name);
      return false;
    }
    theirs.push_back(elapsed_ms(tool_start));
  }
  const double our_ms = median(ours);
  const double their_ms = median(theirs);
  std::printf("%-4s redraw + 203-dpi raster %8.1f ms | pdftoppm -r 203 -mono %7.1f ms | ratio %.2f (goal <= 2) | "
              "redrawn PDF %zu bytes\n",
              name, our_ms, their_ms, our_ms / their_ms, redrawn_size);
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
