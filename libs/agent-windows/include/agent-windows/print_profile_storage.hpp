// The print profile in force and a revision waiting for activation, kept in one file per machine,
// `<product data folder>/PrintProfile/active.json` (a LocalPrintProfileStateV1, at most 262,144 bytes), replaced
// whole and crash-safely on every change. A profile that an earlier layout kept in the configuring user's own
// folder is carried over while the machine file is absent.
//
// Every operation resolves the path anew (creating and securing the folder, carrying over the legacy file) and
// reads the file anew; nothing is cached. Failures are LOCAL_CONFIGURATION_FAILED carrying the system's own error
// texts as their messages. The operations are called
// from one thread (the machine-control worker); no lock guards the read-modify-write of staging and activation.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-storage/local_print_profile_state.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brenvia::windows {

inline constexpr std::size_t kMaxPrintProfileBytes = 262'144;

// What the storage needs of the rest of the service: by default the protected-credential module's record of
// the configuring user and its folder securing, and the password database for a user's home folder. Tests and
// other hosts override them.
class PrintProfileHost {
 public:
  virtual ~PrintProfileHost() = default;

  // The SID text of the user who configured the device, none when nobody has, or the record's error.
  virtual Result<std::optional<std::string>, AgentError> read_configuring_user_record() const;

  // Creates the folder with its parents and secures it like the credential folder (owner-only, no link inside).
  virtual Result<void, AgentError> create_credential_directory(const std::filesystem::path& folder) const;

  // Stands in for the ProfileList entry of a user SID: the user's profile folder as text (it may hold
  // %VARIABLE% references), none when the SID has no profile. "S-1-22-1-<uid>" is that user's home folder from
  // the password database; every other SID (SYSTEM's "S-1-5-18" included) has none.
  virtual Result<std::optional<std::string>, AgentError> profile_image_path(std::string_view sid) const;
};

// The result of staging a revision; the byte values are fixed.
enum class PendingRevisionOutcome : std::uint8_t {
  BaselineMismatch = 0,
  PendingConflict = 1,
  StorageFailed = 2,
  Stored = 3,
};

struct ActivePrintProfile {
  std::uint32_t applied_version = 0;
  PrintProfileV1 profile;
  friend bool operator==(const ActivePrintProfile&, const ActivePrintProfile&) = default;
};

class PrintProfileStorage {
 public:
  explicit PrintProfileStorage(const PrintProfileHost& host) noexcept : host_(&host) {}

  // The machine file's path, after creating and securing its folder and, while the file is absent, carrying a
  // legacy file over (written unchanged, pending revision included, when it holds anything to carry).
  Result<std::filesystem::path, AgentError> machine_print_profile_path() const;

  // Stages `revision` as the pending revision:
  //  - the same revision already pending: Stored, nothing written;
  //  - a pending revision that is not older: PendingConflict;
  //  - a newer revision whose expectedVersion names the pending one promotes that one to the profile in force;
  //    any other pending one is dropped;
  //  - expectedVersion must then equal the applied version (none counts as 0) unless nothing is applied or
  //    active at all: else BaselineMismatch, and the file keeps what it held.
  // A failure to resolve, read or write the file is StorageFailed.
  PendingRevisionOutcome store_pending_print_profile_revision(const DevicePrintProfileRevisionV1& revision) const;

  // Makes the pending revision with exactly this version the profile in force and clears it; any other version
  // is "待应用的打印配置版本不存在。" and nothing is written.
  Result<void, AgentError> activate_pending_print_profile(std::uint32_t revision_version) const;

  // The applied version (the machine-control worker reports it in its heartbeat).
  Result<std::optional<std::uint32_t>, AgentError> load_print_profile_state() const;

  // The applied version with the profile in force, or none; one without the other is
  // "本机打印配置版本和内容不一致。". A pending revision is never returned.
  Result<std::optional<ActivePrintProfile>, AgentError> read_active_print_profile() const;

  const PrintProfileHost& host() const noexcept { return *host_; }

 private:
  Result<LocalPrintProfileStateV1, AgentError> resolve_and_read(std::filesystem::path& path) const;

  const PrintProfileHost* host_;
};

// The state a file holds; the empty state when it is absent. At most 262,145 bytes are read. The file is never
// read through a link, nor are the last `link_free_folders` folders of its path; anything but a regular file in
// its place (a FIFO, say) is refused at once.
Result<LocalPrintProfileStateV1, AgentError> read_print_profile_state(const std::filesystem::path& path,
                                                                      std::size_t link_free_folders = 0);

// Replaces the file with the state through a temporary file in the same folder (flushed, then moved into place),
// so a failure or a crash leaves the previous file whole.
Result<void, AgentError> write_print_profile_state(const std::filesystem::path& path,
                                                    const LocalPrintProfileStateV1& state);

// The folders between the configuring user's home folder and the legacy file: ".local/share/<product>/PrintProfile".
inline constexpr std::size_t kLegacyPrintProfileFolders = 4;

// The legacy per-user file of the configuring user: none when there is no configuring user, no profile folder
// or no file; an error text when the record, the SID, the folder text or the file cannot be used, or when the
// file or a folder below the home folder is a link.
Result<std::optional<std::filesystem::path>, AgentError> legacy_print_profile_path(const PrintProfileHost& host);

// Replaces each %NAME% by the value of the service's environment variable NAME; none when a "%" has no partner or
// a variable is unset, empty or not valid UTF-8 ("%%" fails too). Text without "%" comes back unchanged.
std::optional<std::string> expand_environment_text(std::string_view text);

// ---- the print-profile operations of MachineControlHost ----

// Checks a revision against the printers: the printer catalogue's error text when it cannot be read, else the
// first problem code of the revision, or none when it may be staged.
using PrintProfilePrinterCheck =
    std::function<Result<std::optional<std::string>, AgentError>(const DevicePrintProfileRevisionV1&)>;

// The last four operations of MachineControlHost. Failures carry only a code and, where stated, a message.
class MachineControlPrintProfiles {
 public:
  MachineControlPrintProfiles(const PrintProfileStorage& storage, PrintProfilePrinterCheck check)
      : storage_(&storage), check_(std::move(check)) {}

  // PRINTER_UNAVAILABLE when the catalogue cannot be read; a problem code as the message, with the code
  // PRINTER_UNAVAILABLE for "PRINTER_UNAVAILABLE" and "PRINTER_PAPER_UNAVAILABLE", INVALID_SERVER_RESPONSE for the
  // others; a staging failure as LOCAL_CONFIGURATION_FAILED with "PRINT_PROFILE_BASELINE_MISMATCH",
  // "PRINT_PROFILE_PENDING_CONFLICT" or "PRINT_PROFILE_STORAGE_FAILED".
  Result<void, AgentError> apply_print_profile_revision(const DevicePrintProfileRevisionV1& revision) const;
  // The storage operations of the same names; a storage failure becomes LOCAL_CONFIGURATION_FAILED without message.
  Result<void, AgentError> activate_pending_print_profile(std::uint32_t revision_version) const;
  Result<std::optional<std::uint32_t>, AgentError> load_print_profile_state() const;
  Result<std::optional<ActivePrintProfile>, AgentError> read_active_print_profile() const;

 private:
  const PrintProfileStorage* storage_;
  PrintProfilePrinterCheck check_;
};

}  // namespace brenvia::windows
