// The PDF engine's classes in the program: each forwards to the engine module, loaded at the first call that
// needs it (see pdf_engine_module.hpp). Loading a font only checks, with FreeType, that the file holds the
// face; the module opens its own face on the font's first use.
#include "agent-platform/pdf_engine.hpp"

#include "agent-core/unicode.hpp"
#include "agent-platform/program_folder.hpp"
#include "font_face.hpp"
#include "pdf_engine_module.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace brenvia::platform {
namespace {

PlatformError engine_error(int errno_value, const char* action) { return PlatformError{errno_value, action}; }

// The module, loaded once for the life of the process. A module that cannot be loaded fails this call as an
// engine that cannot read or write would (EIO), and is tried again at the next one.
Result<pdf_module::Engine*, PlatformError> engine() {
  static std::mutex mutex;
  static pdf_module::Engine* loaded = nullptr;
  std::lock_guard guard(mutex);
  if (loaded != nullptr) return loaded;
  auto folder = running_program_folder();
  if (!folder) return fail(engine_error(EIO, "find the PDF engine"));
  const std::string path = (*folder / std::filesystem::path(pdf_module::kModulePath)).string();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(engine_error(EIO, "load the PDF engine"));
  auto entry = reinterpret_cast<pdf_module::EntryFunction>(::dlsym(handle, pdf_module::kEntryName));
  if (entry == nullptr) {
    ::dlclose(handle);
    return fail(engine_error(EIO, "load the PDF engine"));
  }
  loaded = entry();  // the module stays loaded: its objects live as long as their owners
  return loaded;
}

// The text as code points, a malformed byte as U+FFFD.
std::u32string code_points(std::string_view text) {
  std::u32string points;
  points.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    char32_t character = U'\uFFFD';
    std::size_t length = 1;
    if (auto decoded = decode_utf8_at(text, offset)) {
      character = decoded->value;
      length = decoded->length;
    }
    offset += length;
    points.push_back(character);
  }
  return points;
}

}  // namespace

// ---- reading ----------------------------------------------------------------------------------------------

struct PdfDocument::State {
  std::unique_ptr<pdf_module::Document> engine;
};

PdfDocument::PdfDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

Result<PdfDocument, PlatformError> PdfDocument::load(std::string_view bytes) {
  auto loaded = engine();
  if (!loaded) return fail(loaded.error());
  auto document = (*loaded)->load_document(bytes);
  if (!document) return fail(document.error());
  try {
    return PdfDocument(std::make_unique<State>(State{std::move(*document)}));
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "load a PDF document"));
  }
}

int PdfDocument::page_count() const noexcept { return state_->engine->page_count(); }

Result<PdfPageSize, PlatformError> PdfDocument::page_size(int index) const { return state_->engine->page_size(index); }

Result<std::vector<std::uint8_t>, PlatformError> PdfDocument::render_page(int index, std::uint32_t width,
                                                                          std::uint32_t height) const {
  std::vector<std::uint8_t> rgba;
  auto rendered = render_page_into(index, width, height, rgba);
  if (!rendered) return fail(rendered.error());
  return rgba;
}

Result<void, PlatformError> PdfDocument::render_page_into(int index, std::uint32_t width, std::uint32_t height,
                                                          std::vector<std::uint8_t>& pixels) const {
  return state_->engine->render_page_into(index, width, height, pixels);
}

// ---- fonts ------------------------------------------------------------------------------------------------

struct PdfFont::State {
  std::shared_ptr<const MappedFile> file;  // shared with the module's face, which may outlive this font
  std::string family;
  // The module's face, opened at the font's first use. Filled by const calls: a font is used by the one
  // thread that owns the renderer.
  mutable std::unique_ptr<pdf_module::Font> engine;

