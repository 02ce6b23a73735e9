/*
 * Tests append_log_line: lines accumulate in a file made with mode 0644 until its size passes the
 * limit, after which the next line starts the file over. A symbolic link at the log path is
 * refused with ELOOP, and its target stays untouched.
 */
#include "agent-platform/append_log.hpp"

#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace brenvia::platform {
namespace {

// Reads the whole file in binary, so line ends are compared exactly.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AppendLog, AppendsLinesAndStartsAfreshPastTheLimit) {
  test_peers::TempFolder folder("brenvia-log");
  const auto file = folder.path() / "service-health.log";
  ASSERT_TRUE(append_log_line(file, "one\n", 8));
  ASSERT_TRUE(append_log_line(file, "two\n", 8));
  EXPECT_EQ(read_text(file), "one\ntwo\n");
  // Only the permission bits are compared, so the file type does not affect the check.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
  ASSERT_TRUE(append_log_line(file, "three\n", 8));  // 8 bytes is not past the limit yet
  EXPECT_EQ(read_text(file), "one\ntwo\nthree\n");
  ASSERT_TRUE(append_log_line(file, "four\n", 8));  // 14 bytes: the log starts again
  EXPECT_EQ(read_text(file), "four\n");
}

TEST(AppendLog, RefusesASymbolicLinkInPlaceOfTheLog) {
  test_peers::TempFolder folder("brenvia-log");
  const auto target = folder.path() / "elsewhere";
  const auto file = folder.path() / "service-health.log";
  { std::ofstream(target) << "kept"; }
  // The log path is made a link to a file that already holds "kept".
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
  auto appended = append_log_line(file, "line\n", 1024);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().errno_value, ELOOP);
  EXPECT_EQ(read_text(target), "kept");
}

}  // namespace
}  // namespace brenvia::platform
