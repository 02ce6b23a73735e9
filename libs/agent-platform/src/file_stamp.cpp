/*
 * Records a file's device, inode, size, modification time and status-change time in nanoseconds.
 * It then judges whether a read may have raced a change: a stamp counts as settled only when the
 * read began at least kStampSettleTime after the later of those two times.
 */
#include "agent-platform/file_stamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace brenvia::platform {
namespace {

std::int64_t nanoseconds_of(const timespec& time) noexcept {
  // Example: 2 s and 500 ns give 2000000500.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

Result<std::optional<FileStamp>, PlatformError> read_file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing entry, or a path part that is not a folder, yields an empty optional rather than
    // an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStamp>();
    return fail(last_error("read entry status"));
  }
  return std::optional<FileStamp>(FileStamp{info.st_dev, info.st_ino, info.st_size, nanoseconds_of(info.st_mtim),
                                            nanoseconds_of(info.st_ctim)});
}

bool stamp_settled(const FileStamp& stamp, std::chrono::system_clock::time_point read_began) noexcept {
  const std::int64_t began_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(read_began.time_since_epoch()).count();
  const std::int64_t settle_ns = std::chrono::nanoseconds(kStampSettleTime).count();
  const std::int64_t last_change_ns = std::max(stamp.modified_ns, stamp.changed_ns);
  return began_ns - last_change_ns >= settle_ns;
}

}  // namespace brenvia::platform
