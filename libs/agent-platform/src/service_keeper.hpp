// The stand-alone service manager's start: a detached keeper process runs the service program under the
// notify protocol, keeps its status record from the reports, and removes the record when the program ends.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace brenvia::platform::detail {

// The program and arguments of the unit file's ExecStart= (split at blanks; a word in one pair of double
// quotes, as the installer writes the program path, loses them). ENOENT when the unit is not registered, EINVAL when it has no usable ExecStart.
Result<std::vector<std::string>, PlatformError> unit_exec_start(std::string_view service_name);

// Starts `command` (argv[0] the program path) as the service `service_name` and returns once the keeper
// has recorded START_PENDING with the program's pid. EALREADY while another keeper keeps this service (one that is
// ending, its record already gone, is waited for);
// the exec errno when the program cannot be started.
Result<void, PlatformError> start_kept_service(std::string_view service_name, const std::vector<std::string>& command);

}  // namespace brenvia::platform::detail
