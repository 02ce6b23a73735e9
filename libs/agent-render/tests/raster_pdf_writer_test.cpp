/*
 * Tests write_raster_pdf, which turns an RGBA LabelRaster into a one-page PDF whose page is an
 * 8-bit gray image sized by the raster's dpi. raster_of builds white inputs that each test then
 * draws on. The tests pin the exact bytes and cross-reference offsets of a one-pixel file, the
 * page size in points, the size and buffer checks and the output cap. They also check that one
 * raster always gives the same bytes, and that both rasterize_pdf_page and poppler's pdftoppm read
 * those bytes back.
 */
#include "agent-render/raster_pdf_writer.hpp"

#include "agent-platform/process.hpp"
#include "agent-render/label_renderer.hpp"
#include "pdf_fixtures.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brenvia::render {
namespace {

// Every pixel starts white and opaque (all four bytes 255). The byte count is multiplied in
// std::size_t rather than in 32-bit arithmetic.
LabelRaster raster_of(std::uint32_t width, std::uint32_t height, std::uint16_t dpi_x = 203,
                      std::uint16_t dpi_y = 203) {
  LabelRaster raster;
  raster.width = width;
  raster.height = height;
  raster.dpi_x = dpi_x;
  raster.dpi_y = dpi_y;
  raster.pixels.assign(std::size_t{width} * height * 4, 255);
  return raster;
}

// Only meaningful on a failed result, since it reads error() without checking.
AgentErrorCode code_of(const Result<std::string, AgentError>& result) { return result.error().code; }

TEST(RasterPdfWriter, OnePixelAt72DpiGivesTheExactFile) {
  // At 72 dpi one pixel is one point, so the MediaBox is 1 × 1 and the cm matrix scales by 1. The
  // image stream holds the single uncompressed byte 0x7F, one gray byte for the RGBA pixel.
  LabelRaster raster = raster_of(1, 1, 72, 72);
  raster.pixels = {0x7F, 1, 2, 3};
  auto pdf = write_raster_pdf(raster);
  ASSERT_TRUE(pdf);
  const std::string content = "q\n1.00000 0 0 1.00000 0 0 cm\n/Im0 Do\nQ\n";
  // A 9-byte version line plus a 6-byte binary comment line put the first object at offset 15.
  std::string expected = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  auto object = [&](int number, const std::string& body) {
    offsets.push_back(expected.size());
    expected += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1.00000 1.00000] /Resources << /XObject << /Im0 4 0 R >> "
            ">> /Contents 5 0 R >>");
  object(4, "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
            "/Length 1 >>\nstream\n\x7F\nendstream");
  object(5, "<< /Length 39 >>\nstream\n" + content + "endstream");
  EXPECT_EQ(content.size(), 39u);
  // Offsets written out literally, so a wrong computation in both places cannot agree.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{15, 64, 121, 259, 403}));
  // The xref section starts at byte 491, the number after startxref, and lists the offsets above.
  expected += "xref\n0 6\n0000000000 65535 f \n0000000015 00000 n \n0000000064 00000 n \n0000000121 00000 n \n"
              "0000000259 00000 n \n0000000403 00000 n \ntrailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n491\n%%EOF\n";
  EXPECT_EQ(*pdf, expected);
  EXPECT_EQ(pdf->substr(491, 4), "xref");
  // Each recorded offset must land on the first character of an object number.
  for (std::size_t offset : offsets) EXPECT_EQ(pdf->substr(offset, 1).find_first_of("12345"), 0u);
}

TEST(RasterPdfWriter, PageSizeComesFromPixelsAndDpi) {
  // 1795 px at 600 dpi is 1795 × 72 / 600 = 215.4 pt, and 3071 px gives 368.52 pt. The same values
  // scale the image in the content stream.
  auto pdf = write_raster_pdf(raster_of(1795, 3071, 600, 600));
  ASSERT_TRUE(pdf);
  EXPECT_NE(pdf->find("/MediaBox [0 0 215.40000 368.52000]"), std::string::npos);
  EXPECT_NE(pdf->find("q\n215.40000 0 0 368.52000 0 0 cm\n"), std::string::npos);
}

