// The CUPS printer back end against the private cupsd: probes in every queue state, labels printed and followed
// to PRINTED with the back end's file read back pixel for pixel, refusals that leave no job, job states.
#include "agent-windows/printer_job.hpp"

#include "cups_queues_test_support.hpp"
#include "peers/sf_print_profile.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brenvia::windows {
namespace {

using testing::shared_cups;
using test_peers::sf_template_profile;

// The 76 x 130 mm form of the label queues and a larger one.
PrinterPaperFormV1 label_form() { return {256, "custom_76x130mm_76x130mm", 760, 1300, std::nullopt}; }
// At 203 dpi the label form is 607 x 1039 dots (76 / 25.4 * 203 ≈ 607.4 and 130 / 25.4 * 203 ≈
// 1039.0), the raster size the tests use; at 300 dpi this 100 x 150 mm form rounds to 1181 x 1772
// dots.
PrinterPaperFormV1 large_form() { return {257, "om_small-photo_100x150mm", 1000, 1500, std::nullopt}; }


// Error text for assertion output: the code's name, a space, then the message, or nothing after
// the space when there is no message.
std::string describe(const AgentError& error) {
  return std::string(agent_error_code_text(error.code)) + " " + error.message.value_or("");
}

// Pixels are four bytes each, row after row; the three colour bytes get one grey value and the
// fourth gets 0. The size_t cast keeps the offset arithmetic out of 32-bit range for large
// rasters.
void set_pixel(LabelRaster& raster, std::uint32_t x, std::uint32_t y, std::uint8_t value) {
  std::uint8_t* pixel = raster.pixels.data() + (static_cast<std::size_t>(y) * raster.width + x) * 4;
  pixel[0] = pixel[1] = pixel[2] = value;
  pixel[3] = 0;
}

// Reads only the first byte, which equals the grey value because every pixel these helpers write
// has three equal colour bytes.
std::uint8_t pixel_at(const LabelRaster& raster, std::uint32_t x, std::uint32_t y) {
  return raster.pixels[(static_cast<std::size_t>(y) * raster.width + x) * 4];
}

// A white label with a black 50 x 30 block at its top-left corner and a black diagonal.
LabelRaster label_raster(std::uint32_t width, std::uint32_t height, float width_mm = 76, float height_mm = 130,
                         std::uint16_t dpi = 203) {
  LabelRaster raster;
  raster.width = width;
  raster.height = height;
  raster.page_width_mm = width_mm;
  raster.page_height_mm = height_mm;
  raster.dpi_x = dpi;
  raster.dpi_y = dpi;
  // Every byte starts at 0xFF; the loop then blackens the block and the diagonal and zeroes the
  // fourth byte of the rest, so every pixel ends with 0 there.
  raster.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0xFF);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The diagonal takes column y * width / height in each row; for a 304 x 520 raster, row 519
      // gives 157776 / 520 = 303, the last column, so it runs from corner to corner.
      if ((x < 50 && y < 30) || x == y * width / height) set_pixel(raster, x, y, 0);
      else raster.pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3] = 0;
    }
  }
  return raster;
}

// One grey byte per pixel, the integer mean of the three colour bytes, in the same row order; this
// is the form the decoded printed pixels are compared against.
std::vector<std::uint8_t> gray_of(const LabelRaster& page) {
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(page.width) * page.height);
  for (std::size_t i = 0; i < gray.size(); ++i) {
    gray[i] = static_cast<std::uint8_t>((page.pixels[i * 4] + page.pixels[i * 4 + 1] + page.pixels[i * 4 + 2]) / 3);
  }
  return gray;
}

class PrinterJobTest : public ::testing::Test {
 protected:
  // Every test needs the shared scheduler, and a null one stops the test here; cups_ is only
  // borrowed, never owned.
  void SetUp() override { ASSERT_NE(cups_ = shared_cups(), nullptr); }

  // Follows the job until it is no longer PENDING.
  Result<SpoolerJobState, AgentError> settled(std::string_view queue, const std::string& id) const {
    // Reading once before the wait gives state a value; the wait ends on an error as well as on a
    // settled state, and the last reading is returned either way.
    Result<SpoolerJobState, AgentError> state = backend_.query_spooler_job_state(queue, id);
    testing::eventually([&] {
      state = backend_.query_spooler_job_state(queue, id);
      return !state || *state != SpoolerJobState::PENDING;
    });
    return state;
  }

