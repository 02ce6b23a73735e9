#include "install/setup_program.hpp"

#include <cstdio>

#include "agent-core/ascii.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/process.hpp"
#include "agent-windows/installation_layout.hpp"
#include "agent-windows/installation_log.hpp"
#include "install/release_package.hpp"

namespace brenvia::updater {

namespace fs = std::filesystem;

namespace {

// A refusal of the setup itself: the run's log says nothing was changed, the report says why.
int refuse(const windows::InstallationLayout& layout, const std::string& reason) {
  const std::string message = "安装没有开始，电脑未做任何改动。原因：" + reason;
  auto log = windows::open_install_log(
      windows::installation_log_path(layout, "install", windows::compact_time_stamp(windows::local_time_now())));
  std::string out = message + "\n";
  if (log) {
    log->write("未做任何修改：" + reason);
    log->copy_to(windows::installation_text_log_path(layout, "install"));
    out += log->path().string() + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 3;
}

}  // namespace

int run_setup_program(const fs::path& file, const ManifestFetch& fetch_manifest) {
  const windows::InstallationLayout layout = windows::installation_layout();
  if (!windows::is_process_elevated()) return refuse(layout, "需要管理员权限，请在 Windows 权限确认窗口中点“是”。");
  const fs::path folder = layout.data_folder / "Installation";
  if (auto prepared = windows::prepare_installation_folder(folder); !prepared) {
    return refuse(layout, "创建安装日志目录失败：" + folder.string() + "（" + prepared.error().text + "）");
  }
  const std::string name = file.filename().string();
  const fs::path copy = folder / name;
  (void)platform::remove_file(copy);
  auto copied = copy_and_hash(file, copy);
  if (!copied) return refuse(layout, copied.error().text);
  // Whatever follows, the copy is not kept.
  struct RemoveCopy {
    fs::path path;
    ~RemoveCopy() { (void)platform::remove_file(path); }
  } remove_copy{copy};

  auto manifest = fetch_manifest();
  if (!manifest) return refuse(layout, std::string(client_update_error_text(manifest.error())));
  if (!manifest->has_value()) return refuse(layout, "云端没有可安装的新版本。");
  const ClientUpdateManifestV1& release = **manifest;
  if (release.installer_file_name != name || release.installer_size != copied->size ||
      !ascii_iequals(release.installer_sha256, copied->sha256)) {
    return refuse(layout, "安装包与云端发布的版本不一致（期间可能发布了新版本），请重新下载后再试。");
  }

  if (auto cleared = windows::delete_directory(layout.staging); !cleared) return refuse(layout, cleared.error().text);
  // The unpacked release stays only for the install that took it (0) or a recovery that may still need it (2):
  // a run that did not start, or was fully undone, leaves the machine as it found it, /opt included.
  struct RemoveStaging {
    fs::path path;
    bool keep = false;
    ~RemoveStaging() {
      if (!keep) (void)windows::delete_directory(path);
    }
  } remove_staging{layout.staging};
  if (auto extracted = extract_release(copy, layout.staging); !extracted) return refuse(layout, extracted.error().text);
  const fs::path font = layout.staging / "renderer" / "NotoSansCJKsc-Regular.ttf";
  if (auto made = platform::create_folders(font.parent_path(), 0755); !made) return refuse(layout, made.error().system_text());
  if (auto linked = platform::create_symbolic_link(fs::path(kSystemCjkFont), font); !linked) {
    return refuse(layout, "安装包已包含字体文件，拒绝覆盖：" + font.string());
  }

  platform::ProcessOptions options;
  options.arguments = {"--install", layout.staging.string()};
  options.capture_output = false;  // its report is the setup's report
  auto run = platform::ChildProcess::spawn(layout.staging / "vornrefit", options);
  if (!run) return refuse(layout, "新程序无法在本机启动：" + run.error().system_text());
  auto status = run->wait(std::nullopt);
  if (!status || !*status || !(*status)->exit_code) {
    remove_staging.keep = true;
    return 2;
  }
  const int code = *(*status)->exit_code;
  remove_staging.keep = code != 1 && code != 3;
  return code;
}

}  // namespace brenvia::updater
