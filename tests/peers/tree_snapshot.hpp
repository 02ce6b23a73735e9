// Test helper: what a folder tree holds, entry by entry (type and mode, owner, then the SHA-256 of a file's bytes
// or the target of a link), to compare a machine before and after an operation byte for byte without holding
// (or printing, when they differ) whole program files.
//
//   const auto before = test_peers::tree_snapshot(root, {root / "run"});
//   ... the operation ...
//   EXPECT_EQ(test_peers::tree_snapshot(root, {root / "run"}), before);
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent-core/crypto.hpp"

namespace brenvia::test_peers {

// Paths relative to `top` mapped to "<st_mode> <uid> <sha256 of the bytes, or -> target>"; the folders in `skip` (and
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
      std::ostringstream bytes;
      bytes << in.rdbuf();  // whole program files: not a character at a time
      auto digest = sha256_hex(bytes.view());
      value += digest ? *digest : std::string("unreadable");
    }
    entries[fs::relative(path, top).string()] = std::move(value);
  }
  return entries;
}

// The entries that differ between two snapshots, one line each ("path: before => after"; "(none)" where one has
// no such entry); empty when they are the same.
inline std::string snapshot_differences(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
  std::string lines;
  auto value_in = [](const std::map<std::string, std::string>& snapshot, const std::string& path) {
    auto found = snapshot.find(path);
    return found == snapshot.end() ? std::string("(none)") : found->second;
  };
  std::map<std::string, bool> paths;
  for (const auto& [path, value] : before) paths[path] = true;
  for (const auto& [path, value] : after) paths[path] = true;
  for (const auto& [path, unused] : paths) {
    const std::string was = value_in(before, path);
    const std::string now = value_in(after, path);
    if (was != now) lines += path + ": " + was + " => " + now + "\n";
  }
  return lines;
}

}  // namespace brenvia::test_peers
