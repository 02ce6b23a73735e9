/*
 * Binds the label font into a renderer and rasterises one-page PDFs into black-and-white RGBA
 * buffers. A renderer is ready exactly when its State holds a font. Binding takes a process-wide
 * lock that the State destructor releases, so at most one ready renderer exists at a time, and
 * renderer_bind blocks until the previous one is dropped. rasterize_pdf_page checks the DPI, the
 * PDF size, readiness, the page count and the page dimensions before asking the PDF engine to
 * render, then thresholds the engine's buffer in place.
 */
#include "agent-render/label_renderer.hpp"

#include "agent-platform/mapped_file.hpp"
#include "agent-platform/program_folder.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace brenvia::render {
namespace {

// The process-wide renderer lock. It is taken when a renderer becomes ready and released when that renderer
// is dropped, possibly by another thread than the one that took it, so it is a flag under a mutex rather
// than a mutex held across calls.
class RendererLock {
 public:
  // Blocks while another ready renderer exists; the predicate re-checks held_ after every wake-up,
  // so spurious wake-ups cannot take the lock twice.
  void acquire() {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  // The flag is cleared under the mutex, and the waiter is woken after the guard is gone; one
  // waiter is enough because only one can take the lock.
  void release() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

RendererLock& renderer_lock() {
  static RendererLock lock;  // created on first use
  return lock;
}

AgentError rejected() { return AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED); }
AgentError unavailable() { return AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE); }

// Caps the font file at 64 MiB; a larger file makes the bind yield a renderer that is not ready.
constexpr std::size_t kFontReadLimit = 64 * 1024 * 1024;

}  // namespace

// Held behind a pointer, so moving a LabelRenderer moves ownership of the lock with the font; a
// moved-from renderer has no State and is not ready.
struct LabelRenderer::State {
  std::optional<platform::PdfFont> font;  // present exactly when ready
  // Releases only when a font is present, which pairs each release with the acquire in
  // renderer_bind.
  ~State() {
    if (font) {
      font.reset();
      renderer_lock().release();
    }
  }
};

LabelRenderer::LabelRenderer(std::unique_ptr<State> state) : state_(std::move(state)) {}
LabelRenderer::LabelRenderer(LabelRenderer&&) noexcept = default;
LabelRenderer& LabelRenderer::operator=(LabelRenderer&&) noexcept = default;
LabelRenderer::~LabelRenderer() = default;

bool LabelRenderer::ready() const noexcept { return state_ && state_->font.has_value(); }
AgentError LabelRenderer::not_ready_error() { return unavailable(); }
// Precondition: ready(). Otherwise this dereferences a null State or an empty optional.
const platform::PdfFont& LabelRenderer::font() const { return *state_->font; }

// Any failure (unmappable or empty file, font that will not load) returns a renderer that is not
// ready rather than an error, and such a renderer never takes the lock.
LabelRenderer renderer_bind(const std::filesystem::path& font_path) {
  auto state = std::make_unique<LabelRenderer::State>();
  platform::ReadFileOptions options;
  options.max_bytes = kFontReadLimit;
  // Read through whole, then mapped: a CJK font is some 20 MB, of which a label touches a few glyphs.
  auto file = platform::map_whole_file(font_path, options);
  if (!file || file->bytes().empty()) return LabelRenderer(std::move(state));
  auto font = platform::PdfFont::load(std::move(*file), kRendererFontFamily);
  if (!font) return LabelRenderer(std::move(state));
  // The lock is taken before the font is stored, because the State destructor releases it only
  // when a font is present; a bind can wait here until the previous ready renderer is destroyed.
  renderer_lock().acquire();
  state->font.emplace(std::move(*font));
  return LabelRenderer(std::move(state));
}

// Without a program folder, the result is a renderer that is not ready.
LabelRenderer open_label_renderer() {
  auto folder = platform::running_program_folder();
  if (!folder) return LabelRenderer(std::make_unique<LabelRenderer::State>());
  return renderer_bind(*folder / std::filesystem::path(kRendererFontPath));
}

