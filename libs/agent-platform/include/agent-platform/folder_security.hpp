// Stands in for the protected access lists Windows sets on the service's folders and files
// (SetNamedSecurityInfoW with a protected DACL) and for the reparse-point checks in front of
// them. Here: owner and mode, and for the one user who may read besides the service a POSIX
// ACL entry. Nothing here follows a symbolic link: a link is looked at itself and refused or
// skipped, as the caller says, never changed or entered.
//
// The service runs as root and hands its entries to root (owner and group 0). A caller that
// is not root (a test, a development run) cannot give files away and keeps them as its own.
// Cannot keep: the inheritance of a Windows access list by entries created later in a folder
// (each entry is set when it is secured), and rights finer than read, write and execute.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brenvia::platform {

// The owner the service gives its entries: root (0) when running as root; none, meaning the
// writer's own, otherwise.
std::optional<uid_t> service_owner() noexcept;

// What a path names, the last part not followed (lstat). "file" is anything that is neither
// a folder nor a link.
enum class EntryKind : std::uint8_t { absent, folder, file, link };

// absent when the path or a folder above it does not exist (ENOENT, ENOTDIR).
Result<EntryKind, PlatformError> entry_kind(const std::filesystem::path& path);

// What lstat says of an entry: its kind, owner and permission bits (mode & 07777).
struct EntryStatus {
  EntryKind kind = EntryKind::absent;
  uid_t owner = 0;
  mode_t mode = 0;
};
// The status of an entry, the last part not followed; kind absent (owner and mode 0) as entry_kind.
Result<EntryStatus, PlatformError> entry_status(const std::filesystem::path& path);

// Whether the path names anything, links followed (stat): false for ENOENT and ENOTDIR.
Result<bool, PlatformError> path_exists(const std::filesystem::path& path);

// The names in a folder without "." and "..", in the order the system lists them. ELOOP
// when the folder itself is a link.
Result<std::vector<std::string>, PlatformError> folder_entry_names(const std::filesystem::path& folder);

// Removes a file or a link (never what it points to). false when there was nothing to remove.
Result<bool, PlatformError> remove_file(const std::filesystem::path& path);

// Renames a file or folder, never replacing what is at `target` (renameat2 with RENAME_NOREPLACE: a
// plain rename would replace an empty folder). EEXIST when the target exists; EXDEV across file systems.
Result<void, PlatformError> move_entry_no_replace(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// Makes a symbolic link at `path` (which must not exist) naming `target`.
Result<void, PlatformError> create_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& path);

// Removes a folder with everything in it, links removed and never followed (a link at `path` itself
// is removed as a link). false when there was nothing to remove.
Result<bool, PlatformError> remove_tree(const std::filesystem::path& path);

// The access an entry gets: its mode by kind, and optionally one more user who may read it
// (list and enter, for a folder).
struct EntryAccess {
  mode_t folder_mode = 0755;
  mode_t file_mode = 0644;
  std::optional<uid_t> reader;
};

// How the reader was let in.
enum class ReadGrant : std::uint8_t {
  none,   // no reader, or the reader is the owner (root reads everything anyway)
  acl,    // an ACL entry user:<uid> with read (and execute on a folder), the mask to match
  group,  // the file system has no ACLs: the entry's group became the reader's primary group,
          // whose members all gain the group bits of the mode (a reader without a password
          // entry has no group and gets none: the entry stays the service's alone)
};

// Sets owner (root, when running as root), mode and reader of one entry without following
// it: ELOOP when it is a link. Without a reader any ACL entries beyond the mode are removed,
// so a reader granted earlier loses its access. The mode's group bits give the reader its
// rights: 0750 for a folder and 0640 for a file let the reader list and read, and nobody else.
Result<ReadGrant, PlatformError> set_entry_access(const std::filesystem::path& path, const EntryAccess& access);

enum class LinkPolicy : std::uint8_t {
  refuse,  // a link anywhere in the tree (the root included) ends the walk
  skip,    // a link is neither changed nor entered
};

// Which step of a tree walk failed, so callers can word their own texts.
enum class TreeStep : std::uint8_t {
  inspect,       // reading an entry's type
  list,          // listing a folder
  link_refused,  // a link met under LinkPolicy::refuse (errno ELOOP)
  set_access,    // set_entry_access on an entry
};

struct [[nodiscard]] FolderSecurityError : PlatformError {
  TreeStep step = TreeStep::inspect;
  std::filesystem::path entry;  // the entry the step failed on
};

// Secures `root` and everything below it depth first, each folder before its entries, with
// set_entry_access (no reader). Stops at the first failure; what was secured stays secured.
// An absent root is an inspect failure (ENOENT).
Result<void, FolderSecurityError> secure_tree(const std::filesystem::path& root, const EntryAccess& access,
                                              LinkPolicy links);

}  // namespace brenvia::platform
