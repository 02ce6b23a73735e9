/*
 * Maps the program's Windows-style folder and object names onto POSIX paths. System folders hang
 * off brenvia_root, which the BRENVIA_ROOT variable can move, except for a root process in a
 * production build. Per-user folders come from the XDG variables when they are absolute, then from
 * logind's runtime folder, then from the home folder. Pipe and mutex names lose their Windows
 * prefix, must be one plain file name, and are placed under a run folder or the user's runtime
 * folder. windows_relative_path turns backslash-separated relative text into a path, refusing any
 * part that could leave its base.
 */
#include "agent-platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-core/build_config.hpp"

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

PlatformError invalid(std::string action) { return PlatformError{EINVAL, std::move(action)}; }

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// The part of a pipe or mutex name that becomes a file name: one plain name, and no backslash,
// which would be a namespace separator in the Windows name.
bool is_object_name(std::string_view name) noexcept {
  return is_plain_file_name(name) && name.find('\\') == std::string_view::npos;
}

Result<fs::path, PlatformError> home_folder() {
  // HOME wins even when it differs from the password entry; the password database is read only
  // when HOME is unset or empty.
  if (auto home = environment_value("HOME")) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, and 16384 bytes are used then; an entry that
  // does not fit makes getpwuid_r return an error, which is reported.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return fail(PlatformError{rc, "read the password entry of the current user"});
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return fail(PlatformError{ENOENT, "find the home folder of the current user"});
  }
  return fs::path(found->pw_dir);
}

}  // namespace

Result<std::optional<fs::path>, PlatformError> home_folder_of(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return fail(PlatformError{rc, "read a user's password entry"});
  // Unlike home_folder, an unknown user is no error but an empty optional, and an empty pw_dir
  // comes back as an empty path.
  if (found == nullptr || found->pw_dir == nullptr) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(found->pw_dir));
}

bool is_plain_file_name(std::string_view name) noexcept {
  // "." and ".." name the folder itself or its parent, not an entry inside it, so they are refused
  // like a slash or NUL.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::string_view> system_folder_variable(std::string_view build_environment, uid_t euid,
                                                       const char* value) noexcept {
  if (value == nullptr || *value == '\0') return std::nullopt;
  // In the production build a process running as euid 0 ignores the variable, so it cannot move
  // that process's system folders.
  if (build_environment == "production" && euid == 0) return std::nullopt;
  return std::string_view(value);
}

fs::path brenvia_root() {
  auto value = system_folder_variable(build::kEnvironment, ::geteuid(), std::getenv("BRENVIA_ROOT"));
  if (!value) return fs::path("/");
  fs::path root(*value);
  // A relative root is made absolute against the current folder; if that fails, the relative root
  // is kept.
  if (root.is_relative()) {
    std::error_code ignored;
    fs::path absolute = fs::absolute(root, ignored);
    if (!absolute.empty()) root = std::move(absolute);
  }
  return root;
}

fs::path system_path(std::string_view absolute_path) {
  // Leading slashes are dropped because joining an absolute path replaces the left side: with root
  // "/srv/r", "/run/user" gives "/srv/r/run/user", while "/" or "" gives the root itself.
  std::size_t start = absolute_path.find_first_not_of('/');
  std::string_view relative = start == std::string_view::npos ? std::string_view() : absolute_path.substr(start);
  fs::path root = brenvia_root();
  if (relative.empty()) return root;
  return root / fs::path(relative);
}

fs::path program_data_folder() {
  if (auto value = system_folder_variable(build::kEnvironment, ::geteuid(), std::getenv("PROGRAMDATA"))) {
    return fs::path(*value);
  }
  return system_path("/var/lib");
}

fs::path program_files_folder() { return system_path("/opt"); }

Result<fs::path, PlatformError> local_app_data_folder() {
  if (auto value = environment_value("XDG_DATA_HOME")) {
    fs::path data_home(*value);
    if (data_home.is_absolute()) return data_home;
  }
  auto home = home_folder();
  if (!home) return fail(std::move(home).error());
  return *home / ".local" / "share";
}

Result<fs::path, PlatformError> run_folder(std::string_view data_directory) {
  if (!is_plain_file_name(data_directory)) return fail(invalid("data folder name is not one plain file name"));
  return system_path("/run") / fs::path(data_directory);
}

Result<fs::path, PlatformError> pipe_socket_path(const fs::path& run_folder, std::string_view pipe_name) {
  // "\\.\pipe\agent" gives run_folder/agent; text after the prefix that holds another backslash,
  // such as "a\b", is refused.
  if (!starts_with_ascii_nocase(pipe_name, kPipePrefix)) return fail(invalid("pipe name lacks the pipe prefix"));
  std::string_view name = pipe_name.substr(kPipePrefix.size());
  if (!is_object_name(name)) {
    return fail(invalid("pipe name is not one plain file name"));
  }
  return run_folder / fs::path(name);
}

Result<fs::path, PlatformError> user_runtime_folder() {
  if (auto value = environment_value("XDG_RUNTIME_DIR")) {
    fs::path runtime(*value);
    if (runtime.is_absolute()) return runtime;
  }
  fs::path logind_folder = system_path("/run/user") / std::to_string(::geteuid());
  struct stat info {};
  // lstat, so a symbolic link at that name is not followed; only a real folder owned by the
  // effective user is taken.
  if (::lstat(logind_folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
    return logind_folder;
  }
  // The last fallback is the per-user data folder, which may itself come from XDG_DATA_HOME or
  // HOME.
  return local_app_data_folder();
}

Result<fs::path, PlatformError> mutex_lock_path(const fs::path& run_folder, std::string_view mutex_name) {
  bool global = false;
  std::string_view name = mutex_name;
  // "Global\x" gives run_folder/x.lock; "Local\x" and a bare "x" both give x.lock in the user's
  // runtime folder.
  if (starts_with_ascii_nocase(name, kGlobalPrefix)) {
    global = true;
    name.remove_prefix(kGlobalPrefix.size());
  } else if (starts_with_ascii_nocase(name, kLocalPrefix)) {
    name.remove_prefix(kLocalPrefix.size());
  }
  if (!is_object_name(name)) {
    return fail(invalid("mutex name is not one plain file name"));
  }
  std::string file_name = std::string(name) + ".lock";
  if (global) return run_folder / file_name;
  auto folder = user_runtime_folder();
  if (!folder) return fail(std::move(folder).error());
  return *folder / file_name;
}

Result<fs::path, PlatformError> windows_relative_path(std::string_view text) {
  if (text.empty()) return fail(invalid("relative path text is empty"));
  // A leading slash or backslash, or a colon as second character as in a drive letter, counts as
  // absolute.
  if (text.front() == '\\' || text.front() == '/' || (text.size() >= 2 && text[1] == ':')) {
    return fail(invalid("relative path text is absolute"));
  }
  fs::path result;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\\', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty parts catch doubled or trailing backslashes, so "a\\b" and "a\" are refused, and a
    // part holding a slash cannot add separators.
    if (!is_plain_file_name(part)) return fail(invalid("relative path text has an empty, dot or slash part"));
    result /= fs::path(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return result;
}

}  // namespace brenvia::platform
