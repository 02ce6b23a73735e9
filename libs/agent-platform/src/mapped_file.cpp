#include "agent-platform/mapped_file.hpp"

#include "agent-platform/file_descriptor.hpp"
#include "file_to_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>

namespace brenvia::platform {
namespace {

using detail::read_error;

// Reads the first `size` bytes of the file and drops them: proves every page readable. A file that ends early
// was cut while we read it.
Result<void, ReadFileError> read_through(int fd, std::size_t size) {
  std::array<char, 64 * 1024> chunk;
  std::size_t done = 0;
  while (done < size) {
    const std::size_t want = std::min(chunk.size(), size - done);
    const ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(ReadFileStep::read, errno, "read file"));
    }
    if (got == 0) return fail(read_error(ReadFileStep::read, EIO, "read file"));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::munmap(address_, size_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

void MappedFile::release_touched_pages() const noexcept {
  // Safe on this mapping only because it is read-only: nothing written can be lost.
  if (address_ != nullptr) (void)::madvise(address_, size_, MADV_DONTNEED);
}

Result<MappedFile, ReadFileError> map_whole_file(const std::filesystem::path& path, const ReadFileOptions& options) {
  auto file = detail::open_file_to_read(path, options);
  if (!file) return fail(std::move(file).error());
  const UniqueFd fd = std::move(file->fd);
  const std::size_t size = file->size;
  if (size > options.max_bytes) return fail(read_error(ReadFileStep::read, EFBIG, "read file"));
  if (size == 0) return MappedFile();
  if (auto read = read_through(fd.get(), size); !read) return fail(std::move(read).error());

  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (address == MAP_FAILED) return fail(read_error(ReadFileStep::read, errno, "map file"));
  // Font and similar lookups jump about the file: read ahead nothing that was not asked for.
  (void)::madvise(address, size, MADV_RANDOM);
  return MappedFile(address, size);
}

}  // namespace brenvia::platform
