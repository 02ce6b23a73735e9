/*
 * Exercises the atomic-write helpers. write_file_atomically writes into a pending file named after
 * the target, the writer's pid and a counter, then renames it over the target. The tests check
 * exact modes under any umask, the failing step and errno, that a link at the target is replaced
 * rather than followed, and that a SIGKILLed writer never leaves a torn file. The stale-pending
 * cleanups are run against files of ended, live and impossible pids and against look-alike names,
 * links and folders. read_whole_file and create_folders are checked for size caps, /proc files,
 * exact folder modes and blocked paths.
 */
#include "agent-platform/atomic_file.hpp"

#include "test_support.hpp"
#include "whole_file_cases.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads in binary mode so embedded NUL bytes survive. A file that cannot be opened yields an empty
// string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. A failed stat is recorded as a test failure and yields 0, because info starts zeroed.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Sorted so the comparison with an expected list does not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for one test, so that exact modes are shown not to depend on it.
class UmaskOverride {
 public:
  // umask returns the previous mask, which is kept and put back on destruction. Later tests
  // therefore run under the process's usual mask. With 077 in force, a 0644 result can only come
  // from the code setting the mode explicitly.
  explicit UmaskOverride(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskOverride() { ::umask(old_); }

 private:
  mode_t old_;
};

// The pending name appends the current pid, the given counter and ".pending" to the full target
// path. For example, counter 7 in a process with pid 1234 gives "active.json.1234.7.pending"
// beside the target.
TEST(AtomicFile, TemporaryFileIsNamedAfterTargetPidAndCounter) {
  EXPECT_EQ(pending_file_path("/var/lib/BrenviaAgent/PrintProfile/active.json", 7),
            fs::path("/var/lib/BrenviaAgent/PrintProfile/active.json." + std::to_string(::getpid()) + ".7.pending"));
}

TEST(AtomicFile, ReplacesContentWithExactModeAndLeavesNoPendingFile) {
  TempDir dir;
  UmaskOverride mask(077);
  const fs::path target = dir / "active.json";
  // The options are the mode, then an optional owner uid and an optional group gid.
  ASSERT_TRUE(write_file_atomically(target, "first", {0600, std::nullopt, std::nullopt}));
  EXPECT_EQ(contents(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  // The explicit length 15 keeps the embedded NUL. Building from the literal alone would stop at
  // "second".
  ASSERT_TRUE(write_file_atomically(target, std::string("second\0with nul", 15), {0644, std::nullopt, std::nullopt}));
  EXPECT_EQ(contents(target), std::string("second\0with nul", 15));
  EXPECT_EQ(mode_of(target), 0644u);
  // Only the target remains, so each write's pending file was renamed into place.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"active.json"});

  // With default options the mode comes out 0600 even though the previous file was 0644, so the
  // old file's mode is not carried over.
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(contents(target), "");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicFile, FailedWriteKeepsOldFileAndRemovesTemporary) {
  TempDir dir;
  // A folder in the target's place makes the rename fail after the data was written.
  const fs::path target = dir / "target";
  fs::create_directories(target / "inside");
  auto replaced = write_file_atomically(target, "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, AtomicWriteStep::replace);
  EXPECT_EQ(replaced.error().errno_value, EISDIR);
  // The error names the replace step and the rename's EISDIR. The listing shows the pending file,
  // already written, was removed after the failure.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});

  // With the parent folder absent, creating the pending file is the step that fails, before any
  // data is written.
  auto no_folder = write_file_atomically(dir / "missing" / "file", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, AtomicWriteStep::create_temporary);
  EXPECT_EQ(no_folder.error().errno_value, ENOENT);
  // win32_error() translates the stored errno; ENOENT comes out as 2 here.
  EXPECT_EQ(no_folder.error().win32_error(), 2u);
}

// Rename replaces the name itself, so the symlink at the target becomes a regular file. The file
// the link pointed to keeps its contents.
TEST(AtomicFile, LinkAtTargetIsReplacedNeverFollowed) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  ASSERT_TRUE(write_file_atomically(elsewhere, "untouched"));
  fs::create_symlink(elsewhere, dir / "target");
  ASSERT_TRUE(write_file_atomically(dir / "target", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "target"));
  EXPECT_EQ(contents(dir / "target"), "new");
  EXPECT_EQ(contents(elsewhere), "untouched");
}

TEST(AtomicFile, OwnerAndGroupAreSetOnTheNewFile) {
  // Setting owner 1000 and group 1001 needs root, so unprivileged runs skip instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir dir;
  const fs::path target = dir / "owned";
  ASSERT_TRUE(write_file_atomically(target, "x", {0640, uid_t{1000}, gid_t{1001}}));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1000u);
  EXPECT_EQ(info.st_gid, 1001u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The 512 KiB and 384 KiB contents differ in both size and byte, so any partly written or mixed
// file fails the final comparison.
TEST(AtomicFile, KilledWriterLeavesOldOrNewContentNeverTorn) {
  TempDir dir;
  const fs::path target = dir / "profile.json";
  const std::string old_content(512 * 1024, 'a');
  const std::string new_content(384 * 1024, 'b');
  ASSERT_TRUE(write_file_atomically(target, old_content));

  for (int round = 0; round < 12; ++round) {
    testing::Signal started;
    // The child loops forever, alternating new and old contents, and returns 1 only if a write
    // fails.
    pid_t writer = testing::fork_child([&] {
      started.notify();
      for (int i = 0;; ++i) {
        if (!write_file_atomically(target, i % 2 == 0 ? new_content : old_content)) return 1;
      }
    });
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(started.wait());
    // The child runs for 0, 3, 6 or 9 ms (round % 4 * 3) before the kill, so the kill lands at
    // different points in a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 3));
    // A result of 128 + SIGKILL shows the kill ended the child, not a failed write returning 1.
    ASSERT_EQ(testing::kill_child(writer), 128 + SIGKILL);
    const std::string seen = contents(target);
    EXPECT_TRUE(seen == old_content || seen == new_content) << "round " << round << ": " << seen.size() << " bytes";
  }
}

// Pending files come from four sources: a child that exited and was reaped, a child still blocked
// on release, this process, and a name with pid 4194304. Only the reaped child's file and the
// impossible pid's file go, hence 2. Names that break the pattern, such as a non-numeric pid, a
// missing ".pending" or another prefix, are kept, as is the target itself.
TEST(AtomicFile, StalePendingFilesOfGoneWritersAreRemovedThoseOfLiveOnesKept) {
  TempDir dir;
  const fs::path target = dir / "device-token.bin";
  // Each writer leaves its temporary file, named with its own pid, as a crash would.
  auto leave_pending = [&] {
    // pending_file_path runs in whichever process calls the lambda, so each file carries that
    // process's own pid and counter 3.
    std::ofstream out(pending_file_path(target, 3));
    out << "x";
    return out.good() ? 0 : 1;
  };
  pid_t gone = testing::fork_child(leave_pending);
  ASSERT_EQ(testing::wait_child(gone), 0);
  testing::Signal written;
  testing::Signal release;
  pid_t live = testing::fork_child([&] {
    int rc = leave_pending();
    written.notify();
    release.wait();
    return rc;
  });
  // Waiting for the live child's notice makes sure its file exists before the scan.
  ASSERT_TRUE(written.wait());
  ASSERT_EQ(leave_pending(), 0);  // this process: alive
  for (const char* other : {"notes.pending", "device-token.bin.x.1.pending", "device-token.bin.4194304.1",
                            "device-token.bin"}) {
    std::ofstream(dir / other) << "y";
  }
  const std::string dead_name = "device-token.bin." + std::to_string(gone) + ".3.pending";
  const std::string live_name = "device-token.bin." + std::to_string(live) + ".3.pending";
  // Above the kernel's largest pid: no process can have it.
  std::ofstream(dir / "device-token.bin.4194304.9.pending") << "z";

  auto removed = remove_stale_pending_files(dir.path());
  ASSERT_TRUE(removed) << removed.error().describe();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(dir / dead_name));
  EXPECT_FALSE(fs::exists(dir / "device-token.bin.4194304.9.pending"));
  EXPECT_TRUE(fs::exists(dir / live_name));
  EXPECT_TRUE(fs::exists(pending_file_path(target, 3)));
  for (const char* other : {"notes.pending", "device-token.bin.x.1.pending", "device-token.bin.4194304.1"}) {
    EXPECT_TRUE(fs::exists(dir / other)) << other;
  }

  // Once its writer has ended, the live one's file is stale too.
  release.notify();
  // Once wait_child has reaped the child, its pid names no process. The second scan therefore
  // removes exactly that one file.
  ASSERT_EQ(testing::wait_child(live), 0);
  removed = remove_stale_pending_files(dir.path());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(dir / live_name));

  // A missing folder is reported as ENOENT, not as zero files removed.
  EXPECT_EQ(remove_stale_pending_files(dir / "absent").error().errno_value, ENOENT);
}

// A pid that named a process which has ended (reaped, so not even a zombie holds it).
pid_t ended_pid() {
  // The child is reaped before its pid is returned, so no zombie keeps the pid in use.
  const pid_t pid = testing::fork_child([] { return 0; });
  EXPECT_EQ(testing::wait_child(pid), 0);
  return pid;
}

// In a folder other programs write into as well: only the stale temporary files of the one target go, and only
// as regular files or links (a link removed as itself); the folder is never entered through a link.
TEST(AtomicFile, StalePendingFilesOfOneTargetAreTheOnlyOnesRemoved) {
  // remove_stale_pending_files_of looks only for "<target name>.<pid>.<counter>.pending" beside
  // the given target. Of the seven entries, only the ended pid's regular file and its symlink are
  // removed, giving a count of 2.
  TempDir dir;
  const fs::path target = dir / "50-agent.rules";
  const std::string gone = std::to_string(ended_pid());
  const std::string live = std::to_string(::getpid());
  std::ofstream(dir / "victim") << "v";
  struct Entry {
    std::string name;
    char kind;  // 'f' file, 'l' link to the victim, 'd' folder
    bool removed;
  };
  const std::vector<Entry> entries = {
      {"50-agent.rules." + gone + ".0.pending", 'f', true},
      {"50-agent.rules." + gone + ".1.pending", 'l', true},
      {"50-agent.rules." + live + ".2.pending", 'f', false},   // its writer may be at work
      {"50-agent.rules." + gone + ".3.pending", 'd', false},   // no writer makes a folder
      {"49-other.rules." + gone + ".0.pending", 'f', false},   // another program's target
      {"x50-agent.rules." + gone + ".0.pending", 'f', false},
      {"50-agent.rules.tmp", 'f', false},
  };
  for (const Entry& entry : entries) {
    const fs::path path = dir / entry.name;
    if (entry.kind == 'f') std::ofstream(path).flush();
    if (entry.kind == 'l') fs::create_symlink(dir / "victim", path);
    if (entry.kind == 'd') fs::create_directory(path);
  }
  // "linked" points back at the test folder, so the same folder can be reached through a link.
  fs::create_directory_symlink(dir.path(), dir / "linked");

  // Naming the target through the folder link fails with ELOOP instead of cleaning the folder.
  EXPECT_EQ(remove_stale_pending_files_of(dir / "linked" / "50-agent.rules").error().errno_value, ELOOP);
  EXPECT_EQ(remove_stale_pending_files_of(dir / "absent" / "50-agent.rules").error().errno_value, ENOENT);
  auto removed = remove_stale_pending_files_of(target);
  ASSERT_TRUE(removed) << removed.error().describe();
  EXPECT_EQ(*removed, 2u);
  for (const Entry& entry : entries) {
    // symlink_status does not follow links, so a kept link counts as present and a removed one as
    // not_found.
    EXPECT_EQ(fs::symlink_status(dir / entry.name).type() == fs::file_type::not_found, entry.removed) << entry.name;
  }
  // The victim keeps its content, so the removed link was unlinked itself, not followed.
  EXPECT_EQ(contents(dir / "victim"), "v");
}

// A temporary name without a pid: removed only as a regular file; a link there stays and is not followed.
TEST(AtomicFile, AnAbandonedTemporaryFileIsRemovedOnlyAsARegularFile) {
  // remove_abandoned_temporary_file returns true only when it removed a regular file. A second
  // call on the same name, a link, a folder and a missing parent folder all succeed with false. A
  // path through the folder link fails with ELOOP.
  TempDir dir;
  std::ofstream(dir / "victim") << "v";
  std::ofstream(dir / "action.policy.tmp") << "<policyconfig/>";
  fs::create_symlink(dir / "victim", dir / "linked.policy.tmp");
  fs::create_directory(dir / "folder.policy.tmp");
  fs::create_directory_symlink(dir.path(), dir / "linked");
  struct Case {
    std::string path;
    bool removed;
    int errno_value;
  };
  const std::vector<Case> cases = {
      {"action.policy.tmp", true, 0},         {"action.policy.tmp", false, 0},  // gone already
      {"linked.policy.tmp", false, 0},        {"folder.policy.tmp", false, 0},
      {"absent/action.policy.tmp", false, 0}, {"linked/victim", false, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto removed = remove_abandoned_temporary_file(dir / c.path);
    // Cases with an errno expect a failure carrying it; the rest expect success with the given
    // removed flag.
    if (c.errno_value != 0) {
      EXPECT_EQ(removed.error().errno_value, c.errno_value);
      continue;
    }
    ASSERT_TRUE(removed) << removed.error().describe();
    EXPECT_EQ(*removed, c.removed);
  }
  EXPECT_EQ(contents(dir / "victim"), "v");
  EXPECT_TRUE(fs::is_symlink(dir / "linked.policy.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "folder.policy.tmp"));
}

TEST(ReadWholeFile, SizeCapsLinksAndKinds) {
  TempDir dir;
  // Runs the shared size-cap, link and file-kind cases against read_whole_file.
  testing::expect_whole_file_cases(testing::whole_file_cases(dir.path()), read_whole_file);
}

TEST(ReadWholeFile, FilesThatReportNoLengthAreReadToTheEndWithinTheCap) {
  // /proc files report a length of 0.
  auto status = read_whole_file("/proc/self/status", {1024 * 1024, false});
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Uid:"), std::string::npos);
  auto capped = read_whole_file("/proc/self/status", {16, false});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().errno_value, EFBIG);
}

TEST(CreateFolders, CreatesMissingFoldersWithExactMode) {
  TempDir dir;
  UmaskOverride mask(077);
  // Both missing levels come out 0755 despite umask 077, and the trailing slash is accepted.
  ASSERT_TRUE(create_folders(dir / "run/BrenviaAgent/", 0755));
  EXPECT_EQ(mode_of(dir / "run"), 0755u);
  EXPECT_EQ(mode_of(dir / "run/BrenviaAgent"), 0755u);
  // An existing folder keeps its mode.
  ASSERT_TRUE(create_folders(dir / "run", 0700));
  EXPECT_EQ(mode_of(dir / "run"), 0755u);

  ASSERT_TRUE(write_file_atomically(dir / "file", "x"));
  // A regular file in the middle of the path makes folder creation fail with ENOTDIR.
  auto blocked = create_folders(dir / "file/below", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().errno_value, ENOTDIR);
}

}  // namespace
}  // namespace brenvia::platform
