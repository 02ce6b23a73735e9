// Stopping the running product before an install, update or uninstall changes files: the first
// journaled step stops the service and ends the product's programs that run from the install root.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-windows/installation_layout.hpp"
#include "agent-windows/installation_records.hpp"
#include "agent-windows/service_registration.hpp"

namespace brenvia::windows {

// The product's program files, as the process list is matched against them (ASCII case ignored).
inline constexpr std::array<std::string_view, 4> kProductPrograms = {"vornpanel", "vornsetup", "vornhost", "vornrefit"};

// Ends every process whose image is one of the product's programs directly in `install_root`, except
// this process; gives the file names of the ended ones in the order found. The first failure ends the
// action; programs ended before it stay ended.
Result<std::vector<std::string>, InstallError> terminate_product_processes(
    const std::filesystem::path& install_root, std::chrono::milliseconds wait = std::chrono::seconds(15));

// The StopRuntime step: the service stopped (when registered), then the programs ended.
Result<std::vector<std::string>, InstallError> stop_service_and_programs(const InstallContext& context,
                                                                         ServiceRegistration& service);

}  // namespace brenvia::windows
