// Stands in for a Windows named mutex (CreateMutexW + WaitForSingleObject): an exclusive
// flock on a lock file (path from mutex_lock_path). The lock belongs to the open file, so
// it excludes other processes and other NamedMutex objects of the same process, and the
// kernel releases it when the holder dies, which the next taker sees as a free mutex (as
// Windows' abandoned mutex counts as acquired). Cannot keep: recursive ownership by one
// thread (a second NamedMutex on the same file in the same thread is refused like any
// other), and the "already exists" answer of CreateMutexW, which has no counterpart: the
// lock file stays on disk after release, because deleting it would race with a taker.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

namespace brenvia::platform {

struct NamedMutexOptions {
  // Mode of a lock file this call creates (exact; an existing file keeps its mode).
  mode_t file_mode = 0644;
  // Missing folders above the lock file are created with this mode.
  mode_t folder_mode = 0755;
  // An existing lock file is given `file_mode` too and must be a regular file (EINVAL otherwise): for a lock
  // file in a folder only its owner may write, that nobody else may open at all.
  bool own_file = false;
};

class NamedMutex {
 public:
  // Takes the mutex without waiting: none when another holder has it.
  static Result<std::optional<NamedMutex>, PlatformError> try_acquire(const std::filesystem::path& lock_file,
                                                                      const NamedMutexOptions& options = {});
  // Takes the mutex, waiting up to `timeout` (ETIMEDOUT when it stays held); without a
  // timeout it waits as long as it takes.
  static Result<NamedMutex, PlatformError> acquire(const std::filesystem::path& lock_file,
                                                   std::optional<std::chrono::milliseconds> timeout,
                                                   const NamedMutexOptions& options = {});

  NamedMutex(NamedMutex&&) noexcept = default;
  NamedMutex& operator=(NamedMutex&&) noexcept = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  // Releases the mutex (closing the lock file drops the flock).
  ~NamedMutex() = default;

  // Releases the mutex now.
  void release() noexcept { fd_.reset(); }
  bool held() const noexcept { return fd_.valid(); }
  const std::filesystem::path& lock_file() const noexcept { return lock_file_; }

 private:
  NamedMutex(UniqueFd fd, std::filesystem::path lock_file) noexcept
      : fd_(std::move(fd)), lock_file_(std::move(lock_file)) {}
  UniqueFd fd_;
  std::filesystem::path lock_file_;
};

}  // namespace brenvia::platform