  std::optional<testing::DecodedPwgPage> printed_page(const std::string& id) const {
    // The id must be the scheduler's decimal job number, since stoul throws on anything else; an
    // empty result means the spooled file did not decode as a page.
    return testing::decode_pwg(testing::read_bytes(cups_->job_file(static_cast<std::uint32_t>(std::stoul(id)))));
  }

  brenvia::testing::CupsServer* cups_ = nullptr;
  // The catalog sources show a connected label printer, so the usb queues can probe as ready.
  CupsPrinterBackend backend_{default_catalog_sources(testing::sysfs_with_label_printer())};
};

TEST_F(PrinterJobTest, LabelPrintsAsOneNamedJobWhoseRasterIsThePageImage) {
  const LabelRaster raster = label_raster(607, 1039);
  const auto form = label_form();
  const auto profile = sf_template_profile(form);
  // The page image is built first so the spooled file can be compared with what the back end lays
  // out for the same request.
  auto page = backend_.layout_print_page("Label76", form, 203, 203, profile, raster);
  ASSERT_TRUE(page) << describe(page.error());
  EXPECT_EQ(page->width, 607u);
  EXPECT_EQ(page->height, 1039u);
  // (0, 0) lies in the black block and (60, 10) just right of its 50 columns, so the 607 x 1039
  // raster lands on the page one to one.
  EXPECT_EQ(pixel_at(*page, 0, 0), 0);
  EXPECT_EQ(pixel_at(*page, 60, 10), 0xFF);

  auto id = backend_.print_label_raster("Label76", form, 203, 203, profile, raster);
  ASSERT_TRUE(id) << describe(id.error());
  // The scheduler's error log is shown only when the job does not reach PRINTED.
  EXPECT_EQ(settled("Label76", *id).value(), SpoolerJobState::PRINTED) << cups_->error_log();

  auto printed = printed_page(*id);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->width, 607u);
  EXPECT_EQ(printed->height, 1039u);
  EXPECT_EQ(printed->x_dpi, 203u);
  EXPECT_EQ(printed->y_dpi, 203u);
  EXPECT_EQ(printed->color_space, 18u);  // sGray
  // Every byte of the spooled raster must equal the page image's grey, so nothing changed between
  // layout and spool.
  EXPECT_TRUE(printed->pixels == gray_of(*page)) << "the printed raster differs from the page image";

  // The test scheduler stores each job's title and options as job-<id>.title and job-<id>.options
  // in its output folder.
  const auto stem = cups_->output_folder() / ("job-" + *id);
  EXPECT_EQ(testing::read_text(stem.string() + ".title"), "Brenvia TEST PRINT");
  EXPECT_NE(testing::read_text(stem.string() + ".options").find("print-scaling=none"), std::string::npos);
}

TEST_F(PrinterJobTest, PageImageTurnsScalesAndPlacesTheLabel) {
  // Half the pixels of the label: each source pixel covers about two page pixels each way.
  LabelRaster raster = label_raster(304, 520);
  auto profile = sf_template_profile(label_form());
  auto page = backend_.layout_print_page("Label76", label_form(), 203, 203, profile, raster);
  ASSERT_TRUE(page);
  // The sample points straddle the block's edges: x 99 maps to source column 30096 / 607 = 49
  // (black) and x 100 to column 50 (white); y 59 maps to row 29 and y 60 to row 30, the first
  // white row.
  for (std::uint32_t y : {0u, 1u, 59u, 60u, 61u, 700u, 1038u}) {
    for (std::uint32_t x : {0u, 1u, 99u, 100u, 101u, 300u, 606u}) {
      EXPECT_EQ(pixel_at(*page, x, y), pixel_at(raster, x * 304 / 607, y * 520 / 1039)) << x << "," << y;
    }
  }
  // Turned half a turn, the block lands at the bottom-right corner.
  profile.rotation_degrees = 180;
  auto turned = backend_.layout_print_page("Label76", label_form(), 203, 203, profile, raster);
  ASSERT_TRUE(turned);
  // (606, 1038) is the block's far corner after the turn; 200 columns in from the right is past
  // the roughly 100 columns (50 * 607 / 304) the block covers, and (0, 500) misses both block and
  // diagonal.
  EXPECT_EQ(pixel_at(*turned, 606, 1038), 0);
  EXPECT_EQ(pixel_at(*turned, 0, 500), 0xFF);
  EXPECT_EQ(pixel_at(*turned, 606 - 200, 1038 - 10), 0xFF);

  // 100 x 150 mm at 300 dpi: the whole physical page, its size in millimetres and the asked resolution.
  auto large = backend_.layout_print_page("Label76", large_form(), 300, 300, sf_template_profile(large_form()),
                                          label_raster(1181, 1772, 100, 150, 300));
  // 1181 x 1772 is 100 x 150 mm at 300 dpi rounded (1181.1 and 1771.7); the page keeps those dots
  // and works its millimetres back from them, 1181 * 25.4 / 300 ≈ 99.99, not the form's 100.
  ASSERT_TRUE(large) << describe(large.error());
  EXPECT_EQ(large->width, 1181u);
  EXPECT_EQ(large->height, 1772u);
  EXPECT_FLOAT_EQ(large->page_width_mm, static_cast<float>(1181 * 25.4 / 300));
  EXPECT_FLOAT_EQ(large->page_height_mm, static_cast<float>(1772 * 25.4 / 300));
  EXPECT_EQ(large->dpi_x, 300);
}

