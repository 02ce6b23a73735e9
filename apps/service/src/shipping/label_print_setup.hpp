// The printing choices the label commands share (preview, test print, shipment road): which queue of the
// catalogue can print, its resolution nearest to the labels' 203 dpi, the template profile of a binding, the
// renderer's capability for a shipment, the page-size tolerance of a template, and the whole choice of queue,
// paper and resolution that the active print profile makes for one (provider, template) pair.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"
#include "agent-render/label_render.hpp"
#include "agent-shipping/print_profile_validation.hpp"
#include "agent-windows/print_profile_storage.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvia::service {

// The first resolution with the smallest |h − 203| + |v − 203|; none for an empty list.
std::optional<PrinterResolutionV1> pick_nearest_resolution(std::span<const PrinterResolutionV1> resolutions) noexcept;

// The first queue of exactly that name that is PHYSICAL, AVAILABLE and has a paper form and a resolution.
const PrinterQueueV1* find_printable_queue(std::span<const PrinterQueueV1> catalogue, std::string_view queue_name) noexcept;

// A profile check's answer as an error: PRINTER_UNAVAILABLE for the two printer problems, else
// INVALID_SERVER_RESPONSE; the problem's name is the message.
Result<void, AgentError> error_from_profile_code(const Result<void, shipping::ProfileProblem>& checked);
Result<PrinterPaperFormV1, AgentError> paper_form_or_profile_error(
    const Result<PrinterPaperFormV1, shipping::ProfileProblem>& selected);

// The first template profile whose code equals `code` ignoring ASCII case.
const PrintTemplateProfileV1* find_template_profile(std::span<const PrintTemplateProfileV1> templates,
                                                    std::string_view code) noexcept;

// Provider, template and paper texts byte-equal, the three versions equal.
bool renderer_key_equals(const LabelPdfPreviewRendererKeyV1& a, const LabelPdfPreviewRendererKeyV1& b) noexcept;

// The first capability for the provider and template, both ignoring ASCII case.
std::optional<LabelPdfPreviewRendererKeyV1> find_renderer_capability(
    std::span<const LabelPdfPreviewRendererKeyV1> capabilities, std::string_view provider_code,
    std::string_view template_code);

// Whether a page is within 2.0 mm of the template's label in width and in height.
bool page_fits_template(const render::LabelTemplate& label, double width_mm, double height_mm) noexcept;

// Where and how one label prints.
struct LabelPrinterChoice {
  std::string queue_name;
  PrinterPaperFormV1 paper_form;
  PrinterResolutionV1 resolution;
  PrintTemplateProfileV1 template_profile;
};

// The active profile's choice for (provider, template): the binding checked against the catalogue as a
// one-binding profile (error_from_profile_code), the binding and its template profile (missing:
// `missing_binding`), the printable queue (else PRINTER_UNAVAILABLE), the paper form (paper_form_or_profile_error)
// and the nearest resolution (none: PRINTER_UNAVAILABLE).
Result<LabelPrinterChoice, AgentError> choose_label_printer(const windows::ActivePrintProfile& active,
                                                           std::span<const PrinterQueueV1> catalogue,
                                                           std::string_view provider_code,
                                                           std::string_view template_code,
                                                           AgentErrorCode missing_binding);

}  // namespace brenvia::service
