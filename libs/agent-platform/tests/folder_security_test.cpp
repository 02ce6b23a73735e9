/*
 * Tests the folder-security helpers. entry_kind, path_exists and remove_file look at an entry
 * without following links. secure_tree walks a tree, setting folder and file modes and either
 * skipping or refusing links. set_entry_access sets one entry's mode and grants one optional
 * reader, through an ACL or, without ACL support, through the reader's group. Local helpers use
 * lstat, so modes and owners are read from the entry itself, never from a link's target.
 */
#include "agent-platform/folder_security.hpp"

#include "test_support.hpp"

#include "peers/system_accounts.hpp"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct stat status_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

mode_t mode_of(const fs::path& path) { return status_of(path).st_mode & 07777; }

void make_file(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "x";
  // chmod after writing makes the mode exact whatever the umask.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(FolderSecurity, EntryKindsAreSeenWithoutFollowing) {
  TempDir dir;
  make_file(dir / "file", 0600);
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  struct Case {
    fs::path path;
    EntryKind kind;
  };
  for (const Case& c : {Case{dir / "file", EntryKind::file}, Case{dir / "folder", EntryKind::folder},
                        Case{dir / "link", EntryKind::link}, Case{dir / "absent", EntryKind::absent},
                        Case{dir / "file" / "below", EntryKind::absent}}) {
    // A path below a regular file counts as absent rather than failing.
    auto kind = entry_kind(c.path);
    ASSERT_TRUE(kind) << c.path;
    EXPECT_EQ(*kind, c.kind) << c.path;
  }
  EXPECT_EQ(path_exists(dir / "link").value(), true);
  EXPECT_EQ(path_exists(dir / "absent").value(), false);
  // remove_file deletes the link, not the folder it points to. A second call finds nothing and
  // returns false.
  EXPECT_EQ(remove_file(dir / "link").value(), true);
  EXPECT_TRUE(fs::exists(dir / "folder"));
  EXPECT_EQ(remove_file(dir / "link").value(), false);
  EXPECT_EQ(folder_entry_names(dir / "file").error().errno_value, ENOTDIR);
}

TEST(FolderSecurity, TreeIsClosedFolderFirstAndLinksAreSkippedOrRefused) {
  TempDir dir;
  const fs::path root = dir / "Service";
  fs::create_directories(root / "sub");
  fs::create_directories(dir / "elsewhere");
  make_file(root / "open.log", 0666);
  make_file(root / "sub" / "old.txt", 0666);
  make_file(dir / "elsewhere" / "target", 0666);
  ::chmod(root.c_str(), 0777);
  ::chmod((root / "sub").c_str(), 0777);
  fs::create_directory_symlink(dir / "elsewhere", root / "sub" / "link");

  // With skip, root and sub become 0755 and both files 0644. The file reached only through the
  // link keeps 0666, and owners stay the effective user.
  ASSERT_TRUE(secure_tree(root, EntryAccess{0755, 0644, std::nullopt}, LinkPolicy::skip));
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "sub"), 0755u);
  EXPECT_EQ(mode_of(root / "open.log"), 0644u);
  EXPECT_EQ(mode_of(root / "sub" / "old.txt"), 0644u);
  EXPECT_EQ(mode_of(dir / "elsewhere" / "target"), 0666u);
  EXPECT_EQ(status_of(root / "open.log").st_uid, ::geteuid());

  auto refused = secure_tree(root, EntryAccess{0700, 0600, std::nullopt}, LinkPolicy::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, TreeStep::link_refused);
  EXPECT_EQ(refused.error().entry, root / "sub" / "link");
  // The 0700 on sub shows each folder is secured before its entries are walked, so a refusal part
  // way leaves earlier entries changed.
  EXPECT_EQ(mode_of(root / "sub"), 0700u);  // what came before the link stays secured
  EXPECT_EQ(mode_of(dir / "elsewhere" / "target"), 0666u);

  // A link as the root is refused under refuse and passed over without error under skip. An absent
  // root fails at the inspect step with ENOENT, and set_entry_access on a link fails with ELOOP.
  EXPECT_EQ(secure_tree(root / "sub" / "link", EntryAccess{}, LinkPolicy::refuse).error().step, TreeStep::link_refused);
  EXPECT_TRUE(secure_tree(root / "sub" / "link", EntryAccess{}, LinkPolicy::skip));
  auto absent = secure_tree(dir / "absent", EntryAccess{}, LinkPolicy::skip);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().step, TreeStep::inspect);
  EXPECT_EQ(absent.error().errno_value, ENOENT);
  EXPECT_EQ(set_entry_access(root / "sub" / "link", EntryAccess{}).error().errno_value, ELOOP);
}

TEST(FolderSecurity, OneReaderIsLetInAndOutAgain) {
  TempDir dir;
  const fs::path folder = dir / "BrenviaAgent";
  fs::create_directory(folder);
  make_file(folder / "note", 0666);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t reader = nobody->pw_uid;
  const gid_t reader_group = nobody->pw_gid;
  const EntryAccess access{0750, 0640, reader};

  // The ACL entry expected for the reader is 05 (read and search) on the folder and 04 (read) on
  // the file.
  for (const auto& [path, expected_permissions] : {std::pair{folder, 05}, std::pair{folder / "note", 04}}) {
    auto granted = set_entry_access(path, access);
    ASSERT_TRUE(granted) << path << ": " << granted.error().describe();
    EXPECT_EQ(mode_of(path), S_ISDIR(status_of(path).st_mode) ? 0750u : 0640u);
    // ReadGrant reports how the reader was let in. Either way the mode stays 0750 or 0640.
    if (*granted == ReadGrant::acl) {
      EXPECT_EQ(test_peers::acl_permissions_of(path, reader), expected_permissions) << path;
      EXPECT_EQ(::acl_extended_file(path.c_str()), 1);
    } else {
      // This file system has no ACLs: the reader's group reads in its place.
      ASSERT_EQ(*granted, ReadGrant::group);
      EXPECT_EQ(status_of(path).st_gid, reader_group);
    }

    // Without a reader the entry is the service's alone again.
    ASSERT_TRUE(set_entry_access(path, EntryAccess{0750, 0640, std::nullopt}));
    // acl_permissions_of gives nullopt when the reader has no ACL entry left.
    EXPECT_EQ(test_peers::acl_permissions_of(path, reader), std::nullopt);
    EXPECT_EQ(mode_of(path), S_ISDIR(status_of(path).st_mode) ? 0750u : 0640u);
  }
  // The owner needs no grant.
  EXPECT_EQ(set_entry_access(folder, EntryAccess{0750, 0640, ::geteuid()}).value(), ReadGrant::none);
}

}  // namespace
}  // namespace brenvia::platform
