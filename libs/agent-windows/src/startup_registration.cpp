/*
 * Records and restores which user starts the program at login. For one user it reads, writes or
 * removes a desktop autostart entry under that user's home. Separately it keeps a small JSON
 * record in a system folder naming the chosen user's SID. Work in the user's home runs in a job as
 * that user with a time limit; the job returns one tagged string, which the caller turns into
 * SavedAbsent, SavedPresent or SavedUnavailable. capture_startup_registration snapshots both
 * halves into a RegistrationRecord, and write_startup_registration puts one back, user entry
 * first.
 */
#include "agent-windows/startup_registration.hpp"

#include <sys/stat.h>

#include "agent-core/unicode.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-platform/user_job.hpp"
#include "agent-windows/installation_layout.hpp"

namespace brenvia::windows {

namespace fs = std::filesystem;

namespace {

// Upper bound in bytes for both the system record and the user's autostart entry when read whole.
constexpr std::size_t kMaxSettingBytes = 64 * 1024;

// JSON shape of the system record; a record without the key reads back as SavedAbsent.
struct StartupUserRecord {
  std::optional<std::string> StartupUserSid;
};

const json::Record<StartupUserRecord>& json_codec(json::Tag<StartupUserRecord>) {
  // Built once on first use; unknown keys are refused, so a record carrying any extra key fails to
  // parse.
  static const json::Record<StartupUserRecord> codec =
      json::Record<StartupUserRecord>("StartupUserRecord", json::UnknownKeys::refuse)
          .field("StartupUserSid", &StartupUserRecord::StartupUserSid, json::Presence::optional)
          .omit_if_none();
  return codec;
}

// The platform error's Win32 number as decimal text, as quoted in every failure message here.
std::string code_of(const platform::PlatformError& error) { return std::to_string(error.win32_error()); }

// A failed job on the user's entry; one the time limit ended says so rather than quoting a number.
std::string job_failure(std::string_view action, const fs::path& entry, const platform::PlatformError& error,
                        std::chrono::milliseconds job_limit) {
  // With a timeout, the text gives the limit rounded up to whole seconds instead of an error
  // number, e.g. a 1500 ms limit reads as 2.
  const std::string head = std::string(action) + entry.string() + " 失败（";
  if (!error.timed_out()) return head + "Win32 " + code_of(error) + "）。";
  return head + std::to_string(std::chrono::ceil<std::chrono::seconds>(job_limit).count()) + " 秒内没有完成）。";
}

// A job on the user's entry. A child it had to leave may still hold whatever the user's file system holds, so the
// log says so; its failure is the time limit's, as for any job that did not end in time.
platform::UserJobResult run_entry_job(uid_t uid, const platform::UserJob& job, std::chrono::milliseconds job_limit,
                                      InstallLogSink& log) {
  // The result is returned even when a child was left behind, so the caller still sees the job's
  // answer or its failure.
  platform::UserJobResult ran = platform::run_as_user(uid, job, job_limit);
  if (ran.child_left) log.write("开机启动项的用户进程在期限后仍未结束，已放弃等待。");
  return ran;
}

std::optional<uid_t> ordinary_uid(std::string_view sid) {
  auto uid = platform::uid_for_sid_text(sid);
  // Both must hold: the text maps to a uid and starts with "S-1-22-1-"; a SID that maps but lacks
  // the prefix is refused.
  if (!uid || sid.rfind("S-1-22-1-", 0) != 0) return std::nullopt;
  return uid;
}

// The user's home as the password database names it, none when it names no absolute path. Only the name: the
// path is the user's, and a file system of theirs mounted there can hold any look at it for ever, so only the job
// that has become the user looks (home_is_usable).
Result<std::optional<fs::path>, InstallError> named_home(uid_t uid) {
  auto home = platform::home_folder_of(uid);
  // Only a failed lookup is an error; a missing or relative home is reported as an empty optional
  // below.
  if (!home) return fail(install_error("打开注册表 " + platform::sid_text_for_uid(uid) + " 失败（Win32 " + code_of(home.error()) + "）。"));
  // Readers treat an empty result as SavedUnavailable; writers fail a set and accept a delete.
  if (!home->has_value() || !(*home)->is_absolute()) return std::optional<fs::path>{};
  return std::move(*home);
}

// The answer of a job that found no usable home.
constexpr std::string_view kNoUsableHome = "U";

// In the user's job, first: whether the home can hold the entry, the stand-in for a loaded hive.
bool home_is_usable(const fs::path& home) {
  auto exists = platform::path_exists(home);
  auto kind = platform::entry_kind(home);
  // Any failed lookup counts as unusable; the path must exist and be a folder or a link.
  return exists && *exists && kind && (*kind == platform::EntryKind::folder || *kind == platform::EntryKind::link);
}

}  // namespace

fs::path startup_user_record_path() {
  return platform::system_path("/etc") / instance::build_identity().DATA_DIRECTORY / "registration.json";
}

fs::path autostart_entry_path(const fs::path& home) {
  return home / ".config" / "autostart" / (instance::build_identity().STARTUP_NAME + ".desktop");
}

std::string startup_command(const fs::path& install_root) {
  // Quoted so that an install root containing spaces stays one argument on the Exec line.
  return "\"" + (install_root / "vornpanel").string() + "\"";
}

Result<std::string, InstallError> autostart_entry_text(std::string_view command) {
  // Control characters are refused because a newline in the command would add further keys to the
  // entry; the error text carries a fixed code.
  if (contains_control(command) || !is_valid_utf8(command)) {
    return fail(install_error("写入注册表 " + instance::build_identity().STARTUP_NAME + " 失败（Win32 87）。"));
  }
  return "[Desktop Entry]\nType=Application\nName=" + instance::build_identity().STARTUP_NAME + "\nExec=" +
         std::string(command) + "\nX-GNOME-Autostart-enabled=true\n";
}

// Accepts only entries whose first non-blank, non-comment line is "[Desktop Entry]"; only Exec= in
// that first group counts, and a second Exec there rejects the text. E.g. "[Desktop
// Entry]\nExec=a\n[Other]\nExec=b" yields "a".
std::optional<std::string> read_autostart_exec(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::optional<std::string> exec;
  bool in_entry = false;
  bool seen_group = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // On the last line end equals size, so at passes the end and the loop stops.
    at = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      if (!seen_group && line != "[Desktop Entry]") return std::nullopt;
      // Only the first group is the entry; any later header turns in_entry off for good.
      in_entry = !seen_group;
      seen_group = true;
      continue;
    }
    // A key line before any group header makes the whole text unreadable.
    if (!seen_group) return std::nullopt;
    if (in_entry && line.starts_with("Exec=")) {
      if (exec) return std::nullopt;
      exec = std::string(line.substr(5));
    }
  }
  // No Exec in the entry gives nullopt, which callers report as a malformed value.
  return exec;
}

