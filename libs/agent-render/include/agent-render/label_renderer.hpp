// The label renderer handle and the PDF rasterizer.
//
// The renderer is opened once by the thread that does all label work and lives as long as that thread:
// either ready (the CJK font read through, mapped and its face found) or not ready, which is not an error of
// the service: commands that need it fail. The PDF engine's libraries are loaded at the first render, so a
// service waiting for labels does without them; an engine that cannot be loaded then fails that render as a
// broken engine does (BACKEND_UNAVAILABLE from the rasterizer, PdfFailure from a template). A ready renderer holds the process-wide renderer
// lock for its whole life, so only one ready renderer exists at a time; the calls made through it take no
// lock of their own, which is why every call must come from the thread that owns the renderer.
//
//   LabelRenderer renderer = open_label_renderer();
//   if (renderer.ready()) auto raster = rasterize_pdf_page(renderer, pdf_bytes, 203, 203);
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/label_raster.hpp"
#include "agent-platform/pdf_engine.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace brenvia::render {

// The font file, relative to the running program's folder.
inline constexpr std::string_view kRendererFontPath = "renderer/NotoSansCJKsc-Regular.ttf";
// The face picked from the font file (a collection on Debian).
inline constexpr std::string_view kRendererFontFamily = "Noto Sans CJK SC";
// Largest PDF the rasterizer and the renderer take.
inline constexpr std::size_t kMaxPdfBytes = 20971520;
// Largest raster, in pixels.
inline constexpr std::uint64_t kMaxRasterPixels = 20000000;

class LabelRenderer {
 public:
  LabelRenderer(LabelRenderer&&) noexcept;
  LabelRenderer& operator=(LabelRenderer&&) noexcept;
  ~LabelRenderer();  // a ready renderer releases the process-wide lock

  bool ready() const noexcept;
  // BACKEND_UNAVAILABLE, no message: what a command that needs a renderer that is not ready reports.
  static AgentError not_ready_error();
  // The loaded CJK font. Only on a ready renderer.
  const platform::PdfFont& font() const;

 private:
  friend LabelRenderer renderer_bind(const std::filesystem::path& font_path);
  friend LabelRenderer open_label_renderer();
  struct State;
  explicit LabelRenderer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens the renderer with the font beside the running program. Never fails: failures give a renderer that
// is not ready.
LabelRenderer open_label_renderer();
// Opens the renderer with the given font file: not ready when the file cannot be read, is empty, or holds no
// face of the renderer's family. Blocks while another ready renderer exists.
LabelRenderer renderer_bind(const std::filesystem::path& font_path);

// Turns a one-page PDF into a black-and-white raster at dpi_x × dpi_y. BACKEND_REQUEST_REJECTED for invalid
// input (dpi 0 or above 600, empty or over 20 MiB, not exactly one page, page size not positive, more than
// 20,000,000 pixels), BACKEND_UNAVAILABLE when the engine fails (damaged or encrypted PDF, render failure)
// or the renderer is not ready. No message.
Result<LabelRaster, AgentError> rasterize_pdf_page(const LabelRenderer& renderer, std::string_view pdf,
                                                   std::uint16_t dpi_x, std::uint16_t dpi_y);

// Each complete group of 4 bytes (red, green, blue, alpha) composited over white and turned black
// (0, 0, 0, 0) when its luma 30 r + 59 g + 11 b is below 18,000, else white (255, 255, 255, 0). Trailing
// bytes that make no group are dropped.
std::vector<std::uint8_t> threshold_to_bw(std::vector<std::uint8_t> rgba);

}  // namespace brenvia::render
