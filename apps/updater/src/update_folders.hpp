// The system folders the updater works in (the shell's known folders on Windows): the user's local
// application data, the machine's program data and Program Files (paths.hpp says where each lives here), and
// the paths built on them. Failures are update error codes: no folder known (no home) gives
// UPDATE_INSTALLATION_NOT_FOUND; a path that is not valid UTF-8, or that would need 260 or more UTF-16 units
// (the shell's buffer without room for its terminating zero), gives UPDATE_INVALID_FOLDER.
#pragma once

#include "agent-core/result.hpp"

#include <filesystem>
#include <string>

namespace brenvia::updater {

enum class KnownFolder { local_app_data, program_data, program_files };

Result<std::filesystem::path, std::string> known_folder_path(KnownFolder folder);

// <local data>/<DATA_DIRECTORY>/UpdateRunners
Result<std::filesystem::path, std::string> update_runners_path();
// <Program Files>/<INSTALL_RELATIVE>
Result<std::filesystem::path, std::string> install_root_path();
// <program data>/<DATA_DIRECTORY>/Installation/install-log.txt
Result<std::filesystem::path, std::string> install_log_text_path();

}  // namespace brenvia::updater
