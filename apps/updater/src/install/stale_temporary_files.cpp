#include "install/stale_temporary_files.hpp"

#include <algorithm>
#include <array>

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/service_registration.hpp"
#include "agent-windows/startup_registration.hpp"

#ifndef BRENVIA_ACTION_ID
#error "BRENVIA_ACTION_ID names the polkit action the setup stub writes (apps/updater/CMakeLists.txt)"
#endif

namespace brenvia::updater {

namespace fs = std::filesystem;

namespace {

// The keys of the three modes (install_commands), which name their logs' copies.
constexpr std::array<std::string_view, 3> kRunLogKeys = {"install", "uninstall", "recover"};

// Every file an install run writes through a temporary name beside it: atomic_file's, and the service manager's
// links (the enablement link, a masked unit), which it names the same way.
std::vector<fs::path> installer_written_files(const windows::InstallationLayout& layout) {
  const std::string& service = instance::build_identity().SERVICE_NAME;
  std::vector<fs::path> files = {windows::journal_path(layout), platform::unit_file_path(service),
                                 platform::enablement_link_path(service), windows::service_access_rule_path(service),
                                 windows::startup_user_record_path()};
  for (std::string_view key : kRunLogKeys) {
    files.push_back(root_log_copy_path(layout, key));
    files.push_back(windows::installation_text_log_path(layout, key));
  }
  return files;
}

bool no_folder(const platform::PlatformError& error) {
  return error.errno_value == ENOENT || error.errno_value == ENOTDIR;
}

}  // namespace

fs::path root_log_copy_path(const windows::InstallationLayout& layout, std::string_view operation) {
  return layout.install_root / (std::string(operation) + "-log.txt");
}

fs::path setup_action_temporary_path() {
  return platform::system_path("/usr/share/polkit-1/actions") / (std::string(BRENVIA_ACTION_ID) + ".policy.tmp");
}

std::vector<std::string> remove_stale_temporary_files(const windows::InstallationLayout& layout,
                                                      SetupActionTemporary setup_action) {
  std::size_t removed = 0;
  std::vector<std::string> failures;
  // A count of removed files (or whether one went) for `file`'s folder, or why that folder was not swept.
  auto tally = [&](const fs::path& file, const auto& gone) {
    if (gone) {
      removed += static_cast<std::size_t>(*gone);
    } else if (!no_folder(gone.error())) {
      // Several of the files share a folder: its failure once.
      std::string text = "清理临时文件失败：" + file.parent_path().string() + "（" + gone.error().system_text() + "）";
      if (std::find(failures.begin(), failures.end(), text) == failures.end()) failures.push_back(std::move(text));
    }
  };
  for (const fs::path& file : installer_written_files(layout)) {
    tally(file, platform::remove_stale_pending_files_of(file));
  }
  if (setup_action == SetupActionTemporary::remove) {
    const fs::path file = setup_action_temporary_path();
    tally(file, platform::remove_abandoned_temporary_file(file));
  }
  std::vector<std::string> notes;
  if (removed > 0) notes.push_back("已删除中断的写入留下的临时文件 " + std::to_string(removed) + " 个。");
  notes.insert(notes.end(), failures.begin(), failures.end());
  return notes;
}

}  // namespace brenvia::updater