bool is_ordinary_user_sid(std::string_view sid) {
  auto uid = ordinary_uid(sid);
  if (!uid) return false;
  const auto range = platform::regular_uid_range();
  // Both range bounds are inclusive; accounts with a no-login shell are excluded even inside the
  // range.
  return *uid >= range.first && *uid <= range.last && !platform::is_no_login_account(*uid);
}

Result<std::string, InstallError> interactive_user_sid() {
  // The uid of the user behind the elevation; with none there is no interactive user to register.
  auto uid = platform::elevating_user_uid();
  if (!uid) return fail(install_error("当前会话没有登录的 Windows 用户。"));
  std::string sid = platform::sid_text_for_uid(*uid);
  if (!is_ordinary_user_sid(sid)) return fail(install_error("当前登录用户不是普通 Windows 账户（" + sid + "）。"));
  return sid;
}

Result<SavedRegistryValue, InstallError> read_startup_user_record() {
  const fs::path path = startup_user_record_path();
  auto status = platform::entry_status(path);
  if (!status) return fail(install_error("读取注册表 " + path.string() + " 失败（Win32 " + code_of(status.error()) + "）。"));
  // A missing record is a normal SavedAbsent, not an error.
  if (status->kind == platform::EntryKind::absent) return SavedRegistryValue{SavedAbsent{}};
  // The record names whose home the installer writes into: only the installer's own file counts.
  if (status->kind != platform::EntryKind::file || status->owner != installer_file_owner() ||
      (status->mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(install_error("读取注册表 " + path.string() + " 失败（Win32 5）。"));
  }
  platform::ReadFileOptions options;
  options.max_bytes = kMaxSettingBytes;
  options.refuse_symlink = true;
  auto text = platform::read_whole_file(path, options);
  if (!text) {
    // The file vanishing between the status check and the read also counts as absent.
    if (text.error().errno_value == ENOENT) return SavedRegistryValue{SavedAbsent{}};
    return fail(install_error("读取注册表 " + path.string() + " 失败（Win32 " + code_of(text.error()) + "）。"));
  }
  auto record = json::from_json<StartupUserRecord>(*text);
  if (!record) return fail(install_error("注册表 " + path.string() + " 不是字符串。"));
  // A record that parsed but carries no SID is treated like no record.
  if (!record->StartupUserSid) return SavedRegistryValue{SavedAbsent{}};
  return SavedRegistryValue{SavedPresent{std::move(*record->StartupUserSid)}};
}

Result<void, InstallError> apply_startup_user_record(const SavedRegistryValue& value) {
  // SavedUnavailable means nothing was captured, so the record is left as it is.
  if (std::holds_alternative<SavedUnavailable>(value)) return {};
  const fs::path path = startup_user_record_path();
  const fs::path folder = path.parent_path();
  if (const auto* present = std::get_if<SavedPresent>(&value)) {
    // The folder is made 0755 and the file 0644 so others can read it; the atomic write means a
    // reader sees either the old or the new record.
    if (auto made = platform::create_folders(folder, 0755); !made) {
      return fail(install_error("创建注册表 " + folder.string() + " 失败（Win32 " + code_of(made.error()) + "）。"));
    }
    auto text = json::to_json(StartupUserRecord{present->text});
    if (!text) return fail(install_error("写入注册表 " + path.string() + " 失败（Win32 87）。"));
    platform::AtomicWriteOptions options;
    options.mode = 0644;
    options.owner = platform::service_owner();
    if (auto written = platform::write_file_atomically(path, *text + "\n", options); !written) {
      return fail(install_error("写入注册表 " + path.string() + " 失败（Win32 " + code_of(written.error()) + "）。"));
    }
    return {};
  }
  if (auto removed = platform::remove_file(path); !removed) {
    return fail(install_error("删除注册表 " + path.string() + " 失败（Win32 " + code_of(removed.error()) + "）。"));
  }
  // The folder goes with its last value; anything else in it keeps it.
  auto names = platform::folder_entry_names(folder);
  // Removal errors are ignored, and a failed listing keeps the folder.
  if (names && names->empty()) (void)platform::remove_tree(folder);
  return {};
}

Result<SavedRegistryValue, InstallError> read_user_run_value(std::string_view sid, InstallLogSink& log,
                                                             std::chrono::milliseconds job_limit) {
  auto uid = ordinary_uid(sid);
  // A SID outside the ordinary form is SavedUnavailable rather than an error, so capture can
  // proceed.
  if (!uid) return SavedRegistryValue{SavedUnavailable{}};
  auto home = named_home(*uid);
  if (!home) return fail(std::move(home).error());
  if (!home->has_value()) return SavedRegistryValue{SavedUnavailable{}};
  const fs::path entry = autostart_entry_path(**home);
  // The job answers "U" for an unusable home, "A" for absent, or "T" followed by the file text. An
  // empty file therefore answers "T", whose empty text has no Exec and is reported as malformed
  // below.
  auto ran = run_entry_job(*uid, [&]() -> Result<std::string, platform::PlatformError> {
    if (!home_is_usable(**home)) return std::string(kNoUsableHome);
    platform::ReadFileOptions options;
    options.max_bytes = kMaxSettingBytes;
    options.refuse_symlink = true;
    auto text = platform::read_whole_file(entry, options);
    if (!text) {
      // A path component that is not a folder also means there is no entry.
      if (text.error().errno_value == ENOENT || text.error().errno_value == ENOTDIR) return std::string("A");
      return fail(static_cast<platform::PlatformError>(std::move(text).error()));
    }
    return "T" + *text;
  }, job_limit, log);
  const auto& answer = ran.answer;
  if (!answer) return fail(install_error(job_failure("读取注册表 ", entry, answer.error(), job_limit)));
  if (*answer == kNoUsableHome) return SavedRegistryValue{SavedUnavailable{}};
  if (*answer == "A") return SavedRegistryValue{SavedAbsent{}};
  // The first character is the tag; only the text after it is parsed.
  auto exec = read_autostart_exec(std::string_view(*answer).substr(1));
  if (!exec) return fail(install_error("注册表 " + entry.string() + " 不是字符串。"));
  return SavedRegistryValue{SavedPresent{std::move(*exec)}};
}

Result<void, InstallError> write_user_run_value(std::string_view sid, const SavedRegistryValue& value,
                                                InstallLogSink& log, std::chrono::milliseconds job_limit) {
  // A value that was never captured is not written back.
  if (std::holds_alternative<SavedUnavailable>(value)) return {};
  auto uid = ordinary_uid(sid);
  if (!uid) return fail(install_error("打开注册表 " + std::string(sid) + " 失败（Win32 2）。"));
  auto home = named_home(*uid);
  if (!home) return fail(std::move(home).error());
  const auto* present = std::get_if<SavedPresent>(&value);
  // Deleting in a hive that is gone finds nothing; setting there fails as the create does.
  auto no_hive = [&]() -> Result<void, InstallError> {
    if (!present) return {};
    return fail(install_error("创建注册表 " + std::string(sid) + " 失败（Win32 2）。"));
  };
  // No named home: deleting succeeds, setting fails with the create error.
  if (!home->has_value()) return no_hive();
  const fs::path entry = autostart_entry_path(**home);
  // A refused text fails only once the hive is found, as a value is set only in a key that opened.
  auto text = present ? autostart_entry_text(present->text) : Result<std::string, InstallError>(std::string());
  auto ran = run_entry_job(*uid, [&]() -> Result<std::string, platform::PlatformError> {
    if (!home_is_usable(**home)) return std::string(kNoUsableHome);
    if (!present) {
      auto removed = platform::remove_file(entry);
      if (!removed && removed.error().errno_value != ENOENT && removed.error().errno_value != ENOTDIR) {
        return fail(std::move(removed).error());
      }
      return std::string();
    }
    if (!text) return std::string();
    // Folders created on the way to the entry get 0700.
    if (auto made = platform::create_folders(entry.parent_path(), 0700); !made) return fail(std::move(made).error());
    platform::AtomicWriteOptions options;
    options.mode = 0644;
    auto written = platform::write_file_atomically(entry, *text, options);
    if (!written) return fail(static_cast<platform::PlatformError>(std::move(written).error()));
    return std::string();
  }, job_limit, log);
  if (!ran.answer) {
    return fail(install_error(job_failure(present ? "写入注册表 " : "删除注册表 ", entry, ran.answer.error(), job_limit)));
  }
  // Checked before the text error, so a missing home outranks a refused command, as with no named
  // home above.
  if (*ran.answer == kNoUsableHome) return no_hive();
  if (!text) return fail(std::move(text).error());
  return {};
}

Result<RegistrationRecord, InstallError> capture_startup_registration(const std::optional<std::string>& sid,
                                                                       InstallLogSink& log,
                                                                       std::chrono::milliseconds job_limit) {
  RegistrationRecord record;
  record.user_sid = sid;
  if (sid) {
    // Without a SID, run_value keeps its default and only the system record is captured.
    auto run = read_user_run_value(*sid, log, job_limit);
    if (!run) return fail(std::move(run).error());
    record.run_value = std::move(*run);
  }
  auto startup = read_startup_user_record();
  if (!startup) return fail(std::move(startup).error());
  record.startup_user_sid = std::move(*startup);
  return record;
}

Result<void, InstallError> write_startup_registration(const RegistrationRecord& record, InstallLogSink& log,
                                                      std::chrono::milliseconds job_limit) {
  if (record.user_sid) {
    // A failure on the user's entry stops before the system record is touched.
    if (auto written = write_user_run_value(*record.user_sid, record.run_value, log, job_limit); !written) {
      return written;
    }
  }
  return apply_startup_user_record(record.startup_user_sid);
}

Result<std::string, InstallError> choose_startup_user(InstallLogSink& log) {
  auto recorded = read_startup_user_record();
  if (!recorded) return fail(std::move(recorded).error());
  // The recorded SID is reused only while it still names an ordinary account; otherwise the
  // interactive user is chosen.
  if (const auto* present = std::get_if<SavedPresent>(&*recorded); present && is_ordinary_user_sid(present->text)) {
    log.write("沿用安装时记录的 Windows 用户：" + present->text);
    return present->text;
  }
  auto sid = interactive_user_sid();
  if (!sid) return fail(install_error("无法确定开机启动 Bridge 的 Windows 用户：" + sid.error().text));
  log.write("开机启动 Bridge 的 Windows 用户：" + *sid);
  return std::move(*sid);
}

}  // namespace brenvia::windows
