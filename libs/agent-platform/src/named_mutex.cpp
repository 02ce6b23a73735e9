/*
 * Provides a cross-process named mutex as an exclusive flock on a lock file. open_lock_file
 * creates the parent folders and opens or creates the file. try_acquire then takes the lock
 * without waiting, while acquire blocks or polls until a time-out. The resulting NamedMutex keeps
 * the open descriptor together with the path, and the flock belongs to that open descriptor.
 */
#include "agent-platform/named_mutex.hpp"

#include "agent-platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

Result<UniqueFd, PlatformError> open_lock_file(const fs::path& lock_file, const NamedMutexOptions& options) {
  fs::path folder = lock_file.parent_path();
  if (!folder.empty()) {
    if (auto made = create_folders(folder, options.folder_mode); !made) return fail(std::move(made).error());
  }
  // Never inherited by children; a FIFO planted at the path cannot hold the open up.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // With own_file, the file is created if absent, must be a regular file whether new or old, and
  // has file_mode forced onto it even if someone else made it.
  if (options.own_file) {
    UniqueFd fd(::open(lock_file.c_str(), flags | O_CREAT, options.file_mode & 07777));
    if (!fd) return fail(last_error("open lock file"));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(last_error("inspect lock file"));
    // A directory, device or socket at the path is refused with EINVAL rather than locked.
    if (!S_ISREG(info.st_mode)) return fail(PlatformError{EINVAL, "open lock file"});
    // The mode given to open is filtered by the umask and ignored for an existing file, so fchmod
    // sets the exact bits.
    if (::fchmod(fd.get(), options.file_mode & 07777) != 0) return fail(last_error("set mode of lock file"));
    return fd;
  }
  // O_EXCL first, so that only the creator sets the mode and an existing file keeps its own.
  UniqueFd fd(::open(lock_file.c_str(), flags | O_CREAT | O_EXCL, options.file_mode & 07777));
  if (fd) {
    if (::fchmod(fd.get(), options.file_mode & 07777) != 0) return fail(last_error("set mode of lock file"));
    return fd;
  }
  // Only "already exists" falls through to opening the existing file; any other create failure is
  // reported as is.
  if (errno != EEXIST) return fail(last_error("create lock file"));
  // The existing file's mode and owner are left alone.
  fd.reset(::open(lock_file.c_str(), flags));
  // A read-only lock file (another user's) still takes a flock.
  if (!fd && errno == EACCES) fd.reset(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(last_error("open lock file"));
  return fd;
}

// flock without waiting: true when taken, false when another holder has it.
Result<bool, PlatformError> try_lock(int fd) {
  // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK instead of a wait; a signal interruption
  // just retries.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(last_error("lock lock file"));
  }
  return true;
}

}  // namespace

Result<std::optional<NamedMutex>, PlatformError> NamedMutex::try_acquire(const fs::path& lock_file,
                                                                         const NamedMutexOptions& options) {
  auto fd = open_lock_file(lock_file, options);
  if (!fd) return fail(std::move(fd).error());
  auto taken = try_lock(fd->get());
  if (!taken) return fail(std::move(taken).error());
  // An empty optional means someone else holds the lock; the descriptor opened here is closed on
  // return.
  if (!*taken) return std::optional<NamedMutex>();
  return std::optional<NamedMutex>(NamedMutex(std::move(*fd), lock_file));
}

Result<NamedMutex, PlatformError> NamedMutex::acquire(const fs::path& lock_file,
                                                      std::optional<std::chrono::milliseconds> timeout,
                                                      const NamedMutexOptions& options) {
  auto fd = open_lock_file(lock_file, options);
  if (!fd) return fail(std::move(fd).error());
  if (!timeout) {
    // With no time-out, the blocking flock waits indefinitely and is restarted after each signal
    // interruption.
    while (::flock(fd->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(last_error("lock lock file"));
    }
    return NamedMutex(std::move(*fd), lock_file);
  }
  // flock has no time-out: retry with a short, growing pause until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  // The pause doubles per retry up to 50 ms: 1, 2, 4, 8, 16, 32, 50, 50…; each sleep is cut to the
  // time left, so the last try comes at about the deadline.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto taken = try_lock(fd->get());
    if (!taken) return fail(std::move(taken).error());
    if (*taken) return NamedMutex(std::move(*fd), lock_file);
    auto now = std::chrono::steady_clock::now();
    // Reported as ETIMEDOUT, unlike a failed flock, which keeps its own error.
    if (now >= deadline) return fail(PlatformError{ETIMEDOUT, "wait for lock file"});
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace brenvia::platform
