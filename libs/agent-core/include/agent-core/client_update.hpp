// The updater's shared vocabulary: the update client's codes, the updater's own error codes with their user
// texts, the result codes of an interactive update with the exit codes they give, the update manifest with
// its rules, the client version rules, and the debug form in which the updater prints an AgentError.
//
//   auto newer = validate_update_manifest(manifest, "x64", build::kProductVersion);   // bool or the code
//   std::string page = describe_update_failure("UPDATE_UNAVAILABLE", log_path);
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia {

// The running program's architecture as the update check states it (its version is build::kProductVersion).
inline constexpr std::string_view kClientArchitecture = "x64";
inline constexpr std::string_view kUpdateProduct = "brenvia-agent";
inline constexpr std::uint64_t kMaxInstallerSize = 314'572'800;
inline constexpr std::size_t kMaxReleaseNotesBytes = 16'384;

// What the update client reports, in this order.
enum class ClientUpdateErrorCode : std::uint8_t {
  UPDATE_INVALID_MANIFEST = 0,
  UPDATE_UNAVAILABLE = 1,
  UPDATE_INTEGRITY_FAILED = 2,
  UPDATE_LOCAL_IO_FAILED = 3,
};
std::string_view client_update_error_text(ClientUpdateErrorCode code) noexcept;

// The updater's own error codes (the four client codes above are update errors too).
inline constexpr std::string_view kUpdateInvalidArguments = "UPDATE_INVALID_ARGUMENTS";
inline constexpr std::string_view kUpdateCheckFailed = "UPDATE_CHECK_FAILED";
inline constexpr std::string_view kUpdateInstallationNotFound = "UPDATE_INSTALLATION_NOT_FOUND";
inline constexpr std::string_view kUpdateInvalidFolder = "UPDATE_INVALID_FOLDER";
inline constexpr std::string_view kUpdateProcessFailed = "UPDATE_PROCESS_FAILED";
inline constexpr std::string_view kUpdateElevationFailed = "UPDATE_ELEVATION_FAILED";

// The user text of a code with one (followed by two line feeds, "错误代码：" and the code); any other text,
// also one that merely contains a code, unchanged.
std::string describe_update_error(std::string_view code);
// The check-failed page's text: a code with a user text as above, any other the general check failure.
std::string describe_check_failure(std::string_view code);
// The failure page's text: describe_update_error, the note that nothing unconfirmed was installed, and the
// update log's path when there is one.
std::string describe_update_failure(std::string_view code, const std::optional<std::string>& log_path);

// How an interactive update ended once the setup program was started or refused.
enum class UpdateResultCode : std::uint8_t {
  CANCELLED,
  UPDATED,
  UPDATED_UI_STARTING,
  UPDATED_UI_NOT_STARTED,
  RESTORED,
  ROLLBACK_INCOMPLETE,
  NOT_STARTED,
  FAILED,
};
struct UpdateResult {
  UpdateResultCode code = UpdateResultCode::FAILED;
  std::uint32_t setup_exit_code = 0;  // FAILED's N
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};
// The result of a setup exit code (0 still needs the desktop program's outcome: UPDATED).
UpdateResult update_result_of_setup_exit(std::uint32_t exit_code);
// The exit code of the interactive mode for a result.
std::uint32_t update_result_exit_code(const UpdateResult& result) noexcept;

struct ClientUpdateManifestV1 {
  std::string product;
  std::string version;
  std::string architecture;
  std::string installer_file_name;
  std::string installer_sha256;
  std::uint64_t installer_size = 0;
  std::string release_notes;
  friend bool operator==(const ClientUpdateManifestV1&, const ClientUpdateManifestV1&) = default;
};

struct ClientVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const ClientVersion&, const ClientVersion&) = default;
};

// Three dot-separated decimal parts of 0 to 2147483647 without leading zeros; else UPDATE_INVALID_MANIFEST.
Result<ClientVersion, ClientUpdateErrorCode> parse_client_version(std::string_view text);
// Whether the manifest is newer than `current_version`, or UPDATE_INVALID_MANIFEST when it breaks a rule.
Result<bool, ClientUpdateErrorCode> validate_update_manifest(const ClientUpdateManifestV1& manifest,
                                                             std::string_view expected_architecture,
                                                             std::string_view current_version);

// AgentError { code: BackendUnavailable, message: None, backend_code: Some(503), trace_id: None,
// printer_issues: [] }: the form the updater's logs and summaries print an error in.
std::string agent_error_debug_text(const AgentError& error);

}  // namespace brenvia
