/*
 * Opens, rotates and writes the per-user update log, and formats the time stamps used in it. open
 * finds the folder through known_folder_path, creates it, and renames an oversized file before
 * appending. It stores the stream only once the file is open and, if the file is new, has its
 * byte-order mark; every earlier failure returns a log without a file. write, path and close all
 * take the same mutex, so close may run while another thread writes.
 */
#include "update_log.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/atomic_file.hpp"
#include "update_folders.hpp"

#include <ctime>

namespace brenvia::updater {
namespace {

std::tm local_fields(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm fields{};
  ::localtime_r(&seconds, &fields);
  return fields;
}

std::string formatted(std::chrono::system_clock::time_point now, const char* format) {
  const std::tm fields = local_fields(now);
  char text[32];
  // strftime returns 0 when the result does not fit in 32 bytes, which gives an empty string; the
  // two formats used here produce 19 and 15 characters.
  const std::size_t size = std::strftime(text, sizeof text, format, &fields);
  return std::string(text, size);
}

std::span<const std::uint8_t> bytes_of_text(std::string_view text) {
  // Views the text's own bytes, so the span is valid only while the text lives.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string local_time_stamp(std::chrono::system_clock::time_point now) { return formatted(now, "%Y-%m-%d %H:%M:%S"); }

std::string compact_time_stamp(std::chrono::system_clock::time_point now) { return formatted(now, "%Y%m%d-%H%M%S"); }

std::unique_ptr<UpdateLog> UpdateLog::open(Clock clock) {
  std::unique_ptr<UpdateLog> log(new UpdateLog());
  log->clock_ = clock;
  auto local = known_folder_path(KnownFolder::local_app_data);
  if (!local) return log;
  const std::filesystem::path folder = *local / instance::build_identity().DATA_DIRECTORY / "Update";
  if (!platform::create_folders(folder, 0755)) return log;
  const std::filesystem::path path = folder / "update-log.txt";
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // Rotation is checked only here at open, so one run can grow the file past the limit; a file of
  // 524,289 bytes is moved, and one of exactly 524,288 is kept.
  if (!error && size > kUpdateLogRotateAbove) {
    // One old generation; a failed move keeps the big file in use.
    std::filesystem::rename(path, folder / "update-log.old.txt", error);
  }
  auto file = platform::FileStream::open_append(path);
  if (!file) return log;
  auto current = file->size();
  // The mark goes only into an empty file, so appending to an existing log adds none; when the
  // size cannot be read, no mark is written but the log still opens.
  if (current && *current == 0 && !file->write_all(bytes_of_text("\xEF\xBB\xBF"))) return log;
  log->file_.emplace(std::move(*file));
  log->path_ = path;
  return log;
}

void UpdateLog::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  // Each entry is stamped with the clock given to open, not the system clock directly.
  const std::string line = "[" + local_time_stamp(clock_()) + "] " + std::string(text) + "\r\n";
  (void)file_->write_all(bytes_of_text(line));
}

std::optional<std::filesystem::path> UpdateLog::path() const {
  std::lock_guard lock(mutex_);
  if (!file_) return std::nullopt;
  return path_;
}

void UpdateLog::close() {
  std::lock_guard lock(mutex_);
  // After this, write does nothing and path returns none.
  file_.reset();
}

}  // namespace brenvia::updater
