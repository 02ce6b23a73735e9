// The rules both whole-file readers keep (read_whole_file copies, map_whole_file maps): the size cap, links,
// folders and missing files, as one table over one set of files that each reader's test runs.
#pragma once

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/mapped_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::platform::testing {

struct WholeFileCase {
  const char* name;
  std::filesystem::path path;
  ReadFileOptions options;
  std::optional<std::string> expected;  // none: the read fails with errno_value at step
  int errno_value;
  ReadFileStep step = ReadFileStep::open;
};

// Lays out "ten" (ten bytes), "empty", "link" (to "ten"), "fifo" and "fifo-link", "sub/ten" and "linked" (to
// "sub") in `dir`, and the cases over them.
inline std::vector<WholeFileCase> whole_file_cases(const std::filesystem::path& dir) {
  EXPECT_TRUE(write_file_atomically(dir / "ten", "0123456789"));
  EXPECT_TRUE(write_file_atomically(dir / "empty", ""));
  std::filesystem::create_symlink(dir / "ten", dir / "link");
  EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
  std::filesystem::create_directory(dir / "sub");
  EXPECT_TRUE(write_file_atomically(dir / "sub" / "ten", "0123456789"));
  std::filesystem::create_directory_symlink(dir / "sub", dir / "linked");
  return {
      // Opened at once, not left waiting for a writer, and then refused.
      {"FIFO", dir / "fifo", {}, std::nullopt, ENODEV, ReadFileStep::read},
      {"FIFO behind a followed link", dir / "fifo-link", {}, std::nullopt, ENODEV, ReadFileStep::read},
      {"folders refused as links, none is", dir / "sub" / "ten", {10, true, 2}, "0123456789", 0},
      {"linked folder followed", dir / "linked" / "ten", {10, true, 0}, "0123456789", 0},
      {"linked folder refused", dir / "linked" / "ten", {10, true, 1}, std::nullopt, ELOOP, ReadFileStep::open},
      {"link refused with its folder", dir / "link", {10, true, 1}, std::nullopt, ELOOP, ReadFileStep::open},
      {"dot folder", dir / "sub" / "." / "ten", {10, true, 1}, std::nullopt, EINVAL, ReadFileStep::open},
      {"within cap", dir / "ten", {10, false}, "0123456789", 0},
      {"over cap", dir / "ten", {9, false}, std::nullopt, EFBIG, ReadFileStep::read},
      {"empty", dir / "empty", {0, false}, "", 0},
      {"missing", dir / "missing", {}, std::nullopt, ENOENT, ReadFileStep::open},
      {"folder", dir, {}, std::nullopt, EISDIR, ReadFileStep::read},
      {"link followed", dir / "link", {10, false}, "0123456789", 0},
      {"link refused", dir / "link", {10, true}, std::nullopt, ELOOP, ReadFileStep::open},
  };
}

inline std::string_view bytes_of(const std::string& read) { return read; }
inline std::string_view bytes_of(const MappedFile& mapped) { return mapped.bytes(); }

// Runs `read` (path, options -> a Result whose error is a ReadFileError) through every case.
template <class Read>
void expect_whole_file_cases(const std::vector<WholeFileCase>& cases, Read read) {
  for (const WholeFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.path, c.options);
    if (c.expected) {
      ASSERT_TRUE(result) << result.error().describe();
      EXPECT_EQ(bytes_of(*result), *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().errno_value, c.errno_value);
      EXPECT_EQ(result.error().step, c.step);
    }
  }
}

}  // namespace brenvia::platform::testing
