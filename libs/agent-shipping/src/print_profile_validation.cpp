/*
 * Checks a device print profile revision against the printer catalogue, and chooses the paper form
 * and binding for a single template. validate_print_profile walks the bindings and their templates
 * in order and returns the first problem it finds. That problem is a ProfileProblem:
 * profile_problem_text names it and profile_problem_error turns it into an AgentError.
 * resolve_template_print_binding narrows a revision to the one binding, and the templates, that
 * serve a provider and template code, then validates that copy, so one target can pass while other
 * bindings are broken. Provider and template codes match without regard to ASCII case, and queue
 * names match exactly.
 */
#include "agent-shipping/print_profile_validation.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::shipping {
namespace {

// A revision with any other schema version is refused as INVALID_PROFILE_REVISION.
constexpr std::uint16_t kProfileSchemaVersion = 4;
constexpr std::size_t kMaxBindings = 16;
constexpr std::size_t kMaxTemplatesPerBinding = 32;
constexpr std::size_t kMaxQueueNameBytes = 256;
// Inclusive upper limit for each side of a template's paper, in tenths of a millimetre.
constexpr std::uint32_t kMaxPaperSideTenthsMm = 32767;
// Windows numbers its standard papers below 256; ids above are driver-defined forms whose reported size is not
// the label's, so only standard papers are held to the template's size.
constexpr std::uint16_t kLastStandardPaperId = 255;

// Both bounds are inclusive: scale_ok(50, 50, 150) is true and scale_ok(151, 50, 150) is false.
bool scale_ok(std::uint16_t percent, std::uint16_t low, std::uint16_t high) { return percent >= low && percent <= high; }
// Accepts offsets from -1000 to 1000 tenths of a millimetre, that is up to 10 cm either way.
bool offset_ok(std::int16_t tenths_mm) { return tenths_mm >= -1000 && tenths_mm <= 1000; }

// Requires a provider code of 2 to 32 path-identifier characters, a non-blank queue name of at
// most 256 bytes, and 1 to 32 templates.
bool binding_fields_ok(const PrinterBindingV1& binding) {
  return is_path_identifier(binding.provider_code, 2, 32) && binding.queue_name.size() <= kMaxQueueNameBytes &&
         !is_blank(binding.queue_name) && !binding.templates.empty() &&
         binding.templates.size() <= kMaxTemplatesPerBinding;
}

// Requires overall scale 50 to 150 percent, horizontal scale 50 to 100 percent, rotation of
// exactly 0 or 180, and both offsets in range.
bool template_fields_ok(const PrintTemplateProfileV1& profile) {
  return is_path_identifier(profile.official_template_code, 1, 64) && scale_ok(profile.scale_percent, 50, 150) &&
         scale_ok(profile.horizontal_scale_percent, 50, 100) &&
         (profile.rotation_degrees == 0 || profile.rotation_degrees == 180) &&
         offset_ok(profile.offset_x_tenths_mm) && offset_ok(profile.offset_y_tenths_mm);
}

// Only a physical, available queue that reports at least one paper form and one resolution can
// take a binding.
bool queue_can_print(const PrinterQueueV1& queue) {
  return queue.kind == PrinterQueueKindV1::PHYSICAL && queue.availability == PrinterAvailabilityV1::AVAILABLE &&
         !queue.paper_forms.empty() && !queue.resolutions.empty();
}

// Only the first queue of a name counts: the catalogue lists connections and local queues side by side, and the
// spooler opens the first one.
const PrinterQueueV1* find_queue(std::span<const PrinterQueueV1> catalogue, std::string_view queue_name) {
  const auto found = std::find_if(catalogue.begin(), catalogue.end(),
                                  [&](const PrinterQueueV1& queue) { return queue.queue_name == queue_name; });
  return found == catalogue.end() ? nullptr : &*found;
}

// A binding serves the pair when its provider code matches and any of its templates carries the
// template code, both compared ignoring ASCII case.
bool binding_serves(const PrinterBindingV1& binding, std::string_view provider_code, std::string_view template_code) {
  return ascii_iequals(binding.provider_code, provider_code) &&
         std::any_of(binding.templates.begin(), binding.templates.end(), [&](const PrintTemplateProfileV1& profile) {
           return ascii_iequals(profile.official_template_code, template_code);
         });
}

// Checks and inserts in one linear pass: it returns true for a pair already present, otherwise
// records the pair and returns false, so the first occurrence of a pair always passes.
template <class Pair>
bool seen_before(std::vector<Pair>& seen, Pair pair) {
  if (std::find(seen.begin(), seen.end(), pair) != seen.end()) return true;
  seen.push_back(std::move(pair));
  return false;
}

}  // namespace

