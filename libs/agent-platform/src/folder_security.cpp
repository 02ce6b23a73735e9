/*
 * Sets ownership, mode and an optional read grant on files and folders, and adds small entry
 * helpers for type, status, no-replace moves, links, listing and removal. set_entry_access opens
 * the entry with O_PATH and O_NOFOLLOW and then changes owner, mode and ACL through that
 * descriptor or its /proc/self/fd name, so a path swapped midway does not redirect the change. A
 * reader is let in by a POSIX ACL entry, or, without ACL support, through the reader's primary
 * group. secure_tree walks a tree depth first, setting each entry without a reader and refusing or
 * skipping links.
 */
#include "agent-platform/folder_security.hpp"

#include "agent-platform/file_descriptor.hpp"

#include <acl/libacl.h>
#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

// An entry counts as absent both when it is missing and when a path part is not a folder.
bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

// A file system without ACLs answers EOPNOTSUPP (ENOTSUP is the same number on Linux).
bool acl_unsupported(int error) { return error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS; }

// Lets a unique_ptr free a libacl list with acl_free.
struct AclDeleter {
  void operator()(void* acl) const noexcept { ::acl_free(acl); }
};
using UniqueAcl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

// An entry opened without following it. The descriptor names the entry itself (O_PATH needs no
// right on it); /proc/self/fd/<n> reaches that same inode for the calls that take a path.
struct OpenedEntry {
  // An O_PATH descriptor that holds the entry itself, without following a link.
  UniqueFd fd;
  // Status read from the descriptor, so it describes the opened inode.
  struct stat info {};
  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(fd.get()); }
};

// O_PATH with O_NOFOLLOW opens a link as the link itself, which the S_ISLNK check then refuses
// with ELOOP.
Result<OpenedEntry, PlatformError> open_entry(const fs::path& path) {
  OpenedEntry entry;
  entry.fd.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.fd) return fail(last_error("open entry"));
  if (::fstat(entry.fd.get(), &entry.info) != 0) return fail(last_error("read entry status"));
  if (S_ISLNK(entry.info.st_mode)) return fail(PlatformError{ELOOP, "secure entry"});
  return entry;
}

Result<gid_t, PlatformError> primary_group_of(uid_t uid) {
  // sysconf may return -1 when there is no limit; 16384 bytes are used in that case.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns its error number directly, so rc becomes the errno value; a buffer that is
  // too small shows up as ERANGE.
  if (rc != 0) return fail(PlatformError{rc, "read the password entry of the reader"});
  // A uid with no password entry gives ENOENT, which set_entry_access takes to mean that no grant
  // is possible.
  if (found == nullptr) return fail(PlatformError{ENOENT, "find the reader's primary group"});
  return found->pw_gid;
}

// The permission bits of one class of a mode (shift 6: owner, 3: group, 0: other).
acl_perm_t bits(mode_t mode, int shift) { return static_cast<acl_perm_t>((mode >> shift) & 07); }

// Takes acl_t* because acl_create_entry may reallocate the list and hand back a new pointer.
Result<void, PlatformError> add_entry(acl_t* acl, acl_tag_t tag, const uid_t* qualifier, acl_perm_t permissions) {
  acl_entry_t entry = nullptr;
  acl_permset_t set = nullptr;
  if (::acl_create_entry(acl, &entry) != 0 || ::acl_set_tag_type(entry, tag) != 0 ||
      (qualifier != nullptr && ::acl_set_qualifier(entry, qualifier) != 0) || ::acl_get_permset(entry, &set) != 0 ||
      ::acl_clear_perms(set) != 0) {
    return fail(last_error("build access list"));
  }
  // Only the read, write and execute bits present in permissions are added, onto the set that was
  // cleared above.
  for (acl_perm_t one : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((permissions & one) != 0 && ::acl_add_perm(set, one) != 0) return fail(last_error("build access list"));
  }
  return {};
}

