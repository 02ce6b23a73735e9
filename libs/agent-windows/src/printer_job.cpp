/*
 * Prints and previews one label page through CupsPrinterBackend. print_label_raster and
 * layout_print_page both start with prepare_page, which validates the request, derives a device
 * context from the queue's current media list and fits the label with fit_label_on_page. The label
 * is then turned if asked and scaled onto a white canvas the size of the paper. Printing averages
 * that canvas to gray, encodes it as PWG raster and submits it, returning the job id as decimal
 * text; query_spooler_job_state and cancel_spooler_job parse that text back with read_job_id.
 * probe_printer_queue_state reuses the catalog's classification and availability to tell whether a
 * queue can take a job now.
 */
#include "agent-windows/printer_job.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-platform/print_spooler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brenvia::windows {
namespace {

// Failures before any job exists report PRINTER_UNAVAILABLE. Failures about a job id, or a
// submission that left a job behind, report PRINT_RESULT_UNKNOWN.
AgentError unavailable() { return AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE); }
AgentError unknown() { return AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN); }

// Hundredths of a millimetre to device pixels, halves away from zero.
std::int64_t hundredths_to_pixels(std::int64_t hundredths, std::int64_t dpi) noexcept {
  // For example, 21000 hundredths (210 mm) at 300 dpi is 2480.3, which rounds to 2480 px.
  return static_cast<std::int64_t>(std::llround(static_cast<double>(hundredths) * static_cast<double>(dpi) / 2540.0));
}

bool canvas_allowed(std::int64_t width, std::int64_t height) noexcept {
  // The byte product is computed in 64 bits, so two large sides cannot overflow before the
  // comparison with kMaxRasterBytes.
  return width > 0 && height > 0 && width <= kMaxRasterSide && height <= kMaxRasterSide &&
         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 <= kMaxRasterBytes;
}

// The label's pixels turned half a turn: the last pixel first.
std::vector<std::uint8_t> turned(const std::vector<std::uint8_t>& pixels) {
  // Reversing the pixel order of a row-major image is a 180-degree rotation. Each pixel's four
  // bytes keep their order.
  std::vector<std::uint8_t> out(pixels.size());
  const std::size_t count = pixels.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>((count - 1 - i) * 4), 4,
                out.begin() + static_cast<std::ptrdiff_t>(i * 4));
  }
  return out;
}

