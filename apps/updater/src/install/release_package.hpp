// The release file: a POSIX sh stub whose first line gives the byte offset of a gzip tar that follows it
// ("#BRENVIA_ARCHIVE_OFFSET=<decimal>"), the tar holding one top folder with the release's files.
//
// What vornrefit-setup does with a downloaded one before any of its code runs: a root-owned copy made
// without following links while it is hashed (copy_and_hash), and an extraction that takes only regular
// files and folders inside the one top folder into a new staging folder, owned by the extractor (root),
// modes 0755 or 0644; links, devices, "..", absolute names, a second top folder, a repeated name or an
// unpacked total over the bound refuse the whole package, and nothing is left outside the new folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "agent-core/result.hpp"
#include "agent-windows/installation_records.hpp"

namespace brenvia::updater {

using windows::InstallError;

inline constexpr std::uint64_t kMaxPackageBytes = 300ull * 1024 * 1024;

struct CopiedPackage {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Copies `source` (a regular file, the last component not followed, at most `max_bytes`) to the new file
// `destination` (mode 0600, the caller's owner), hashing as it copies.
Result<CopiedPackage, InstallError> copy_and_hash(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination,
                                                  std::uint64_t max_bytes = kMaxPackageBytes);

struct ExtractLimits {
  std::uint64_t max_total_bytes = 1024ull * 1024 * 1024;
  std::uint64_t max_entries = 4096;
};

// Extracts the package's archive into `staging`, which must not exist yet; on any refusal the folder
// is removed again.
Result<void, InstallError> extract_release(const std::filesystem::path& package, const std::filesystem::path& staging,
                                           const ExtractLimits& limits = {});

// The offset line of a stub whose archive starts at `offset`.
std::string archive_offset_line(std::uint64_t offset);

}  // namespace brenvia::updater