std::string_view profile_problem_text(ProfileProblem problem) noexcept {
  static constexpr std::array<std::string_view, 12> kTexts = {
      "INVALID_PROFILE_REVISION",   "INVALID_PROFILE_BINDING",    "DUPLICATE_PROFILE_BINDING",
      "PRINTER_UNAVAILABLE",        "INVALID_TEMPLATE_PROFILE",   "DUPLICATE_TEMPLATE_BINDING",
      "PRINT_PAPER_SIZE_MISSING",   "INVALID_PRINT_PAPER_SIZE",   "PRINTER_PAPER_UNAVAILABLE",
      "UNSUPPORTED_COMPLETION_MODE", "PRINTER_BINDING_NOT_FOUND", "AMBIGUOUS_TEMPLATE_PRINTER_BINDING",
  };
  // Texts are indexed by the enum's numeric value, so the table's order has to follow
  // ProfileProblem's declaration; a value past the table yields an empty view.
  const auto index = static_cast<std::size_t>(problem);
  return index < kTexts.size() ? kTexts[index] : std::string_view{};
}

AgentError profile_problem_error(ProfileProblem problem) {
  // Only the two problems about the physical printer map to PRINTER_UNAVAILABLE; every other
  // problem is reported as an invalid server response, and the problem text becomes the message in
  // both cases.
  const bool printer = problem == ProfileProblem::PRINTER_UNAVAILABLE ||
                       problem == ProfileProblem::PRINTER_PAPER_UNAVAILABLE;
  return AgentError::with_message(printer ? AgentErrorCode::PRINTER_UNAVAILABLE : AgentErrorCode::INVALID_SERVER_RESPONSE,
                                  std::string(profile_problem_text(problem)));
}

Result<void, ProfileProblem> validate_print_profile(const DevicePrintProfileRevisionV1& revision,
                                                    std::span<const PrinterQueueV1> catalogue) {
  const PrintProfileV1& profile = revision.profile;
  // expected_version must be strictly below revision_version: revision 5 with expected 4 passes,
  // expected 5 fails, and revision 0 is refused whatever else holds.
  if (revision.revision_version == 0 || revision.expected_version >= revision.revision_version ||
      profile.schema_version != kProfileSchemaVersion || profile.bindings.size() > kMaxBindings) {
    return fail(ProfileProblem::INVALID_PROFILE_REVISION);
  }

  // At most 16 x 32 pairs: list scans are cheaper than building sets.
  std::vector<std::pair<std::string, std::string>> provider_queues;
  std::vector<std::pair<std::string, std::string>> provider_templates;
  for (const PrinterBindingV1& binding : profile.bindings) {
    // The checks run in a fixed order for each binding, so the first failing check decides which
    // problem is reported.
    if (!binding_fields_ok(binding)) return fail(ProfileProblem::INVALID_PROFILE_BINDING);
    // The uppercased provider code keys both duplicate lists, so provider codes "sf" and "SF" on
    // the same queue count as one binding.
    const std::string provider = ascii_uppercase(binding.provider_code);
    // A provider may bind several queues, but each provider and queue pair only once.
    if (seen_before(provider_queues, std::pair{provider, binding.queue_name})) {
      return fail(ProfileProblem::DUPLICATE_PROFILE_BINDING);
    }
    const PrinterQueueV1* queue = find_queue(catalogue, binding.queue_name);
    // The queue must be in the catalogue and printable before any of its templates is looked at.
    if (queue == nullptr || !queue_can_print(*queue)) return fail(ProfileProblem::PRINTER_UNAVAILABLE);

    for (const PrintTemplateProfileV1& template_profile : binding.templates) {
      if (!template_fields_ok(template_profile)) return fail(ProfileProblem::INVALID_TEMPLATE_PROFILE);
      // Within one provider a template code may appear only once across the whole profile,
      // whichever queue it is bound to.
      if (seen_before(provider_templates, std::pair{provider, ascii_uppercase(template_profile.official_template_code)})) {
        return fail(ProfileProblem::DUPLICATE_TEMPLATE_BINDING);
      }
      // Only the outcome of the paper check matters here; the chosen form is thrown away.
      if (auto form = select_profile_paper_form(template_profile, queue->paper_forms); !form) {
        return fail(form.error());
      }
      if (template_profile.completion_mode != PrintCompletionModeV1::STRICT_SPOOLER) {
        return fail(ProfileProblem::UNSUPPORTED_COMPLETION_MODE);
      }
    }
  }
  return {};
}

