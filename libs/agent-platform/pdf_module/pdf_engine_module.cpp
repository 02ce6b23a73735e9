// The PDF engine module: poppler reads and rasterizes, cairo's PDF surface writes, FreeType measures. Built as
// renderer/pdf-engine.so and loaded by the program at its first engine call (pdf_engine.cpp); everything here is
// hidden but the entry point.
#include "font_face.hpp"
#include "pdf_engine_module.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_OUTLINE_H
#include FT_BBOX_H
#include <poppler.h>
#include <zlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace brenvia::platform {
namespace {

using pdf_module::Document;
using pdf_module::Font;
using pdf_module::PageWriter;

constexpr float kBoldStrokeWidth = 0.18f;

PlatformError engine_error(int errno_value, const char* action) { return PlatformError{errno_value, action}; }

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
using PopplerPagePtr = std::unique_ptr<PopplerPage, GObjectUnref>;

struct CairoSurfaceDestroy {
  void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* context) const noexcept { cairo_destroy(context); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDestroy>;
using ContextPtr = std::unique_ptr<cairo_t, CairoDestroy>;

// cairo keeps the last 256 scaled fonts that nobody holds any more, in case they are asked for again, and a
// scaled font holds its face. poppler makes a face of its own for every font embedded in a document it
// renders, and each label embeds its own subset of the CJK font, so those held-over fonts would keep the last
// 256 labels' faces alive, some 0.7 MB each (FreeType's tables and the font's bytes), though none is ever asked
// for again. cairo has no call to drop them; it drops the least recently released one each time another joins
// them. So once an engine object that drew with fonts is gone, 256 tiny scaled fonts of a face that draws
// nothing are made and released, each new to cairo, which pushes every older font out: faces live as long as
// the document that made them, and memory stays flat however many labels are printed. The two sets of sizes
// take turns so that no tiny font can be found still held over and merely moved to the front.
// cairo's own count (CAIRO_SCALED_FONT_MAX_HOLDOVERS, private to it). Were it ever raised, faces would again
// outlive their labels: the renderer's test of many labels watches for that.
constexpr int kCairoHeldOverFonts = 256;

void release_held_over_fonts() {
  static cairo_font_face_t* const blank_face = cairo_user_font_face_create();
  static std::atomic<unsigned> rounds{0};
  const unsigned round = rounds.fetch_add(1, std::memory_order_relaxed) & 1;
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_matrix_t identity;
  cairo_matrix_init_identity(&identity);
  for (int index = 0; index < kCairoHeldOverFonts; ++index) {
    const double size = 1 + index + static_cast<double>(round * kCairoHeldOverFonts);
    cairo_matrix_t font_matrix;
    cairo_matrix_init_scale(&font_matrix, size, size);
    cairo_scaled_font_destroy(cairo_scaled_font_create(blank_face, &font_matrix, &identity, options));
  }
  cairo_font_options_destroy(options);
}

}  // namespace

// ---- reading ----------------------------------------------------------------------------------------------

namespace {

class EngineDocument final : public Document {
 public:
  PopplerDocument* document = nullptr;
  ~EngineDocument() override {
    if (document != nullptr) g_object_unref(document);
    release_held_over_fonts();  // the faces poppler made for the document's fonts
  }
  int page_count() const noexcept override;
  Result<PdfPageSize, PlatformError> page_size(int index) const override;
  Result<void, PlatformError> render_page_into(int index, std::uint32_t width, std::uint32_t height,
                                               std::vector<std::uint8_t>& pixels) const override;
};

Result<std::unique_ptr<Document>, PlatformError> load_document(std::string_view bytes) {
  try {
    auto state = std::make_unique<EngineDocument>();
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    state->document = poppler_document_new_from_bytes(data, nullptr, &error);
    g_bytes_unref(data);  // the document keeps its own reference
    if (error != nullptr) g_error_free(error);
    if (state->document == nullptr) return fail(engine_error(EIO, "load a PDF document"));
    return std::unique_ptr<Document>(std::move(state));
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "load a PDF document"));
  }
}

