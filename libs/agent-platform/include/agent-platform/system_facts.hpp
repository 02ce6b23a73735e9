// Stands in for the facts a self-check reads of the machine through Windows calls (GetComputerNameW,
// RtlGetVersion, GetNativeSystemInfo, GetUserNameW, GetModuleHandleW): the host name, os-release's PRETTY_NAME
// (under BRENVIA_ROOT) and the kernel release, uname's machine, the user from the password database, and whether
// a shared library is loaded in this process (dlopen with RTLD_NOLOAD). Cannot keep: Windows version numbers and
// service packs, and the processor architecture numbers (the machine name is given instead).
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <string>

namespace brenvia::platform {

Result<std::string, PlatformError> host_name();
// PRETTY_NAME of <root>/etc/os-release (else <root>/usr/lib/os-release), unquoted; ENOENT when neither names one.
Result<std::string, PlatformError> os_pretty_name();
// uname's release and machine ("6.1.0-18-amd64", "x86_64").
Result<std::string, PlatformError> kernel_release();
Result<std::string, PlatformError> machine_name();
// The effective user's name from the password database.
Result<std::string, PlatformError> user_name();
// Whether a library with this soname is loaded in this process now (nothing is loaded by asking).
bool library_loaded(const std::string& soname) noexcept;

}  // namespace brenvia::platform
