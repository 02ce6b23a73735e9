// The installer journal: the one durable record of an install or uninstall, written before and after
// every step so that a failed or cut-off operation can be undone from it alone. One file per machine,
// Installation/transaction.json under the product's data folder.
//
// Safety (the installer acts as root on the paths and the service record this file names): the file
// is read only when it is a regular file owned by the installer's own owner (root) and writable by
// nobody else; a link, or a file of another owner or writable by group or others, reads as damaged.
// The folder is made root's and not writable by group or others before each write. Owner and mode are not
// enough: the journal the engine reads must also name this layout's folders (see read_layout_journal), since
// a root rollback moves and deletes them. The saved records are not bound here: the files they were read
// from can change for good reasons (an administrator's edit, a later release), and a settled journal needs
// nothing of them; the undo puts back only what this layout's installer writes (installation_engine).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-windows/installation_layout.hpp"
#include "agent-windows/installation_records.hpp"

namespace brenvia::updater {

using windows::InstallError;
using windows::RegistrationRecord;
using windows::ServiceRecord;

enum class JournalOperation : std::uint8_t { Install = 0, Uninstall = 1 };
enum class JournalState : std::uint8_t { Applying = 0, RollingBack = 1, RolledBack = 2, Committed = 3 };
enum class JournalStep : std::uint8_t {
  StopRuntime = 0,
  SwapDirectory = 1,
  VerifyProgram = 2,
  RegisterService = 3,
  HardenCredentials = 4,
  WriteRegistration = 5,
  StartService = 6,
  DeleteService = 7,
  RemoveRegistration = 8,
};

// The title of a step in progress, undo and failure lines.
std::string_view journal_step_title(JournalStep step) noexcept;

struct Journal {
  std::uint32_t schema_version = 1;
  JournalOperation operation = JournalOperation::Install;
  JournalState state = JournalState::Applying;
  std::string install_root;  // paths as their text; a path must be valid UTF-8 to be written
  std::string staging;
  std::string backup;
  bool had_previous_install = false;
  bool service_was_running = false;
  std::optional<ServiceRecord> previous_service;
  RegistrationRecord previous_registration;
  std::optional<JournalStep> pending;
  std::vector<JournalStep> completed;
  friend bool operator==(const Journal&, const Journal&) = default;
};

// The file's text: indented layout, keys in field order, no line break after the last brace.
// Fails with "序列化安装事务记录失败：…" for a path that is not valid UTF-8.
Result<std::string, InstallError> serialize_journal(const Journal& journal);
// Reads the file's text under the journal's read rules; any failure is the damaged text for `path`,
// a schema version other than 1 the unsupported-version text.
Result<Journal, InstallError> parse_journal(std::string_view text, const std::filesystem::path& path);

// None when the file does not exist; the journal; or an error text.
Result<std::optional<Journal>, InstallError> read_journal(const std::filesystem::path& path);
// read_journal of the layout's journal, which must also name the layout's install root, staging and
// backup paths; a journal naming other folders is the damaged text: nothing is moved or deleted from it.
Result<std::optional<Journal>, InstallError> read_layout_journal(const windows::InstallationLayout& layout);
// Replaces the file with the whole journal, crash-safely: the path holds either the old or the new
// journal. On failure the file is as it was.
Result<void, InstallError> write_journal(const std::filesystem::path& path, const Journal& journal);

}  // namespace brenvia::updater
