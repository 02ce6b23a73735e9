// An unnamed file: written and read back through one stream, never visible in its folder, only the owner's.
#include "agent-platform/file_stream.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace brenvia::platform {
namespace {

using testing::TempDir;

// create_unnamed makes a file with no name, so the folder stays empty after writing, and its mode
// is 0600. After rewind, read_some is called until it returns 0. The buffer is 10 bytes longer
// than the text, so the loop ends at end of file, not on a full buffer.
TEST(FileStream, UnnamedFileIsReadBackAndNeverSeenInItsFolder) {
  TempDir folder("brenvia-file-stream");
  auto file = FileStream::create_unnamed(folder.path());
  ASSERT_TRUE(file) << file.error().describe();
  const std::string text = "one\0two" + std::string(100000, 'x');
  ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  struct stat info {};
  ASSERT_EQ(::fstat(file->native_handle(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);

  ASSERT_TRUE(file->rewind());
  std::string back(text.size() + 10, '\0');
  std::size_t got = 0;
  for (;;) {
    auto some = file->read_some(std::span(reinterpret_cast<std::uint8_t*>(back.data()) + got, back.size() - got));
    ASSERT_TRUE(some);
    if (*some == 0) break;
    got += *some;
  }
  back.resize(got);
  EXPECT_EQ(back, text);
}

TEST(FileStream, UnnamedFileInAMissingFolderFails) {
  TempDir folder("brenvia-file-stream");
  // A missing folder fails with ENOENT instead of creating one.
  auto file = FileStream::create_unnamed(folder / "missing");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().errno_value, ENOENT);
}

}  // namespace
}  // namespace brenvia::platform
