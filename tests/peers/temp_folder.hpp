// Test helper: a fresh folder under the system's temporary folder (mkdtemp, so private to its owner), removed
// with everything in it when the object goes, also when a test fails.
//
//   test_peers::TempFolder folder("brenvia-store");      // e.g. /tmp/brenvia-store-Xa81Qz
//   write_file(folder / "store.db", ...);
//
// The constructor throws std::system_error when no folder can be made: a test must never go on with an
// empty path, which would put its files at the file-system root. GoogleTest reports the exception as a
// failure of the test; code outside a test uses make(), which returns nothing instead.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace brenvia::test_peers {

class TempFolder {
 public:
  TempFolder() : TempFolder("brenvia-test") {}
  explicit TempFolder(std::string_view prefix) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
    }
    path_ = std::move(pattern);
  }

  // The folder, or nothing when it cannot be made.
  static std::optional<TempFolder> make(std::string_view prefix = "brenvia-test") noexcept {
    try {
      return TempFolder(prefix);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  ~TempFolder() { remove(); }
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  void remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

  std::filesystem::path path_;
};

}  // namespace brenvia::test_peers