int EngineDocument::page_count() const noexcept { return poppler_document_get_n_pages(document); }

Result<PdfPageSize, PlatformError> EngineDocument::page_size(int index) const {
  PopplerPagePtr page(poppler_document_get_page(document, index));
  if (!page) return fail(engine_error(EIO, "load a PDF page"));
  double width = 0;
  double height = 0;
  poppler_page_get_size(page.get(), &width, &height);
  return PdfPageSize{static_cast<float>(width), static_cast<float>(height)};
}

Result<void, PlatformError> EngineDocument::render_page_into(int index, std::uint32_t width, std::uint32_t height,
                                                          std::vector<std::uint8_t>& pixels) const {
  constexpr std::uint32_t kCairoLimit = 32767;  // cairo's own image size limit
  if (width == 0 || height == 0 || width > kCairoLimit || height > kCairoLimit) {
    return fail(engine_error(EINVAL, "create a page bitmap"));
  }
  PopplerPagePtr page(poppler_document_get_page(document, index));
  if (!page) return fail(engine_error(EIO, "load a PDF page"));
  double page_width = 0;
  double page_height = 0;
  poppler_page_get_size(page.get(), &page_width, &page_height);
  if (!(page_width > 0) || !(page_height > 0) || !std::isfinite(page_width) || !std::isfinite(page_height)) {
    return fail(engine_error(EINVAL, "render a PDF page"));
  }
  try {
    // cairo draws straight into the caller's buffer (a 4-byte pixel row has no padding), and the pixels are
    // then turned into RGBA where they lie.
    const std::size_t count = static_cast<std::size_t>(width) * height;
    pixels.resize(count * 4);
    SurfacePtr surface(cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32,
                                                           static_cast<int>(width), static_cast<int>(height),
                                                           static_cast<int>(width) * 4));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
      return fail(engine_error(ENOMEM, "create a page bitmap"));
    }
    {
      ContextPtr context(cairo_create(surface.get()));
      cairo_set_source_rgb(context.get(), 1, 1, 1);
      cairo_paint(context.get());
      cairo_scale(context.get(), width / page_width, height / page_height);
      poppler_page_render(page.get(), context.get());
      if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return fail(engine_error(EIO, "render a PDF page"));
    }
    cairo_surface_flush(surface.get());
    surface.reset();

    // cairo keeps premultiplied native-endian ARGB words. The page was painted opaque first, so one pass of
    // word arithmetic (no division, no branch) makes the RGBA bytes; a translucent pixel, should one appear, is
    // divided by its alpha afterwards.
    std::uint8_t* bytes = pixels.data();
    std::uint32_t translucent = 0;
    for (std::size_t index_of_pixel = 0; index_of_pixel < count; ++index_of_pixel, bytes += 4) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, bytes, 4);
      translucent |= ~pixel & 0xFF000000u;
      // Byte order R, G, B, A on this little-endian platform.
      pixel = ((pixel >> 16) & 0xFFu) | (pixel & 0xFF00FF00u) | ((pixel & 0xFFu) << 16);
      std::memcpy(bytes, &pixel, 4);
    }
    if (translucent != 0) {
      bytes = pixels.data();
      for (std::size_t index_of_pixel = 0; index_of_pixel < count; ++index_of_pixel, bytes += 4) {
        const std::uint32_t alpha = bytes[3];
        if (alpha == 0 || alpha == 255) continue;
        for (int channel = 0; channel < 3; ++channel) {
          bytes[channel] = static_cast<std::uint8_t>((bytes[channel] * 255u + alpha / 2) / alpha);
        }
      }
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "render a PDF page"));
  }
}

}  // namespace

// ---- fonts ------------------------------------------------------------------------------------------------

