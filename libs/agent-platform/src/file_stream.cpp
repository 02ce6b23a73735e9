/*
 * Wraps a UniqueFd in a FileStream and provides the ways to open one and to move bytes through it.
 * create_new, open_append, open_read and open_regular_read pass O_NOFOLLOW, so a link at the last
 * path component is refused. create_unnamed makes a file that has no name. Reads and writes retry
 * on EINTR, and writes loop until every byte is out. Failures come back as a PlatformError built
 * from errno together with a short action.
 */
#include "agent-platform/file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace brenvia::platform {

Result<FileStream, PlatformError> FileStream::create_new(const std::filesystem::path& path, mode_t mode) {
  // O_EXCL makes the call fail with EEXIST if anything already sits at the path.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(last_error("create file"));
  // open's mode passes through the umask; the caller asked for this one exactly.
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    PlatformError error = last_error("set file mode");
    ::unlink(path.c_str());
    return fail(std::move(error));
  }
  return FileStream(std::move(fd));
}

Result<FileStream, PlatformError> FileStream::open_append(const std::filesystem::path& path, mode_t mode) {
  // Creates the file if it is missing, with the mode reduced by the umask since no fchmod follows;
  // every write lands at the end of the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(last_error("open file for appending"));
  return FileStream(std::move(fd));
}

Result<std::uint64_t, PlatformError> FileStream::size() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return fail(last_error("read file size"));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<FileStream, PlatformError> FileStream::open_read(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(last_error("open file for reading"));
  return FileStream(std::move(fd));
}

Result<FileStream, PlatformError> FileStream::open_regular_read(const std::filesystem::path& path) {
  // A first look spares opening a device at all; the descriptor's own type is what counts.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(last_error("inspect file"));
  if (S_ISLNK(info.st_mode)) return fail(PlatformError{ELOOP, "open file for reading"});
  if (!S_ISREG(info.st_mode)) return fail(PlatformError{EINVAL, "open file for reading"});
  // O_NONBLOCK keeps the open from hanging if a FIFO took the file's place after lstat; O_NOCTTY
  // stops a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(last_error("open file for reading"));
  if (::fstat(fd.get(), &info) != 0) return fail(last_error("inspect file"));
  // The type is checked again on the descriptor, since the path may have been swapped between
  // lstat and open.
  if (!S_ISREG(info.st_mode)) return fail(PlatformError{EINVAL, "open file for reading"});
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Blocking mode is restored so that read_some waits for data in the usual way.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_error("open file for reading"));
  return FileStream(std::move(fd));
}

Result<FileStream, PlatformError> FileStream::create_unnamed(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (fd.valid()) return FileStream(std::move(fd));
  // EOPNOTSUPP comes from a file system without O_TMPFILE and EISDIR from a kernel without it;
  // only these two fall back to mkostemp.
  if (errno != EOPNOTSUPP && errno != EISDIR) return fail(last_error("create unnamed file"));
  std::string name = (folder / "brenvia-XXXXXX").string();
  fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(last_error("create unnamed file"));
  // Once unlinked, the file lives only through the descriptor and disappears when the descriptor
  // is closed.
  if (::unlink(name.c_str()) != 0) return fail(last_error("unlink unnamed file"));
  return FileStream(std::move(fd));
}

Result<void, PlatformError> FileStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_error("write file"));
    }
    // After a short write, the remaining bytes go out on the next pass.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::size_t, PlatformError> FileStream::read_some(std::span<std::uint8_t> into) {
  while (true) {
    const ssize_t got = ::read(fd_.get(), into.data(), into.size());
    // A result of 0 means end of file, or an empty span.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(last_error("read file"));
  }
}

Result<void, PlatformError> FileStream::sync() {
  // fdatasync flushes the data and whatever is needed to read it back, such as the size, but may
  // skip times.
  if (::fdatasync(fd_.get()) != 0) return fail(last_error("flush file"));
  return {};
}

Result<void, PlatformError> FileStream::rewind() {
  // lseek returns the new offset, so any result other than 0 is a failure.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return fail(last_error("rewind file"));
  return {};
}


}  // namespace brenvia::platform
