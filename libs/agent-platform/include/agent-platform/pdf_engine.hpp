// The PDF engine of the label renderer (stands in for PDFium): poppler reads and rasterizes PDFs, cairo's PDF
// surface writes new one-page documents, FreeType measures text in the CJK font. Only the renderer uses it.
// poppler, cairo and the libraries they load live in renderer/pdf-engine.so beside the running program, loaded
// at the first call that reads, writes or measures; loading a font before that only checks, with FreeType, that
// the file holds the face. A module that cannot be loaded fails those calls with EIO.
//
// Nothing here takes a lock: the renderer serializes every call under its own process-wide lock, and every
// object is used by the one thread that owns the renderer. No engine failure escapes as an exception; each is
// a PlatformError (EINVAL for input the engine refuses, EIO for a document it cannot read or write, ENOMEM for
// an allocation it could not make). The callers check their size caps before anything here allocates.
//
//   auto document = PdfDocument::load(bytes);            // poppler, from memory, no password
//   auto size = document->page_size(0);                  // points
//   auto rgba = document->render_page(0, 1795, 3071);    // opaque white, annotations drawn, RGBA
//   document->render_page_into(0, 1795, 3071, buffer);   // the same into a buffer whose storage is reused
//   auto page = PdfPageWriter::create(215.4f, 368.5f);
//   page->draw_image(rgba_pixels, 1795, 3071);           // one full-page image
//   page->draw_pdf_page_part(source, 0, from, to);       // a part of another page, as vectors
//   page->fill_rect({0, 0, 10, 5}, true);                // black
//   page->draw_text(font, "收件人", 11, 22.7f, 300.0f, false);
//   auto saved = page->save();                           // finishes the surface first
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/mapped_file.hpp"
#include "agent-platform/platform_error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::platform {

struct PdfPageSize {
  float width_pt = 0;
  float height_pt = 0;
};

// A PDF read from memory. Move-only; closing it releases every engine object it made.
class PdfDocument {
 public:
  // Loads a document from a copy of `bytes`. A damaged or encrypted document is EIO.
  static Result<PdfDocument, PlatformError> load(std::string_view bytes);

  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  int page_count() const noexcept;
  // The page's size in points (crop box, rotation applied). EIO when the page cannot be loaded.
  Result<PdfPageSize, PlatformError> page_size(int index) const;
  // Renders the page onto an opaque white surface of exactly width × height pixels, the page scaled to fill
  // it, annotation appearances drawn. Pixels are 4 bytes each, red, green, blue, alpha (unpremultiplied), rows
  // top to bottom without padding. EINVAL for a zero or oversized surface, EIO when rendering fails.
  Result<std::vector<std::uint8_t>, PlatformError> render_page(int index, std::uint32_t width,
                                                               std::uint32_t height) const;
  // The same into `pixels`, which is resized to width × height × 4 and keeps its storage when that is large
  // enough: a page image is tens of megabytes, and fresh memory costs more to fault in than to draw on. On
  // failure the contents of `pixels` are unspecified.
  Result<void, PlatformError> render_page_into(int index, std::uint32_t width, std::uint32_t height,
                                               std::vector<std::uint8_t>& pixels) const;

 private:
  friend class PdfPageWriter;
  struct State;
  explicit PdfDocument(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The ink box of a measured text, in points, with the origin at the start of the baseline and y upwards.
// A text without ink (empty, blanks only) has all four at 0.
struct PdfTextBounds {
  float left = 0;
  float bottom = 0;
  float right = 0;
  float top = 0;
};

// A rectangle on a page in points: x from the page's left edge, y downwards from its top edge.
struct PdfRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A font for measuring and drawing text: unhinted glyphs at the asked size, one glyph per character placed by
// its advance, no kerning and no shaping. Drawing uses the same glyph ids and advances as measuring, so what
// was measured is what is drawn. Move-only.
class PdfFont {
 public:
  // Loads the face whose family name is `family` from a font file or collection (taken over: the face reads
  // its glyphs from it for as long as the font lives). EINVAL when the file is empty, not a font, or holds no
  // face of that family.
  static Result<PdfFont, PlatformError> load(MappedFile file, std::string_view family);

  PdfFont(PdfFont&&) noexcept;
  PdfFont& operator=(PdfFont&&) noexcept;
  ~PdfFont();

  // The ink box of `text` (UTF-8; a malformed byte counts as U+FFFD) at `size` points.
  Result<PdfTextBounds, PlatformError> measure(std::string_view text, float size) const;

 private:
  friend class PdfPageWriter;
  struct State;
  explicit PdfFont(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One new page of a new PDF document (a cairo PDF surface), drawn on in PDF points. Images are stored
// compressed; the font is embedded as a subset. A document drawn from must stay open until the page is saved
// or dropped. Move-only; a writer that is dropped unsaved leaves nothing.
class PdfPageWriter {
 public:
  // EINVAL unless both sizes are finite and above 0.
  static Result<PdfPageWriter, PlatformError> create(float width_pt, float height_pt);

  PdfPageWriter(PdfPageWriter&&) noexcept;
  PdfPageWriter& operator=(PdfPageWriter&&) noexcept;
  ~PdfPageWriter();

  // Draws an RGBA image (4 bytes per pixel, rows top to bottom, alpha ignored: the image is opaque) scaled to
  // cover the whole page. EINVAL when the byte count is not width × height × 4.
  Result<void, PlatformError> draw_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height);
  // Draws a page of another document, scaled to cover the whole page, as vectors.
  Result<void, PlatformError> draw_pdf_page(const PdfDocument& document, int index);
  // Paints the part `from` of a page of another document (in that page's points) into the rectangle `to` of
  // this page, scaled to fill it, as vectors: `to` is painted white first, and nothing outside it changes.
  // Every part drawn from the same page refers to one copy of that page's content in the document, so
  // drawing a page in pieces costs little more than drawing it once. EINVAL for an empty or non-finite
  // rectangle.
  Result<void, PlatformError> draw_pdf_page_part(const PdfDocument& document, int index, const PdfRect& from,
                                                 const PdfRect& to);
  // Fills a rectangle of the page in opaque white or black. EINVAL for a non-finite rectangle.
  Result<void, PlatformError> fill_rect(const PdfRect& rect, bool black);
  // Draws one line of text in opaque black: its baseline starts at x, `baseline` points above the page's
  // bottom edge. Bold fills the glyph outlines and then strokes them 0.18 points wide.
  Result<void, PlatformError> draw_text(const PdfFont& font, std::string_view text, float size, float x,
                                        float baseline, bool bold);
  // Finishes the surface, then hands out the document's bytes, so a save holds everything drawn. The
  // writer takes no more drawing afterwards (EINVAL).
  Result<std::string, PlatformError> save();

  float page_width() const noexcept;
  float page_height() const noexcept;

 private:
  struct State;
  explicit PdfPageWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brenvia::platform