// owner, the reader with the mode's group bits, the owning group with none, the mask, other.
Result<UniqueAcl, PlatformError> reader_acl(mode_t mode, uid_t reader) {
  // Room is made for the five entries built below.
  acl_t raw = ::acl_init(5);
  if (raw == nullptr) return fail(last_error("build access list"));
  UniqueAcl acl(raw);
  struct Entry {
    acl_tag_t tag;
    const uid_t* qualifier;
    acl_perm_t permissions;
  };
  // Example: mode 0640 with reader 1001 gives owner rw, user 1001 r, owning group none, mask r,
  // other none; the mask is required once a named user is present.
  const Entry entries[] = {{ACL_USER_OBJ, nullptr, bits(mode, 6)},
                           {ACL_USER, &reader, bits(mode, 3)},
                           {ACL_GROUP_OBJ, nullptr, 0},
                           {ACL_MASK, nullptr, bits(mode, 3)},
                           {ACL_OTHER, nullptr, bits(mode, 0)}};
  for (const Entry& e : entries) {
    // The pointer is passed out, and the unique_ptr then gives up the old value and owns the one
    // add_entry left; this happens on failure too, so the list is freed exactly once.
    raw = acl.get();
    auto added = add_entry(&raw, e.tag, e.qualifier, e.permissions);
    acl.release();
    acl.reset(raw);  // acl_create_entry may move the list
    if (!added) return fail(std::move(added).error());
  }
  // acl_valid checks the whole list, for example that a mask is present, before it is applied.
  if (::acl_valid(acl.get()) != 0) return fail(last_error("build access list"));
  return acl;
}

// Leaves only the mode: an earlier reader's entry goes.
Result<void, PlatformError> drop_extended_acl(const OpenedEntry& entry, mode_t mode) {
  const std::string path = entry.proc_path();
  // Returns 1 when the file has entries beyond the three that the mode bits express, 0 when it has
  // none, and -1 on error.
  const int extended = ::acl_extended_file(path.c_str());
  if (extended < 0) {
    // A file system without ACLs cannot hold a reader's entry, so there is nothing to drop.
    if (acl_unsupported(errno)) return {};
    return fail(last_error("read access list"));
  }
  if (extended == 0) return {};
  // The list built from the mode alone replaces any named-user entries and the mask.
  UniqueAcl plain(::acl_from_mode(mode));
  if (!plain) return fail(last_error("build access list"));
  if (::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, plain.get()) != 0) return fail(last_error("set access list"));
  // On a folder, a default list would pass a reader's entry on to new children, so it is removed
  // as well.
  if (S_ISDIR(entry.info.st_mode) && ::acl_delete_def_file(path.c_str()) != 0 && !acl_unsupported(errno)) {
    return fail(last_error("remove default access list"));
  }
  return {};
}

}  // namespace

// Only when running as root do entries get handed to uid 0; otherwise their owner is left as it
// is.
std::optional<uid_t> service_owner() noexcept {
  if (::geteuid() == 0) return uid_t{0};
  return std::nullopt;
}

Result<EntryKind, PlatformError> entry_kind(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (is_absent(errno)) return EntryKind::absent;
    return fail(last_error("read entry type"));
  }
  if (S_ISLNK(info.st_mode)) return EntryKind::link;
  // Anything that is neither a link nor a folder, such as a device or a FIFO, counts as a file.
  return S_ISDIR(info.st_mode) ? EntryKind::folder : EntryKind::file;
}

Result<EntryStatus, PlatformError> entry_status(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (is_absent(errno)) return EntryStatus{};
    return fail(last_error("read entry status"));
  }
  EntryStatus status;
  status.kind = S_ISLNK(info.st_mode) ? EntryKind::link : S_ISDIR(info.st_mode) ? EntryKind::folder : EntryKind::file;
  status.owner = info.st_uid;
  // Keeps the permission bits together with the set-uid, set-gid and sticky bits.
  status.mode = info.st_mode & 07777;
  return status;
}

Result<void, PlatformError> move_entry_no_replace(const fs::path& source, const fs::path& target) {
  // With RENAME_NOREPLACE the call fails with EEXIST instead of replacing the target.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(last_error("move entry"));
  }
  return {};
}

Result<void, PlatformError> create_symbolic_link(const fs::path& target, const fs::path& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return fail(last_error("create link"));
  return {};
}

Result<bool, PlatformError> remove_tree(const fs::path& path) {
  auto kind = entry_kind(path);
  if (!kind) return fail(std::move(kind).error());
  // Returns false when there was nothing to remove and true when something was.
  if (*kind == EntryKind::absent) return false;
  std::error_code error;
  fs::remove_all(path, error);  // does not follow links: a link inside is removed as a link
  if (error) return fail(PlatformError{error.value(), "remove folder tree"});
  return true;
}

Result<bool, PlatformError> path_exists(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link whose target is missing counts as absent.
  if (::stat(path.c_str(), &info) == 0) return true;
  if (is_absent(errno)) return false;
  return fail(last_error("read entry status"));
}

Result<std::vector<std::string>, PlatformError> folder_entry_names(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_error("open folder"));
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return fail(last_error("list folder"));
  fd.release();  // closedir closes it
  std::vector<std::string> names;
  // errno is cleared before each readdir, because a null result alone cannot tell the end of the
  // listing from an error.
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir can change errno.
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return fail(PlatformError{error, "list folder"});
  return names;
}