namespace {

// Owns the FreeType side of a font. cairo may keep a font face in its caches after the last reference we
// hold, so the face is released by cairo's destroy notification, not by us.
struct FreeTypeFace {
  std::shared_ptr<const void> file;  // the bytes the face reads
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~FreeTypeFace() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

const cairo_user_data_key_t kFaceKey{};

void destroy_face(void* face) { delete static_cast<FreeTypeFace*>(face); }

struct PositionedGlyph {
  FT_UInt index = 0;
  double x = 0;  // pen position along the baseline, points
};

class EngineFont final : public Font {
 public:
  FT_Face face = nullptr;                  // owned by `owner`
  cairo_font_face_t* cairo_face = nullptr;  // holds `owner`
  ~EngineFont() override {
    if (cairo_face != nullptr) cairo_font_face_destroy(cairo_face);
  }
  Result<PdfTextBounds, PlatformError> measure(std::u32string_view text, float size) const override;

  // Glyph ids and pen positions of `text` at `size`, and its ink box when `bounds` is given.
  bool layout(std::u32string_view text, float size, std::vector<PositionedGlyph>& glyphs,
              PdfTextBounds* bounds) const {
    const double scale = static_cast<double>(size) / face->units_per_EM;
    double pen = 0;
    bool inked = false;
    double left = 0, right = 0, top = 0, bottom = 0;
    for (const char32_t character : text) {
      const FT_UInt index = FT_Get_Char_Index(face, character);
      if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
      glyphs.push_back(PositionedGlyph{index, pen});
      const FT_GlyphSlot slot = face->glyph;
      if (bounds != nullptr && slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
        FT_BBox box{};
        if (FT_Outline_Get_BBox(&slot->outline, &box) != 0) return false;
        if (box.xMax > box.xMin || box.yMax > box.yMin) {
          const double glyph_left = pen + box.xMin * scale;
          const double glyph_right = pen + box.xMax * scale;
          const double glyph_bottom = box.yMin * scale;
          const double glyph_top = box.yMax * scale;
          if (!inked) {
            left = glyph_left, right = glyph_right, bottom = glyph_bottom, top = glyph_top;
            inked = true;
          } else {
            left = std::min(left, glyph_left);
            right = std::max(right, glyph_right);
            bottom = std::min(bottom, glyph_bottom);
            top = std::max(top, glyph_top);
          }
        }
      }
      pen += slot->advance.x * scale;
    }
    if (bounds != nullptr) {
      *bounds = inked ? PdfTextBounds{static_cast<float>(left), static_cast<float>(bottom),
                                      static_cast<float>(right), static_cast<float>(top)}
                      : PdfTextBounds{};
    }
    return true;
  }
};

Result<std::unique_ptr<Font>, PlatformError> load_font(std::string_view bytes, std::shared_ptr<const void> keeper,
                                                       std::string_view family) {
  if (bytes.empty()) return fail(engine_error(EINVAL, "load a font"));
  try {
    auto owner = std::make_unique<FreeTypeFace>();
    owner->file = std::move(keeper);
    if (FT_Init_FreeType(&owner->library) != 0) return fail(engine_error(ENOMEM, "start FreeType"));
    auto face = find_font_face(owner->library, bytes, family);
    if (!face) return fail(face.error());
    owner->face = *face;

    auto state = std::make_unique<EngineFont>();
    state->face = owner->face;
    state->cairo_face = cairo_ft_font_face_create_for_ft_face(owner->face, FT_LOAD_NO_HINTING);
    if (cairo_font_face_status(state->cairo_face) != CAIRO_STATUS_SUCCESS) {
      return fail(engine_error(ENOMEM, "create a cairo font"));
    }
    if (cairo_font_face_set_user_data(state->cairo_face, &kFaceKey, owner.get(), destroy_face) !=
        CAIRO_STATUS_SUCCESS) {
      return fail(engine_error(ENOMEM, "create a cairo font"));
    }
    owner.release();  // cairo's destroy notification owns it now
    return std::unique_ptr<Font>(std::move(state));
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "load a font"));
  }
}

Result<PdfTextBounds, PlatformError> EngineFont::measure(std::u32string_view text, float size) const {
  if (!(size > 0) || !std::isfinite(size)) return fail(engine_error(EINVAL, "measure a text"));
  try {
    std::vector<PositionedGlyph> glyphs;
    glyphs.reserve(text.size());
    PdfTextBounds bounds;
    if (!layout(text, size, glyphs, &bounds)) return fail(engine_error(EIO, "measure a text"));
    return bounds;
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "measure a text"));
  }
}

}  // namespace

