// Stands in for the Windows shell folders (ProgramData, Program Files, the user's local
// application data), the pipe and mutex namespaces, and Windows relative path texts.
// Every absolute system path of the Linux layer is resolved under $BRENVIA_ROOT, so a
// test runs the real programs in a temporary root (a production build running as root ignores it). Cannot keep: Windows' per-session
// "Local\" mutex namespace (a Linux user's runtime folder is shared by all of that
// user's sessions), and case-insensitive file names.
//
// Every function reads the environment at the time of the call (nothing is cached).
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace brenvia::platform {

// A variable that moves the system folders (BRENVIA_ROOT, PROGRAMDATA) as a process of this
// build and effective uid takes it: none when unset or empty, and none for root in a production
// build, where a variable kept by `su` without "-" or by `sudo -E` would move the service's
// journal, credentials and unit. Test and development builds always take it, so that their tests
// run the real programs as root in a temporary root.
std::optional<std::string_view> system_folder_variable(std::string_view build_environment, uid_t euid,
                                                       const char* value) noexcept;

// $BRENVIA_ROOT, made absolute against the working folder when relative; "/" when the
// variable is unset or empty, or not taken (system_folder_variable).
std::filesystem::path brenvia_root();

// An absolute Linux system path under brenvia_root(): system_path("/var/lib") is
// "/var/lib" with the default root and "<root>/var/lib" otherwise. A relative text is
// taken as relative to the root as well.
std::filesystem::path system_path(std::string_view absolute_path);

// ProgramData: $PROGRAMDATA used as is when set, non-empty and taken (system_folder_variable),
// else <root>/var/lib.
std::filesystem::path program_data_folder();

// Program Files: <root>/opt.
std::filesystem::path program_files_folder();

// The user's local application data: $XDG_DATA_HOME when set and absolute (the XDG rule
// ignores a relative value), else $HOME/.local/share, with the home folder from the
// password database when HOME is unset. Fails (ENOENT) when no home folder is known.
Result<std::filesystem::path, PlatformError> local_app_data_folder();

// A user's home folder from the password database; none when the uid has no entry or the
// entry names no folder.
Result<std::optional<std::filesystem::path>, PlatformError> home_folder_of(uid_t uid);

// The run folder <root>/run/<data_directory>/ where the pipes' sockets and the machine-wide
// mutexes' lock files live. data_directory is the identity's DATA_DIRECTORY ("BrenviaAgent");
// it must be one plain file name (EINVAL otherwise).
Result<std::filesystem::path, PlatformError> run_folder(std::string_view data_directory);

// A named pipe's socket: the pipe name without "\\.\pipe\" in the run folder.
// pipe_socket_path("<root>/run/BrenviaAgent", "\\.\pipe\BrenviaAgent.Control.v1") →
// "<root>/run/BrenviaAgent/BrenviaAgent.Control.v1". EINVAL for a name without that
// prefix or whose rest is not one plain file name.
Result<std::filesystem::path, PlatformError> pipe_socket_path(const std::filesystem::path& run_folder,
                                                              std::string_view pipe_name);

// A named mutex's lock file, named after the mutex with ".lock" added:
//   "Global\X" → <run_folder>/X.lock (machine-wide, like the Global namespace);
//   "Local\X", or a name without a prefix (Windows puts those in the session
//   namespace) → <user_runtime_folder()>/X.lock.
// EINVAL when X is not one plain file name.
Result<std::filesystem::path, PlatformError> mutex_lock_path(const std::filesystem::path& run_folder,
                                                             std::string_view mutex_name);

// The per-user runtime folder: $XDG_RUNTIME_DIR when set and absolute; else
// <root>/run/user/<euid> when that folder exists and belongs to the user (logind's
// layout without the variable, e.g. after su); else the local application data folder,
// which every user can write.
Result<std::filesystem::path, PlatformError> user_runtime_folder();

// A Windows relative path text as a relative Linux path: "Service\diagnostics.sqlite3"
// → "Service/diagnostics.sqlite3". EINVAL for an empty text, an absolute or drive path,
// a "/" inside a part, and empty, "." or ".." parts, so a joined path never leaves the
// folder it is joined to.
Result<std::filesystem::path, PlatformError> windows_relative_path(std::string_view text);

// True when `name` is one plain file name: non-empty, not "." or "..", no "/" and no NUL.
bool is_plain_file_name(std::string_view name) noexcept;

}  // namespace brenvia::platform
