// A whole file held as read-only bytes without copying it into the heap: the file is read through once, so
// a file that cannot be read fails here rather than at first use, and is then mapped. Only the pages that are
// touched take memory, and those are the page cache's, shared with every other reader of the file.
//
// The file must not be rewritten in place while it is mapped (a truncated page would fault on access). The
// files mapped this way belong to the installed program, whose folder is only ever replaced whole by a rename.
//
//   auto font = map_whole_file(folder / "renderer/NotoSansCJKsc-Regular.ttf", {.max_bytes = 64 << 20});
//   if (font && !font->bytes().empty()) use(font->bytes());
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/atomic_file.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace brenvia::platform {

class MappedFile {
 public:
  MappedFile() noexcept = default;  // empty
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const noexcept { return {static_cast<const char*>(address_), size_}; }
  // Lets go of the pages touched so far (a one-off scan at load, say): the bytes stay the same and are read
  // again from the file's cached pages when next touched.
  void release_touched_pages() const noexcept;

 private:
  friend Result<MappedFile, ReadFileError> map_whole_file(const std::filesystem::path&, const ReadFileOptions&);
  MappedFile(void* address, std::size_t size) noexcept : address_(address), size_(size) {}
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

// Maps a whole regular file read-only. The failures of read_whole_file (the open step; EISDIR for a folder,
// ENODEV for any other file that is not regular, EFBIG above the cap, an I/O failure while reading it through).
// An empty file gives an empty MappedFile, and so does one that reports no length (those of /proc).
Result<MappedFile, ReadFileError> map_whole_file(const std::filesystem::path& path,
                                                 const ReadFileOptions& options = {});

}  // namespace brenvia::platform