// ---- writing ----------------------------------------------------------------------------------------------

namespace {

bool image_size_ok(std::size_t bytes, std::uint32_t width, std::uint32_t height) {
  return width != 0 && height != 0 && width <= 32767 && height <= 32767 &&
         bytes == static_cast<std::size_t>(width) * height * 4;
}

// A page image as the document will hold it: its samples (one grey byte per pixel when every pixel is grey, as
// label pages are, else three colour bytes), deflated. cairo would find the same form itself, but only after
// scanning, converting and deflating a copy at its own slow pace; the page image is several megapixels, so it is
// encoded here in one pass and put into the saved document in place of a small stand-in that cairo draws.
struct EncodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool grey = true;
  std::string deflated;

  EncodedImage() = default;
  EncodedImage(EncodedImage&&) noexcept = default;
  EncodedImage& operator=(EncodedImage&&) noexcept = default;
  // Even deflated, a page image holds a courier's label: nothing of it stays in freed memory.
  ~EncodedImage() { explicit_bzero(deflated.data(), deflated.size()); }
};

// Deflates an image's samples as they are taken, a slice of rows at a time, so the samples never exist whole: a
// page's worth would be megabytes of fresh memory to fault in. `take` fills a slice from pixels [first, end).
class SampleDeflater {
 public:
  SampleDeflater() : ok_(deflateInit(&stream_, Z_BEST_SPEED) == Z_OK) {}
  ~SampleDeflater() {
    deflateEnd(&stream_);
    explicit_bzero(slice_.data(), slice_.size());  // the samples held a courier's label
  }
  SampleDeflater(const SampleDeflater&) = delete;
  SampleDeflater& operator=(const SampleDeflater&) = delete;

  bool ok() const { return ok_; }
  std::uint8_t* slice() { return slice_.data(); }
  static constexpr std::size_t kSliceBytes = 1 << 16;

  // Deflates the first `bytes` of the slice into `out`; `last` ends the stream.
  bool push(std::size_t bytes, bool last, std::string& out) {
    stream_.next_in = slice_.data();
    stream_.avail_in = static_cast<uInt>(bytes);
    do {
      std::array<std::uint8_t, kSliceBytes> buffer;
      stream_.next_out = buffer.data();
      stream_.avail_out = static_cast<uInt>(buffer.size());
      const int status = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) return false;
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream_.avail_out);
      if (status == Z_STREAM_END) return true;
    } while (stream_.avail_out == 0 || stream_.avail_in != 0);
    return !last;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  std::array<std::uint8_t, kSliceBytes> slice_{};
};

// Deflates the image as `channels` bytes per pixel: grey takes the first byte, colour the first three. With
// grey, false as soon as a pixel is not grey.
bool deflate_samples(std::span<const std::uint8_t> rgba, std::size_t channels, std::string& out) {
  SampleDeflater deflater;
  if (!deflater.ok()) return false;
  const std::size_t count = rgba.size() / 4;
  const std::size_t per_slice = SampleDeflater::kSliceBytes / channels;
  for (std::size_t first = 0; first < count; first += per_slice) {
    const std::size_t end = std::min(count, first + per_slice);
    const std::uint8_t* pixel = rgba.data() + first * 4;
    std::uint8_t* sample = deflater.slice();
    if (channels == 1) {
      // Branch-free, so that the compiler vectorises it.
      unsigned mixed = 0;
      for (std::size_t index = first; index < end; ++index, pixel += 4) {
        *sample++ = pixel[0];
        mixed |= static_cast<unsigned>(pixel[0] ^ pixel[1]) | static_cast<unsigned>(pixel[1] ^ pixel[2]);
      }
      if (mixed != 0) return false;
    } else {
      for (std::size_t index = first; index < end; ++index, pixel += 4, sample += 3) std::memcpy(sample, pixel, 3);
    }
    if (!deflater.push((end - first) * channels, end == count, out)) return false;
  }
  return true;
}

