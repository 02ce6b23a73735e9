// The service's MachineControlHost: the printer catalogue and the print-profile file as the machine-control
// worker and its command handlers reach them.
#pragma once

#include "machine_control/machine_agent_state.hpp"

#include "agent-windows/print_profile_storage.hpp"
#include "agent-windows/printer_catalog.hpp"

namespace brenvia::service {

class ServiceMachineControlHost final : public MachineControlHost {
 public:
  // `profile_host` (the configuring user's record and folder securing) must outlive this object.
  explicit ServiceMachineControlHost(const windows::PrintProfileHost& profile_host);
  ServiceMachineControlHost(const ServiceMachineControlHost&) = delete;
  ServiceMachineControlHost& operator=(const ServiceMachineControlHost&) = delete;

  // The CUPS queues (printable widths from the cache only); PRINTER_UNAVAILABLE without message when the
  // scheduler or the connected devices cannot be read.
  Result<std::vector<PrinterQueueV1>, AgentError> collect_printer_catalog() const override;
  // The same, measuring forms not yet measured for up to six seconds.
  Result<std::vector<PrinterQueueV1>, AgentError> refresh_printer_catalog() const override;
  // Checked against the catalogue first, so a revision is refused while no catalogue can be read.
  Result<void, AgentError> apply_print_profile_revision(const DevicePrintProfileRevisionV1& revision) const override;
  Result<void, AgentError> activate_pending_print_profile(std::uint32_t revision_version) const override;
  Result<std::optional<std::uint32_t>, AgentError> load_print_profile_state() const override;
  Result<std::optional<windows::ActivePrintProfile>, AgentError> read_active_print_profile() const override;

 private:
  windows::PrintProfileStorage storage_;
  windows::MachineControlPrintProfiles profiles_;
  windows::PrinterCatalogSources printer_sources_ = windows::default_catalog_sources();
};

}  // namespace brenvia::service
