// Stands in for the crash-safe file replace of Windows (a new temporary file, FlushFileBuffers,
// MoveFileExW with replace-existing and write-through). Here: a temporary file in the same
// folder, fsync, rename over the target, fsync of the folder. A reader sees either the old
// complete file or the new complete file. Cannot keep: access lists; the file's owner and
// mode are set instead, on the temporary file before any byte is written.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia::platform {

struct AtomicWriteOptions {
  // Exact mode of the new file (the umask does not apply). Private by default.
  mode_t mode = 0600;
  // Owner and group of the new file; unchanged (the writer's) when not given.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
};

// Which step of a write failed, so callers can word their own texts.
enum class AtomicWriteStep {
  create_temporary,  // the temporary file could not be created (it exists, no folder, no right)
  set_owner,         // fchmod / fchown of the temporary file
  write,             // writing the bytes
  flush,             // fsync of the temporary file
  replace,           // rename over the target
  sync_folder,       // fsync of the folder after the rename (the new file is already in place)
};

struct [[nodiscard]] AtomicWriteError : PlatformError {
  AtomicWriteStep step = AtomicWriteStep::create_temporary;
};

// The temporary file of a write: in the target's folder, the target's file name, ".",
// the process id in decimal, ".", the counter in decimal, ".pending".
std::filesystem::path pending_file_path(const std::filesystem::path& target, std::uint64_t counter);

// Writes `bytes` to `target` crash-safely: the temporary file of pending_file_path with
// the next value of a process-wide 64-bit counter (0 first), created with O_EXCL and
// without following links, mode and owner set, every byte written, fsync, rename over the
// target (a symbolic link at the target is replaced, never followed), fsync of the folder.
// Any failure before the rename removes the temporary file and leaves the old file as it
// was. A folder that cannot be synced (EINVAL: the file system has no such operation) is
// not a failure. A crash can leave a stale ".pending" file: remove_stale_pending_files.
Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                     const AtomicWriteOptions& options = {});

// Removes the ".pending" files in `folder` (named as pending_file_path names them) whose
// writer is gone: its pid names no process. Those of a live pid, this process's included,
// are kept, since their writer may still be at work; other names are not touched, nor is an
// entry of such a name that is neither a regular file nor a link (a link is removed as itself,
// never followed: the link writers of service_manager leave links). The folder is never
// followed as a link either (ELOOP); an absent one fails with ENOENT. Returns how many were
// removed; stops at the first failure to list or remove.
Result<std::size_t, PlatformError> remove_stale_pending_files(const std::filesystem::path& folder);

// remove_stale_pending_files for the writes of one file: only the temporary files named after
// `target` (its file name, then the pid and counter), for a folder that other programs write
// into as well.
Result<std::size_t, PlatformError> remove_stale_pending_files_of(const std::filesystem::path& target);

// Removes the temporary file of a writer that names it without a pid (another program's, such
// as a shell's "<name>.tmp") when it is a regular file; a link or anything else at that name
// stays and is not followed, nor is the folder (ELOOP). The caller must know that the writer has
// ended. false when nothing was removed, the folder's absence included.
Result<bool, PlatformError> remove_abandoned_temporary_file(const std::filesystem::path& path);

struct ReadFileOptions {
  // A file longer than this fails with EFBIG (checked before reading, and again while
  // reading in case the file grows).
  std::size_t max_bytes = 16 * 1024 * 1024;
  // Refuse a symbolic link as the final path component (ELOOP) instead of following it.
  bool refuse_symlink = false;
  // With refuse_symlink, the last this many folders of the path are refused as links too (ELOOP): for a file
  // in folders below one that a user controls. Each is opened from the one above it, so a folder swapped for a
  // link at any moment is not followed either. Those folders must be plain names (EINVAL otherwise).
  std::size_t refuse_symlink_folders = 0;
};

enum class ReadFileStep {
  open,  // opening the file (absent, no right, a refused link ...)
  read,  // reading it (a folder, the size cap, an I/O failure)
};

struct [[nodiscard]] ReadFileError : PlatformError {
  ReadFileStep step = ReadFileStep::open;
};

// Reads a whole regular file: EISDIR for a folder, ENODEV for anything else, which is opened without waiting
// (a FIFO in the file's place never holds the caller). The buffer is sized from the file's
// length so that it is not reallocated while reading; when it must grow, the old storage
// is zeroed first, so a secret read this way leaves one copy, which the caller zeroes.
Result<std::string, ReadFileError> read_whole_file(const std::filesystem::path& path,
                                                   const ReadFileOptions& options = {});

// Creates `folder` and every missing folder above it, each new one with exactly `mode`
// (the umask does not apply); existing folders are left as they are. ENOTDIR when a part
// is not a folder.
Result<void, PlatformError> create_folders(const std::filesystem::path& folder, mode_t mode = 0755);

// Creates a file that must not exist yet (O_CREAT | O_EXCL, never through a link) for writing, with
// exactly `mode` and the caller's owner. EEXIST when anything, a link included, has the name.
Result<UniqueFd, PlatformError> create_new_file(const std::filesystem::path& path, mode_t mode);

// Writes every byte to an open file, retrying short writes and interruptions.
Result<void, PlatformError> write_all_bytes(int fd, std::string_view bytes);

}  // namespace brenvia::platform
