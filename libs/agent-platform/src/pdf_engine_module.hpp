// The seam between the PDF engine's classes and the engine module (renderer/pdf-engine.so beside the running
// program), the one part of the program linked to poppler, cairo and what they load: some seven megabytes of
// libraries that a service waiting for its first label has no use for. The classes load the module on their
// first engine call; pdf_engine_entry() is its only exported symbol. The module is built with this program, by
// the same compiler from the same headers, so the interface is plain C++.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/pdf_engine.hpp"
#include "agent-platform/platform_error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::platform::pdf_module {

// The module's file, relative to the running program's folder.
inline constexpr std::string_view kModulePath = "renderer/pdf-engine.so";
// The name of the module's entry point.
inline constexpr const char* kEntryName = "pdf_engine_entry";

// Each member does what the public class's member of the same name describes in pdf_engine.hpp.
class Document {
 public:
  virtual ~Document() = default;
  virtual int page_count() const noexcept = 0;
  virtual Result<PdfPageSize, PlatformError> page_size(int index) const = 0;
  virtual Result<void, PlatformError> render_page_into(int index, std::uint32_t width, std::uint32_t height,
                                                       std::vector<std::uint8_t>& pixels) const = 0;
};

// Texts reach the engine as Unicode code points: the program decodes its UTF-8 (a malformed byte as U+FFFD).
class Font {
 public:
  virtual ~Font() = default;
  virtual Result<PdfTextBounds, PlatformError> measure(std::u32string_view text, float size) const = 0;
};

// Documents and fonts handed to a writer are the module's own.
class PageWriter {
 public:
  virtual ~PageWriter() = default;
  virtual Result<void, PlatformError> draw_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height) = 0;
  virtual Result<void, PlatformError> draw_pdf_page(const Document& document, int index) = 0;
  virtual Result<void, PlatformError> draw_pdf_page_part(const Document& document, int index, const PdfRect& from,
                                                         const PdfRect& to) = 0;
  virtual Result<void, PlatformError> fill_rect(const PdfRect& rect, bool black) = 0;
  virtual Result<void, PlatformError> draw_text(const Font& font, std::u32string_view text, float size, float x,
                                                float baseline, bool bold) = 0;
  virtual Result<std::string, PlatformError> save() = 0;
};

class Engine {
 public:
  virtual Result<std::unique_ptr<Document>, PlatformError> load_document(std::string_view bytes) = 0;
  // `bytes` stay valid and unchanged while `keeper` is held; the face holds it for as long as it lives, which
  // may be longer than the Font (cairo keeps faces in its caches).
  virtual Result<std::unique_ptr<Font>, PlatformError> load_font(std::string_view bytes,
                                                                 std::shared_ptr<const void> keeper,
                                                                 std::string_view family) = 0;
  virtual Result<std::unique_ptr<PageWriter>, PlatformError> create_writer(float width_pt, float height_pt) = 0;

 protected:
  ~Engine() = default;  // the module's own, for the life of the process
};

using EntryFunction = Engine* (*)();

}  // namespace brenvia::platform::pdf_module
