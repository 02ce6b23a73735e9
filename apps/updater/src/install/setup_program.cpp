#include "install/setup_program.hpp"

#include "agent-core/ascii.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/file_stream.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/process.hpp"
#include "agent-windows/installation_layout.hpp"
#include "agent-windows/installation_log.hpp"
#include "agent-windows/installation_plans.hpp"
#include "install/install_commands.hpp"
#include "install/release_package.hpp"

namespace brenvia::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotTheRelease = "安装包与云端发布的版本不一致（期间可能发布了新版本），请重新下载后再试。";

std::string not_started(const std::string& reason) { return "安装没有开始，电脑未做任何改动。原因：" + reason; }

// A refusal of the setup itself: the run's log says nothing was changed, the report says why.
int refuse(const windows::InstallationLayout& layout, const std::string& reason) {
  auto log = windows::open_install_log(
      windows::installation_log_path(layout, "install", windows::compact_time_stamp(windows::local_time_now())));
  std::optional<fs::path> log_file;
  if (log) {
    log->write("未做任何修改：" + reason);
    log->copy_to(windows::installation_text_log_path(layout, "install"));
    log_file = log->path();
  }
  print_report(not_started(reason), log_file);
  return 3;
}

}  // namespace

int run_setup_program(const fs::path& file, const ManifestFetch& fetch_manifest) {
  print_report(kSetupStartedLine, std::nullopt);
  const windows::InstallationLayout layout = windows::installation_layout();
  // Without root nothing of the installer's can be written, its log included.
  if (!windows::is_process_elevated()) {
    print_report(not_started(std::string(windows::kElevationRequired)), std::nullopt);
    return 3;
  }

  // Which release this is comes first: a file of any other name is refused before anything is opened or changed.
  auto manifest = fetch_manifest();
  if (!manifest) return refuse(layout, std::string(client_update_error_text(manifest.error())));
  if (!manifest->has_value()) return refuse(layout, "云端没有可安装的新版本。");
  const ClientUpdateManifestV1& release = **manifest;
  if (file.filename().string() != release.installer_file_name) return refuse(layout, std::string(kNotTheRelease));
  auto source = open_package_source(file);
  if (!source) return refuse(layout, source.error().text);

  const fs::path folder = layout.data_folder / "Installation";
  if (auto prepared = windows::prepare_installation_folder(folder); !prepared) {
    return refuse(layout, "创建安装日志目录失败：" + folder.string() + "（" + prepared.error().text + "）");
  }
  // Held until this process ends, the install it runs included; a second setup meanwhile is refused and
  // leaves this one's copy and staging folder alone.
  auto lock = windows::acquire_setup_lock(layout);
  if (!lock) return refuse(layout, lock.error().text);

  // The copy has no name: nothing the caller chose, and nothing a killed run leaves, sits in the folder.
  auto copy = platform::FileStream::create_unnamed(folder);
  if (!copy) return refuse(layout, "复制安装包失败：" + folder.string() + "（" + copy.error().system_text() + "）");
  auto copied = copy_and_hash(*source, file, *copy);
  source->close();
  if (!copied) return refuse(layout, copied.error().text);
  if (release.installer_size != copied->size || !ascii_iequals(release.installer_sha256, copied->sha256)) {
    return refuse(layout, std::string(kNotTheRelease));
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
  auto extracted = extract_release(*copy, file, layout.staging);
  copy->close();
  if (!extracted) return refuse(layout, extracted.error().text);
  const fs::path font = layout.staging / "renderer" / "NotoSansCJKsc-Regular.ttf";
  if (auto made = platform::create_folders(font.parent_path(), 0755); !made) return refuse(layout, made.error().system_text());
  if (auto linked = platform::create_symbolic_link(fs::path(kSystemCjkFont), font); !linked) {
    return refuse(layout, "安装包已包含字体文件，拒绝覆盖：" + font.string());
  }

  platform::ProcessOptions options;
  options.arguments = {"--install", layout.staging.string()};
  options.capture_output = false;  // its report is the setup's report
  // Clear of the terminal that started the setup: no interrupt or hang-up cuts the install half way.
  options.new_session = true;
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
