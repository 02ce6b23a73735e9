/*
 * Builds the install and uninstall plans from checks that must all pass, stopping at the first
 * failed check with its error. Both plans require an elevated process, vet an existing install
 * root only when it is a folder, and check the service's owner. Installing also checks the staging
 * path and the package's instance file, then picks the startup user. Uninstalling instead recovers
 * the user recorded at install time.
 */
#include "agent-windows/installation_plans.hpp"

#include "agent-platform/folder_security.hpp"
#include "agent-windows/startup_registration.hpp"

namespace brenvia::windows {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
  // A path whose kind cannot be read counts as not a folder, so the existing-installation check is
  // skipped for it.
  auto kind = platform::entry_kind(path);
  return kind && *kind == platform::EntryKind::folder;
}

// Wraps the path in double quotes without escaping anything inside.
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

Result<InstallPlan, InstallError> prepare_install_plan(const InstallationLayout& layout, const fs::path& given_staging,
                                                       ServiceRegistration& service, InstallLogSink& log) {
  if (!is_process_elevated()) return fail(install_error(std::string(kElevationRequired)));
  // The staging folder must be the layout's own; a different path is refused, not adopted.
  if (!paths_equal(given_staging, layout.staging)) {
    return fail(install_error("安装文件暂存目录不正确：" + given_staging.string() + "（应为 " + layout.staging.string() + "）"));
  }
  if (auto checked = check_instance_file(layout.staging / "instance.json"); !checked) {
    return fail(install_error("安装包与本环境不符：" + checked.error().text));
  }
  if (is_folder(layout.install_root)) {
    if (auto checked = check_existing_installation(layout.install_root); !checked) return fail(std::move(checked).error());
  }
  InstallPlan plan;
  plan.install_root = layout.install_root;
  plan.staging = layout.staging;
  plan.backup = layout.backup;
  // The owner check below uses the binary path from this record, so the record must be built
  // first.
  plan.service = install_service_record(layout.install_root, 3);
  if (auto owner = service.check_service_owner(plan.service.binary_path); !owner) return fail(std::move(owner).error());
  // May write to the log while it chooses; its failure aborts the whole plan.
  auto user = choose_startup_user(log);
  if (!user) return fail(std::move(user).error());
  plan.user_sid = std::move(*user);
  plan.startup_command = startup_command(layout.install_root);
  return plan;
}

Result<UninstallPlan, InstallError> prepare_uninstall_plan(const InstallationLayout& layout,
                                                           ServiceRegistration& service, InstallLogSink& log) {
  if (!is_process_elevated()) return fail(install_error(std::string(kElevationRequired)));
  if (is_folder(layout.install_root)) {
    if (auto checked = check_existing_installation(layout.install_root); !checked) return fail(std::move(checked).error());
  }
  if (auto owner = service.check_service_owner(quoted(layout.install_root / "vornhost")); !owner) {
    return fail(std::move(owner).error());
  }
  // An unreadable record aborts the uninstall, while a readable one without a usable user only
  // skips that user's startup item.
  auto recorded = read_startup_user_record();
  if (!recorded) return fail(std::move(recorded).error());
  UninstallPlan plan{layout.install_root, layout.staging, layout.backup, std::nullopt};
  // Only a Present record whose text is an ordinary user SID is used. Unavailable, Absent or any
  // other SID leaves user_sid empty and logs why.
  if (const auto* present = std::get_if<SavedPresent>(&*recorded); present && is_ordinary_user_sid(present->text)) {
    plan.user_sid = present->text;
  } else {
    log.write("没有找到安装时记录的 Windows 用户，跳过该用户的开机启动项。");
  }
  return plan;
}

}  // namespace brenvia::windows
