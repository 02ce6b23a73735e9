// A printer back end that runs a step (a test pausing the queue) just before each job goes to the spooler, so the
// job is sure to wait in its queue whatever the back end's pace; it keeps the id of the last job the spooler took.
#pragma once

#include "agent-windows/printer_backend.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brenvia::service::testing {

// Forwards every call to another back end; the test printers below change only the calls they are about.
class ForwardingPrinter : public windows::PrinterBackend {
 public:
  explicit ForwardingPrinter(const windows::PrinterBackend& inner) : inner_(inner) {}
  Result<windows::PrinterQueueState, AgentError> probe_printer_queue_state(std::string_view queue) const override {
    return inner_.probe_printer_queue_state(queue);
  }
  Result<std::string, AgentError> print_label_raster(std::string_view queue, const PrinterPaperFormV1& form,
                                                     std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                     const PrintTemplateProfileV1& profile,
                                                     const LabelRaster& raster) const override {
    return inner_.print_label_raster(queue, form, dpi_x, dpi_y, profile, raster);
  }
  Result<LabelRaster, AgentError> layout_print_page(std::string_view queue, const PrinterPaperFormV1& form,
                                                    std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                    const PrintTemplateProfileV1& profile,
                                                    const LabelRaster& raster) const override {
    return inner_.layout_print_page(queue, form, dpi_x, dpi_y, profile, raster);
  }
  Result<windows::SpoolerJobState, AgentError> query_spooler_job_state(std::string_view queue,
                                                                       std::string_view job_id) const override {
    return inner_.query_spooler_job_state(queue, job_id);
  }
  Result<void, AgentError> cancel_spooler_job(std::string_view queue, std::string_view job_id) const override {
    return inner_.cancel_spooler_job(queue, job_id);
  }

 private:
  const windows::PrinterBackend& inner_;
};

class PausingPrinter final : public ForwardingPrinter {
 public:
  PausingPrinter(const windows::PrinterBackend& inner, std::function<void()> pause)
      : ForwardingPrinter(inner), pause_(std::move(pause)) {}
  Result<std::string, AgentError> print_label_raster(std::string_view queue, const PrinterPaperFormV1& form,
                                                     std::uint16_t dpi_x, std::uint16_t dpi_y,
                                                     const PrintTemplateProfileV1& profile,
                                                     const LabelRaster& raster) const override {
    pause_();
    auto job = ForwardingPrinter::print_label_raster(queue, form, dpi_x, dpi_y, profile, raster);
    if (job) last_job = *job;
    return job;
  }
  mutable std::optional<std::string> last_job;

 private:
  std::function<void()> pause_;
};

}  // namespace brenvia::service::testing
