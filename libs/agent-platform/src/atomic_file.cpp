#include "agent-platform/atomic_file.hpp"

#include "agent-core/secret.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/process.hpp"
#include "file_to_read.hpp"

#include "agent-core/secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> g_pending_counter{0};

AtomicWriteError step_error(AtomicWriteStep step, int errno_value, std::string action) {
  AtomicWriteError error;
  error.errno_value = errno_value;
  error.action = std::move(action);
  error.step = step;
  return error;
}

// What a name made by pending_file_path ("<name>.<pid>.<counter>.pending") says: the target's
// file name and the writer's pid.
struct PendingName {
  std::string_view target;
  pid_t writer = 0;
};

std::optional<PendingName> parse_pending_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".pending";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  auto last_number = [&name]() -> std::optional<std::uint64_t> {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(dot + 1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    name = name.substr(0, dot);
    return value;
  };
  if (!last_number()) return std::nullopt;  // the counter
  auto pid = last_number();
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) || name.empty()) {
    return std::nullopt;
  }
  return PendingName{name, static_cast<pid_t>(*pid)};
}

// A folder whose entries are removed by name, never entered through a link.
Result<UniqueFd, PlatformError> open_folder_for_removal(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  // A link to a folder fails as "not a folder"; it is reported as the refused link it is.
  int saved = errno;
  struct stat entry {};
  if (saved == ENOTDIR && ::lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) saved = ELOOP;
  return fail(PlatformError{saved, "open folder"});
}

// Removes `name` in the open folder when it is a regular file, or a link when `links_too`; false when it is
// something else or gone. The entry is looked at and removed without being followed.
Result<bool, PlatformError> remove_leftover_at(int folder, const std::string& name, bool links_too) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(last_error("inspect file"));
  }
  if (!S_ISREG(info.st_mode) && !(links_too && S_ISLNK(info.st_mode))) return false;
  if (::unlinkat(folder, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return fail(last_error("remove file"));
  }
  return true;
}

// remove_stale_pending_files, of every target or of `target` only.
Result<std::size_t, PlatformError> remove_stale_pending(const fs::path& folder,
                                                        std::optional<std::string_view> target) {
  auto opened = open_folder_for_removal(folder);
  if (!opened) return fail(std::move(opened).error());
  auto names = folder_entry_names(folder);
  if (!names) return fail(std::move(names).error());
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    auto pending = parse_pending_name(name);
    if (!pending || (target && pending->target != *target) || process_alive(pending->writer)) continue;
    auto gone = remove_leftover_at(opened->get(), name, true);
    if (!gone) return fail(std::move(gone).error());
    if (*gone) ++removed;
  }
  return removed;
}

bool write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// fsync of a folder makes a rename in it durable.
int sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

// Grows a buffer that may hold a secret: the old storage is zeroed before it is freed.
void grow_zeroing(std::string& buffer, std::size_t new_size) {
  std::string bigger(new_size, '\0');
  std::memcpy(bigger.data(), buffer.data(), buffer.size());
  secure_zero(buffer.data(), buffer.size());
  buffer.swap(bigger);
}

}  // namespace

fs::path pending_file_path(const fs::path& target, std::uint64_t counter) {
  std::string name = target.filename().string();
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(counter);
  name += ".pending";
  return target.parent_path() / name;
}

Result<void, AtomicWriteError> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                     const AtomicWriteOptions& options) {
  if (target.filename().empty()) {
    return fail(step_error(AtomicWriteStep::create_temporary, EINVAL, "target path has no file name"));
  }
  const fs::path temporary = pending_file_path(target, g_pending_counter.fetch_add(1));
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 07777));
  if (!fd) return fail(step_error(AtomicWriteStep::create_temporary, errno, "create temporary file"));

  auto abandon = [&](AtomicWriteStep step, const char* action) {
    int saved = errno;
    fd.reset();
    ::unlink(temporary.c_str());
    return step_error(step, saved, action);
  };

  if (options.owner || options.group) {
    uid_t uid = options.owner ? *options.owner : static_cast<uid_t>(-1);
    gid_t gid = options.group ? *options.group : static_cast<gid_t>(-1);
    if (::fchown(fd.get(), uid, gid) != 0) return fail(abandon(AtomicWriteStep::set_owner, "set owner of temporary file"));
  }
  // After fchown, which clears set-id bits, and so that the umask does not apply.
  if (::fchmod(fd.get(), options.mode & 07777) != 0) {
    return fail(abandon(AtomicWriteStep::set_owner, "set mode of temporary file"));
  }
  if (!write_fully(fd.get(), bytes.data(), bytes.size())) {
    return fail(abandon(AtomicWriteStep::write, "write temporary file"));
  }
  if (::fsync(fd.get()) != 0) return fail(abandon(AtomicWriteStep::flush, "flush temporary file"));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return fail(abandon(AtomicWriteStep::replace, "replace target file"));
  }
  fd.reset();
  if (int rc = sync_folder(folder_of(target)); rc != 0) {
    return fail(step_error(AtomicWriteStep::sync_folder, rc, "flush folder of target file"));
  }
  return {};
}

Result<std::size_t, PlatformError> remove_stale_pending_files(const fs::path& folder) {
  return remove_stale_pending(folder, std::nullopt);
}

Result<std::size_t, PlatformError> remove_stale_pending_files_of(const fs::path& target) {
  if (target.filename().empty()) return fail(PlatformError{EINVAL, "target path has no file name"});
  return remove_stale_pending(folder_of(target), target.filename().native());
}

