// Where an installation lives, the machine-wide lock of an install run, and the folder operations and
// checks around it.
//   install root   program_files_folder() / INSTALL_RELATIVE      (<root>/opt/Brenvia/Agent)
//   staging        the root's path + ".setup";  backup  the root's path + ".previous"
//   data folder    program_data_folder() / DATA_DIRECTORY          (<root>/var/lib/BrenviaAgent)
// The program files are the Linux programs (vornpanel, vornhost, vornsetup, vornrefit), the renderer's PDF
// engine module (renderer/pdf-engine.so) and the font where the renderer reads it
// (renderer/NotoSansCJKsc-Regular.ttf, a link to Debian's face).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent-core/result.hpp"
#include "agent-platform/named_mutex.hpp"
#include "agent-windows/installation_records.hpp"

namespace brenvia::windows {

struct InstallationLayout {
  std::filesystem::path install_root;
  std::filesystem::path staging;
  std::filesystem::path backup;
  std::filesystem::path data_folder;
};

// What the install and uninstall steps receive.
struct InstallContext {
  std::filesystem::path install_root;
  std::filesystem::path credentials_folder;
};

// The program files, in the order the new installation is checked. vornrefit-setup is what every later update
// elevates: an installation without it could never be updated again.
inline constexpr std::array<std::string_view, 8> kRequiredInstallationFiles = {
    "vornpanel", "vornhost", "vornsetup", "vornrefit", "vornrefit-setup", "instance.json", "renderer/pdf-engine.so",
    "renderer/NotoSansCJKsc-Regular.ttf"};

// The refusal of a run while another install, update or uninstall holds its lock.
inline constexpr std::string_view kAnotherOperationRunning = "另一个安装、更新或卸载正在进行，请等它结束后再试。";

// The layout under this build's identity; nothing is created.
InstallationLayout installation_layout();
InstallContext install_context(const InstallationLayout& layout);
std::filesystem::path journal_path(const InstallationLayout& layout);
// Installation/<operation>-<stamp>.log and Installation/<operation>-log.txt.
std::filesystem::path installation_log_path(const InstallationLayout& layout, std::string_view operation,
                                            std::string_view compact_stamp);
std::filesystem::path installation_text_log_path(const InstallationLayout& layout, std::string_view operation);
// Installation/setup.lock: the lock of vornrefit-setup, held from before its copy of a release until it exits.
std::filesystem::path setup_lock_path(const InstallationLayout& layout);
// <data folder>/Service/diagnostics.sqlite3, the service's store.
std::filesystem::path service_store_path(const InstallationLayout& layout);

// The owner every file the installer trusts must have: root when the installer runs as root (its
// only production case), the installer's own user otherwise (tests and development runs).
uid_t installer_file_owner() noexcept;

// Creates the Installation folder (and the folders above it) and makes it the installer's owner's,
// not writable by group or others, whatever it was found with. A link there is refused: the journal
// and the run logs below it steer what the installer does as root.
Result<void, InstallError> prepare_installation_folder(const std::filesystem::path& folder);

// The maintenance mutex, taken without waiting: an flock on its lock file in the run folder, created
// 0600 (anyone able to open a readable lock file could hold it and block every install).
Result<platform::NamedMutex, InstallError> acquire_maintenance_lock();

// The setup's lock, taken without waiting, on setup_lock_path in the Installation folder that
// prepare_installation_folder made root's: its file 0600 whatever it was found with, never inherited by a
// child (the service's keeper, which an install starts, must not hold it). Distinct from the maintenance
// lock, which the install that the setup starts takes itself. Held: kAnotherOperationRunning.
Result<platform::NamedMutex, InstallError> acquire_setup_lock(const InstallationLayout& layout);

// Elevated = effective uid 0.
bool is_process_elevated() noexcept;

// How long a move or deletion of a folder in use is retried, and how often.
struct FolderRetry {
  std::chrono::milliseconds interval{500};
  std::chrono::milliseconds limit{20000};
};

Result<bool, InstallError> path_exists(const std::filesystem::path& path);
// Moves a folder, never onto an existing entry; failures mapping to Win32 5 or 32 (in use) are
// retried while `retry.limit` has not passed since the first try.
Result<void, InstallError> move_directory(const std::filesystem::path& source, const std::filesystem::path& target,
                                          const FolderRetry& retry = {});
// Removes a folder with everything in it; a missing folder counts as removed.
Result<void, InstallError> delete_directory(const std::filesystem::path& folder, const FolderRetry& retry = {});

// Paths compared as texts without trailing slashes, in lower case (case-insensitive as the original's
// file system; harmless here since both sides name the product's own paths).
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// instance.json of a package or an installation must be of this build's environment.
Result<void, InstallError> check_instance_file(const std::filesystem::path& path);
Result<void, InstallError> check_existing_installation(const std::filesystem::path& install_root);
// Runs `program --configuration` for at most `limit` and gives its standard output.
Result<std::string, InstallError> run_program_configuration(const std::filesystem::path& program,
                                                            std::chrono::milliseconds limit);
// Every required file is there and the new vornrefit says it belongs to this environment.
Result<void, InstallError> verify_installed_program(const std::filesystem::path& install_root,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
Result<void, InstallError> harden_credentials_directory(const InstallContext& context);

}  // namespace brenvia::windows