Result<EncodedImage, PlatformError> encode_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height) {
  EncodedImage image;
  image.width = width;
  image.height = height;
  // Grey when every pixel is (label pages are); alpha is not drawn: the page is opaque. The fastest level: a
  // label page is mostly flat runs, and its deflated size is still tens of kilobytes.
  image.grey = deflate_samples(rgba, 1, image.deflated);
  if (!image.grey) {
    explicit_bzero(image.deflated.data(), image.deflated.size());
    image.deflated.clear();
    if (!deflate_samples(rgba, 3, image.deflated)) return fail(engine_error(ENOMEM, "draw an image"));
  }
  return image;
}

// The stand-in of the `index`th image is 1 pixel wide and kStandInHeight + index high, so its object is found
// again by its size. A page drawn from another document could hold an image of that size too: the stand-in
// must then be found exactly once, or the document is not saved rather than saved with the wrong image.
constexpr std::size_t kStandInHeight = 7919;

std::string stand_in_marker(std::size_t index) {
  return "/Subtype /Image\n   /Width 1\n   /Height " + std::to_string(kStandInHeight + index) + "\n";
}

// Puts `image` into `pdf` in place of the stream object of its stand-in and moves every later object's offset
// in the cross-reference table (cairo writes one classic table of fixed 20-byte entries). False when cairo's
// output is not laid out as expected.
bool splice_image(std::string& pdf, std::size_t index, const EncodedImage& image) {
  const std::string wanted = stand_in_marker(index);
  const std::size_t marker = pdf.find(wanted);
  if (marker == std::string::npos || pdf.find(wanted, marker + 1) != std::string::npos) return false;
  const std::size_t begin = pdf.rfind("<<", marker);
  const std::size_t stream_end = pdf.find("endstream", marker);
  if (begin == std::string::npos || stream_end == std::string::npos) return false;
  const std::size_t end = stream_end + std::strlen("endstream");
  std::string object = "<< /Length " + std::to_string(image.deflated.size()) +
                       "\n   /Filter /FlateDecode\n   /Type /XObject\n   /Subtype /Image\n   /Width " +
                       std::to_string(image.width) + "\n   /Height " + std::to_string(image.height) +
                       (image.grey ? "\n   /ColorSpace /DeviceGray" : "\n   /ColorSpace /DeviceRGB") +
                       "\n   /Interpolate false\n   /BitsPerComponent 8\n>>\nstream\n";
  object += image.deflated;
  object += "\nendstream";
  const std::size_t old_length = end - begin;
  pdf.replace(begin, old_length, object);
  const auto shift = [&](std::size_t offset) {
    return offset > begin ? offset + object.size() - old_length : offset;
  };

  const std::size_t xref = pdf.rfind("\nxref\n");
  if (xref == std::string::npos || xref < begin) return false;
  std::size_t first = 0, count = 0;
  std::size_t at = xref + 6;
  if (std::sscanf(pdf.c_str() + at, "%zu %zu", &first, &count) != 2) return false;
  at = pdf.find('\n', at);
  if (at == std::string::npos || at + 1 + count * 20 > pdf.size()) return false;
  ++at;
  for (std::size_t entry = 0; entry < count; ++entry, at += 20) {
    if (pdf[at + 17] != 'n') continue;
    char digits[11];
    std::snprintf(digits, sizeof digits, "%010zu", shift(std::strtoull(pdf.c_str() + at, nullptr, 10)));
    pdf.replace(at, 10, digits);
  }
  const std::size_t start_label = pdf.rfind("startxref\n");
  if (start_label == std::string::npos || start_label < at) return false;
  const std::size_t number = start_label + std::strlen("startxref\n");
  const std::size_t number_end = pdf.find('\n', number);
  if (number_end == std::string::npos) return false;
  const std::size_t table_offset = shift(std::strtoull(pdf.c_str() + number, nullptr, 10));
  pdf.replace(number, number_end - number, std::to_string(table_offset));
  return true;
}

bool rect_ok(const PdfRect& rect) {
  return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) && std::isfinite(rect.height) &&
         rect.width >= 0 && rect.height >= 0;
}

