/*
 * Unpacks and copies release packages: open_package_source opens the downloaded file,
 * copy_and_hash copies it into a caller-made file while hashing it, and extract_release reads that
 * copy from its first byte. It parses the stub's offset line, skips to the archive and feeds the
 * gzip tar to libarchive through read_source and an ArchiveSource. extract_into checks each
 * entry's name with inner_path against the one top folder before anything is written into staging.
 * archive_offset_line builds the line that extract_release parses.
 */
#include "install/release_package.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <charconv>
#include <vector>

#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/file_stream.hpp"
#include "agent-platform/folder_security.hpp"

namespace brenvia::updater {

namespace fs = std::filesystem;
using windows::install_error;

namespace {

// The key is 24 characters; archive_offset_line pads the number to 10 digits, so a stub's first
// line with its line break is 35 bytes.
constexpr std::string_view kOffsetKey = "#BRENVIA_ARCHIVE_OFFSET=";
// The stub is small; a first line longer than this is no stub of ours.
constexpr std::size_t kMaxStubBytes = 64 * 1024;

InstallError refused(std::string_view why) { return install_error("安装包内容不安全，已拒绝：" + std::string(why)); }

// Feeds libarchive from the package file, past the stub.
struct ArchiveSource {
  // Read from wherever the caller left it; extract_release has already read past the stub, so
  // libarchive sees only the archive.
  platform::FileStream& file;
  // The block pointer handed to libarchive points into this buffer, so each read_source call
  // overwrites the previous block.
  std::array<std::uint8_t, 64 * 1024> buffer{};
  bool failed = false;
};

la_ssize_t read_source(struct archive*, void* data, const void** block) {
  auto* source = static_cast<ArchiveSource*>(data);
  // A read of zero bytes is returned as 0, which libarchive takes as the end of the archive.
  auto got = source->file.read_some(source->buffer);
  if (!got) {
    source->failed = true;
    return -1;
  }
  *block = source->buffer.data();
  return static_cast<la_ssize_t>(*got);
}

// The path below the top folder: empty for the top folder itself; none when the name is not allowed.
std::optional<fs::path> inner_path(std::string_view name, std::string& top) {
  // Absolute names are refused here, before any part is split off.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  // The loop runs to name.size() inclusive so that a final part without a trailing slash is still
  // taken: "rel/bin/app" yields "rel", "bin", "app".
  for (std::size_t at = 0; at <= name.size();) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(at, end - at);
    at = end + 1;
    // An empty part is allowed only at the very end: "rel/" names the folder "rel", while "rel//x"
    // is refused.
    if (part.empty()) {
      if (end == name.size()) break;  // "folder/" names a folder
      return std::nullopt;
    }
    if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  // The first allowed entry fixes the top folder; every later entry must start with the same part,
  // so "other/x" after "rel/a" is refused.
  if (top.empty()) top = std::string(parts.front());
  if (parts.front() != top) return std::nullopt;
  fs::path inner;
  // The top folder's own part is dropped: "rel/bin/app" gives "bin/app", and "rel/" gives an empty
  // path.
  for (std::size_t i = 1; i < parts.size(); ++i) inner /= std::string(parts[i]);
  return inner;
}

Result<void, InstallError> extract_into(struct archive* reader, const fs::path& staging, const ExtractLimits& limits) {
  std::string top;
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int header = archive_read_next_header(reader, &entry);
    if (header == ARCHIVE_EOF) break;
    if (header != ARCHIVE_OK) return fail(install_error("安装包无法解开：" + std::string(archive_error_string(reader) ? archive_error_string(reader) : "")));
    // Folders count towards the limit as well as files.
    if (++entries > limits.max_entries) return fail(refused("文件过多"));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto inner = inner_path(name, top);
    if (!inner) return fail(refused(name));
    const auto type = archive_entry_filetype(entry);
    // Only plain files and folders pass; hard links, symbolic links, devices and FIFOs refuse the
    // whole package.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      return fail(refused(name));
    }
    const fs::path target = inner->empty() ? staging : staging / *inner;
    if (type == AE_IFDIR) {
      // The top folder itself maps onto staging, which extract_release has already created.
      if (inner->empty()) continue;
      if (auto made = platform::create_folders(target, 0755); !made) return fail(refused(name));
      continue;
    }
    // A plain file with no folder above it, such as a first entry "readme", sets that name as the
    // top and then has an empty inner path, so it is refused.
    if (inner->empty()) return fail(refused(name));
    if (auto made = platform::create_folders(target.parent_path(), 0755); !made) return fail(refused(name));
    // Exactly these modes, whatever the archive or the caller's umask says: a umask of 077 must not leave the
    // desktop program root's alone.
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    // A new file only: a repeated name, or a name that is already a folder, refuses the package.
    auto file = platform::FileStream::create_new(target, mode);
    if (!file) return fail(refused(name));
    for (;;) {
      const la_ssize_t got = archive_read_data(reader, chunk.data(), chunk.size());
      if (got < 0) return fail(install_error("安装包无法解开：" + std::string(archive_error_string(reader) ? archive_error_string(reader) : "")));
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      // The bound is on the unpacked bytes of all files together, checked as each chunk arrives,
      // so an entry is cut off as soon as the sum passes it.
      if (total > limits.max_total_bytes) return fail(refused("解开后超过大小上限"));
      if (auto written = file->write_all({chunk.data(), static_cast<std::size_t>(got)}); !written) {
        return fail(install_error("写入安装文件失败：" + target.string() + "（" + written.error().system_text() + "）"));
      }
    }
    if (auto synced = file->sync(); !synced) {
      return fail(install_error("写入安装文件失败：" + target.string() + "（" + synced.error().system_text() + "）"));
    }
  }
  // An archive with no entries never set a top folder.
  if (top.empty()) return fail(install_error("安装包无法解开：没有文件"));
  return {};
}

}  // namespace