// Composites each pixel over white, weights the channels 30/59/11 (summing to 100), and makes it
// white at a luma of 180 or more. For example, opaque (200,200,200) gives 20000 and turns white,
// while black at alpha 128 composites to 127 per channel, gives 12700 and turns black. Alpha is
// then set to 0.
std::vector<std::uint8_t> threshold_to_bw(std::vector<std::uint8_t> rgba) {
  // Each group becomes its black or white in place: the caller's buffer is the result.
  const std::size_t groups = rgba.size() / 4;
  // Trailing bytes that do not make a whole pixel are dropped; the size check after the call then
  // rejects such a buffer.
  rgba.resize(groups * 4);
  std::uint8_t* pixel = rgba.data();
  for (std::size_t index = 0; index < groups; ++index, pixel += 4) {
    const std::uint32_t alpha = pixel[3];
    std::uint32_t composited[3] = {pixel[0], pixel[1], pixel[2]};
    if (alpha != 255) {  // an opaque pixel composites to itself
      for (std::uint32_t& channel : composited) channel = (channel * alpha + 255 * (255 - alpha)) / 255;
    }
    const std::uint32_t luma = 30 * composited[0] + 59 * composited[1] + 11 * composited[2];
    const std::uint8_t value = luma >= 18000 ? 255 : 0;
    pixel[0] = value;
    pixel[1] = value;
    pixel[2] = value;
    pixel[3] = 0;
  }
  return rgba;
}

Result<LabelRaster, AgentError> rasterize_pdf_page(const LabelRenderer& renderer, std::string_view pdf,
                                                   std::uint16_t dpi_x, std::uint16_t dpi_y) {
  // Each DPI must lie in 1..600.
  if (dpi_x == 0 || dpi_y == 0 || dpi_x > 600 || dpi_y > 600) return fail(rejected());
  if (pdf.empty() || pdf.size() > kMaxPdfBytes) return fail(rejected());
  if (!renderer.ready()) return fail(unavailable());

  auto document = platform::PdfDocument::load(pdf);
  if (!document) return fail(unavailable());
  if (document->page_count() != 1) return fail(rejected());
  auto size = document->page_size(0);
  if (!size) return fail(unavailable());

  const float width_pt = size->width_pt;
  const float height_pt = size->height_pt;
  // At 72 points per inch, a 75 mm page (about 212.6 pt) at 600 dpi becomes round(1771.65) = 1772
  // pixels.
  const float pixel_width = std::round(static_cast<float>(dpi_x) * width_pt / 72.0f);
  const float pixel_height = std::round(static_cast<float>(dpi_y) * height_pt / 72.0f);
  const float width_mm = 25.4f * width_pt / 72.0f;
  const float height_mm = 25.4f * height_pt / 72.0f;
  if (!std::isfinite(width_mm) || !std::isfinite(height_mm) || !(width_mm > 0) || !(height_mm > 0)) {
    return fail(rejected());
  }
  // Each side must lie in 1..2^31 before the integer casts; 2^31 still fits the uint32_t that
  // render_page takes.
  constexpr float kLargest = 2147483648.0f;
  for (float pixels : {pixel_width, pixel_height}) {
    if (!std::isfinite(pixels) || pixels > kLargest || pixels < 1) return fail(rejected());
  }
  const auto width = static_cast<std::uint64_t>(pixel_width);
  const auto height = static_cast<std::uint64_t>(pixel_height);
  // Both sides are at most 2^31, so this product cannot overflow 64 bits.
  if (width * height > kMaxRasterPixels) return fail(rejected());

  auto rgba = document->render_page(0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!rgba) return fail(unavailable());
  try {
    std::vector<std::uint8_t> pixels = threshold_to_bw(std::move(*rgba));  // in the rendered buffer itself
    // The engine's buffer must be exactly width × height × 4 bytes, or the page is rejected.
    if (pixels.size() != width * height * 4) return fail(rejected());
    LabelRaster raster;
    raster.pixels = std::move(pixels);
    raster.width = static_cast<std::uint32_t>(width);
    raster.height = static_cast<std::uint32_t>(height);
    raster.page_width_mm = width_mm;
    raster.page_height_mm = height_mm;
    raster.dpi_x = dpi_x;
    raster.dpi_y = dpi_y;
    return raster;
  } catch (const std::bad_alloc&) {
    return fail(unavailable());
  }
}

}  // namespace brenvia::render
