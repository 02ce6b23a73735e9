#include "agent-windows/installation_layout.hpp"

#include <unistd.h>

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/folder_security.hpp"

namespace brenvia::windows {

namespace fs = std::filesystem;

uid_t installer_file_owner() noexcept { return platform::service_owner().value_or(::geteuid()); }

Result<void, InstallError> prepare_installation_folder(const fs::path& folder) {
  auto status = platform::entry_status(folder);
  if (!status) return fail(install_error(status.error().system_text()));
  if (status->kind == platform::EntryKind::link) return fail(install_error(platform::PlatformError{ELOOP, ""}.system_text()));
  if (status->kind == platform::EntryKind::absent) {
    if (auto made = platform::create_folders(folder, 0755); !made) return fail(install_error(made.error().system_text()));
  }
  platform::EntryAccess access;
  access.folder_mode = 0755;
  if (auto set = platform::set_entry_access(folder, access); !set) return fail(install_error(set.error().system_text()));
  return {};
}

}  // namespace brenvia::windows
