/*
 * Keeps the installer journal as indented JSON. It maps the journal's enums to fixed texts,
 * defines the record codec and reads and writes the file with checks. A read accepts only a
 * regular file with the installer's owner, no group or other write bits, no symlink, at most 1 MiB
 * and schema version 1. read_layout_journal also demands that the three folders match the layout.
 * A write secures the folder, rejects paths that are not UTF-8 and replaces the file atomically
 * with mode 0600.
 */
#include "install/installer_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "agent-core/unicode.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-windows/installation_layout.hpp"

namespace brenvia::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kOperationTexts = {"Install", "Uninstall"};
constexpr std::array<std::string_view, 4> kStateTexts = {"Applying", "RollingBack", "RolledBack", "Committed"};
// Holds the nine step texts used by json_enum_texts; kStepTitles lists the log titles for the same
// steps in the same order.
constexpr std::array<std::string_view, 9> kStepTexts = {
    "StopRuntime",     "SwapDirectory",     "VerifyProgram", "RegisterService",   "HardenCredentials",
    "WriteRegistration", "StartService", "DeleteService", "RemoveRegistration"};
constexpr std::array<std::string_view, 9> kStepTitles = {
    "停止本环境正在运行的程序和服务", "替换安装目录", "检查新程序能否在本机运行", "注册系统服务", "设置凭据目录权限",
    "写入开机启动项",                 "启动后台服务", "删除系统服务",               "删除开机启动项"};

// The journal may grow only by its two short lists; anything near this is not a journal.
constexpr std::size_t kMaxJournalBytes = 1024 * 1024;

// Used for every refusal that treats the file as not a trustworthy journal, so none of them is
// retried as a plain read error.
std::string damaged_text(const fs::path& path) { return "安装事务记录已损坏，无法自动恢复：" + path.string(); }

// Whether the journal names this layout's folders (see read_layout_journal).
bool bound_to_layout(const Journal& journal, const windows::InstallationLayout& layout) {
  // Exact string comparison, so two spellings of the same folder do not match.
  return journal.install_root == layout.install_root.string() && journal.staging == layout.staging.string() &&
         journal.backup == layout.backup.string();
}

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<JournalOperation>) noexcept { return kOperationTexts; }
std::span<const std::string_view> json_enum_texts(json::Tag<JournalState>) noexcept { return kStateTexts; }
std::span<const std::string_view> json_enum_texts(json::Tag<JournalStep>) noexcept { return kStepTexts; }

const json::Record<Journal>& json_codec(json::Tag<Journal>) {
  // Built once on first use. Unknown keys are skipped, and only previous_service and pending are
  // marked optional.
  static const json::Record<Journal> codec =
      json::Record<Journal>("Journal", json::UnknownKeys::skip)
          .field("schema_version", &Journal::schema_version)
          .field("operation", &Journal::operation)
          .field("state", &Journal::state)
          .field("install_root", &Journal::install_root)
          .field("staging", &Journal::staging)
          .field("backup", &Journal::backup)
          .field("had_previous_install", &Journal::had_previous_install)
          .field("service_was_running", &Journal::service_was_running)
          .field("previous_service", &Journal::previous_service, json::Presence::optional)
          .field("previous_registration", &Journal::previous_registration)
          .field("pending", &Journal::pending, json::Presence::optional)
          .field("completed", &Journal::completed);
  return codec;
}

std::string_view journal_step_title(JournalStep step) noexcept {
  // Indexes by the enumerator's numeric value, so JournalStep must keep the order of kStepTitles.
  return kStepTitles[static_cast<std::size_t>(step)];
}

Result<std::string, InstallError> serialize_journal(const Journal& journal) {
  // Only the three paths are checked here; an invalid one fails before any JSON is produced.
  for (const std::string* path : {&journal.install_root, &journal.staging, &journal.backup}) {
    if (!is_valid_utf8(*path)) {
      return fail(windows::install_error("序列化安装事务记录失败：path contains invalid UTF-8 characters"));
    }
  }
  auto text = json::to_json_indented(journal);
  if (!text) return fail(windows::install_error("序列化安装事务记录失败：" + text.error().expected));
  return std::move(*text);
}

