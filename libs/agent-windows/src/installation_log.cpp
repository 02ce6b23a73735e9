/*
 * Keeps the installer's run log. open_install_log makes the folder and creates a file that did not
 * exist before, falling back to per-process names when the name is taken. It then starts the file
 * with a UTF-8 byte-order mark. Each InstallLog::write appends one time-stamped, CRLF-terminated
 * line, and copy_to later duplicates the whole file elsewhere. The stamp helpers format a
 * CivilDateTime as fixed-width, zero-padded fields, either with separators for log lines or
 * compact for names.
 */
#include "agent-windows/installation_log.hpp"

#include <unistd.h>

#include <cstdio>

#include "agent-core/unicode.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/process.hpp"
#include "agent-windows/installation_layout.hpp"

namespace brenvia::windows {

namespace fs = std::filesystem;

namespace {

std::string two(std::uint32_t value) {
  char text[8];
  // Only the last two digits are kept, so 7 gives "07" and 123 gives "23"; the field never grows
  // past two characters.
  std::snprintf(text, sizeof text, "%02u", value % 100);
  return text;
}

std::string four(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d", value);
  return text;
}

}  // namespace

// The year takes four digits and every other field two, so every stamp of this form has the same
// length and sorts as text.
std::string local_time_stamp(const CivilDateTime& time) {
  return four(time.date.year) + "-" + two(time.date.month) + "-" + two(time.date.day) + " " + two(time.hour) + ":" +
         two(time.minute) + ":" + two(time.second);
}

std::string compact_time_stamp(const CivilDateTime& time) {
  return four(time.date.year) + two(time.date.month) + two(time.date.day) + "-" + two(time.hour) + two(time.minute) +
         two(time.second);
}

CivilDateTime local_time_now() {
  const std::int64_t now = unix_now();
  // Local time comes first. If the zone cannot be resolved, the same instant is given in UTC, and
  // if that also fails, a default-constructed CivilDateTime is used, so a stamp is always
  // produced.
  if (auto local = local_time(now)) return *local;
  if (auto utc = civil_time_at_offset(now, 0)) return *utc;
  return CivilDateTime{};
}

void InstallLog::write(std::string_view text) {
  // A log without an open descriptor drops the text silently.
  if (!fd_) return;
  std::string line = "[" + local_time_stamp(local_time_now()) + "] ";
  // One entry, one line: a caller's text (a folder named with line breaks, line separators or bidi controls)
  // must not forge lines in root's log or reorder what an administrator reads there.
  line += single_line_text(text);
  // If the text could not be written, the line ending is skipped too. A failure of the ending
  // itself is ignored, so logging never reports errors to its caller.
  if (!platform::write_all_bytes(fd_.get(), line)) return;
  (void)platform::write_all_bytes(fd_.get(), "\r\n");
}

void InstallLog::copy_to(const fs::path& destination) const {
  platform::ReadFileOptions options;
  options.refuse_symlink = true;
  // A symlink at the log's path is refused rather than followed; a failed read or write is not
  // reported.
  auto bytes = platform::read_whole_file(path_, options);
  if (!bytes) return;
  platform::AtomicWriteOptions write_options;
  write_options.mode = 0644;
  (void)platform::write_file_atomically(destination, *bytes, write_options);
}

Result<InstallLog, InstallError> open_install_log(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (auto prepared = prepare_installation_folder(folder); !prepared) {
    return fail(install_error("创建安装日志目录失败：" + folder.string() + "（" + prepared.error().text + "）"));
  }
  auto file = platform::create_new_file(path, 0644);
  fs::path chosen = path;
  // One run per process, so "-<pid>" is free; a process that opens several logs in one second (tests)
  // counts on after it.
  const std::string pid_stem = path.stem().string() + "-" + std::to_string(platform::current_process_id());
  // Retries only while the failure is "already exists", at most 100 more times. For install.log
  // and process 4242 the names tried are install-4242.log, then install-4242-2.log, up to
  // install-4242-100.log. Any other error stops at once and is reported with the last name tried.
  for (int attempt = 1; !file && file.error().errno_value == EEXIST && attempt <= 100; ++attempt) {
    chosen = folder / ((attempt == 1 ? pid_stem : pid_stem + "-" + std::to_string(attempt)) + path.extension().string());
    file = platform::create_new_file(chosen, 0644);
  }
  if (!file) return fail(install_error("创建安装日志失败：" + chosen.string() + "（" + file.error().os_error_text() + "）"));
  // A failed mark is returned as an error, and the created file is left in place.
  if (auto bom = platform::write_all_bytes(file->get(), "\xEF\xBB\xBF"); !bom) {
    return fail(install_error("写入安装日志失败：" + bom.error().os_error_text()));
  }
  return InstallLog(std::move(chosen), std::move(*file));
}

}  // namespace brenvia::windows
