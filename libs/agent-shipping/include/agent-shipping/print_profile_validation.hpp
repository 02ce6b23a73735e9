// Checks of a print profile against the printer catalogue: the whole revision before it is staged, and the one
// binding that serves a (provider, template) pair before a label is printed with the active profile.
//
// Each check is a pure function of its inputs and answers success or the first problem found, never a partial
// result. Texts are compared byte for byte unless a function says "ignoring ASCII case".
//
//   if (auto checked = validate_print_profile(revision, catalogue); !checked)
//     return fail(profile_problem_error(checked.error()));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"

namespace brenvia::shipping {

// The problems a profile check reports; each travels as its name (profile_problem_text).
enum class ProfileProblem : std::uint8_t {
  INVALID_PROFILE_REVISION,            // version numbers, schema version or number of bindings
  INVALID_PROFILE_BINDING,             // a binding's provider code, queue name or template count
  DUPLICATE_PROFILE_BINDING,           // two bindings for the same provider and queue
  PRINTER_UNAVAILABLE,                 // the bound queue is not in the catalogue or cannot print
  INVALID_TEMPLATE_PROFILE,            // a template's code, scale, rotation or offsets
  DUPLICATE_TEMPLATE_BINDING,          // the same provider and template bound twice
  PRINT_PAPER_SIZE_MISSING,            // a template without paper width or height
  INVALID_PRINT_PAPER_SIZE,            // paper width or height outside 1..32767 tenths of a millimetre
  PRINTER_PAPER_UNAVAILABLE,           // the queue has no paper form that fits the template
  UNSUPPORTED_COMPLETION_MODE,         // a completion mode other than STRICT_SPOOLER
  PRINTER_BINDING_NOT_FOUND,           // no binding serves the provider and template
  AMBIGUOUS_TEMPLATE_PRINTER_BINDING,  // more than one binding serves them
};

std::string_view profile_problem_text(ProfileProblem problem) noexcept;

// The problem as machine control reports it: the name as the message, with the code PRINTER_UNAVAILABLE for the
// two printer problems (PRINTER_UNAVAILABLE, PRINTER_PAPER_UNAVAILABLE) and INVALID_SERVER_RESPONSE for the rest,
// since every other problem lies in the profile the cloud issued.
AgentError profile_problem_error(ProfileProblem problem);

// The whole revision, bindings and templates in list order. The bound queue is the first catalogue entry of
// exactly that name; it must be PHYSICAL and AVAILABLE with at least one paper form and one resolution. An
// empty binding list is valid. Never answers the two binding-search problems.
Result<void, ProfileProblem> validate_print_profile(const DevicePrintProfileRevisionV1& revision,
                                                    std::span<const PrinterQueueV1> catalogue);

// The paper form a template prints on, among one queue's forms: the first form with the template's paper id; a
// standard paper (id up to 255) must also have the template's size, a custom one (above 255) need not. The
// answer carries the form's name and printable width with the template's own paper size and id. Only
// PRINT_PAPER_SIZE_MISSING, INVALID_PRINT_PAPER_SIZE or PRINTER_PAPER_UNAVAILABLE.
Result<PrinterPaperFormV1, ProfileProblem> select_profile_paper_form(const PrintTemplateProfileV1& template_profile,
                                                                     std::span<const PrinterPaperFormV1> paper_forms);

// The one binding whose provider code equals `provider_code` and which holds a template `template_code`, both
// ignoring ASCII case. PRINTER_BINDING_NOT_FOUND or AMBIGUOUS_TEMPLATE_PRINTER_BINDING otherwise. The pointer
// points into `bindings`.
Result<const PrinterBindingV1*, ProfileProblem> find_template_printer_binding(std::span<const PrinterBindingV1> bindings,
                                                                              std::string_view provider_code,
                                                                              std::string_view template_code);

// Whether the active profile can print this template: the one matching binding, reduced to its templates of
// that code (ignoring ASCII case, in their order), validated as a one-binding revision with the given versions.
// Faults in other bindings or other templates of the same binding do not count; the binding's own fields do.
Result<void, ProfileProblem> resolve_template_print_binding(const DevicePrintProfileRevisionV1& revision,
                                                            std::span<const PrinterQueueV1> catalogue,
                                                            std::string_view provider_code,
                                                            std::string_view template_code);

}  // namespace brenvia::shipping
