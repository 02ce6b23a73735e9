// Test helper: what a folder tree holds, entry by entry (type and mode, owner, then the bytes of a file or the
// target of a link), to compare a machine before and after an operation byte for byte.
//
//   const auto before = test_peers::tree_snapshot(root, {root / "run"});
//   ... the operation ...
//   EXPECT_EQ(test_peers::tree_snapshot(root, {root / "run"}), before);
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace brenvia::test_peers {

// Paths relative to `top` mapped to "<st_mode> <uid> <bytes or -> target>"; the folders in `skip` (and
// everything under them) left out. A missing `top` gives an empty snapshot.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& top,
                                                         const std::vector<std::filesystem::path>& skip = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  std::error_code error;
  if (!fs::exists(top, error)) return entries;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    ::lstat(path.c_str(), &info);
    std::string value = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " ";
    if (it->is_symlink()) {
      value += "-> " + fs::read_symlink(path).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(path, std::ios::binary);
      value.append(std::istreambuf_iterator<char>(in), {});
    }
    entries[fs::relative(path, top).string()] = std::move(value);
  }
  return entries;
}

}  // namespace brenvia::test_peers
