#include "machine_control_host.hpp"

namespace brenvia::service {

ServiceMachineControlHost::ServiceMachineControlHost(const windows::PrintProfileHost& profile_host)
    : storage_(profile_host),
      profiles_(storage_, [this](const DevicePrintProfileRevisionV1&) -> Result<std::optional<std::string>, AgentError> {
        // Without a catalogue no binding of the revision can be checked; its error refuses the revision.
        auto catalog = collect_printer_catalog();
        if (!catalog) return fail(std::move(catalog.error()));
        // A readable catalogue needs the profile checks of the printing code, which this build does not have.
        return fail(AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
      }) {}

Result<std::vector<PrinterQueueV1>, AgentError> ServiceMachineControlHost::collect_printer_catalog() const {
  // The printer queues come from the print system (CUPS on this platform), whose client is not part of this
  // build yet. Until it is, no queue can be listed or checked: the catalogue is unavailable, which the worker
  // reports as an empty inventory and REFRESH_PRINTERS as PRINTER_UNAVAILABLE.
  return fail(AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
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

}  // namespace brenvia::service
