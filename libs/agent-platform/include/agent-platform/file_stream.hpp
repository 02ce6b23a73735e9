// Stands in for CreateFileW/WriteFile/ReadFile/FlushFileBuffers/SetFilePointerEx on one file that is written
// or read in pieces (a download streamed to disk and read back). Links are never followed at the last
// component. Cannot keep: share modes. Linux has no way to stop another process of the same user from
// writing, renaming or deleting a file that is open here, so whoever must rely on the bytes checks a copy
// that only it can change.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace brenvia::platform {

class FileStream {
 public:
  // A new file for writing with exactly `mode` (the umask does not apply); EEXIST when anything is at the path
  // already (it is left alone).
  static Result<FileStream, PlatformError> create_new(const std::filesystem::path& path, mode_t mode = 0644);
  // A file for appending, made (with `mode`) when missing.
  static Result<FileStream, PlatformError> open_append(const std::filesystem::path& path, mode_t mode = 0644);
  // An existing file for reading only.
  static Result<FileStream, PlatformError> open_read(const std::filesystem::path& path);
  // An existing regular file for reading, for a path someone else chose: opened without waiting (a FIFO never
  // holds the open up) and checked on the descriptor, so a FIFO, device or socket is refused at once with
  // EINVAL, and a link at the last component with ELOOP.
  static Result<FileStream, PlatformError> open_regular_read(const std::filesystem::path& path);
  // A file without a name in `folder` for reading and writing, mode 0600, that nobody else can open and that
  // is gone once closed (O_TMPFILE; where the file system lacks it, a new file that is unlinked at once).
  static Result<FileStream, PlatformError> create_unnamed(const std::filesystem::path& folder);

  // Writes every byte (EINTR and short writes continued).
  Result<void, PlatformError> write_all(std::span<const std::uint8_t> bytes);
  // Reads what is there, up to the span's size; 0 at the end of the file.
  Result<std::size_t, PlatformError> read_some(std::span<std::uint8_t> into);
  // The file's data on disk (fdatasync).
  Result<void, PlatformError> sync();
  // The file's size now.
  Result<std::uint64_t, PlatformError> size() const;
  // Back to the first byte.
  Result<void, PlatformError> rewind();
  void close() noexcept { fd_.reset(); }
  bool is_open() const noexcept { return fd_.valid(); }
  int native_handle() const noexcept { return fd_.get(); }

 private:
  explicit FileStream(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace brenvia::platform
