/*
 * Keeps the machine's print profile state in one JSON file under the product data folder: an
 * applied version with its active profile, and at most one pending revision. Each
 * PrintProfileStorage operation resolves the path first. That step secures the folder and, when
 * the machine file is absent, carries over a consistent legacy state. The operation then reads,
 * changes and atomically rewrites the whole file. MachineControlPrintProfiles wraps these
 * operations for the control host: it checks a revision through check_ before storing it and
 * reduces storage failures to error codes with fixed messages.
 */
#include "agent-windows/print_profile_storage.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-storage/local_store.hpp"
#include "configuration_failure.hpp"

#include <cerrno>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "PrintProfile";
constexpr const char* kFileName = "active.json";

constexpr const char* kTooLarge = "本机打印配置超过安全大小上限。";
constexpr const char* kInvalidFile = "本机打印配置文件无效。";
constexpr const char* kNotPending = "待应用的打印配置版本不存在。";
constexpr const char* kInconsistent = "本机打印配置版本和内容不一致。";

AgentError with_system_text(std::string_view prefix, const platform::PlatformError& error) {
  return configuration_failure(std::string(prefix) + error.system_text());
}

// The carried-over state must be one the machine file could have held: an applied version (not 0) with its
// profile, or only a pending revision.
bool legacy_state_consistent(const LocalPrintProfileStateV1& state) {
  // An applied version of 0 is not accepted as applied, and a present version needs its profile.
  if (state.applied_version) return state.active_profile.has_value() && *state.applied_version != 0;
  return !state.active_profile.has_value();
}

}  // namespace

Result<LocalPrintProfileStateV1, AgentError> read_print_profile_state(const fs::path& path,
                                                                      std::size_t link_free_folders) {
  // No link is followed: the legacy file lies in folders its user controls.
  platform::ReadFileOptions options;
  options.max_bytes = kMaxPrintProfileBytes;
  options.refuse_symlink = true;
  options.refuse_symlink_folders = link_free_folders;
  // Reads at most kMaxPrintProfileBytes, refusing a symlinked file and symlinked folders up to
  // `link_free_folders` levels.
  auto text = platform::read_whole_file(path, options);
  if (!text) {
    const platform::ReadFileError& error = text.error();
    if (error.step == platform::ReadFileStep::open) {
      // A missing file reads as the empty state (nothing applied, nothing pending) instead of
      // failing.
      if (error.errno_value == ENOENT) return LocalPrintProfileStateV1{};
      return fail(with_system_text("读取本机打印配置失败：", error));
    }
    // Past the open step, EFBIG means the file is larger than the byte cap.
    if (error.errno_value == EFBIG) return fail(configuration_failure(kTooLarge));
    return fail(configuration_failure("Cannot read bounded print profile."));
  }
  auto state = LocalPrintProfileStateV1::from_json_bytes(*text);
  if (!state) return fail(configuration_failure(kInvalidFile));
  return std::move(*state);
}

Result<void, AgentError> write_print_profile_state(const fs::path& path, const LocalPrintProfileStateV1& state) {
  auto text = state.serialize();
  if (!text) return fail(configuration_failure("编码本机打印配置失败。"));
  // Both the size and the path are checked before anything touches the disk, so an invalid state
  // never replaces the current file.
  if (text->size() > kMaxPrintProfileBytes) return fail(configuration_failure(kTooLarge));
  if (path.parent_path().empty() || !path.has_filename()) return fail(configuration_failure("本机打印配置路径无效。"));

  // Owner-only mode 0600. A failure leaves the old file in place.
  auto written = platform::write_file_atomically(path, *text, platform::AtomicWriteOptions{0600, {}, {}});
  if (written) return {};
  const platform::AtomicWriteError& error = written.error();
  switch (error.step) {
    case platform::AtomicWriteStep::create_temporary:
    case platform::AtomicWriteStep::set_owner:
      return fail(with_system_text("创建本机打印配置临时文件失败：", error));
    case platform::AtomicWriteStep::write:
      return fail(with_system_text("写入本机打印配置失败：", error));
    case platform::AtomicWriteStep::flush:
      return fail(with_system_text("刷新本机打印配置失败：", error));
    case platform::AtomicWriteStep::replace:
    case platform::AtomicWriteStep::sync_folder:
      // The move is not durable until the folder is flushed (the write-through of the replacing move).
      break;
  }
  // The replace and folder-sync steps share this text, which carries the Win32 number.
  return fail(configuration_failure(platform::win32_failure_text("原子替换本机打印配置失败（Win32 ", error)));
}