Result<PrinterPaperFormV1, ProfileProblem> select_profile_paper_form(const PrintTemplateProfileV1& template_profile,
                                                                     std::span<const PrinterPaperFormV1> paper_forms) {
  // Width and height are both required; if either is missing the result is
  // PRINT_PAPER_SIZE_MISSING, before any range check.
  if (!template_profile.paper_width_tenths_mm || !template_profile.paper_height_tenths_mm) {
    return fail(ProfileProblem::PRINT_PAPER_SIZE_MISSING);
  }
  const std::uint32_t width = *template_profile.paper_width_tenths_mm;
  const std::uint32_t height = *template_profile.paper_height_tenths_mm;
  if (width == 0 || width > kMaxPaperSideTenthsMm || height == 0 || height > kMaxPaperSideTenthsMm) {
    return fail(ProfileProblem::INVALID_PRINT_PAPER_SIZE);
  }
  // The form is found by paper id alone; form names are never compared.
  const auto form = std::find_if(paper_forms.begin(), paper_forms.end(), [&](const PrinterPaperFormV1& candidate) {
    return candidate.paper_id == template_profile.paper_id;
  });
  if (form == paper_forms.end()) return fail(ProfileProblem::PRINTER_PAPER_UNAVAILABLE);
  // With paper id 100, a form reporting 1000 by 1500 fails a template of 1000 by 1490; with id 300
  // the same pair passes.
  if (template_profile.paper_id <= kLastStandardPaperId &&
      (form->width_tenths_mm != width || form->height_tenths_mm != height)) {
    return fail(ProfileProblem::PRINTER_PAPER_UNAVAILABLE);
  }
  // The result pairs the printer's form name and printable width with the template's own size, so
  // a driver-defined form is used at the label's size.
  return PrinterPaperFormV1{template_profile.paper_id, form->form_name, width, height,
                            form->printable_width_tenths_mm};
}

Result<const PrinterBindingV1*, ProfileProblem> find_template_printer_binding(std::span<const PrinterBindingV1> bindings,
                                                                              std::string_view provider_code,
                                                                              std::string_view template_code) {
  // The scan goes on past the first match so that a second serving binding is reported as
  // ambiguous instead of being ignored.
  const PrinterBindingV1* match = nullptr;
  for (const PrinterBindingV1& binding : bindings) {
    if (!binding_serves(binding, provider_code, template_code)) continue;
    if (match != nullptr) return fail(ProfileProblem::AMBIGUOUS_TEMPLATE_PRINTER_BINDING);
    match = &binding;
  }
  if (match == nullptr) return fail(ProfileProblem::PRINTER_BINDING_NOT_FOUND);
  return match;
}

Result<void, ProfileProblem> resolve_template_print_binding(const DevicePrintProfileRevisionV1& revision,
                                                            std::span<const PrinterQueueV1> catalogue,
                                                            std::string_view provider_code,
                                                            std::string_view template_code) {
  auto found = find_template_printer_binding(revision.profile.bindings, provider_code, template_code);
  if (!found) return fail(found.error());
  const PrinterBindingV1& binding = *found.value();

  // The copy keeps only the templates carrying the requested code, compared ignoring ASCII case.
  PrinterBindingV1 reduced{binding.provider_code, binding.queue_name, {}};
  for (const PrintTemplateProfileV1& template_profile : binding.templates) {
    if (ascii_iequals(template_profile.official_template_code, template_code)) {
      reduced.templates.push_back(template_profile);
    }
  }
  // Validating the single-binding copy applies the same version, schema, queue and paper rules
  // without letting other bindings' problems block this template.
  DevicePrintProfileRevisionV1 single{revision.revision_version, revision.expected_version,
                                      PrintProfileV1{revision.profile.schema_version, {std::move(reduced)}}};
  return validate_print_profile(single, catalogue);
}

}  // namespace brenvia::shipping
