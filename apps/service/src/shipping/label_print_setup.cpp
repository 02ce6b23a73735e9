/*
 * Shared printer choices for the label commands: picking a printable queue, a resolution nearest
 * 203 dpi, a template profile and a renderer capability, and testing page size against a template.
 * choose_label_printer chains these in a fixed order: it validates the active profile's binding,
 * finds the binding and its template, then the printable queue, its paper form and its resolution.
 * Each step stops at its first failure.
 */
#include "shipping/label_print_setup.hpp"

#include "agent-core/ascii.hpp"

#include <cmath>
#include <cstdlib>

namespace brenvia::service {
namespace {

constexpr int kLabelDpi = 203;
constexpr double kPageToleranceMm = 2.0;

AgentError printer_unavailable() { return AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE); }

}  // namespace

// Distance is the sum of both axes' gaps from 203. For {300×300, 200×200, 203×406} the distances
// are 194, 6 and 203, so 200×200 wins. The strict < keeps the first of equal distances.
// best_distance is only read once best is set.
std::optional<PrinterResolutionV1> pick_nearest_resolution(std::span<const PrinterResolutionV1> resolutions) noexcept {
  std::optional<PrinterResolutionV1> best;
  int best_distance = 0;
  for (const auto& resolution : resolutions) {
    const int distance = std::abs(resolution.horizontal_dpi - kLabelDpi) + std::abs(resolution.vertical_dpi - kLabelDpi);
    if (!best || distance < best_distance) {
      best = resolution;
      best_distance = distance;
    }
  }
  return best;
}

// The name must match byte for byte, unlike the case-insensitive template and capability lookups.
const PrinterQueueV1* find_printable_queue(std::span<const PrinterQueueV1> catalogue,
                                           std::string_view queue_name) noexcept {
  for (const auto& queue : catalogue) {
    if (queue.queue_name == queue_name && queue.kind == PrinterQueueKindV1::PHYSICAL &&
        queue.availability == PrinterAvailabilityV1::AVAILABLE && !queue.paper_forms.empty() &&
        !queue.resolutions.empty()) {
      return &queue;
    }
  }
  return nullptr;
}

Result<void, AgentError> error_from_profile_code(const Result<void, shipping::ProfileProblem>& checked) {
  if (checked) return {};
  return fail(shipping::profile_problem_error(checked.error()));
}

Result<PrinterPaperFormV1, AgentError> paper_form_or_profile_error(
    const Result<PrinterPaperFormV1, shipping::ProfileProblem>& selected) {
  if (selected) return *selected;
  return fail(shipping::profile_problem_error(selected.error()));
}

const PrintTemplateProfileV1* find_template_profile(std::span<const PrintTemplateProfileV1> templates,
                                                    std::string_view code) noexcept {
  for (const auto& profile : templates) {
    if (ascii_iequals(profile.official_template_code, code)) return &profile;
  }
  return nullptr;
}

bool renderer_key_equals(const LabelPdfPreviewRendererKeyV1& a, const LabelPdfPreviewRendererKeyV1& b) noexcept {
  return a.provider_code == b.provider_code && a.official_template_code == b.official_template_code &&
         a.paper_spec_key == b.paper_spec_key && a.layout_version == b.layout_version &&
         a.input_contract_version == b.input_contract_version && a.font_version == b.font_version;
}

// Returns a copy of the key, so it does not depend on the capability list staying alive.
std::optional<LabelPdfPreviewRendererKeyV1> find_renderer_capability(
    std::span<const LabelPdfPreviewRendererKeyV1> capabilities, std::string_view provider_code,
    std::string_view template_code) {
  for (const auto& key : capabilities) {
    if (ascii_iequals(key.provider_code, provider_code) && ascii_iequals(key.official_template_code, template_code)) {
      return key;
    }
  }
  return std::nullopt;
}

// A NaN or infinite size never fits. For a 100 × 150 mm label, a 101.5 × 148.5 mm page fits, but a
// width of 102.1 mm does not.
bool page_fits_template(const render::LabelTemplate& label, double width_mm, double height_mm) noexcept {
  return std::isfinite(width_mm) && std::isfinite(height_mm) &&
         std::fabs(width_mm - label.page_width_mm) <= kPageToleranceMm &&
         std::fabs(height_mm - label.page_height_mm) <= kPageToleranceMm;
}

Result<LabelPrinterChoice, AgentError> choose_label_printer(const windows::ActivePrintProfile& active,
                                                           std::span<const PrinterQueueV1> catalogue,
                                                           std::string_view provider_code,
                                                           std::string_view template_code,
                                                           AgentErrorCode missing_binding) {
  DevicePrintProfileRevisionV1 revision;
  // The active profile is checked as a revision of its applied version, with the expected version
  // one below it. print_parcel rejects applied version 0 before calling.
  revision.revision_version = active.applied_version;
  revision.expected_version = active.applied_version - 1;
  revision.profile = active.profile;
  if (auto checked = error_from_profile_code(
          shipping::resolve_template_print_binding(revision, catalogue, provider_code, template_code));
      !checked) {
    return fail(std::move(checked).error());
  }
  // The binding is looked up again after validation to get its queue name and template list; a
  // missing one fails with the caller's chosen code.
  auto binding = shipping::find_template_printer_binding(active.profile.bindings, provider_code, template_code);
  if (!binding) return fail(AgentError::of(missing_binding));
  const PrintTemplateProfileV1* template_profile = find_template_profile((*binding)->templates, template_code);
  if (template_profile == nullptr) return fail(AgentError::of(missing_binding));

  // The queue is checked for printability on its own here, with the same catalogue that validated
  // the binding.
  const PrinterQueueV1* queue = find_printable_queue(catalogue, (*binding)->queue_name);
  if (queue == nullptr) return fail(printer_unavailable());
  auto paper = paper_form_or_profile_error(shipping::select_profile_paper_form(*template_profile, queue->paper_forms));
  if (!paper) return fail(std::move(paper).error());
  auto resolution = pick_nearest_resolution(queue->resolutions);
  if (!resolution) return fail(printer_unavailable());
  return LabelPrinterChoice{queue->queue_name, std::move(*paper), *resolution, *template_profile};
}

}  // namespace brenvia::service