// A white canvas with the label scaled into the placement at (left, top) by nearest-neighbour sampling; what
// falls outside the canvas is dropped.
std::vector<std::uint8_t> compose_page(const std::vector<std::uint8_t>& label, std::uint32_t label_width,
                                       std::uint32_t label_height, std::int64_t left, std::int64_t top,
                                       const PagePlacement& placement, std::uint32_t canvas_width,
                                       std::uint32_t canvas_height) {
  // Every byte starts at 0xFF, so any area the label does not cover stays white.
  std::vector<std::uint8_t> canvas(static_cast<std::size_t>(canvas_width) * canvas_height * 4, 0xFF);
  for (std::int64_t r = 0; r < placement.height; ++r) {
    const std::int64_t y = top + r;
    if (y < 0 || y >= canvas_height) continue;
    // For a placement 200 rows tall and a label 100 rows tall, r = 0..199 maps to source rows
    // 0,0,1,1,...,99. The index stays below label_height because r is below placement.height.
    const std::uint64_t source_row = static_cast<std::uint64_t>(r) * label_height / static_cast<std::uint64_t>(placement.height);
    for (std::int64_t c = 0; c < placement.width; ++c) {
      const std::int64_t x = left + c;
      if (x < 0 || x >= canvas_width) continue;
      const std::uint64_t source_column =
          static_cast<std::uint64_t>(c) * label_width / static_cast<std::uint64_t>(placement.width);
      const std::size_t from = static_cast<std::size_t>((source_row * label_width + source_column) * 4);
      const std::size_t to = (static_cast<std::size_t>(y) * canvas_width + static_cast<std::size_t>(x)) * 4;
      std::copy_n(label.begin() + static_cast<std::ptrdiff_t>(from), 4, canvas.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return canvas;
}

// Request check, device values and page fit: what printing and the page image share.
struct PreparedPage {
  PrinterDeviceContext dc;
  PagePlacement placement;
};

Result<PreparedPage, AgentError> prepare_page(const PrinterCatalogSources& sources, std::string_view queue_name,
                                              const PrinterPaperFormV1& paper_form, std::uint16_t dpi_x,
                                              std::uint16_t dpi_y, const PrintTemplateProfileV1& profile,
                                              const LabelRaster& raster) {
  if (auto checked = validate_print_request(queue_name, paper_form, dpi_x, dpi_y, profile, raster); !checked) {
    return fail(std::move(checked.error()));
  }
  auto dc = open_printer_dc(sources, queue_name, paper_form, dpi_x, dpi_y);
  if (!dc) return fail(std::move(dc.error()));
  auto placement = fit_label_on_page(raster.page_width_mm, raster.page_height_mm, profile, dc->geometry());
  if (!placement) {
    // When the label does not fit, the diagnosis supplies the message. If it yields no
    // PageFitError, out_of_bounds is reported instead.
    PageFitDiagnosis diagnosis = diagnose_page_fit(raster.page_width_mm, raster.page_height_mm, profile, dc->geometry());
    const PageFitError* error = std::get_if<PageFitError>(&diagnosis);
    return fail(AgentError::with_message(AgentErrorCode::PRINTER_UNAVAILABLE,
                                         format_page_fit_error(error ? *error : PageFitError::out_of_bounds())));
  }
  return PreparedPage{std::move(*dc), *placement};
}

// Reads a job id as we write it: 1 to 10 digits without sign or leading zeros, a 32-bit value other than 0.
std::optional<std::uint32_t> read_job_id(std::string_view text) noexcept {
  // Ten digits at most and no leading zero, so "0", "012", "+5" and " 5" fail. "4294967295"
  // passes, while "4294967296" fails at the range check below; ten digits cannot overflow the
  // 64-bit accumulator.
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Every broken rule gives the same bare PRINTER_UNAVAILABLE. The profile must name the form's
// paper number and exact size, be portrait, turn 0 or 180 degrees, scale 50 to 150 percent and
// squeeze horizontally 50 to 100 percent. The raster must hold exactly width x height x 4 bytes at
// the requested dpi, with a finite page size, and only STRICT_SPOOLER completion is accepted.
Result<void, AgentError> validate_print_request(std::string_view queue_name, const PrinterPaperFormV1& paper_form,
                                                std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                const PrintTemplateProfileV1& profile, const LabelRaster& raster) {
  const bool ok = [&] {
    if (queue_name.size() > 256 || is_blank(queue_name)) return false;
    if (paper_form.paper_id != profile.paper_id) return false;
    if (profile.paper_width_tenths_mm != paper_form.width_tenths_mm ||
        profile.paper_height_tenths_mm != paper_form.height_tenths_mm) {
      return false;
    }
    if (dpi_x < 1 || dpi_x > 600 || dpi_y < 1 || dpi_y > 600) return false;
    if (paper_form.width_tenths_mm < 1 || paper_form.width_tenths_mm > 32767 || paper_form.height_tenths_mm < 1 ||
        paper_form.height_tenths_mm > 32767) {
      return false;
    }
    if (profile.orientation != PrintOrientationV1::PORTRAIT) return false;
    if ((profile.rotation_degrees != 0 && profile.rotation_degrees != 180) || profile.scale_percent < 50 ||
        profile.scale_percent > 150 || profile.horizontal_scale_percent < 50 || profile.horizontal_scale_percent > 100) {
      return false;
    }
    if (raster.width < 1 || raster.width > kMaxRasterSide || raster.height < 1 || raster.height > kMaxRasterSide) {
      return false;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(raster.width) * raster.height * 4;
    if (bytes != raster.pixels.size() || bytes > kMaxRasterBytes) return false;
    if (raster.dpi_x != dpi_x || raster.dpi_y != dpi_y) return false;
    if (!std::isfinite(raster.page_width_mm) || !std::isfinite(raster.page_height_mm)) return false;
    return profile.completion_mode == PrintCompletionModeV1::STRICT_SPOOLER;
  }();
  if (!ok) return fail(unavailable());
  return {};
}

Result<PrinterDeviceContext, AgentError> open_printer_dc(const PrinterCatalogSources& sources,
                                                         std::string_view queue_name,
                                                         const PrinterPaperFormV1& paper_form, std::uint16_t dpi_x,
                                                         std::uint16_t dpi_y) {
  // The queue's media is read again at this point, so sizes and resolutions come from the driver's
  // current list, not from an earlier catalog.
  auto media = sources.media(queue_name);
  if (!media) return fail(unavailable());
  // The queue must offer the asked resolution: a driver that would print at another one is refused.
  const bool resolution_offered =
      std::any_of(media->resolutions.begin(), media->resolutions.end(), [&](const platform::SpoolerResolution& r) {
        return r.x_dpi == dpi_x && r.y_dpi == dpi_y;
      });
  if (!resolution_offered || dpi_x == 0 || dpi_y == 0) return fail(unavailable());
  auto paper = media_of_paper(media->media, paper_form.paper_id);
  if (!paper) return fail(unavailable());

  // At 300 dpi, a 21000 x 29700 entry with 400 margins gives 2480 x 3508 px, offsets of 47 px and
  // a printable width of 20200 hundredths, which is 2386 px.
  const std::int64_t physical_width = hundredths_to_pixels(paper->width, dpi_x);
  const std::int64_t physical_height = hundredths_to_pixels(paper->length, dpi_y);
  const std::int64_t offset_x = hundredths_to_pixels(paper->left_margin, dpi_x);
  const std::int64_t offset_y = hundredths_to_pixels(paper->top_margin, dpi_y);
  const std::int64_t horizontal =
      hundredths_to_pixels(static_cast<std::int64_t>(paper->width) - paper->left_margin - paper->right_margin, dpi_x);
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  // Every value must fit the int32 fields of the device context. A zero size or zero printable
  // width, or a negative offset, is refused.
  if (physical_width <= 0 || physical_height <= 0 || horizontal <= 0 || offset_x < 0 || offset_y < 0 ||
      physical_width > kLimit || physical_height > kLimit || horizontal > kLimit || offset_x > kLimit ||
      offset_y > kLimit) {
    return fail(unavailable());
  }

  // The queue's paper for this id must be the form within 1.5 mm on both axes.
  const double width_difference = paper_form.width_tenths_mm / 10.0 - static_cast<double>(physical_width) * 25.4 / dpi_x;
  const double height_difference =
      static_cast<double>(physical_height) * 25.4 / dpi_y - paper_form.height_tenths_mm / 10.0;
  if (std::fabs(width_difference) > 1.5 || std::fabs(height_difference) > 1.5) {
    return fail(AgentError::with_message(
        AgentErrorCode::PRINTER_UNAVAILABLE,
        format_page_fit_error(PageFitError::paper_size_mismatch(pixels_to_tenths_mm(physical_width, dpi_x),
                                                                pixels_to_tenths_mm(physical_height, dpi_y)))));
  }

  PrinterDeviceContext dc;
  dc.dpi_x = dpi_x;
  dc.dpi_y = dpi_y;
  dc.physical_width = static_cast<std::int32_t>(physical_width);
  dc.physical_height = static_cast<std::int32_t>(physical_height);
  dc.physical_offset_x = static_cast<std::int32_t>(offset_x);
  dc.physical_offset_y = static_cast<std::int32_t>(offset_y);
  // Keeps the printable width from reaching past the paper's right edge: in the example, 2386
  // against 2480 - 47 = 2433 gives 2386.
  dc.printable_width = static_cast<std::int32_t>(std::min(horizontal, physical_width - offset_x));
  dc.media = paper->name;
  return dc;
}

Result<PrinterQueueState, AgentError> CupsPrinterBackend::probe_printer_queue_state(std::string_view queue_name) const {
  // A blank name is an unavailable queue, not an error.
  if (is_blank(queue_name)) return PrinterQueueState::UNAVAILABLE;
  auto devices = enumerate_printer_devices(sources_);
  if (!devices) return fail(unavailable());
  auto printers = enumerate_printers(sources_);
  if (!printers) return fail(unavailable());
  // Same byte length, A-Z folded: the given name is not trimmed.
  auto found = std::find_if(printers->begin(), printers->end(), [&](const platform::SpoolerQueueInfo& printer) {
    return ascii_iequals(printer.name, queue_name);
  });
  if (found == printers->end()) return PrinterQueueState::UNAVAILABLE;
  // Only a physical queue with availability AVAILABLE can be READY or BUSY.
  if (classify_printer_queue(*found, *devices) != PrinterQueueKindV1::PHYSICAL ||
      printer_availability(*found) != PrinterAvailabilityV1::AVAILABLE) {
    return PrinterQueueState::UNAVAILABLE;
  }
  if (found->state == platform::SpoolerQueueState::processing) return PrinterQueueState::BUSY;
  if (found->queued_job_count == 0) return PrinterQueueState::READY;
  // At or above kJobListLimit queued jobs it reports BUSY without listing them. Otherwise it
  // counts unfinished jobs, so a queue holding only finished jobs reads READY.
  if (found->queued_job_count >= kJobListLimit) return PrinterQueueState::BUSY;
  auto unfinished = platform::count_unfinished_spooler_jobs(found->name, kJobListLimit);
  if (!unfinished) return fail(unavailable());
  return *unfinished > 0 ? PrinterQueueState::BUSY : PrinterQueueState::READY;
}

Result<std::string, AgentError> CupsPrinterBackend::print_label_raster(std::string_view queue_name,
                                                                       const PrinterPaperFormV1& paper_form,
                                                                       std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                                       const PrintTemplateProfileV1& profile,
                                                                       const LabelRaster& raster) const {
  auto prepared = prepare_page(sources_, queue_name, paper_form, dpi_x, dpi_y, profile, raster);
  if (!prepared) return fail(std::move(prepared.error()));
  const PrinterDeviceContext& dc = prepared->dc;
  if (!canvas_allowed(dc.physical_width, dc.physical_height)) return fail(unavailable());

  // Printing clips what page fit lets reach above the page (a negative top), as a printer does.
  const auto canvas_width = static_cast<std::uint32_t>(dc.physical_width);
  const auto canvas_height = static_cast<std::uint32_t>(dc.physical_height);
  // The source pixels are turned before scaling, so the placement box is the same for both
  // rotations.
  const std::vector<std::uint8_t> label = profile.rotation_degrees == 180 ? turned(raster.pixels) : raster.pixels;
  // Both offsets add the paper's physical margin to the placement, all in device pixels. Parts
  // that fall off the canvas are dropped.
  const std::vector<std::uint8_t> page =
      compose_page(label, raster.width, raster.height, static_cast<std::int64_t>(dc.physical_offset_x) + prepared->placement.x,
                   static_cast<std::int64_t>(dc.physical_offset_y) + prepared->placement.y, prepared->placement,
                   canvas_width, canvas_height);

  platform::GrayPage gray;
  gray.width = canvas_width;
  gray.height = canvas_height;
  gray.x_dpi = dpi_x;
  gray.y_dpi = dpi_y;
  gray.media = dc.media;
  gray.pixels.resize(static_cast<std::size_t>(canvas_width) * canvas_height);
  for (std::size_t i = 0; i < gray.pixels.size(); ++i) {
    // Averages the first three bytes of each pixel and ignores the fourth. The largest sum, 765,
    // divides to 255.
    const unsigned sum = page[i * 4] + page[i * 4 + 1] + page[i * 4 + 2];
    gray.pixels[i] = static_cast<std::uint8_t>(sum / 3);
  }
  auto document = platform::encode_pwg_raster(gray);
  if (!document) return fail(unavailable());

  platform::SpoolerRasterJob job{std::string(kPrintJobName), dc.media, dpi_x, dpi_y, *document};
  auto submitted = platform::submit_spooler_raster_job(queue_name, job);
  if (!submitted) {
    // Without a job id there is nothing left in the queue, so the failure is PRINTER_UNAVAILABLE.
    if (!submitted.error().job_id) return fail(unavailable());
    // The job exists but its document may be incomplete: it must not print half a label.
    (void)platform::cancel_spooler_job(queue_name, *submitted.error().job_id);
    return fail(unknown());
  }
  // Decimal text, as read_job_id reads it back in the job query and cancel calls.
  return std::to_string(*submitted);
}

Result<LabelRaster, AgentError> CupsPrinterBackend::layout_print_page(std::string_view queue_name,
                                                                      const PrinterPaperFormV1& paper_form,
                                                                      std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                                      const PrintTemplateProfileV1& profile,
                                                                      const LabelRaster& raster) const {
  auto prepared = prepare_page(sources_, queue_name, paper_form, dpi_x, dpi_y, profile, raster);
  if (!prepared) return fail(std::move(prepared.error()));
  const PrinterDeviceContext& dc = prepared->dc;
  const PagePlacement& placement = prepared->placement;
  if (!canvas_allowed(dc.physical_width, dc.physical_height)) return fail(unavailable());
  // The preview shows the whole label or nothing: a label reaching off the page is refused.
  const std::int64_t left = static_cast<std::int64_t>(dc.physical_offset_x) + placement.x;
  const std::int64_t top = static_cast<std::int64_t>(dc.physical_offset_y) + placement.y;
  // The preview requires the whole placement on the page. For example, a left of 47 with a width
  // of 2450 on a 2480 px page is refused.
  if (left < 0 || top < 0 || left + placement.width > dc.physical_width ||
      top + placement.height > dc.physical_height) {
    return fail(unavailable());
  }
  const std::vector<std::uint8_t> label = profile.rotation_degrees == 180 ? turned(raster.pixels) : raster.pixels;
  LabelRaster page;
  page.width = static_cast<std::uint32_t>(dc.physical_width);
  page.height = static_cast<std::uint32_t>(dc.physical_height);
  page.pixels = compose_page(label, raster.width, raster.height, left, top, placement, page.width, page.height);
  // Page size in mm comes from the pixel size: 2480 px at 300 dpi gives 209.97 mm.
  page.page_width_mm = static_cast<float>(static_cast<double>(dc.physical_width) * 25.4 / dpi_x);
  page.page_height_mm = static_cast<float>(static_cast<double>(dc.physical_height) * 25.4 / dpi_y);
  page.dpi_x = dpi_x;
  page.dpi_y = dpi_y;
  return page;
}

Result<SpoolerJobState, AgentError> CupsPrinterBackend::query_spooler_job_state(std::string_view queue_name,
                                                                                std::string_view job_id) const {
  // A malformed id never reaches the spooler; it reports PRINT_RESULT_UNKNOWN.
  auto id = read_job_id(job_id);
  if (!id) return fail(unknown());
  auto status = platform::read_spooler_job_status(queue_name, *id);
  // A failed read and a job that is not found both give PRINT_RESULT_UNKNOWN.
  if (!status || !*status) return fail(unknown());
  switch (**status) {
    case platform::SpoolerJobStatus::completed:
      return SpoolerJobState::PRINTED;
    case platform::SpoolerJobStatus::pending:
    case platform::SpoolerJobStatus::processing:
      return SpoolerJobState::PENDING;
    // Held, stopped, canceled and aborted jobs all fall through to FAILED, so a held job counts as
    // failed rather than pending.
    case platform::SpoolerJobStatus::held:
    case platform::SpoolerJobStatus::stopped:
    case platform::SpoolerJobStatus::canceled:
    case platform::SpoolerJobStatus::aborted:
      break;
  }
  return SpoolerJobState::FAILED;
}

Result<void, AgentError> CupsPrinterBackend::cancel_spooler_job(std::string_view queue_name,
                                                               std::string_view job_id) const {
  // Parses the id the same way as the job query, and a failed cancel also reports
  // PRINT_RESULT_UNKNOWN.
  auto id = read_job_id(job_id);
  if (!id) return fail(unknown());
  if (!platform::cancel_spooler_job(queue_name, *id)) return fail(unknown());
  return {};
}

}  // namespace brenvia::windows