Result<fs::path, AgentError> PrintProfileStorage::machine_print_profile_path() const {
  const fs::path folder = storage::product_data_folder() / kFolderName;
  // Runs on every resolution, so the secured folder is recreated if it is missing.
  if (auto secured = host_->create_credential_directory(folder); !secured) return fail(std::move(secured).error());

  const fs::path file = folder / kFileName;
  auto kind = platform::entry_kind(file);
  if (!kind) return fail(configuration_failure("Cannot inspect machine print profile."));
  // Any existing entry, not only a regular file, ends the search; the later read decides whether
  // it is usable.
  if (*kind != platform::EntryKind::absent) return file;

  auto legacy = legacy_print_profile_path(*host_);
  if (!legacy) return fail(std::move(legacy).error());
  // Without a legacy file the absent machine path is returned, and reading it yields the empty
  // state.
  if (!legacy->has_value()) return file;
  auto state = read_print_profile_state(**legacy, kLegacyPrintProfileFolders);
  if (!state) return fail(std::move(state).error());
  // Nothing to carry over; the legacy file is looked at again on the next call.
  if (!state->applied_version && !state->pending_revision) return file;
  if (!legacy_state_consistent(*state)) {
    return fail(configuration_failure("Legacy print profile has inconsistent version/content."));
  }
  // The legacy file is copied into the machine file but left where it was; afterwards the machine
  // file exists and wins on every later call.
  if (auto copied = write_print_profile_state(file, *state); !copied) return fail(std::move(copied).error());
  return file;
}

Result<LocalPrintProfileStateV1, AgentError> PrintProfileStorage::resolve_and_read(fs::path& path) const {
  auto resolved = machine_print_profile_path();
  if (!resolved) return fail(std::move(resolved).error());
  // `path` is set only when resolution succeeds, so writers always write back to the same file
  // they read.
  path = std::move(*resolved);
  return read_print_profile_state(path);
}

PendingRevisionOutcome PrintProfileStorage::store_pending_print_profile_revision(
    const DevicePrintProfileRevisionV1& revision) const {
  fs::path path;
  auto read = resolve_and_read(path);
  if (!read) return PendingRevisionOutcome::StorageFailed;
  LocalPrintProfileStateV1 state = std::move(*read);

  if (state.pending_revision) {
    const DevicePrintProfileRevisionV1& pending = *state.pending_revision;
    // A resubmission of the pending revision counts as stored without a rewrite. Only the two
    // versions, the schema and the bindings are compared.
    if (pending.revision_version == revision.revision_version &&
        pending.expected_version == revision.expected_version &&
        pending.profile.schema_version == revision.profile.schema_version &&
        PrinterBindingV1::list_equals(pending.profile.bindings, revision.profile.bindings)) {
      return PendingRevisionOutcome::Stored;
    }
    // A different revision that is not newer than the pending one is refused, and the file is left
    // unchanged.
    if (revision.revision_version <= pending.revision_version) return PendingRevisionOutcome::PendingConflict;
    // A newer revision built on the pending one means the pending one was applied on the cloud's side.
    if (revision.expected_version == pending.revision_version) {
      // For example, pending 4 expects 3 and the new revision 5 expects 4: version 4 becomes
      // applied with its profile, so revision 5's baseline matches below.
      state.applied_version = pending.revision_version;
      state.active_profile = pending.profile;
    }
    // When a newer revision does not build on the pending one, the pending revision is dropped.
    // For example, applied 3, pending 4 and a new revision 5 that expects 3 leave the baseline at
    // 3, so revision 5 is stored.
    state.pending_revision.reset();
  }

  if (state.applied_version || state.active_profile) {
    // A state with nothing applied accepts any expected version. Once something is applied, the
    // expected version must equal it exactly.
    if (revision.expected_version != state.applied_version.value_or(0)) return PendingRevisionOutcome::BaselineMismatch;
  }
  state.pending_revision = revision;
  // The write's error detail is dropped here; the caller only learns StorageFailed.
  if (!write_print_profile_state(path, state)) return PendingRevisionOutcome::StorageFailed;
  return PendingRevisionOutcome::Stored;
}

