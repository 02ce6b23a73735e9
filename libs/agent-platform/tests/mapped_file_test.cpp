#include "agent-platform/mapped_file.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(MapWholeFile, SizeCapsLinksAndKinds) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir / "ten", "0123456789"));
  ASSERT_TRUE(write_file_atomically(dir / "empty", ""));
  fs::create_symlink(dir / "ten", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    ReadFileOptions options;
    std::optional<std::string> expected;
    int errno_value;
    ReadFileStep step = ReadFileStep::open;
  };
  const Case cases[] = {
      {"within cap", dir / "ten", {10, false}, "0123456789", 0},
      {"over cap", dir / "ten", {9, false}, std::nullopt, EFBIG, ReadFileStep::read},
      {"empty", dir / "empty", {0, false}, "", 0},
      {"missing", dir / "missing", {}, std::nullopt, ENOENT, ReadFileStep::open},
      {"folder", dir.path(), {}, std::nullopt, EISDIR, ReadFileStep::read},
      // Opened at once, not left waiting for a writer, and then refused.
      {"not a regular file", dir / "fifo", {}, std::nullopt, ENODEV, ReadFileStep::read},
      {"link followed", dir / "link", {10, false}, "0123456789", 0},
      {"link refused", dir / "link", {10, true}, std::nullopt, ELOOP, ReadFileStep::open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapped = map_whole_file(c.path, c.options);
    if (c.expected) {
      ASSERT_TRUE(mapped) << mapped.error().describe();
      EXPECT_EQ(mapped->bytes(), *c.expected);
    } else {
      ASSERT_FALSE(mapped);
      EXPECT_EQ(mapped.error().errno_value, c.errno_value);
      EXPECT_EQ(mapped.error().step, c.step);
    }
  }
}

TEST(MapWholeFile, BytesOutliveTheNameAndStayTheSameWhenTheirPagesAreLetGo) {
  TempDir dir;
  std::string text(3 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_file_atomically(dir / "pages", text));
  auto mapped = map_whole_file(dir / "pages");
  ASSERT_TRUE(mapped) << mapped.error().describe();
  // The installer replaces files by renaming: the mapping keeps the old file whole.
  ASSERT_TRUE(write_file_atomically(dir / "pages", "replaced"));
  mapped->release_touched_pages();
  EXPECT_EQ(mapped->bytes(), text);

  MappedFile moved = std::move(*mapped);
  EXPECT_TRUE(mapped->bytes().empty());
  EXPECT_EQ(moved.bytes(), text);
}

}  // namespace
}  // namespace brenvia::platform
