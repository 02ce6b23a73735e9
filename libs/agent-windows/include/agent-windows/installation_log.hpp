// The log of one elevated install, uninstall or recovery run: UTF-8 with a byte-order mark, one entry per
// line, "[YYYY-MM-DD hh:mm:ss] text" ended by CR LF, local time. Control characters in a text are written as
// blanks, so an entry is always one line and no text (a path a caller chose) can forge one. Writing never fails
// the run: a line that cannot be written is lost.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "agent-core/result.hpp"
#include "agent-core/time.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-windows/installation_records.hpp"

namespace brenvia::windows {

// "2026-03-05 09:07:02" and "20260305-090702" of a local time.
std::string local_time_stamp(const CivilDateTime& time);
std::string compact_time_stamp(const CivilDateTime& time);
// The machine's local time now (UTC when the zone cannot be read).
CivilDateTime local_time_now();

// Where a run's progress goes; the engine and the steps see only this.
class InstallLogSink {
 public:
  virtual ~InstallLogSink() = default;
  virtual void write(std::string_view text) = 0;
};

class InstallLog final : public InstallLogSink {
 public:
  InstallLog(InstallLog&&) noexcept = default;
  InstallLog& operator=(InstallLog&&) noexcept = default;

  // One line; a write error is ignored, and after a failed first write the line end is not tried.
  void write(std::string_view text) override;
  const std::filesystem::path& path() const noexcept { return path_; }
  // Copies the run's file to `destination`, replacing a file there; failures are ignored.
  void copy_to(const std::filesystem::path& destination) const;

 private:
  friend Result<InstallLog, InstallError> open_install_log(const std::filesystem::path& path);
  InstallLog(std::filesystem::path path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  platform::UniqueFd fd_;
};

// Creates the run's log at `path` (folders above made first) and writes the byte-order mark. The
// file is always a new one: a run started in the same second as another gets "-<pid>" before the
// extension instead of truncating the other's log; nothing is ever opened through a link.
Result<InstallLog, InstallError> open_install_log(const std::filesystem::path& path);

}  // namespace brenvia::windows
