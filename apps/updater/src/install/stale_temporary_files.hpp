// What writers cut off in the middle of a write leave beside the files an install run writes, and their removal.
// Each file the installer writes crash-safely goes through a temporary file in its own folder, named after it with
// the writer's pid (atomic_file's "<name>.<pid>.<counter>.pending"): the copies of the run logs in the install root
// and in the records folder, the journal, the service unit, its enablement link and access rule, and the start-up
// user record. The setup stub writes the polkit action as "<action>.policy.tmp" and renames it after the install it
// runs. A run killed in between leaves those names behind, and a later run that finds its journal settled would
// otherwise never look at them.
//
// So every install, uninstall and recovery removes them under the maintenance lock before anything else. Only
// those exact names go: an administrator's file that merely looks temporary stays, and so does a pending file
// whose writer still lives (the service enabling itself writes into the unit folder without the lock).
//
// The stub's file carries no pid. It is live only from the stub's write until its rename, and a stub writes it
// only around the install it runs, holding the setup lock for its whole run. An install therefore keeps it (it
// may be its own stub's); a recovery or an uninstall, which a stub runs under that same lock, removes it. (One
// run by hand while a stub installs could take the stub's file; the stub then says that the action was not
// written and asks for another run.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent-windows/installation_layout.hpp"

namespace brenvia::updater {

enum class SetupActionTemporary : std::uint8_t { keep, remove };

// <install root>/<operation>-log.txt: the copy of a run's log beside the installation.
std::filesystem::path root_log_copy_path(const windows::InstallationLayout& layout, std::string_view operation);

// <root>/usr/share/polkit-1/actions/<action id>.policy.tmp: the setup stub's temporary file of the polkit action.
std::filesystem::path setup_action_temporary_path();

// Removes the stale temporary files of the installer's writers, and the stub's when `setup_action` says so. A
// folder that does not exist holds none. Never fails the run, which a leftover does not disturb: the notes for the
// log, how many files went and each folder that could not be swept.
std::vector<std::string> remove_stale_temporary_files(const windows::InstallationLayout& layout,
                                                      SetupActionTemporary setup_action);

}  // namespace brenvia::updater