TEST_F(PrinterJobTest, LabelReachingAboveThePagePrintsClippedButHasNoPreview) {
  const LabelRaster raster = label_raster(607, 1039);
  auto profile = sf_template_profile(label_form());
  profile.offset_y_tenths_mm = -50;  // 5 mm up: 40 rows above the page
  auto page = backend_.layout_print_page("Label76", label_form(), 203, 203, profile, raster);
  // A page reaching above the top gets no preview image, yet the print below still goes through
  // with the part above cut off.
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));

  auto id = backend_.print_label_raster("Label76", label_form(), 203, 203, profile, raster);
  ASSERT_TRUE(id) << describe(id.error());
  EXPECT_EQ(settled("Label76", *id).value(), SpoolerJobState::PRINTED);
  auto printed = printed_page(*id);
  ASSERT_TRUE(printed.has_value());
  // Page row 0 is label row 40; the last 40 rows are blank.
  for (std::uint32_t x = 0; x < 607; ++x) {
    ASSERT_EQ(printed->pixels[x], pixel_at(raster, x, 40)) << x;
    ASSERT_EQ(printed->pixels[static_cast<std::size_t>(1038) * 607 + x], 0xFF) << x;
  }
}

TEST_F(PrinterJobTest, RefusedRequestsLeaveNoJob) {
  const LabelRaster raster = label_raster(607, 1039);
  const auto form = label_form();
  // This job's number is the baseline that later shows the refusals made no job.
  auto first = backend_.print_label_raster("Label76", form, 203, 203, sf_template_profile(form), raster);
  ASSERT_TRUE(first);

  auto turned_90 = sf_template_profile(form);
  turned_90.rotation_degrees = 90;
  auto queue_idle = sf_template_profile(form);
  queue_idle.completion_mode = PrintCompletionModeV1::QUEUE_IDLE;
  auto pushed_right = sf_template_profile(form);
  pushed_right.offset_x_tenths_mm = 50;
  // The Office queue's driver page is 4 x 6 in; this form names that size but gives 100 x 150 mm.
  const PrinterPaperFormV1 four_by_six{257, "na_index-4x6_4x6in", 1000, 1500, std::nullopt};
  struct Refusal {
    const char* name;
    std::string queue;
    PrinterPaperFormV1 form;
    std::uint16_t dpi;
    PrintTemplateProfileV1 profile;
    LabelRaster raster;
    // The exact text the error must carry; most refusals carry none.
    std::optional<std::string> message;
  };
  // Each row breaks one thing in an otherwise valid request. The 600 dpi row brings a 600 dpi
  // raster so only the resolution is at fault; the 4 x 6 row uses 812 x 1218, which is 4 x 6 in at
  // 203 dpi, and its message gives the driver's page as 4 * 254 = 1016 by 6 * 254 = 1524 tenths of
  // a millimetre against the form's 1000 x 1500; pushed_right moves the label 5 mm right.
  const Refusal refusals[] = {
      {"rotation 90", "Label76", form, 203, turned_90, raster, std::nullopt},
      {"queue-idle completion", "Label76", form, 203, queue_idle, raster, std::nullopt},
      {"resolution not offered", "Label76", form, 600, sf_template_profile(form), label_raster(607, 1039, 76, 130, 600),
       std::nullopt},
      {"paper not offered", "Label76", {300, "x", 760, 1300, std::nullopt}, 203,
       sf_template_profile({300, "x", 760, 1300, std::nullopt}), raster, std::nullopt},
      {"driver's page is 4 x 6 in", "Office", four_by_six, 203, sf_template_profile(four_by_six),
       label_raster(812, 1218, 100, 150), std::string("PAPER_SIZE_MISMATCH_1016X1524")},
      {"label too wide", "Label76", form, 203, pushed_right, raster, std::string("PAGE_TOO_WIDE_W759_MAX87")},
      {"queue not accepting", "Offline", form, 203, sf_template_profile(form), raster, std::nullopt},
      {"no such queue", "NoSuchQueue", form, 203, sf_template_profile(form), raster, std::nullopt},
      {"blank queue name", " ", form, 203, sf_template_profile(form), raster, std::nullopt},
  };
  for (const Refusal& r : refusals) {
    auto id = backend_.print_label_raster(r.queue, r.form, r.dpi, r.dpi, r.profile, r.raster);
    ASSERT_FALSE(id) << r.name;
    EXPECT_EQ(id.error().code, AgentErrorCode::PRINTER_UNAVAILABLE) << r.name;
    EXPECT_EQ(id.error().message, r.message) << r.name;
  }
  // The scheduler numbers jobs one by one: none was made in between.
  auto next = backend_.print_label_raster("Label76", form, 203, 203, sf_template_profile(form), raster);
  ASSERT_TRUE(next);
  // Job numbers rise by one per job, so next being first + 1 shows the refusals in between created
  // nothing.
  EXPECT_EQ(std::stoul(*next), std::stoul(*first) + 1);
  EXPECT_EQ(settled("Label76", *next).value(), SpoolerJobState::PRINTED);
}