class EngineWriter final : public PageWriter {
 public:
  std::string bytes;  // what the surface has written so far
  cairo_surface_t* surface = nullptr;
  cairo_t* context = nullptr;
  float width = 0;
  float height = 0;
  bool saved = false;
  bool write_failed = false;
  // Images drawn on the page, in order; each goes into the saved document in place of its stand-in.
  std::vector<EncodedImage> images;
  // The content of the last page drawn in parts, recorded once and painted as often as it is needed; cairo
  // writes it into the document a single time.
  const void* recorded_document = nullptr;
  int recorded_index = -1;
  SurfacePtr recording;

  ~EngineWriter() override {
    if (context != nullptr) cairo_destroy(context);
    if (surface != nullptr) cairo_surface_destroy(surface);
    recording.reset();
    // A recorded page holds the fonts of the document it was drawn from, which may have been closed first.
    release_held_over_fonts();
  }

  Result<void, PlatformError> draw_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height) override;
  Result<void, PlatformError> draw_pdf_page(const Document& document, int index) override;
  Result<void, PlatformError> draw_pdf_page_part(const Document& document, int index, const PdfRect& from,
                                                 const PdfRect& to) override;
  Result<void, PlatformError> fill_rect(const PdfRect& rect, bool black) override;
  Result<void, PlatformError> draw_text(const Font& font, std::u32string_view text, float size, float x,
                                        float baseline, bool bold) override;
  Result<std::string, PlatformError> save() override;

  static cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<EngineWriter*>(closure);
    try {
      self->bytes.append(reinterpret_cast<const char*>(data), length);
      return CAIRO_STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
      self->write_failed = true;
      return CAIRO_STATUS_WRITE_ERROR;
    }
  }

  bool usable() const { return !saved && cairo_status(context) == CAIRO_STATUS_SUCCESS; }

  // Keeps `image` for save() and paints its stand-in over the whole page.
  Result<void, PlatformError> paint_image(EncodedImage image) {
    const std::size_t index = images.size();
    const auto stand_in_height = static_cast<int>(kStandInHeight + index);
    images.push_back(std::move(image));
    SurfacePtr stand_in(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, stand_in_height));
    if (cairo_surface_status(stand_in.get()) != CAIRO_STATUS_SUCCESS) {
      return fail(engine_error(ENOMEM, "draw an image"));
    }
    cairo_save(context);
    cairo_scale(context, width, height / static_cast<double>(stand_in_height));
    cairo_set_source_surface(context, stand_in.get(), 0, 0);
    // Label images are crisp black and white: no smoothing between pixels when the page is printed.
    cairo_pattern_set_filter(cairo_get_source(context), CAIRO_FILTER_NEAREST);
    cairo_paint(context);
    cairo_restore(context);
    if (cairo_status(context) != CAIRO_STATUS_SUCCESS) return fail(engine_error(EIO, "draw an image"));
    return {};
  }
};

Result<std::unique_ptr<PageWriter>, PlatformError> create_writer(float width_pt, float height_pt) {
  if (!std::isfinite(width_pt) || !std::isfinite(height_pt) || !(width_pt > 0) || !(height_pt > 0)) {
    return fail(engine_error(EINVAL, "create a PDF page"));
  }
  try {
    auto state = std::make_unique<EngineWriter>();
    state->width = width_pt;
    state->height = height_pt;
    state->surface = cairo_pdf_surface_create_for_stream(&EngineWriter::append, state.get(), width_pt, height_pt);
    if (cairo_surface_status(state->surface) != CAIRO_STATUS_SUCCESS) {
      return fail(engine_error(ENOMEM, "create a PDF page"));
    }
    // PDF 1.4 keeps the classic cross-reference table that save() updates when it puts page images in place
    // (later cairo versions write compressed object streams for 1.5).
    cairo_pdf_surface_restrict_to_version(state->surface, CAIRO_PDF_VERSION_1_4);
    state->context = cairo_create(state->surface);
    if (cairo_status(state->context) != CAIRO_STATUS_SUCCESS) return fail(engine_error(ENOMEM, "create a PDF page"));
    return std::unique_ptr<PageWriter>(std::move(state));
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "create a PDF page"));
  }
}


