// The printer back end on CUPS: probes queues, prints labels as one PWG raster job each, lays out the page
// image for previews and reads job states. It keeps nothing between calls: every call asks the scheduler
// anew. The page is what the label printer's media says it is at the asked resolution: its size, margins and
// the resolutions it offers stand in for the device context's page metrics.
//
// Jobs are named "Brenvia TEST PRINT" and carry print-scaling=none: the page image is already at the
// printer's resolution, placed by page fit and scaled by nearest-neighbour sampling. PRINTER_UNAVAILABLE means
// that no job exists; once the scheduler has created the job any failure cancels it and answers
// PRINT_RESULT_UNKNOWN.
#pragma once

#include "agent-windows/page_fit.hpp"
#include "agent-windows/printer_backend.hpp"
#include "agent-windows/printer_catalog.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvia::windows {

inline constexpr std::string_view kPrintJobName = "Brenvia TEST PRINT";
// Rasters and page images: at most 12000 pixels a side and 80 MiB of 4-byte pixels.
inline constexpr std::uint32_t kMaxRasterSide = 12000;
inline constexpr std::uint64_t kMaxRasterBytes = 83'886'080;
// A queue with this many unfinished jobs is busy without reading them.
inline constexpr std::uint32_t kJobListLimit = 257;

// The page of one print request: the device values page fit and the page image use, in device pixels.
struct PrinterDeviceContext {
  std::int32_t dpi_x = 0;
  std::int32_t dpi_y = 0;
  std::int32_t printable_width = 0;
  std::int32_t physical_height = 0;
  std::int32_t physical_offset_y = 0;
  std::int32_t physical_width = 0;
  std::int32_t physical_offset_x = 0;
  std::string media;  // the queue's name of the chosen media

  PageGeometry geometry() const { return {dpi_x, dpi_y, printable_width, physical_height, physical_offset_y}; }
};

// The request check of printing and page images: PRINTER_UNAVAILABLE without message on the first failure.
Result<void, AgentError> validate_print_request(std::string_view queue_name, const PrinterPaperFormV1& paper_form,
                                                std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                const PrintTemplateProfileV1& profile, const LabelRaster& raster);

// The form's page at the asked resolution on the queue: PRINTER_UNAVAILABLE when the queue, the paper or the
// resolution is not there; with the PAPER_SIZE_MISMATCH code as message when the queue's paper for the form's
// id differs from the form by more than 1.5 mm.
Result<PrinterDeviceContext, AgentError> open_printer_dc(const PrinterCatalogSources& sources,
                                                         std::string_view queue_name,
                                                         const PrinterPaperFormV1& paper_form, std::uint16_t dpi_x,
                                                         std::uint16_t dpi_y);

class CupsPrinterBackend final : public PrinterBackend {
 public:
  explicit CupsPrinterBackend(PrinterCatalogSources sources = default_catalog_sources())
      : sources_(std::move(sources)) {}

  Result<PrinterQueueState, AgentError> probe_printer_queue_state(std::string_view queue_name) const override;
  Result<std::string, AgentError> print_label_raster(std::string_view queue_name, const PrinterPaperFormV1& paper_form,
                                                     std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                     const PrintTemplateProfileV1& profile,
                                                     const LabelRaster& raster) const override;
  Result<LabelRaster, AgentError> layout_print_page(std::string_view queue_name, const PrinterPaperFormV1& paper_form,
                                                    std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                    const PrintTemplateProfileV1& profile,
                                                    const LabelRaster& raster) const override;
  Result<SpoolerJobState, AgentError> query_spooler_job_state(std::string_view queue_name,
                                                              std::string_view job_id) const override;
  Result<void, AgentError> cancel_spooler_job(std::string_view queue_name, std::string_view job_id) const override;

 private:
  PrinterCatalogSources sources_;
};

}  // namespace brenvia::windows