TEST_F(PrinterJobTest, FailureAfterTheJobExistsCancelsIt) {
  // Noise does not compress: the document passes the scheduler's request limit after the job was created.
  LabelRaster raster = label_raster(1181, 1772, 100, 150, 300);
  // A fixed seed makes the noise, and so the document's size, the same on every run; each pixel is
  // black or white by one random bit.
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < raster.height; ++y) {
    for (std::uint32_t x = 0; x < raster.width; ++x) set_pixel(raster, x, y, (random() & 1) ? 0 : 0xFF);
  }
  auto first = backend_.print_label_raster("Label76", label_form(), 203, 203, sf_template_profile(label_form()),
                                           label_raster(607, 1039));
  ASSERT_TRUE(first);
  auto id = backend_.print_label_raster("Label76", large_form(), 300, 300, sf_template_profile(large_form()), raster);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN));
  // The failed request's job took the number after first; it must end FAILED and leave no spooled
  // file.
  const std::string created = std::to_string(std::stoul(*first) + 1);
  EXPECT_EQ(settled("Label76", created).value(), SpoolerJobState::FAILED);
  EXPECT_FALSE(std::filesystem::exists(cups_->job_file(static_cast<std::uint32_t>(std::stoul(created)))));
}

TEST_F(PrinterJobTest, JobOnAStoppedQueueStaysPendingAndFailsWhenCancelled) {
  auto id = backend_.print_label_raster("Paused", label_form(), 203, 203, sf_template_profile(label_form()),
                                        label_raster(607, 1039));
  ASSERT_TRUE(id) << describe(id.error());
  // The Paused queue takes the job but does not print it, so the job stays PENDING while the queue
  // probes as unavailable.
  EXPECT_EQ(backend_.query_spooler_job_state("Paused", *id).value(), SpoolerJobState::PENDING);
  EXPECT_EQ(backend_.probe_printer_queue_state("Paused").value(), PrinterQueueState::UNAVAILABLE);
  // cancel names a job as queue-id.
  ASSERT_TRUE(cups_->run({"cancel", "Paused-" + *id}));
  EXPECT_EQ(settled("Paused", *id).value(), SpoolerJobState::FAILED);
}

