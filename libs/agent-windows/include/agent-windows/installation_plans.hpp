// The preparation of an install and of an uninstall: nothing on the machine is changed, everything the
// engine needs is checked and gathered (the package and any existing installation belong to this
// environment, a service of the product's name runs this installation's program, the start-up user).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent-core/result.hpp"
#include "agent-windows/installation_layout.hpp"
#include "agent-windows/installation_log.hpp"
#include "agent-windows/installation_records.hpp"
#include "agent-windows/service_registration.hpp"

namespace brenvia::windows {

struct InstallPlan {
  std::filesystem::path install_root;
  std::filesystem::path staging;
  std::filesystem::path backup;
  // Program path, display name and access rule of the registration to write; the engine sets the
  // start type (the previous one, or demand start).
  ServiceRecord service;
  std::string startup_command;  // the quoted vornpanel path
  std::optional<std::string> user_sid;
};

struct UninstallPlan {
  std::filesystem::path install_root;
  std::filesystem::path staging;
  std::filesystem::path backup;
  std::optional<std::string> user_sid;
};

inline constexpr std::string_view kElevationRequired = "需要管理员权限，请在 Windows 权限确认窗口中点“是”。";

Result<InstallPlan, InstallError> prepare_install_plan(const InstallationLayout& layout,
                                                       const std::filesystem::path& given_staging,
                                                       ServiceRegistration& service, InstallLogSink& log);
Result<UninstallPlan, InstallError> prepare_uninstall_plan(const InstallationLayout& layout,
                                                           ServiceRegistration& service, InstallLogSink& log);

}  // namespace brenvia::windows
