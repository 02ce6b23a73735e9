// A small append-only text log (the service's fallback health log): each line is appended with O_APPEND, so
// concurrent writers never interleave inside a line; a log that has grown past its limit is started afresh
// rather than rotated. Symbolic links are refused at the file (O_NOFOLLOW), so a link planted in the folder
// cannot redirect the writes.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brenvia::platform {

// Appends `line` (the caller ends it with '\n') to `file`, created 0644 when absent. When the existing file is
// larger than `restart_above_bytes` it is removed first. Partial writes are retried until the line is whole.
Result<void, PlatformError> append_log_line(const std::filesystem::path& file, std::string_view line,
                                            std::uintmax_t restart_above_bytes);

}  // namespace brenvia::platform