std::string archive_offset_line(std::uint64_t offset) {
  std::string digits = std::to_string(offset);
  // Numbers shorter than 10 digits get leading zeros: 4096 becomes "0000004096". Longer ones are
  // written in full.
  return std::string(kOffsetKey) + std::string(10 - std::min<std::size_t>(10, digits.size()), '0') + digits + "\n";
}

Result<platform::FileStream, InstallError> open_package_source(const fs::path& source) {
  auto in = platform::FileStream::open_regular_read(source);
  // A failed open whose error is EINVAL or ELOOP gets the not-a-regular-file text; every other
  // error gets the read-failure text with the system's reason.
  if (in) return std::move(*in);
  const int code = in.error().errno_value;
  if (code == EINVAL || code == ELOOP) return fail(install_error("安装包不是普通文件：" + source.string()));
  return fail(install_error("读取安装包失败：" + source.string() + "（" + in.error().system_text() + "）"));
}

Result<CopiedPackage, InstallError> copy_and_hash(platform::FileStream& in, const fs::path& source,
                                                  platform::FileStream& destination, std::uint64_t max_bytes) {
  auto size = in.size();
  // The size known at the start is checked first; the loop checks again as bytes arrive.
  if (!size || *size > max_bytes) return fail(install_error("安装包过大：" + source.string()));
  Sha256 hash;
  CopiedPackage copied;
  std::vector<std::uint8_t> chunk(1024 * 1024);
  for (;;) {
    auto got = in.read_some(chunk);
    if (!got) return fail(install_error("读取安装包失败：" + source.string() + "（" + got.error().system_text() + "）"));
    if (*got == 0) break;
    copied.size += *got;
    // The file may grow while it is read: the bound holds for what is copied.
    if (copied.size > max_bytes) return fail(install_error("安装包过大：" + source.string()));
    const std::span<const std::uint8_t> piece(chunk.data(), *got);
    // The hash covers exactly the bytes written to the destination, so size and digest describe
    // the copy and not the source as it is later.
    hash.update(piece);
    if (auto written = destination.write_all(piece); !written) {
      return fail(install_error("复制安装包失败：" + source.string() + "（" + written.error().system_text() + "）"));
    }
  }
  if (auto synced = destination.sync(); !synced) {
    return fail(install_error("复制安装包失败：" + source.string() + "（" + synced.error().system_text() + "）"));
  }
  auto digest = hash.finish();
  if (!digest) return fail(install_error("复制安装包失败：SHA-256"));
  copied.sha256 = hex_encode(std::span<const std::uint8_t>(digest->data(), digest->size()));
  return copied;
}