Result<bool, PlatformError> remove_abandoned_temporary_file(const fs::path& path) {
  if (path.filename().empty()) return fail(PlatformError{EINVAL, "path has no file name"});
  auto opened = open_folder_for_removal(folder_of(path));
  if (!opened) {
    if (opened.error().errno_value == ENOENT) return false;
    return fail(std::move(opened).error());
  }
  return remove_leftover_at(opened->get(), path.filename().native(), false);
}

namespace detail {

ReadFileError read_error(ReadFileStep step, int errno_value, const char* action) {
  ReadFileError error;
  error.errno_value = errno_value;
  error.action = action;
  error.step = step;
  return error;
}

Result<FileToRead, ReadFileError> open_file_to_read(const fs::path& path, const ReadFileOptions& options) {
  // Non-blocking so that a FIFO in the file's place is refused below instead of waiting for a writer.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  const int last_flags = kFlags | (options.refuse_symlink ? O_NOFOLLOW : 0);
  UniqueFd fd;
  const std::size_t folders = options.refuse_symlink ? options.refuse_symlink_folders : 0;
  if (folders == 0) {
    fd.reset(::open(path.c_str(), last_flags));
  } else {
    // The folders below the base are opened one from the other, none through a link, so that a folder the
    // path's owner swaps for a link at any moment is still not followed.
    std::vector<fs::path> parts;
    fs::path base = path;
    for (std::size_t i = 0; i <= folders; ++i) {
      if (!is_plain_file_name(base.filename().native())) {
        return fail(read_error(ReadFileStep::open, EINVAL, "open file"));
      }
      parts.push_back(base.filename());
      base = base.parent_path();
    }
    UniqueFd folder(::open(base.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!folder) return fail(read_error(ReadFileStep::open, errno, "open file"));
    for (std::size_t i = parts.size() - 1; i > 0; --i) {
      UniqueFd next(::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
      if (!next) {
        // A link to a folder fails as "not a folder" here; it is reported as the refused link it is.
        int saved = errno;
        struct stat entry {};
        if (saved == ENOTDIR && ::fstatat(folder.get(), parts[i].c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(entry.st_mode)) {
          saved = ELOOP;
        }
        return fail(read_error(ReadFileStep::open, saved, "open file"));
      }
      folder = std::move(next);
    }
    fd.reset(::openat(folder.get(), parts[0].c_str(), last_flags));
  }
  if (!fd) return fail(read_error(ReadFileStep::open, errno, "open file"));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(read_error(ReadFileStep::read, errno, "read file status"));
  if (S_ISDIR(info.st_mode)) return fail(read_error(ReadFileStep::read, EISDIR, "read file"));
  if (!S_ISREG(info.st_mode)) return fail(read_error(ReadFileStep::read, ENODEV, "read file"));
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return fail(read_error(ReadFileStep::read, errno, "read file"));
  }
  return FileToRead{std::move(fd), static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0)};
}

}  // namespace detail

Result<std::string, ReadFileError> read_whole_file(const fs::path& path, const ReadFileOptions& options) {
  using detail::read_error;
  auto file = detail::open_file_to_read(path, options);
  if (!file) return fail(std::move(file).error());
  const UniqueFd fd = std::move(file->fd);
  const std::size_t known_size = file->size;
  if (known_size > options.max_bytes) return fail(read_error(ReadFileStep::read, EFBIG, "read file"));

  // One byte more than the known length, so that a read to the end finds end of file
  // without growing the buffer. Files of /proc and /sys report no length: a page, not a byte, first.
  std::string buffer(known_size > 0 ? known_size + 1 : std::min<std::size_t>(4096, options.max_bytes + 1), '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == buffer.size()) {
      if (filled > options.max_bytes) {
        secure_zero(buffer.data(), buffer.size());
        return fail(read_error(ReadFileStep::read, EFBIG, "read file"));
      }
      std::size_t grown = buffer.size() * 2 < 4096 ? 4096 : buffer.size() * 2;
      grow_zeroing(buffer, std::min(grown, options.max_bytes + 1));
    }
    ssize_t got = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      secure_zero(buffer.data(), buffer.size());
      return fail(read_error(ReadFileStep::read, saved, "read file"));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > options.max_bytes) {
    secure_zero(buffer.data(), buffer.size());
    return fail(read_error(ReadFileStep::read, EFBIG, "read file"));
  }
  buffer.resize(filled);
  return buffer;
}

Result<void, PlatformError> create_folders(const fs::path& requested, mode_t mode) {
  if (requested.empty()) return {};
  // "a/b/" names the folder "a/b".
  const fs::path folder = requested.has_filename() || !requested.has_relative_path() ? requested : requested.parent_path();
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(PlatformError{ENOTDIR, "create folder"});
  }
  if (errno != ENOENT) return fail(last_error("inspect folder"));
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_folders(parent, mode); !made) return made;
  }
  if (::mkdir(folder.c_str(), mode & 07777) != 0) {
    if (errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(last_error("create folder"));
  }
  // mkdir's mode passes through the umask; the caller asked for this one exactly.
  if (::chmod(folder.c_str(), mode & 07777) != 0) return fail(last_error("set folder mode"));
  return {};
}

Result<UniqueFd, PlatformError> create_new_file(const std::filesystem::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(last_error("create file"));
  if (::fchmod(fd.get(), mode) != 0) {
    PlatformError error = last_error("set file mode");
    ::unlink(path.c_str());
    return fail(std::move(error));
  }
  return fd;
}

Result<void, PlatformError> write_all_bytes(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error("write file"));
    if (n == 0) return fail(PlatformError{EIO, "write file"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace brenvia::platform
