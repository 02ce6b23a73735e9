#include "agent-platform/file_stamp.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

FileStamp stamp_of(const fs::path& path) {
  auto stamp = read_file_stamp(path);
  EXPECT_TRUE(stamp && *stamp) << path;
  return stamp && *stamp ? **stamp : FileStamp{};
}

// Sets the modification time back to what `stamp` says (the change time moves on regardless).
void set_modified(const fs::path& path, const FileStamp& stamp) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(stamp.modified_ns / 1'000'000'000),
                              static_cast<long>(stamp.modified_ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::chrono::system_clock::time_point at_ns(std::int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

TEST(FileStamp, AbsentPathsHaveNoStampAndOthersFail) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto absent = read_file_stamp(dir.path() / "absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto under_a_file = read_file_stamp(dir.path() / "file" / "below");  // ENOTDIR
  ASSERT_TRUE(under_a_file);
  EXPECT_FALSE(under_a_file->has_value());
  EXPECT_FALSE(read_file_stamp(std::string(5000, 'a')));  // ENAMETOOLONG is a failure, not "absent"
  EXPECT_EQ(stamp_of(dir.path() / "file").size, 1);
}

// The changes a record goes through keep its size: each still gives another stamp.
TEST(FileStamp, SameSizeChangesGiveAnotherStamp) {
  TempDir dir;
  const fs::path record = dir.path() / "record";
  std::ofstream(record) << "STATE=active\n";
  const FileStamp before = stamp_of(record);

  // Rewritten in place, the old modification time put back: only the change time tells.
  { std::ofstream(record, std::ios::trunc) << "STATE=online\n"; }
  set_modified(record, before);
  const FileStamp in_place = stamp_of(record);
  EXPECT_EQ(in_place.inode, before.inode);
  EXPECT_EQ(in_place.size, before.size);
  EXPECT_EQ(in_place.modified_ns, before.modified_ns);
  EXPECT_NE(in_place, before);

  // Replaced by a rename, as logind and the credential writer do.
  std::ofstream(dir.path() / "record.new") << "STATE=active\n";
  fs::rename(dir.path() / "record.new", record);
  const FileStamp replaced = stamp_of(record);
  EXPECT_NE(replaced.inode, in_place.inode);
  EXPECT_NE(replaced, in_place);
}

TEST(FileStamp, ReadIsSettledOnlyWellAfterBothTimes) {
  const std::int64_t settle = std::chrono::nanoseconds(kStampSettleTime).count();
  FileStamp stamp;
  stamp.modified_ns = 1'000'000'000'000;
  stamp.changed_ns = stamp.modified_ns + 500;  // a mode change after the last write
  struct Case {
    std::int64_t began_ns;
    bool settled;
  };
  const Case cases[] = {
      {stamp.modified_ns, false},
      {stamp.modified_ns + settle, false},  // well after the write, not after the change
      {stamp.changed_ns + settle - 1, false},
      {stamp.changed_ns + settle, true},
      {stamp.changed_ns + 3600 * settle, true},
      {stamp.modified_ns - settle, false},  // a clock behind the file's
  };
  for (const Case& c : cases) EXPECT_EQ(stamp_settled(stamp, at_ns(c.began_ns)), c.settled) << c.began_ns;
}

TEST(StampedValue, FindsTheValueOnlyForTheSamePathsAndStampsOfASettledRead) {
  const FileStamp stamp{1, 2, 13, 1'000'000'000'000, 1'000'000'000'000};
  const auto settled_at = at_ns(stamp.changed_ns) + kStampSettleTime;
  using Cache = StampedValue<int, 2>;
  const Cache::Paths paths{"/run/record", "/etc/key"};
  const Cache::Stamps stamps{stamp, stamp};
  Cache cache;
  EXPECT_EQ(cache.find(paths, stamps), nullptr);
  cache.keep(paths, stamps, settled_at, 7);
  ASSERT_NE(cache.find(paths, stamps), nullptr);
  EXPECT_EQ(*cache.find(paths, stamps), 7);

  auto differs = [&](auto change) {
    Cache::Stamps other = stamps;
    change(other[1]);
    return cache.find(paths, other) == nullptr;
  };
  EXPECT_TRUE(differs([](FileStamp& s) { s.device += 1; }));
  EXPECT_TRUE(differs([](FileStamp& s) { s.inode += 1; }));
  EXPECT_TRUE(differs([](FileStamp& s) { s.size += 1; }));
  EXPECT_TRUE(differs([](FileStamp& s) { s.modified_ns += 1; }));
  EXPECT_TRUE(differs([](FileStamp& s) { s.changed_ns += 1; }));
  EXPECT_EQ(cache.find(Cache::Paths{"/run/other", "/etc/key"}, stamps), nullptr);

  // A read too close to the file's change is kept but not trusted: the next look reads again.
  cache.keep(paths, stamps, settled_at - 1ms, 8);
  EXPECT_EQ(cache.find(paths, stamps), nullptr);
  cache.keep(paths, stamps, settled_at, 9);
  cache.forget();
  EXPECT_EQ(cache.find(paths, stamps), nullptr);
}

}  // namespace
}  // namespace brenvia::platform
