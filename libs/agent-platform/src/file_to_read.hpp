// The open that both whole-file readers share (read_whole_file copies, map_whole_file maps).
#pragma once

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/file_descriptor.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace brenvia::platform::detail {

struct FileToRead {
  UniqueFd fd;
  // The length the file reports (0 for those of /proc and /sys, which report none).
  std::size_t size = 0;
};

ReadFileError read_error(ReadFileStep step, int errno_value, const char* action);

// Opens `path` for reading as `options` say, links refused where they ask. The open does not wait: a FIFO or a
// device in the file's place is opened at once and then refused (ENODEV), as is a folder (EISDIR); only a regular
// file comes back, in blocking mode again.
Result<FileToRead, ReadFileError> open_file_to_read(const std::filesystem::path& path, const ReadFileOptions& options);

}  // namespace brenvia::platform::detail