Result<bool, PlatformError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // Only ENOENT counts as absent here; ENOTDIR is reported as an error.
  if (errno == ENOENT) return false;
  return fail(last_error("remove file"));
}

Result<ReadGrant, PlatformError> set_entry_access(const fs::path& path, const EntryAccess& access) {
  auto opened = open_entry(path);
  if (!opened) return fail(std::move(opened).error());
  const OpenedEntry& entry = *opened;
  // Folders and files get different modes from the same EntryAccess.
  const mode_t mode = S_ISDIR(entry.info.st_mode) ? access.folder_mode : access.file_mode;
  const std::string proc = entry.proc_path();

  uid_t owner = entry.info.st_uid;
  if (auto service = service_owner()) {
    // AT_EMPTY_PATH makes fchownat act on the O_PATH descriptor, which is the opened entry itself.
    if (::fchownat(entry.fd.get(), "", *service, 0, AT_EMPTY_PATH) != 0) return fail(last_error("set owner"));
    owner = *service;
  }
  // chmod through the descriptor's /proc name: the opened inode, whatever the path names now.
  if (::chmod(proc.c_str(), mode) != 0) return fail(last_error("set mode"));

  // With no reader, or when the reader already owns the entry, only the mode is kept and any
  // earlier reader entry is removed.
  if (!access.reader || *access.reader == owner) {
    if (auto dropped = drop_extended_acl(entry, mode); !dropped) return fail(std::move(dropped).error());
    return ReadGrant::none;
  }
  auto acl = reader_acl(mode, *access.reader);
  if (!acl) return fail(std::move(acl).error());
  if (::acl_set_file(proc.c_str(), ACL_TYPE_ACCESS, acl->get()) == 0) return ReadGrant::acl;
  // Errors other than missing ACL support fail the call; missing support falls through to the
  // group grant.
  if (!acl_unsupported(errno)) return fail(last_error("set access list"));

  // No ACLs here: the reader's primary group stands in for the reader. A uid without a password entry has
  // no group; nobody else is let in then.
  auto group = primary_group_of(*access.reader);
  if (!group) {
    // A reader without a password entry gets no access, and the call still succeeds.
    if (group.error().errno_value == ENOENT) return ReadGrant::none;
    return fail(std::move(group).error());
  }
  // A uid of -1 leaves the owner unchanged; the group bits of the mode now apply to the reader and
  // to every other member of that group.
  if (::fchownat(entry.fd.get(), "", static_cast<uid_t>(-1), *group, AT_EMPTY_PATH) != 0) {
    return fail(last_error("set group"));
  }
  // Changing the group clears set-id bits; the mode is put back whole.
  if (::chmod(proc.c_str(), mode) != 0) return fail(last_error("set mode"));
  return ReadGrant::group;
}

namespace {

FolderSecurityError tree_error(TreeStep step, const fs::path& entry, PlatformError cause) {
  FolderSecurityError error;
  error.errno_value = cause.errno_value;
  error.action = std::move(cause.action);
  error.step = step;
  error.entry = entry;
  return error;
}

}  // namespace

// A link at the root is left alone under LinkPolicy::skip and refused under any other policy, and
// the same holds for each entry inside, because each one passes through this function.
Result<void, FolderSecurityError> secure_tree(const fs::path& root, const EntryAccess& access, LinkPolicy links) {
  auto kind = entry_kind(root);
  if (!kind) return fail(tree_error(TreeStep::inspect, root, std::move(kind).error()));
  switch (*kind) {
    case EntryKind::absent:
      return fail(tree_error(TreeStep::inspect, root, PlatformError{ENOENT, "read entry type"}));
    case EntryKind::link:
      if (links == LinkPolicy::skip) return {};
      return fail(tree_error(TreeStep::link_refused, root, PlatformError{ELOOP, "secure entry"}));
    case EntryKind::file:
    case EntryKind::folder:
      break;
  }
  // Every entry in the tree is set without a reader, so any reader ACL left on an entry is
  // dropped.
  EntryAccess without_reader = access;
  without_reader.reader.reset();
  // The folder is closed before its entries are visited.
  if (auto set = set_entry_access(root, without_reader); !set) {
    return fail(tree_error(TreeStep::set_access, root, std::move(set).error()));
  }
  // A plain file has no entries to visit, so the walk ends here.
  if (*kind == EntryKind::file) return {};
  auto names = folder_entry_names(root);
  if (!names) return fail(tree_error(TreeStep::list, root, std::move(names).error()));
  for (const std::string& name : *names) {
    // The first failure stops the walk; entries already handled keep their new settings.
    if (auto secured = secure_tree(root / name, access, links); !secured) return secured;
  }
  return {};
}

}  // namespace brenvia::platform
