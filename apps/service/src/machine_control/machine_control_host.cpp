/*
 * Implements the service's machine-control host over a print-profile storage and the default
 * printer catalogue sources. Catalogue reads go to read_printer_catalog, and any failure is cut
 * down to its code. The four print-profile calls pass straight through to profiles_. profiles_ is
 * built with a checker that reads a fresh catalogue and validates each revision against it, so
 * applying a revision depends on the catalogue being readable.
 */
#include "machine_control/machine_control_host.hpp"

#include "agent-shipping/print_profile_validation.hpp"

namespace brenvia::service {

// The lambda calls collect_printer_catalog, which reads printer_sources_. That member is declared
// after profiles_, so the lambda must not run while profiles_ is still being constructed.
ServiceMachineControlHost::ServiceMachineControlHost(const windows::PrintProfileHost& profile_host)
    : storage_(profile_host),
      profiles_(storage_,
                [this](const DevicePrintProfileRevisionV1& revision) -> Result<std::optional<std::string>, AgentError> {
                  // Without a catalogue no binding of the revision can be checked; its error refuses the revision.
                  auto catalog = collect_printer_catalog();
                  if (!catalog) return fail(std::move(catalog.error()));
                  auto checked = shipping::validate_print_profile(revision, *catalog);
                  // An invalid profile is not an error here: the lambda returns the problem text,
                  // and an empty optional means the revision passed.
                  if (!checked) return std::optional<std::string>(shipping::profile_problem_text(checked.error()));
                  return std::optional<std::string>();
                }) {}

Result<std::vector<PrinterQueueV1>, AgentError> ServiceMachineControlHost::collect_printer_catalog() const {
  auto catalog = windows::read_printer_catalog(printer_sources_);
  // The failure text is the catalogue's own; callers see only the code.
  if (!catalog) return fail(AgentError::of(catalog.error().code));
  return std::move(*catalog);
}

Result<std::vector<PrinterQueueV1>, AgentError> ServiceMachineControlHost::refresh_printer_catalog() const {
  // The deadline is measured from the sources' own clock, which bounds how long forms that are not
  // yet measured may take.
  auto catalog = windows::read_printer_catalog(printer_sources_,
                                               printer_sources_.now() + windows::kCatalogMeasureBudget);
  if (!catalog) return fail(AgentError::of(catalog.error().code));
  return std::move(*catalog);
}

Result<void, AgentError> ServiceMachineControlHost::apply_print_profile_revision(
    const DevicePrintProfileRevisionV1& revision) const {
  return profiles_.apply_print_profile_revision(revision);
}

Result<void, AgentError> ServiceMachineControlHost::activate_pending_print_profile(
    std::uint32_t revision_version) const {
  return profiles_.activate_pending_print_profile(revision_version);
}

Result<std::optional<std::uint32_t>, AgentError> ServiceMachineControlHost::load_print_profile_state() const {
  return profiles_.load_print_profile_state();
}

Result<std::optional<windows::ActivePrintProfile>, AgentError> ServiceMachineControlHost::read_active_print_profile()
    const {
  return profiles_.read_active_print_profile();
}

}  // namespace brenvia::service
