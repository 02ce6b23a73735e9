// The release file: a POSIX sh stub whose first line gives the byte offset of a gzip tar that follows it
// ("#BRENVIA_ARCHIVE_OFFSET=<decimal>"), the tar holding one top folder with the release's files.
//
// What vornrefit-setup does with a downloaded one before any of its code runs: a root-owned copy made while it
// is hashed (copy_and_hash) into a file without a name, from a source that must be a regular file reached
// without a link, and an extraction from that copy's descriptor that takes only regular files and folders
// inside the one top folder into a new staging folder, owned by the extractor (root), modes exactly 0755 or
// 0644 whatever the umask; links, devices, "..", absolute names, a second top folder, a repeated name or an
// unpacked total over the bound refuse the whole package, and nothing is left outside the new folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "agent-core/result.hpp"
#include "agent-platform/file_stream.hpp"
#include "agent-windows/installation_records.hpp"

namespace brenvia::updater {

using windows::InstallError;

inline constexpr std::uint64_t kMaxPackageBytes = 300ull * 1024 * 1024;

struct CopiedPackage {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// The downloaded file, opened for its copy: a regular file reached without a link at its last component; a
// FIFO or device is refused at once, without waiting for a writer ("安装包不是普通文件：…").
Result<platform::FileStream, InstallError> open_package_source(const std::filesystem::path& source);

// Copies `source` (at most `max_bytes`; `shown_as` names it in texts) into `destination`, an open file the
// caller made (an unnamed one: a failed copy leaves nothing behind), hashing as it copies.
Result<CopiedPackage, InstallError> copy_and_hash(platform::FileStream& source, const std::filesystem::path& shown_as,
                                                  platform::FileStream& destination,
                                                  std::uint64_t max_bytes = kMaxPackageBytes);

struct ExtractLimits {
  std::uint64_t max_total_bytes = 1024ull * 1024 * 1024;
  std::uint64_t max_entries = 4096;
};

// Extracts the archive of the package open in `package` (read from its first byte) into `staging`, which
// must not exist yet; on any refusal the folder is removed again. `shown_as` names the package in texts.
Result<void, InstallError> extract_release(platform::FileStream& package, const std::filesystem::path& shown_as,
                                           const std::filesystem::path& staging, const ExtractLimits& limits = {});

// The offset line of a stub whose archive starts at `offset`.
std::string archive_offset_line(std::uint64_t offset);

}  // namespace brenvia::updater