TEST_F(PrinterJobTest, JobStateOfTextsThatAreNoJobIsUnknown) {
  auto id = backend_.print_label_raster("Label76", label_form(), 203, 203, sf_template_profile(label_form()),
                                        label_raster(607, 1039));
  ASSERT_TRUE(id);
  EXPECT_EQ(settled("Label76", *id).value(), SpoolerJobState::PRINTED);
  // Only a plain decimal job number of this queue counts: zero, a leading zero, signs, letters, an
  // empty text, 4294967296 (one past the largest 32-bit value), a trailing space and a number with
  // no job all give PRINT_RESULT_UNKNOWN.
  for (std::string_view text : {"0", "007", "-1", "+5", "abc", "", "4294967296", "12 ", "99999"}) {
    auto state = backend_.query_spooler_job_state("Label76", text);
    ASSERT_FALSE(state) << text;
    EXPECT_EQ(state.error(), AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN)) << text;
  }
  // Another queue's job, and a queue that does not exist.
  EXPECT_EQ(backend_.query_spooler_job_state("Held", *id).error().code, AgentErrorCode::PRINT_RESULT_UNKNOWN);
  // A missing queue gives the same unknown result, not a separate error.
  EXPECT_EQ(backend_.query_spooler_job_state("NoSuchQueue", *id).error().code, AgentErrorCode::PRINT_RESULT_UNKNOWN);
}

TEST_F(PrinterJobTest, ProbeAnswersForEveryQueueState) {
  // While a job of another test is still printing the queue is busy; wait for the scheduler to finish it.
  ASSERT_TRUE(testing::eventually([&] {
    auto state = backend_.probe_printer_queue_state("Label76");
    return state && *state == PrinterQueueState::READY;
  }));
  // Names match without regard to case but are not trimmed; an empty or unknown name still gets an
  // answer, UNAVAILABLE, rather than an error.
  const std::pair<std::string_view, PrinterQueueState> cases[] = {
      {"Label76", PrinterQueueState::READY},    {"lABEL76", PrinterQueueState::READY},
      {"NoSerial", PrinterQueueState::READY},   {" Label76", PrinterQueueState::UNAVAILABLE},
      {"Label76 ", PrinterQueueState::UNAVAILABLE}, {"", PrinterQueueState::UNAVAILABLE},
      {"Paused", PrinterQueueState::UNAVAILABLE},   {"Offline", PrinterQueueState::UNAVAILABLE},
      {"FileQ", PrinterQueueState::UNAVAILABLE},    {"NetQ", PrinterQueueState::UNAVAILABLE},
      {"NoSuchQueue", PrinterQueueState::UNAVAILABLE},
  };
  for (const auto& [name, expected] : cases) {
    auto state = backend_.probe_printer_queue_state(name);
    ASSERT_TRUE(state) << name;
    EXPECT_EQ(*state, expected) << "'" << name << "'";
  }

  // A held job keeps the queue busy until it is gone.
  ASSERT_TRUE(cups_->run({"lp", "-d", "Held", "-H", "indefinite", "-t", "held", "/etc/hostname"}));
  // lp -H indefinite holds the job, so Held probes BUSY though nothing prints; /etc/hostname
  // serves only as a readable file to submit.
  EXPECT_EQ(backend_.probe_printer_queue_state("Held").value(), PrinterQueueState::BUSY);
  ASSERT_TRUE(cups_->run({"cancel", "-a", "Held"}));
  // Once every job is cancelled and gone the queue returns to READY.
  EXPECT_TRUE(testing::eventually([&] {
    auto state = backend_.probe_printer_queue_state("Held");
    return state && *state == PrinterQueueState::READY;
  }));

  // Without the connected device no usb queue is a printer that can be ready.
  CupsPrinterBackend unplugged(default_catalog_sources(testing::sysfs_without_devices()));
  EXPECT_EQ(unplugged.probe_printer_queue_state("Label76").value(), PrinterQueueState::UNAVAILABLE);

  // A scheduler that cannot be read is an error, not an answer.
  auto sources = default_catalog_sources(testing::sysfs_with_label_printer());
  // Only the queue listing is swapped for one that fails like a refused connection; the other
  // sources stay as for the label printer.
  sources.queues = [](std::size_t) -> Result<std::vector<platform::SpoolerQueueInfo>, platform::PlatformError> {
    return fail(platform::PlatformError{ECONNREFUSED, "connect"});
  };
  auto broken = CupsPrinterBackend(sources).probe_printer_queue_state("Label76");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
}