Result<Journal, InstallError> parse_journal(std::string_view text, const fs::path& path) {
  auto journal = json::from_json<Journal>(text);
  // Any parse error is reported as a damaged journal rather than as a read failure.
  if (!journal) return fail(windows::install_error(damaged_text(path)));
  // Tested after parsing, so a file of another layout reads as damaged whatever version it names.
  if (journal->schema_version != 1) {
    // A journal naming schema_version 2 fails with that number in the message.
    return fail(windows::install_error("安装事务记录版本不受支持（" + std::to_string(journal->schema_version) +
                                       "）：" + path.string()));
  }
  return std::move(*journal);
}

Result<std::optional<Journal>, InstallError> read_journal(const fs::path& path) {
  auto status = platform::entry_status(path);
  if (!status) {
    return fail(windows::install_error("读取安装事务记录失败：" + path.string() + "（" + status.error().system_text() + "）"));
  }
  // A missing file is no journal, not an error.
  if (status->kind == platform::EntryKind::absent) return std::optional<Journal>{};
  // Whoever could plant or edit this file could steer what the installer moves and registers as root.
  if (status->kind != platform::EntryKind::file || status->owner != windows::installer_file_owner() ||
      (status->mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(windows::install_error(damaged_text(path)));
  }
  platform::ReadFileOptions options;
  // A symlink is refused and so is any file over the limit; ELOOP and EFBIG below report these as
  // damage.
  options.max_bytes = kMaxJournalBytes;
  options.refuse_symlink = true;
  auto bytes = platform::read_whole_file(path, options);
  if (!bytes) {
    // The file vanished between the status check and the read, which is treated as no journal.
    if (bytes.error().errno_value == ENOENT) return std::optional<Journal>{};
    if (bytes.error().errno_value == ELOOP || bytes.error().errno_value == EFBIG) {
      return fail(windows::install_error(damaged_text(path)));
    }
    return fail(windows::install_error("读取安装事务记录失败：" + path.string() + "（" + bytes.error().system_text() + "）"));
  }
  auto journal = parse_journal(*bytes, path);
  if (!journal) return fail(std::move(journal).error());
  return std::optional<Journal>(std::move(*journal));
}

Result<std::optional<Journal>, InstallError> read_layout_journal(const windows::InstallationLayout& layout) {
  const fs::path path = windows::journal_path(layout);
  auto read = read_journal(path);
  // Errors and absence pass through; only a journal that is present is checked against the layout.
  if (!read || !read->has_value()) return read;
  if (!bound_to_layout(**read, layout)) return fail(windows::install_error(damaged_text(path)));
  return read;
}

Result<void, InstallError> write_journal(const fs::path& path, const Journal& journal) {
  const fs::path folder = path.parent_path();
  // A path with no parent folder or no file name is refused before anything is created.
  if (folder.empty() || !path.has_filename()) return fail(windows::install_error("安装事务记录路径无效。"));
  if (auto secured = windows::prepare_installation_folder(folder); !secured) {
    return fail(windows::install_error("创建安装事务目录失败：" + folder.string() + "（" + secured.error().text + "）"));
  }
  auto text = serialize_journal(journal);
  if (!text) return fail(std::move(text).error());
  platform::AtomicWriteOptions options;
  // Owner-only permissions, in line with the group and other write checks a read makes.
  options.mode = 0600;
  options.owner = platform::service_owner();
  if (auto written = platform::write_file_atomically(path, *text, options); !written) {
    const auto& error = written.error();
    // Failures at the replace or folder-sync steps report the Win32 code; earlier steps report the
    // system text.
    if (error.step == platform::AtomicWriteStep::replace || error.step == platform::AtomicWriteStep::sync_folder) {
      return fail(windows::install_error("保存安装事务记录失败：" + path.string() + "（Win32 " +
                                         std::to_string(error.win32_error()) + "）"));
    }
    return fail(windows::install_error("写入安装事务记录失败：" + path.string() + "（" + error.system_text() + "）"));
  }
  return {};
}

}  // namespace brenvia::updater
