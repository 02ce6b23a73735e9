/*
 * Appends a line to a log file and deletes the file first when it is larger than
 * `restart_above_bytes`, so the line starts a fresh log; a link at the path is never opened
 * through.
 */
#include "agent-platform/append_log.hpp"

#include "agent-platform/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvia::platform {

Result<void, PlatformError> append_log_line(const std::filesystem::path& file, std::string_view line,
                                            std::uintmax_t restart_above_bytes) {
  struct stat info {};
  // When lstat fails, e.g. no file yet, the size check is skipped and open below creates the file.
  if (::lstat(file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > restart_above_bytes) {
    // A file already gone counts as removed.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(last_error("remove the full log"));
  }
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail(last_error("open the log"));
  std::size_t done = 0;
  // EINTR retries the write; any other failure returns.
  while (done < line.size()) {
    const ssize_t wrote = ::write(fd.get(), line.data() + done, line.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno != EINTR) {
      return fail(last_error("append to the log"));
    }
  }
  return {};
}

}  // namespace brenvia::platform