TEST(RasterPdfWriter, RefusesRastersOutsideItsLimits) {
  // Each side may be at most 12000 pixels. Zero height, a zero dpi on either axis and a buffer one
  // byte short of width × height × 4 all get the same code.
  EXPECT_TRUE(write_raster_pdf(raster_of(12000, 1)));
  EXPECT_EQ(code_of(write_raster_pdf(raster_of(12001, 1))), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(code_of(write_raster_pdf(raster_of(1, 12001))), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(code_of(write_raster_pdf(raster_of(5, 0))), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(code_of(write_raster_pdf(raster_of(5, 5, 203, 0))), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(code_of(write_raster_pdf(raster_of(5, 5, 0, 203))), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  LabelRaster short_buffer = raster_of(5, 5);
  short_buffer.pixels.pop_back();
  EXPECT_EQ(code_of(write_raster_pdf(short_buffer)), AgentErrorCode::BACKEND_REQUEST_REJECTED);
  // Exactly 80 MiB of pixel bytes passes the input checks, but the file would exceed 20 MiB.
  auto too_big = write_raster_pdf(raster_of(4096, 5120));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  // At one gray byte per pixel, 4096 × 5120 already needs 20,971,520 image bytes, the whole cap
  // before any PDF structure. 4000 × 5000 needs 20,000,000 bytes and leaves 971,520 for the rest.
  auto largest = write_raster_pdf(raster_of(4000, 5000));
  ASSERT_TRUE(largest);
  EXPECT_LE(largest->size(), 20971520u);
}

TEST(RasterPdfWriter, TheSameRasterGivesTheSameBytesThatOtherReadersRead) {
  LabelRaster raster = raster_of(300, 200, 150, 150);
  // Blacks out the RGB bytes of a 100 × 100 square at x 100–199, y 50–149, leaving alpha at 255.
  for (std::uint32_t y = 50; y < 150; ++y) {
    for (std::uint32_t x = 100; x < 200; ++x) {
      std::fill_n(&raster.pixels[(std::size_t{y} * 300 + x) * 4], 3, std::uint8_t{0});
    }
  }
  auto first = write_raster_pdf(raster);
  auto second = write_raster_pdf(raster);
  ASSERT_TRUE(first && second);
  // Two writes must match byte for byte, so the output may depend on nothing but the raster.
  EXPECT_EQ(*first, *second);

  // Our own rasterizer reads it back at its resolution.
  LabelRenderer renderer = renderer_bind(testing::test_font_path());
  auto back = rasterize_pdf_page(renderer, *first, 150, 150);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 300u);
  EXPECT_EQ(back->height, 200u);
  // Exactly the 10,000 pixels of the square must come back dark after reading at the writing dpi.
  EXPECT_EQ(testing::count_dark(back->pixels, 300, 0, 0, 300, 200), 100u * 100u);

  // And so does poppler's command-line tool.
  test_peers::TempFolder folder("brenvia-writer");
  const auto input = folder.path() / "preview.pdf";
  std::ofstream(input, std::ios::binary) << *first;
  platform::ProcessOptions options;
  // With -gray, pdftoppm writes the first page as page-1.pgm. An empty standard error means the
  // tool printed no complaint about the file.
  options.arguments = {"-r", "150", "-gray", input.string(), (folder.path() / "page").string()};
  auto run = platform::run_process("/usr/bin/pdftoppm", options, std::chrono::seconds(60));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success()) << run->standard_error.text;
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "page-1.pgm"));
  EXPECT_TRUE(run->standard_error.text.empty()) << run->standard_error.text;
}

}  // namespace
}  // namespace brenvia::render
