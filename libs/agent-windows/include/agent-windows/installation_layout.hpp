// Where an installation lives and the folder operations around an install run.
//   install root   program_files_folder() / INSTALL_RELATIVE  (<root>/opt/Brenvia/Agent)
//   staging        the root's path + ".setup";  backup  the root's path + ".previous"
//   data folder    program_data_folder() / DATA_DIRECTORY      (<root>/var/lib/BrenviaAgent)
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "agent-core/result.hpp"
#include "agent-windows/installation_records.hpp"

namespace brenvia::windows {

// The owner every file the installer trusts must have: root when the installer runs as root (its
// only production case), the installer's own user otherwise (tests and development runs).
uid_t installer_file_owner() noexcept;

// Creates the Installation folder (and the folders above it) and makes it the installer's owner's,
// not writable by group or others, whatever it was found with. A link there is refused: the journal
// and the run logs below it steer what the installer does as root.
Result<void, InstallError> prepare_installation_folder(const std::filesystem::path& folder);

}  // namespace brenvia::windows
