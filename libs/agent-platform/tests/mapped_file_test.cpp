/*
 * Tests map_whole_file: it is run through the shared whole-file cases, and a mapping must keep the
 * exact bytes of the file it opened after that name is replaced, after its pages are let go, and
 * when it is moved.
 */
#include "agent-platform/mapped_file.hpp"

#include "test_support.hpp"
#include "whole_file_cases.hpp"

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
  testing::expect_whole_file_cases(testing::whole_file_cases(dir.path()), map_whole_file);
}

TEST(MapWholeFile, BytesOutliveTheNameAndStayTheSameWhenTheirPagesAreLetGo) {
  TempDir dir;
  // Three pages and 17 bytes filled with a repeating a to z, so a wrong page or offset would
  // change the compared text.
  std::string text(3 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_file_atomically(dir / "pages", text));
  auto mapped = map_whole_file(dir / "pages");
  ASSERT_TRUE(mapped) << mapped.error().describe();
  // The installer replaces files by renaming: the mapping keeps the old file whole.
  ASSERT_TRUE(write_file_atomically(dir / "pages", "replaced"));
  // After release_touched_pages the bytes must still equal the original text, not the replacement.
  mapped->release_touched_pages();
  EXPECT_EQ(mapped->bytes(), text);

  MappedFile moved = std::move(*mapped);
  // A moved-from mapping is left empty.
  EXPECT_TRUE(mapped->bytes().empty());
  EXPECT_EQ(moved.bytes(), text);
}

}  // namespace
}  // namespace brenvia::platform