Result<void, AgentError> PrintProfileStorage::activate_pending_print_profile(std::uint32_t revision_version) const {
  fs::path path;
  auto read = resolve_and_read(path);
  if (!read) return fail(std::move(read).error());
  LocalPrintProfileStateV1 state = std::move(*read);
  // Only the exact pending version can be activated. A second activation of the same version fails
  // because the pending revision is gone.
  if (!state.pending_revision || state.pending_revision->revision_version != revision_version) {
    return fail(configuration_failure(kNotPending));
  }
  state.applied_version = revision_version;
  state.active_profile = std::move(state.pending_revision->profile);
  state.pending_revision.reset();
  return write_print_profile_state(path, state);
}

Result<std::optional<std::uint32_t>, AgentError> PrintProfileStorage::load_print_profile_state() const {
  fs::path path;
  auto read = resolve_and_read(path);
  if (!read) return fail(std::move(read).error());
  // Only the applied version is returned; a pending revision does not affect it.
  return read->applied_version;
}

Result<std::optional<ActivePrintProfile>, AgentError> PrintProfileStorage::read_active_print_profile() const {
  fs::path path;
  auto read = resolve_and_read(path);
  if (!read) return fail(std::move(read).error());
  // A version without a profile, or a profile without a version, is reported as inconsistent
  // instead of being half-returned.
  if (read->applied_version.has_value() != read->active_profile.has_value()) {
    return fail(configuration_failure(kInconsistent));
  }
  if (!read->applied_version) return std::optional<ActivePrintProfile>{};
  return std::optional<ActivePrintProfile>(ActivePrintProfile{*read->applied_version, std::move(*read->active_profile)});
}

// ---- MachineControlHost ----

namespace {

AgentError local_failure() { return AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED); }

}  // namespace

Result<void, AgentError> MachineControlPrintProfiles::apply_print_profile_revision(
    const DevicePrintProfileRevisionV1& revision) const {
  // check_ yields an error, no problem, or a problem code. The error case is reported only as
  // printer unavailable.
  auto problem = check_(revision);
  // The catalogue's own error text stays inside the service.
  if (!problem) return fail(AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
  if (problem->has_value()) {
    const std::string& code = **problem;
    // Only the two printer codes map to PRINTER_UNAVAILABLE. Any other code becomes
    // INVALID_SERVER_RESPONSE and keeps the code text as its message.
    const bool printer = code == "PRINTER_UNAVAILABLE" || code == "PRINTER_PAPER_UNAVAILABLE";
    return fail(AgentError::with_message(
        printer ? AgentErrorCode::PRINTER_UNAVAILABLE : AgentErrorCode::INVALID_SERVER_RESPONSE, code));
  }
  // The worker turns these messages into the acknowledgement's result code.
  switch (storage_->store_pending_print_profile_revision(revision)) {
    case PendingRevisionOutcome::Stored:
      return {};
    case PendingRevisionOutcome::BaselineMismatch:
      return fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "PRINT_PROFILE_BASELINE_MISMATCH"));
    case PendingRevisionOutcome::PendingConflict:
      return fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "PRINT_PROFILE_PENDING_CONFLICT"));
    case PendingRevisionOutcome::StorageFailed:
      break;
  }
  // Reached only for StorageFailed, after the switch has broken out of that case.
  return fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "PRINT_PROFILE_STORAGE_FAILED"));
}

Result<void, AgentError> MachineControlPrintProfiles::activate_pending_print_profile(
    std::uint32_t revision_version) const {
  // Storage failure texts stay inside the service; the host sees only LOCAL_CONFIGURATION_FAILED.
  if (!storage_->activate_pending_print_profile(revision_version)) return fail(local_failure());
  return {};
}

Result<std::optional<std::uint32_t>, AgentError> MachineControlPrintProfiles::load_print_profile_state() const {
  auto version = storage_->load_print_profile_state();
  if (!version) return fail(local_failure());
  // An absent version, meaning nothing is applied, passes through as a successful empty optional.
  return *version;
}

Result<std::optional<ActivePrintProfile>, AgentError> MachineControlPrintProfiles::read_active_print_profile() const {
  auto active = storage_->read_active_print_profile();
  if (!active) return fail(local_failure());
  return std::move(*active);
}

}  // namespace brenvia::windows
