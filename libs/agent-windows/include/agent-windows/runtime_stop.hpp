// Stopping the running product before an install, update or uninstall changes files: the first
// journaled step stops the service and ends the product's programs that run from the install root.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-windows/installation_layout.hpp"
#include "agent-windows/installation_records.hpp"
#include "agent-windows/control_pipe_client.hpp"
#include "agent-windows/service_registration.hpp"

namespace brenvia::windows {

// The product's program files, as the process list is matched against them (ASCII case ignored).
inline constexpr std::array<std::string_view, 4> kProductPrograms = {"vornpanel", "vornsetup", "vornhost", "vornrefit"};

// Ends every process whose image is one of the product's programs directly in `install_root`, except
// this process; gives the file names of the ended ones in the order found. The first failure ends the
// action; programs ended before it stay ended.
Result<std::vector<std::string>, InstallError> terminate_product_processes(
    const std::filesystem::path& install_root, std::chrono::milliseconds wait = std::chrono::seconds(15));

struct RuntimeStopTimings {
  std::chrono::milliseconds ask_exit{5000};       // the desktop window's answer to ASK_EXIT
  std::chrono::milliseconds exit_wait{40000};     // until the window is gone
  std::chrono::milliseconds maintenance_wait{40000};
  std::chrono::milliseconds poll{200};
  ControlPipeConnectOptions pipe;                 // connect waits (the connect starts a stopped service)
};

// What stop_runtime leaves for the command: a note for the log, and whether this run asked the service
// for maintenance (only then does a failed run withdraw the request).
struct RuntimeStopState {
  std::optional<std::string> note;
  bool maintenance_requested = false;
};

// Before an operation is prepared: asks each desktop window of the product (a user's window socket
// served by <install root>/vornpanel) to exit and waits for it to go, asks the service to pause new
// tasks and waits until it has, and refuses while the print-attempt journal holds an unfinished print.
// Changes no file, service setting or registration. `state` is filled also when it fails.
Result<void, InstallError> stop_runtime(const InstallationLayout& layout, std::string_view requester_id,
                                        ServiceRegistration& service, RuntimeStopState& state,
                                        const RuntimeStopTimings& timings = {});

// The StopRuntime step: the service stopped (when registered), then the programs ended.
Result<std::vector<std::string>, InstallError> stop_service_and_programs(const InstallContext& context,
                                                                         ServiceRegistration& service);

}  // namespace brenvia::windows
