// Telling one version of a file from another without reading it, so that a record that is checked on
// every request but changes seldom costs one stat while it stays the same.
//
// A stamp is the file's device, inode, size, modification time and status-change time. A replace
// (a rename over the file) brings another inode, and every write, truncation, rename or mode change moves
// the change time, which no caller can set back. What a stamp cannot tell apart: two changes within one
// tick of the file system's clock that keep the inode and the size. So a value read from a file is
// trusted only once its read began well after the file's last change (kStampSettleTime): any change after
// such a read carries a later time, and so another stamp. Until then the file is read again every time.
// A wall clock stepped back by more than that can defeat the rule; nothing else here depends on it.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace brenvia::platform {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  // Nanoseconds since the Unix epoch.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Coarser than any file system's timestamps that a record may live on (ext4 and tmpfs take the kernel's
// tick, some take whole seconds, FAT two).
inline constexpr std::chrono::seconds kStampSettleTime{3};

// The stamp of the file at `path` (links followed); none when nothing is there (ENOENT, ENOTDIR).
Result<std::optional<FileStamp>, PlatformError> read_file_stamp(const std::filesystem::path& path);

// Whether a read that began at `read_began` (taken before the stamp) saw the file's last change for good:
// it began at least kStampSettleTime after both times of the stamp.
bool stamp_settled(const FileStamp& stamp, std::chrono::system_clock::time_point read_began) noexcept;

// One value made from the files of a `Files`-long list of paths (the record, and whatever else its
// meaning depends on), kept with their stamps. Not locked: the owner serialises its calls.
template <class Value, std::size_t Files = 1>
class StampedValue {
 public:
  using Paths = std::array<std::filesystem::path, Files>;
  using Stamps = std::array<FileStamp, Files>;

  // The kept value, when it was made from the same paths while they had these stamps, and its read
  // cannot have missed a change that kept them.
  const Value* find(const Paths& paths, const Stamps& stamps) const noexcept {
    if (!kept_ || !kept_->settled || kept_->paths != paths || kept_->stamps != stamps) return nullptr;
    return &kept_->value;
  }
  // Keeps `value`, read from `paths` after `stamps` were taken, the first of them at `read_began`.
  void keep(Paths paths, const Stamps& stamps, std::chrono::system_clock::time_point read_began, Value value) {
    bool settled = true;
    for (const FileStamp& stamp : stamps) settled = settled && stamp_settled(stamp, read_began);
    kept_ = Kept{std::move(paths), stamps, settled, std::move(value)};
  }
  void forget() noexcept { kept_.reset(); }

 private:
  struct Kept {
    Paths paths;
    Stamps stamps;
    bool settled = false;
    Value value;
  };
  std::optional<Kept> kept_;
};

}  // namespace brenvia::platform
