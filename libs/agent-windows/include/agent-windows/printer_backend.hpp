// The printer back end: the one place that sends print jobs to the spooler and asks it about queues and jobs.
// Machine control makes the one instance and hands it to the print-attempt run, its recovery, the readiness
// checks, its own printing commands and the label preview. The CUPS implementation holds no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/label_raster.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"

namespace brenvia::windows {

enum class PrinterQueueState : std::uint8_t { READY, BUSY, UNAVAILABLE };

// There is no fourth state: a job the spooler no longer knows is an error.
enum class SpoolerJobState : std::uint8_t { PENDING, PRINTED, FAILED };

// Errors are PRINTER_UNAVAILABLE (no job reached the spooler) or PRINT_RESULT_UNKNOWN (a job was started, or its
// state could not be read); only page-fit failures carry a message, the page-fit code text.
class PrinterBackend {
 public:
  virtual ~PrinterBackend() = default;

  virtual Result<PrinterQueueState, AgentError> probe_printer_queue_state(std::string_view queue_name) const = 0;
  // The spooler job id as decimal text, without sign, leading zeros or prefix.
  virtual Result<std::string, AgentError> print_label_raster(std::string_view queue_name,
                                                             const PrinterPaperFormV1& paper_form,
                                                             std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                             const PrintTemplateProfileV1& profile,
                                                             const LabelRaster& raster) const = 0;
  // The whole physical page as the label would print on it.
  virtual Result<LabelRaster, AgentError> layout_print_page(std::string_view queue_name,
                                                            const PrinterPaperFormV1& paper_form,
                                                            std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                            const PrintTemplateProfileV1& profile,
                                                            const LabelRaster& raster) const = 0;
  virtual Result<SpoolerJobState, AgentError> query_spooler_job_state(std::string_view queue_name,
                                                                      std::string_view job_id) const = 0;
  // Removes a job that has not printed from its queue, so that it never prints later. PRINT_RESULT_UNKNOWN when
  // the spooler refused or could not be asked (a finished job cannot be cancelled).
  virtual Result<void, AgentError> cancel_spooler_job(std::string_view queue_name, std::string_view job_id) const = 0;
};

}  // namespace brenvia::windows