// validate_print_request is checked without the scheduler: the valid request passes, then each row
// changes one part of a fresh copy and must be refused.
TEST(PrintRequestCheckTest, EveryRuleRefusesWithoutMessage) {
  const auto form = label_form();
  const LabelRaster raster = label_raster(60, 100);
  // valid() builds a new tuple on each call, so one row's edit never carries into the next.
  auto valid = [&] { return std::tuple{std::string("Label76"), form, std::uint16_t{203}, sf_template_profile(form), raster}; };
  using Edit = std::function<void(std::string&, PrinterPaperFormV1&, std::uint16_t&, PrintTemplateProfileV1&,
                                  LabelRaster&)>;
  // Edits keep the other rules met: the resolution row moves the raster dpi too, the wide form
  // moves the profile width too, and the raster rows size pixels to width * height * 4 (5000 *
  // 5000 * 4 = 100,000,000; 12001 * 1 * 4 = 48004) so only the size limit breaks.
  const std::pair<const char*, Edit> cases[] = {
      {"name of 257 bytes", [](auto& q, auto&, auto&, auto&, auto&) { q.assign(257, 'a'); }},
      {"blank name", [](auto& q, auto&, auto&, auto&, auto&) { q = " \t"; }},
      {"paper id differs", [](auto&, auto&, auto&, auto& p, auto&) { p.paper_id = 257; }},
      {"profile width absent", [](auto&, auto&, auto&, auto& p, auto&) { p.paper_width_tenths_mm.reset(); }},
      {"profile height differs", [](auto&, auto&, auto&, auto& p, auto&) { p.paper_height_tenths_mm = 1301; }},
      {"resolution 601", [](auto&, auto&, auto& d, auto&, auto& r) { d = 601; r.dpi_x = r.dpi_y = 601; }},
      {"form wider than 32767",
       [](auto&, auto& f, auto&, auto& p, auto&) { f.width_tenths_mm = 32768; p.paper_width_tenths_mm = 32768; }},
      {"landscape", [](auto&, auto&, auto&, auto& p, auto&) { p.orientation = PrintOrientationV1::LANDSCAPE; }},
      {"rotation 90", [](auto&, auto&, auto&, auto& p, auto&) { p.rotation_degrees = 90; }},
      {"scale 49", [](auto&, auto&, auto&, auto& p, auto&) { p.scale_percent = 49; }},
      {"horizontal scale 101", [](auto&, auto&, auto&, auto& p, auto&) { p.horizontal_scale_percent = 101; }},
      {"pixel bytes short", [](auto&, auto&, auto&, auto&, auto& r) { r.pixels.pop_back(); }},
      {"raster 5000 x 5000",
       [](auto&, auto&, auto&, auto&, auto& r) { r.width = r.height = 5000; r.pixels.assign(100'000'000, 0xFF); }},
      {"raster wider than 12000",
       [](auto&, auto&, auto&, auto&, auto& r) { r.width = 12001; r.height = 1; r.pixels.assign(48004, 0xFF); }},
      {"raster dpi differs", [](auto&, auto&, auto&, auto&, auto& r) { r.dpi_y = 300; }},
      {"raster size not finite",
       [](auto&, auto&, auto&, auto&, auto& r) { r.page_width_mm = std::numeric_limits<float>::infinity(); }},
      {"queue-idle completion",
       [](auto&, auto&, auto&, auto& p, auto&) { p.completion_mode = PrintCompletionModeV1::QUEUE_IDLE; }},
  };
  {
    auto [queue, f, dpi, profile, r] = valid();
    EXPECT_TRUE(validate_print_request(queue, f, dpi, dpi, profile, r));
  }
  for (const auto& [name, edit] : cases) {
    auto [queue, f, dpi, profile, r] = valid();
    edit(queue, f, dpi, profile, r);
    auto checked = validate_print_request(queue, f, dpi, dpi, profile, r);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE)) << name;
  }
}

}  // namespace
}  // namespace brenvia::windows
