// The PDF libraries stay out of a process until it first renders: opening the renderer checks the font without
// them, and an engine module that cannot be loaded makes rendering unavailable, as a broken engine does.
#include "agent-platform/process.hpp"
#include "agent-render/label_renderer.hpp"

#include "pdf_fixtures.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brenvia::render {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path();
    fs::copy_file(fs::path(BRENVIA_BINARY_DIR) / "tests" / "render-engine-child", folder_ / "render-engine-child");
    fs::create_directory(folder_ / "renderer");
    fs::create_symlink(testing::test_font_path(), folder_ / "renderer" / "NotoSansCJKsc-Regular.ttf");
    // A 20 × 20 mm page: 160 × 160 pixels at 203 dpi.
    std::ofstream(folder_ / "label.pdf", std::ios::binary)
        << testing::make_pdf_mm(20, 20, [](cairo_t* context) { testing::fill_mm(context, 5, 5, 10, 10); });
  }

  std::string run_child() {
    platform::ProcessOptions options;
    options.arguments = {(folder_ / "label.pdf").string()};
    auto run = platform::run_process(folder_ / "render-engine-child", options, 60s);
    if (!run) return "not run: " + run.error().describe();
    if (!run->status.success()) return "failed: " + run->standard_error.text;
    return run->standard_output.text;
  }

  test_peers::TempFolder temp_{"render-engine"};
  fs::path folder_;
};

TEST_F(EngineLoadingTest, ThePdfLibrariesLoadAtTheFirstRenderNotWhenTheRendererOpens) {
  fs::create_symlink(fs::path(BRENVIA_BINARY_DIR) / "bin" / "renderer" / "pdf-engine.so",
                     folder_ / "renderer" / "pdf-engine.so");
  EXPECT_EQ(run_child(), "ready 1\npoppler 0\nraster 160x160\npoppler 1\n");
}

TEST_F(EngineLoadingTest, WithoutAUsableEngineModuleTheRendererIsReadyAndRenderingIsUnavailable) {
  const std::string unavailable =
      "ready 1\npoppler 0\nerror " + std::to_string(static_cast<int>(AgentErrorCode::BACKEND_UNAVAILABLE)) +
      "\npoppler 0\n";
  EXPECT_EQ(run_child(), unavailable) << "no module";
  std::ofstream(folder_ / "renderer" / "pdf-engine.so") << "not a library";
  EXPECT_EQ(run_child(), unavailable) << "a module that is no library";
}

}  // namespace
}  // namespace brenvia::render
