// Stands in for GetModuleFileNameW and its parent folder: where the running program lives, so that files
// installed beside it (the renderer's font) are found whatever the working folder is.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <filesystem>

namespace brenvia::platform {

// The running program's path (/proc/self/exe resolved). Fails when the link cannot be read.
Result<std::filesystem::path, PlatformError> running_program_path();

// The folder that holds the running program (its path's parent); ENOENT when the path has none.
Result<std::filesystem::path, PlatformError> running_program_folder();

}  // namespace brenvia::platform
