/*
 * Tests NamedMutex, a lock kept through a lock file. try_acquire gives an error, an empty optional
 * when someone else holds the lock, or a held mutex, and acquire waits for up to a timeout. A
 * Holder forks a child that takes the lock and keeps it until signalled, so exclusion is checked
 * across processes, after the holder is killed, and between two objects in one process.
 */
#include "agent-platform/named_mutex.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Holds the mutex in a forked child until told to let go (or killed).
struct Holder {
  testing::Signal taken;
  testing::Signal let_go;
  pid_t pid = -1;

  explicit Holder(const fs::path& lock_file) {
    // The child takes the lock itself, so the lock goes with the child when it exits; a return of
    // 1 means it could not get the lock.
    pid = testing::fork_child([&] {
      auto mutex = NamedMutex::try_acquire(lock_file);
      if (!mutex || !*mutex) return 1;
      taken.notify();
      // The lock stays held while the child blocks here until the parent notifies.
      let_go.wait();
      return 0;
    });
  }
};

TEST(NamedMutex, ExcludesAnotherProcessUntilReleased) {
  TempDir dir;
  // The nested folders do not exist yet, so taking the lock has to create them.
  const fs::path lock_file = dir / "run/BrenviaAgent/BrenviaAgent.Configure.SingleInstance.lock";
  Holder holder(lock_file);
  ASSERT_TRUE(holder.taken.wait());

  auto second = NamedMutex::try_acquire(lock_file);
  ASSERT_TRUE(second) << second.error().describe();
  EXPECT_FALSE(second->has_value());

  auto waited = NamedMutex::acquire(lock_file, 50ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().errno_value, ETIMEDOUT);

  holder.let_go.notify();
  // The waiting form takes it as soon as the holder lets go.
  auto taken = NamedMutex::acquire(lock_file, 10s);
  ASSERT_TRUE(taken) << taken.error().describe();
  EXPECT_TRUE(taken->held());
  EXPECT_EQ(testing::wait_child(holder.pid), 0);
}

TEST(NamedMutex, HolderThatDiesLeavesTheMutexFree) {
  TempDir dir;
  const fs::path lock_file = dir / "x.lock";
  Holder holder(lock_file);
  ASSERT_TRUE(holder.taken.wait());
  // A killed child is reported as 128 plus the signal; the lock is free right afterwards even
  // though the child never released it.
  ASSERT_EQ(testing::kill_child(holder.pid), 128 + SIGKILL);
  auto taken = NamedMutex::try_acquire(lock_file);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_value());
}

TEST(NamedMutex, SecondObjectInTheSameProcessIsRefusedUntilRelease) {
  TempDir dir;
  const fs::path lock_file = dir / "x.lock";
  // Only the first mode, 0600, is checked below, on the lock file.
  auto first = NamedMutex::try_acquire(lock_file, {0600, 0755});
  ASSERT_TRUE(first && first->has_value());
  struct stat info {};
  ASSERT_EQ(::stat(lock_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A second object in the same process is refused as well, so holding the lock is not shared
  // within a process.
  auto second = NamedMutex::try_acquire(lock_file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  NamedMutex moved = std::move(**first);
  EXPECT_TRUE(moved.held());
  moved.release();
  EXPECT_FALSE(moved.held());
  auto third = NamedMutex::try_acquire(lock_file);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST(NamedMutex, LockFileThatCannotBeCreatedIsAnError) {
  TempDir dir;
  // Leaves a regular file named plain, which cannot then have a lock file beneath it.
  ASSERT_TRUE(NamedMutex::try_acquire(dir / "plain").has_value());
  auto under_file = NamedMutex::try_acquire(dir / "plain" / "x.lock");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().errno_value, ENOTDIR);
}

}  // namespace
}  // namespace brenvia::platform