Result<void, InstallError> extract_release(platform::FileStream& file, const fs::path& package, const fs::path& staging,
                                           const ExtractLimits& limits) {
  // Rewound because copy_and_hash leaves the copy positioned at its end.
  if (auto rewound = file.rewind(); !rewound) {
    return fail(install_error("读取安装包失败：" + package.string() + "（" + rewound.error().system_text() + "）"));
  }
  // The stub's first line names where the archive starts; the bytes up to there are skipped.
  std::string head;
  std::array<std::uint8_t, 1> byte{};
  // One byte at a time, so nothing past the first line is consumed; at most 64 bytes are read,
  // which covers the 35-byte line archive_offset_line writes.
  while (head.size() < 64 && (head.empty() || head.back() != '\n')) {
    auto got = file.read_some(byte);
    if (!got || *got == 0) break;
    head.push_back(static_cast<char>(byte[0]));
  }
  std::uint64_t offset = 0;
  const std::string_view line = std::string_view(head).substr(0, head.empty() ? 0 : head.size() - 1);
  // The prefix test comes first and fails on an empty head, so head.back() is only reached once
  // the head holds something.
  if (!line.starts_with(kOffsetKey) || head.back() != '\n') return fail(install_error("安装包格式无效：" + package.string()));
  const std::string_view digits = line.substr(kOffsetKey.size());
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  // The offset must lie at or after the line's end and within the stub bound. For example, offset
  // 4096 after a 35-byte line skips 4061 more bytes.
  if (error != std::errc() || end != digits.data() + digits.size() || offset < head.size() || offset > kMaxStubBytes) {
    return fail(install_error("安装包格式无效：" + package.string()));
  }
  std::vector<std::uint8_t> skip(offset - head.size());
  for (std::size_t done = 0; done < skip.size();) {
    auto got = file.read_some(std::span<std::uint8_t>(skip).subspan(done));
    if (!got || *got == 0) return fail(install_error("安装包格式无效：" + package.string()));
    done += *got;
  }

  auto exists = platform::entry_kind(staging);
  // An existing staging folder, or one whose state cannot be read, is refused rather than reused.
  if (!exists || *exists != platform::EntryKind::absent) return fail(install_error("安装文件暂存目录已存在：" + staging.string()));
  if (auto made = platform::create_folders(staging, 0755); !made) {
    return fail(install_error("创建安装文件暂存目录失败：" + staging.string() + "（" + made.error().system_text() + "）"));
  }
  ArchiveSource source{file};
  struct archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  // Starts as a failure so that every path that does not reach extract_into reports one.
  Result<void, InstallError> outcome = fail(install_error("安装包无法解开"));
  if (archive_read_open(reader, &source, nullptr, read_source, nullptr) == ARCHIVE_OK) {
    outcome = extract_into(reader, staging, limits);
  } else {
    outcome = fail(install_error("安装包无法解开：" + std::string(archive_error_string(reader) ? archive_error_string(reader) : "")));
  }
  // Freed on both paths, before the staging folder is removed.
  archive_read_free(reader);
  // On failure the staging folder is removed with everything in it, so a refused package leaves no
  // partly unpacked release.
  if (!outcome) (void)platform::remove_tree(staging);
  return outcome;
}

}  // namespace brenvia::updater
