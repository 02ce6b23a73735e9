/*
 * Builds a one-page PDF 1.4 file that shows a raster as an 8-bit grey image stretched over the
 * whole page. The page size in points comes from the pixel counts and the two DPI values. The five
 * objects are written in a fixed order, each one's byte offset recorded as it starts, and then the
 * cross-reference table and trailer are built from those offsets. Any size check that fails, and
 * any allocation failure, ends as BACKEND_REQUEST_REJECTED.
 */
#include "agent-render/raster_pdf_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>
#include <string_view>

namespace brenvia::render {
namespace {

constexpr std::uint32_t kMaxSide = 12000;
constexpr std::size_t kMaxPixelBytes = 83886080;
constexpr std::size_t kMaxFileBytes = 20971520;
// The largest offset that fits the ten-digit field of a cross-reference entry; a longer number
// would break the table's fixed width.
constexpr std::uint64_t kMaxOffset = 9999999999ULL;

AgentError rejected() { return AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED); }

// Fixed-point text with five decimals, correctly rounded from the double's exact value. to_chars, unlike
// printf, ignores the process's locale, whose decimal separator may be a comma.
std::string fixed5(double value) {
  std::array<char, 64> buffer{};
  // For 1000 px at 254 dpi the page is 283.4645669… points, written as "283.46457"; the largest
  // page here, 12000 px at 1 dpi, is 864000 points, so 64 bytes is plenty.
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 5);
  return std::string(buffer.data(), written.ptr);
}

}  // namespace

Result<std::string, AgentError> write_raster_pdf(const LabelRaster& raster) {
  const std::uint32_t width = raster.width;
  const std::uint32_t height = raster.height;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return fail(rejected());
  if (raster.dpi_x == 0 || raster.dpi_y == 0) return fail(rejected());
  const std::size_t pixel_count = static_cast<std::size_t>(width) * height;
  // The buffer must hold exactly 4 bytes per pixel, so every index read in the grey loop below
  // lies inside it.
  if (raster.pixels.size() > kMaxPixelBytes || raster.pixels.size() != pixel_count * 4) return fail(rejected());

  // Points are pixels × 72 / dpi: 812 px at 203 dpi give a 288-point side.
  const double page_width = static_cast<double>(width) * 72.0 / raster.dpi_x;
  const double page_height = static_cast<double>(height) * 72.0 / raster.dpi_y;
  // The `!(x > 0)` form also rejects NaN, which plain `x <= 0` would let through.
  if (!std::isfinite(page_width) || !std::isfinite(page_height) || !(page_width > 0) || !(page_height > 0)) {
    return fail(rejected());
  }
  // The grey plane alone may exceed the output cap; refuse before building it.
  if (pixel_count > kMaxFileBytes) return fail(rejected());

  try {
    const std::string pw = fixed5(page_width);
    const std::string ph = fixed5(page_height);
    // The content stream scales the unit image square to the full page with `cm`, draws Im0, and
    // restores the graphics state.
    const std::string content = "q\n" + pw + " 0 0 " + ph + " 0 0 cm\n/Im0 Do\nQ\n";

    std::string file;
    file.reserve(pixel_count + 1024);
    file += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::array<std::uint64_t, 6> offsets{};
    // Records each object's start offset before its header is written; the cross-reference table
    // later points there. Slot 0 stays unused for the free entry.
    auto begin_object = [&](int number) {
      offsets[static_cast<std::size_t>(number)] = file.size();
      file += std::to_string(number);
      file += " 0 obj\n";
    };
    constexpr std::string_view kEndObject = "\nendobj\n";

    begin_object(1);
    file += "<< /Type /Catalog /Pages 2 0 R >>";
    file += kEndObject;
    begin_object(2);
    file += "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    file += kEndObject;
    begin_object(3);
    file += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + pw + " " + ph +
            "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>";
    file += kEndObject;
    begin_object(4);
    file += "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
            std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
            std::to_string(pixel_count) + " >>\nstream\n";
    // The grey plane is written in place after a resize, which avoids a second copy of the largest
    // part of the file. It keeps only byte 0 (red) of each pixel and drops green, blue and alpha.
    // Its /Length is pixel_count, so it matches the stream exactly.
    const std::size_t plane_start = file.size();
    file.resize(plane_start + pixel_count);
    const std::uint8_t* pixel = raster.pixels.data();
    char* grey = file.data() + plane_start;
    for (std::size_t index = 0; index < pixel_count; ++index) grey[index] = static_cast<char>(pixel[index * 4]);
    file += "\nendstream";
    file += kEndObject;
    begin_object(5);
    file += "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream";
    file += kEndObject;

    const std::uint64_t xref_offset = file.size();
    // Six entries: object 0 is the head of the free list, and objects 1 to 5 follow in number
    // order.
    file += "xref\n0 6\n0000000000 65535 f \n";
    for (std::size_t number = 1; number <= 5; ++number) {
      if (offsets[number] > kMaxOffset) return fail(rejected());
      std::array<char, 32> line{};
      // Each entry is exactly 20 bytes, as the fixed-width table format requires.
      std::snprintf(line.data(), line.size(), "%010llu 00000 n \n", static_cast<unsigned long long>(offsets[number]));
      file += line.data();
    }
    file += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
    // The grey plane was checked earlier, but the headers and table can still push the file over
    // the cap.
    if (file.size() > kMaxFileBytes) return fail(rejected());
    return file;
  } catch (const std::bad_alloc&) {
    return fail(rejected());
  }
}

}  // namespace brenvia::render