  Result<const pdf_module::Font*, PlatformError> opened() const {
    if (engine == nullptr) {
      auto loaded = platform::engine();
      if (!loaded) return fail(loaded.error());
      auto font = (*loaded)->load_font(file->bytes(), file, family);
      if (!font) return fail(font.error());
      engine = std::move(*font);
      file->release_touched_pages();  // as after the check: the face search read every face's tables
    }
    return engine.get();
  }
};

PdfFont::PdfFont(std::unique_ptr<State> state) : state_(std::move(state)) {}
PdfFont::PdfFont(PdfFont&&) noexcept = default;
PdfFont& PdfFont::operator=(PdfFont&&) noexcept = default;
PdfFont::~PdfFont() = default;

Result<PdfFont, PlatformError> PdfFont::load(MappedFile file, std::string_view family) {
  if (file.bytes().empty()) return fail(engine_error(EINVAL, "load a font"));
  try {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return fail(engine_error(ENOMEM, "start FreeType"));
    auto face = find_font_face(library, file.bytes(), family);
    if (face) FT_Done_Face(*face);
    FT_Done_FreeType(library);
    if (!face) return fail(face.error());
    // Finding the face read the tables of every face before it; a label needs a few glyphs of this one.
    file.release_touched_pages();
    auto shared = std::make_shared<const MappedFile>(std::move(file));
    return PdfFont(std::make_unique<State>(State{std::move(shared), std::string(family), nullptr}));
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "load a font"));
  }
}

Result<PdfTextBounds, PlatformError> PdfFont::measure(std::string_view text, float size) const {
  auto font = state_->opened();
  if (!font) return fail(font.error());
  try {
    return (*font)->measure(code_points(text), size);
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "measure a text"));
  }
}

// ---- writing ----------------------------------------------------------------------------------------------

struct PdfPageWriter::State {
  std::unique_ptr<pdf_module::PageWriter> engine;
  float width = 0;
  float height = 0;
};

PdfPageWriter::PdfPageWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
PdfPageWriter::PdfPageWriter(PdfPageWriter&&) noexcept = default;
PdfPageWriter& PdfPageWriter::operator=(PdfPageWriter&&) noexcept = default;
PdfPageWriter::~PdfPageWriter() = default;

float PdfPageWriter::page_width() const noexcept { return state_->width; }
float PdfPageWriter::page_height() const noexcept { return state_->height; }

Result<PdfPageWriter, PlatformError> PdfPageWriter::create(float width_pt, float height_pt) {
  auto loaded = engine();
  if (!loaded) return fail(loaded.error());
  auto writer = (*loaded)->create_writer(width_pt, height_pt);
  if (!writer) return fail(writer.error());
  try {
    return PdfPageWriter(std::make_unique<State>(State{std::move(*writer), width_pt, height_pt}));
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "create a PDF page"));
  }
}

Result<void, PlatformError> PdfPageWriter::draw_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                      std::uint32_t height) {
  return state_->engine->draw_image(rgba, width, height);
}

Result<void, PlatformError> PdfPageWriter::draw_pdf_page(const PdfDocument& document, int index) {
  return state_->engine->draw_pdf_page(*document.state_->engine, index);
}

Result<void, PlatformError> PdfPageWriter::draw_pdf_page_part(const PdfDocument& document, int index,
                                                              const PdfRect& from, const PdfRect& to) {
  return state_->engine->draw_pdf_page_part(*document.state_->engine, index, from, to);
}

Result<void, PlatformError> PdfPageWriter::fill_rect(const PdfRect& rect, bool black) {
  return state_->engine->fill_rect(rect, black);
}

Result<void, PlatformError> PdfPageWriter::draw_text(const PdfFont& font, std::string_view text, float size, float x,
                                                     float baseline, bool bold) {
  auto opened = font.state_->opened();
  if (!opened) return fail(opened.error());
  try {
    return state_->engine->draw_text(**opened, code_points(text), size, x, baseline, bold);
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "draw a text"));
  }
}

Result<std::string, PlatformError> PdfPageWriter::save() { return state_->engine->save(); }

}  // namespace brenvia::platform