Result<void, PlatformError> EngineWriter::draw_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height) {
  if (!usable() || !image_size_ok(rgba.size(), width, height)) {
    return fail(engine_error(EINVAL, "draw an image"));
  }
  try {
    auto image = encode_image(rgba, width, height);
    if (!image) return fail(image.error());
    return paint_image(std::move(*image));
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "draw an image"));
  }
}

Result<void, PlatformError> EngineWriter::draw_pdf_page(const Document& document, int index) {
  if (!usable()) return fail(engine_error(EINVAL, "draw a PDF page"));
  PopplerPagePtr page(poppler_document_get_page(static_cast<const EngineDocument&>(document).document, index));
  if (!page) return fail(engine_error(EIO, "load a PDF page"));
  double page_width = 0;
  double page_height = 0;
  poppler_page_get_size(page.get(), &page_width, &page_height);
  if (!(page_width > 0) || !(page_height > 0)) return fail(engine_error(EINVAL, "draw a PDF page"));
  cairo_save(context);
  cairo_scale(context, width / page_width, height / page_height);
  poppler_page_render_for_printing(page.get(), context);
  cairo_restore(context);
  if (cairo_status(context) != CAIRO_STATUS_SUCCESS) return fail(engine_error(EIO, "draw a PDF page"));
  return {};
}

Result<void, PlatformError> EngineWriter::draw_pdf_page_part(const Document& document, int index,
                                                             const PdfRect& from, const PdfRect& to) {
  if (!usable()) return fail(engine_error(EINVAL, "draw a PDF page"));
  if (!rect_ok(from) || !rect_ok(to) || !(from.width > 0) || !(from.height > 0)) {
    return fail(engine_error(EINVAL, "draw a PDF page"));
  }
  if (recording == nullptr || recorded_document != &document || recorded_index != index) {
    PopplerPagePtr page(poppler_document_get_page(static_cast<const EngineDocument&>(document).document, index));
    if (!page) return fail(engine_error(EIO, "load a PDF page"));
    double page_width = 0;
    double page_height = 0;
    poppler_page_get_size(page.get(), &page_width, &page_height);
    if (!(page_width > 0) || !(page_height > 0) || !std::isfinite(page_width) || !std::isfinite(page_height)) {
      return fail(engine_error(EINVAL, "draw a PDF page"));
    }
    const cairo_rectangle_t extents{0, 0, page_width, page_height};
    SurfacePtr recorded(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
    if (cairo_surface_status(recorded.get()) != CAIRO_STATUS_SUCCESS) {
      return fail(engine_error(ENOMEM, "draw a PDF page"));
    }
    {
      ContextPtr recorder(cairo_create(recorded.get()));
      // As for printing: images keep their own resolution instead of being fitted to a screen.
      poppler_page_render_for_printing(page.get(), recorder.get());
      if (cairo_status(recorder.get()) != CAIRO_STATUS_SUCCESS) return fail(engine_error(EIO, "draw a PDF page"));
    }
    recording = std::move(recorded);
    recorded_document = &document;
    recorded_index = index;
  }
  if (!(to.width > 0) || !(to.height > 0)) return {};
  cairo_save(context);
  cairo_rectangle(context, to.x, to.y, to.width, to.height);
  cairo_clip(context);
  cairo_set_source_rgb(context, 1, 1, 1);
  cairo_paint(context);
  cairo_translate(context, to.x, to.y);
  cairo_scale(context, to.width / from.width, to.height / from.height);
  cairo_translate(context, -from.x, -from.y);
  cairo_set_source_surface(context, recording.get(), 0, 0);
  cairo_paint(context);
  cairo_restore(context);
  if (cairo_status(context) != CAIRO_STATUS_SUCCESS) return fail(engine_error(EIO, "draw a PDF page"));
  return {};
}

Result<void, PlatformError> EngineWriter::fill_rect(const PdfRect& rect, bool black) {
  if (!usable()) return fail(engine_error(EINVAL, "fill a rectangle"));
  if (!rect_ok(rect)) return fail(engine_error(EINVAL, "fill a rectangle"));
  if (!(rect.width > 0) || !(rect.height > 0)) return {};
  cairo_save(context);
  const double value = black ? 0 : 1;
  cairo_set_source_rgb(context, value, value, value);
  cairo_rectangle(context, rect.x, rect.y, rect.width, rect.height);
  cairo_fill(context);
  cairo_restore(context);
  if (cairo_status(context) != CAIRO_STATUS_SUCCESS) return fail(engine_error(EIO, "fill a rectangle"));
  return {};
}

Result<void, PlatformError> EngineWriter::draw_text(const Font& font, std::u32string_view text, float size, float x,
                                                    float baseline, bool bold) {
  if (!usable()) return fail(engine_error(EINVAL, "draw a text"));
  if (!(size > 0) || !std::isfinite(size) || !std::isfinite(x) || !std::isfinite(baseline)) {
    return fail(engine_error(EINVAL, "draw a text"));
  }
  try {
    std::vector<PositionedGlyph> positions;
    positions.reserve(text.size());
    const auto& engine_font = static_cast<const EngineFont&>(font);
    if (!engine_font.layout(text, size, positions, nullptr)) return fail(engine_error(EIO, "draw a text"));
    if (positions.empty()) return {};
    const double baseline_y = static_cast<double>(height) - baseline;  // cairo's y runs downwards
    std::vector<cairo_glyph_t> glyphs;
    glyphs.reserve(positions.size());
    for (const PositionedGlyph& glyph : positions) {
      glyphs.push_back(cairo_glyph_t{glyph.index, x + glyph.x, baseline_y});
    }
    cairo_save(context);
    cairo_set_font_face(context, engine_font.cairo_face);
    cairo_set_font_size(context, size);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(context, options);
    cairo_font_options_destroy(options);
    cairo_set_source_rgb(context, 0, 0, 0);
    if (bold) {
      cairo_glyph_path(context, glyphs.data(), static_cast<int>(glyphs.size()));
      cairo_fill_preserve(context);
      cairo_set_line_width(context, kBoldStrokeWidth);
      cairo_stroke(context);
    } else {
      cairo_show_glyphs(context, glyphs.data(), static_cast<int>(glyphs.size()));
    }
    cairo_restore(context);
    if (cairo_status(context) != CAIRO_STATUS_SUCCESS) return fail(engine_error(EIO, "draw a text"));
    return {};
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "draw a text"));
  }
}

