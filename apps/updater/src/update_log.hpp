// The per-user update log: <local data>/<DATA_DIRECTORY>/Update/update-log.txt, UTF-8 with a byte-order mark,
// one "[YYYY-MM-DD hh:mm:ss] text" line (CR LF) per entry, moved to update-log.old.txt when it has grown past
// 512 KiB. Writing it never fails a mode: a log that cannot be opened or written loses its lines.
#pragma once

#include "agent-platform/file_stream.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia::updater {

inline constexpr std::uint64_t kUpdateLogRotateAbove = 524'288;

// Local wall-clock time: "YYYY-MM-DD hh:mm:ss" and "YYYYMMDD-hhmmss".
std::string local_time_stamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::string compact_time_stamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class UpdateLog {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  // Never fails; the log may come back closed.
  static std::unique_ptr<UpdateLog> open(Clock clock = &std::chrono::system_clock::now);

  // One line under the log's lock, so lines of two threads never mix; nothing on a closed log.
  void write(std::string_view text);
  // The file's path while the log is open.
  std::optional<std::filesystem::path> path() const;
  void close();

 private:
  UpdateLog() = default;
  mutable std::mutex mutex_;
  std::optional<platform::FileStream> file_;
  std::filesystem::path path_;
  Clock clock_ = &std::chrono::system_clock::now;
};

}  // namespace brenvia::updater
