// The start-up registration: the desktop program starts at logon for one user, the start-up user, and
// the machine records who that user is.
//   the user's Run value   <home>/.config/autostart/<STARTUP_NAME>.desktop, Exec = the value's text;
//                          read and written only by a child that has become that user (temporary file,
//                          rename, no link followed), within a time limit (the user can stop that
//                          child); Unavailable when the user has no usable home (the stand-in for a
//                          hive that is not loaded), as that child finds it: root takes the home's
//                          name from the password database and looks at no path of the user's
//   "StartupUserSid"       <root>/etc/<DATA_DIRECTORY>/registration.json, root's, written crash-safely,
//                          removed with its folder when it is left empty
// An ordinary account is "S-1-22-1-<uid>" with uid in login.defs' UID_MIN..UID_MAX (1000..60000 when
// unset) whose shell allows logins. The session user is PKEXEC_UID, else SUDO_UID, else the owner of
// this process's logind session.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent-core/result.hpp"
#include "agent-platform/user_job.hpp"
#include "agent-windows/installation_log.hpp"
#include "agent-windows/installation_records.hpp"

namespace brenvia::windows {

std::filesystem::path startup_user_record_path();
std::filesystem::path autostart_entry_path(const std::filesystem::path& home);
// The Run value an install writes: the quoted path of vornpanel in `install_root`, no arguments.
std::string startup_command(const std::filesystem::path& install_root);
// The text of an autostart entry whose Exec is `command` (refused with a control character in it).
Result<std::string, InstallError> autostart_entry_text(std::string_view command);
// Exec back from an entry: the first group must be [Desktop Entry] and hold Exec exactly once.
std::optional<std::string> read_autostart_exec(std::string_view text);

bool is_ordinary_user_sid(std::string_view sid);
Result<std::string, InstallError> interactive_user_sid();

Result<SavedRegistryValue, InstallError> read_startup_user_record();
Result<void, InstallError> apply_startup_user_record(const SavedRegistryValue& value);
// The user's entry is reached through a job as that user (platform::run_as_user) bounded by `job_limit`; a
// job that does not end within it fails with "<action> <entry> 失败（<n> 秒内没有完成）。". When its process
// does not even end when killed (a file system of the user's holds it), it is left, and `log` gets
// "开机启动项的用户进程在期限后仍未结束，已放弃等待。" before that failure.
Result<SavedRegistryValue, InstallError> read_user_run_value(
    std::string_view sid, InstallLogSink& log, std::chrono::milliseconds job_limit = platform::kUserJobLimit);
Result<void, InstallError> write_user_run_value(std::string_view sid, const SavedRegistryValue& value,
                                                InstallLogSink& log,
                                                std::chrono::milliseconds job_limit = platform::kUserJobLimit);

Result<RegistrationRecord, InstallError> capture_startup_registration(
    const std::optional<std::string>& sid, InstallLogSink& log,
    std::chrono::milliseconds job_limit = platform::kUserJobLimit);
Result<void, InstallError> write_startup_registration(const RegistrationRecord& record, InstallLogSink& log,
                                                      std::chrono::milliseconds job_limit = platform::kUserJobLimit);
// The recorded start-up user when ordinary, else the session user; logs which one it took.
Result<std::string, InstallError> choose_startup_user(InstallLogSink& log);

}  // namespace brenvia::windows