Result<std::string, PlatformError> EngineWriter::save() {
  if (!usable()) return fail(engine_error(EINVAL, "save a PDF page"));
  saved = true;
  cairo_destroy(context);
  context = nullptr;
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  if (status != CAIRO_STATUS_SUCCESS || write_failed) {
    return fail(engine_error(write_failed ? ENOMEM : EIO, "save a PDF page"));
  }
  try {
    for (std::size_t index = 0; index < images.size(); ++index) {
      if (!splice_image(bytes, index, images[index])) {
        return fail(engine_error(EIO, "save a PDF page"));
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(engine_error(ENOMEM, "save a PDF page"));
  }
  return std::move(bytes);
}

class ModuleEngine final : public pdf_module::Engine {
 public:
  Result<std::unique_ptr<Document>, PlatformError> load_document(std::string_view bytes) override {
    return platform::load_document(bytes);
  }
  Result<std::unique_ptr<Font>, PlatformError> load_font(std::string_view bytes, std::shared_ptr<const void> keeper,
                                                         std::string_view family) override {
    return platform::load_font(bytes, std::move(keeper), family);
  }
  Result<std::unique_ptr<PageWriter>, PlatformError> create_writer(float width_pt, float height_pt) override {
    return platform::create_writer(width_pt, height_pt);
  }
};

}  // namespace
}  // namespace brenvia::platform

extern "C" __attribute__((visibility("default"))) brenvia::platform::pdf_module::Engine* pdf_engine_entry() {
  static brenvia::platform::ModuleEngine engine;
  return &engine;
}
