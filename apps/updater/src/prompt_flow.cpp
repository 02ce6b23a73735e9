/*
 * Runs the interactive update inside the update window, one step after another. run_prompt_flow
 * checks the cloud for a manifest and validates it against this build's architecture and version.
 * It then asks the person, downloads and verifies the installer into the runner's folder, and
 * hands it to run_setup_elevated. After the setup exits, reopen_desktop_program starts the desktop
 * program and polls the desktop window's socket until a window answers or the wait runs out. The
 * setup's exit code and the reopen outcome together pick the result code; result_page turns that
 * code into the final page, and update_result_exit_code turns it into the exit status.
 */
#include "prompt_flow.hpp"

#include "agent-cloud/client_update.hpp"
#include "agent-core/build_config.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/process.hpp"
#include "agent-windows/desktop_window_channel.hpp"
#include "update_check.hpp"
#include "update_folders.hpp"
#include "install/setup_program.hpp"

#include <QString>

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace brenvia::updater {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The cut for release notes, counted in Unicode scalar values, not bytes.
constexpr std::size_t kNotesShown = 300;
// How often the wait for the setup looks at its output.
constexpr std::chrono::milliseconds kSetupStartPoll{100};

// Bytes to mebibytes with one decimal: 5242880 bytes gives 5242880 / 1048576 = "5.0".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}


// The elevated start through pkexec (a test build may name its own elevator): 126 is the person's refusal,
// 127 or no pkexec a failed elevation; already root, the setup program runs directly.
SetupRun run_installer_elevated(const fs::path& installer, const UpdateWindowHandle& window, UpdateLog& log) {
  auto root = install_root_path();
  // A missing install root becomes an error run, which run_prompt_flow logs and returns as an
  // update error.
  if (!root) {
    SetupRun run;
    run.error = root.error();
    return run;
  }
  std::optional<fs::path> elevator;
  // An elevator is used when not running as root, and also whenever a test elevator is configured;
  // otherwise elevator stays empty and the setup runs directly.
  if (::geteuid() != 0 || !build::kTestElevator.empty()) {
    elevator = build::kTestElevator.empty() ? fs::path("/usr/bin/pkexec") : fs::path(std::string(build::kTestElevator));
  }
  return run_setup_elevated(elevator, *root / "vornrefit-setup", installer, window, log);
}

// The desktop window's socket peer, when the window is up.
std::optional<pid_t> desktop_window_pid() {
  auto path = windows::window_socket_path(instance::build_identity().BRIDGE_WINDOW_CLASS);
  // Any failure to find the socket, connect to it or identify its peer reads as no window.
  if (!path) return std::nullopt;
  auto stream = platform::connect_local(*path, Clock::now());
  if (!stream) return std::nullopt;
  auto peer = stream->peer();
  if (!peer) return std::nullopt;
  return peer->pid;
}

// appeared means a window answered; starting means no window yet when the wait ran out; reason
// means the start failed, with text for the result page.
struct Reopened {
  enum class Kind { appeared, starting, reason } kind = Kind::starting;
  std::string reason;
};

Result<Reopened, std::string> reopen_desktop_program(const UpdateWindowHandle& window, UpdateLog& log,
                                                     const PromptFlowOptions& options) {
  set_update_progress(window, "正在重新打开程序", "第一次打开新版本可能需要稍等片刻……", std::nullopt);
  auto root = install_root_path();
  if (!root) {
    log.write("程序窗口未能重新打开：" + root.error());
    return fail(root.error());
  }
  Reopened outcome;
  platform::ProcessOptions process;
  process.capture_output = false;
  // The desktop program starts with the install root as its working folder and without captured
  // output, since it runs on after this process.
  process.working_folder = *root;
  auto child = platform::ChildProcess::spawn(*root / "vornpanel", process);
  if (!child) {
    outcome.kind = Reopened::Kind::reason;
    outcome.reason = "无法启动程序（" + child.error().os_error_text() + "）";
  } else {
    const auto started = Clock::now();
    bool ended_well = false;
    bool decided = false;
    while (!decided) {
      const auto window_pid = desktop_window_pid();
      // At first only a window whose pid is the child's counts; once the child has exited with 0,
      // a window from any process counts.
      if (window_pid && (ended_well || *window_pid == child->pid())) {
        outcome.kind = Reopened::Kind::appeared;
        break;
      }
      if (!ended_well) {
        // A zero wait only polls. An exit with a non-zero code, or with no code (taken as -1),
        // ends the wait at once with a reason.
        auto ended = child->wait(std::chrono::milliseconds(0));
        if (ended && *ended) {
          const int code = (*ended)->exit_code.value_or(-1);
          if (code != 0) {
            outcome.kind = Reopened::Kind::reason;
            outcome.reason = "程序启动后退出（退出代码 " + std::to_string(code) + "）";
            break;
          }
          ended_well = true;
        }
      }
      // When the wait runs out, a child that already ended with 0 and left no window counts as a
      // failure; a child still running leaves the kind as starting. With the defaults of 15000 ms
      // and a 200 ms poll, that is about 75 rounds.
      if (Clock::now() - started >= options.desktop_wait) {
        if (ended_well) {
          outcome.kind = Reopened::Kind::reason;
          outcome.reason = "程序启动后退出（退出代码 0）";
        }
        decided = true;
        break;
      }
      std::this_thread::sleep_for(options.desktop_poll);
    }
    // The desktop program runs on after this process.
    (void)std::move(*child).detach();
  }
  switch (outcome.kind) {
    case Reopened::Kind::appeared: log.write("程序窗口已重新打开"); break;
    case Reopened::Kind::starting:
      // The log shows whole seconds: 15000 ms gives 15.
      log.write("等待 " + std::to_string(options.desktop_wait.count() / 1000) + " 秒后程序仍在启动，窗口尚未出现");
      break;
    case Reopened::Kind::reason: log.write("程序窗口未能重新打开：" + outcome.reason); break;
  }
  return outcome;
}

// Stable names of the result codes for the log; a value outside the enum falls back to FAILED.
std::string_view result_code_text(UpdateResultCode code) {
  switch (code) {
    case UpdateResultCode::CANCELLED: return "CANCELLED";
    case UpdateResultCode::UPDATED: return "UPDATED";
    case UpdateResultCode::UPDATED_UI_STARTING: return "UPDATED_UI_STARTING";
    case UpdateResultCode::UPDATED_UI_NOT_STARTED: return "UPDATED_UI_NOT_STARTED";
    case UpdateResultCode::RESTORED: return "RESTORED";
    case UpdateResultCode::ROLLBACK_INCOMPLETE: return "ROLLBACK_INCOMPLETE";
    case UpdateResultCode::NOT_STARTED: return "NOT_STARTED";
    case UpdateResultCode::FAILED: return "FAILED";
  }
  return "FAILED";
}

}  // namespace

SetupRun run_setup_elevated(const std::optional<fs::path>& elevator, const fs::path& setup, const fs::path& installer,
                            const UpdateWindowHandle& window, UpdateLog& log) {
  SetupRun run;
  platform::ProcessOptions options;
  // Run directly, the command is `setup <installer> /S`; with an elevator, the setup path goes
  // first, so the elevator runs `setup <installer> /S`.
  options.arguments = {installer.string(), "/S"};
  if (elevator) options.arguments.insert(options.arguments.begin(), setup.string());
  // The setup's output comes here: its first line is the sign that it runs. The rest is read and dropped, so
  // that neither it nor the install it starts ever waits on a full pipe.
  options.output_limit = 64 * 1024;
  auto child = platform::ChildProcess::spawn(elevator ? *elevator : setup, options);
  if (!child) {
    run.error = std::string(kUpdateElevationFailed);
    return run;
  }
  // The authorization prompt belongs to the elevator; the setup says when it was granted and it runs.
  const std::string started_line = std::string(kSetupStartedLine) + "\n";
  bool started = false;
  auto announce = [&] {
    started = true;
    log.write("已获得管理员授权，安装程序开始运行");
    set_update_progress(window, "正在安装更新", "请不要关机。如果安装失败，会自动恢复到原来的版本。", std::nullopt);
  };
  std::optional<platform::ExitStatus> ended;
  // Each wait returns after at most kSetupStartPoll, so the output is checked for the started line
  // while the setup runs; there is no overall time limit.
  while (!ended) {
    auto status = child->wait(kSetupStartPoll);
    if (!status) {
      run.error = std::string(kUpdateProcessFailed);
      return run;
    }
    // The check also runs on the round in which the setup ended, so a line written just before the
    // exit still announces.
    if (!started && child->standard_output().text.starts_with(started_line)) announce();
    ended = *status;
  }
  // An end without an exit code is reported as a process failure, not as a result.
  if (!ended->exit_code) {
    run.error = std::string(kUpdateProcessFailed);
    return run;
  }
  const int code = *ended->exit_code;
  if (code == 126) {
    run.kind = SetupRun::Kind::refused;
    return run;
  }
  if (code == 127) {
    run.error = std::string(kUpdateElevationFailed);
    return run;
  }
  // Any other status is the setup's, so the authorization was granted even if no line came (a setup that
  // could not write it): the log still records that.
  if (!started) log.write("已获得管理员授权，安装程序开始运行");
  run.kind = SetupRun::Kind::exit_code;
  // Any other code, 0 included, is passed on for update_result_of_setup_exit to map.
  run.exit_code = static_cast<std::uint32_t>(code);
  return run;
}

// Picks the final page for each result code. `path` is the install log and appears on most failure
// pages; `reason` is the reopen failure text, used only by UPDATED_UI_NOT_STARTED.
ResultPage result_page(const UpdateResult& result, const std::string& path, const std::string& reason) {
  switch (result.code) {
    case UpdateResultCode::CANCELLED:
      return {UpdateIcon::information, "已取消更新", "没有获得管理员授权，电脑未做任何改动，现有程序继续运行。"};
    case UpdateResultCode::UPDATED:
      return {UpdateIcon::success, "更新成功", "已重新打开 Brenvia Agent [正式环境]，可以继续使用。"};
    case UpdateResultCode::UPDATED_UI_STARTING:
      return {UpdateIcon::success, "更新成功", "程序正在启动，窗口稍后会出现。如果一直没有出现，请从开始菜单打开。"};
    case UpdateResultCode::UPDATED_UI_NOT_STARTED:
      return {UpdateIcon::error, "更新成功，但窗口未能打开", reason + "。请从开始菜单打开程序；后台服务已经是新版本。"};
    case UpdateResultCode::RESTORED:
      return {UpdateIcon::error, "更新失败，已恢复原版本", "原来的版本可以继续正常使用。\n\n原因和每一步的记录：\n" + path};
    case UpdateResultCode::ROLLBACK_INCOMPLETE:
      return {UpdateIcon::error, "更新失败，且没能完全恢复",
              "请不要删除安装目录，重新运行安装程序会继续恢复。\n\n详细记录：\n" + path};
    case UpdateResultCode::NOT_STARTED:
      return {UpdateIcon::information, "更新没有开始",
              "电脑未做任何改动（例如有面单正在打印，请稍后再试）。\n\n原因：\n" + path};
    case UpdateResultCode::FAILED:
      return {UpdateIcon::error, "更新程序异常退出",
              "退出代码 " + std::to_string(result.setup_exit_code) + "。\n\n详细记录：\n" + path};
  }
  return {};
}

// Trims first, then cuts by code point so no character is split: notes of 301 characters keep the
// first 300 and gain "…", while exactly 300 are shown whole.
std::string release_notes_detail(std::string_view notes) {
  const QString trimmed = QString::fromUtf8(notes.data(), static_cast<qsizetype>(notes.size())).trimmed();
  const std::u32string scalars = trimmed.toStdU32String();
  QString shown = QString::fromStdU32String(scalars.substr(0, kNotesShown));
  if (scalars.size() > kNotesShown) shown += QChar(0x2026);
  const QByteArray bytes = shown.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

ModeOutcome run_prompt_flow(const UpdateWindowHandle& window, UpdateLog& log, const PromptFlowOptions& options) {
  const std::string current(build::kProductVersion);
  set_update_progress(window, "正在检查更新", "正在连接更新服务器，请稍候……", std::nullopt);
  auto checked = run_update_check(options.endpoint);
  // A failed check becomes an update error, which the caller shows and turns into status 1.
  if (!checked) return ModeOutcome::update_error(checked.error());
  // An empty result means no release is published: an information page and status 0.
  if (!*checked) {
    log.write("服务器尚未发布版本");
    ask_update_choice(window, UpdateIcon::information, "暂无可用更新", "服务器上还没有发布可以安装的版本。", "", "",
                      {"确定"});
    return ModeOutcome::exit_status(0);
  }
  const ClientUpdateManifestV1& manifest = **checked;
  // Validation fails for an unusable manifest and otherwise tells whether the release is newer
  // than this build.
  auto newer = validate_update_manifest(manifest, kClientArchitecture, build::kProductVersion);
  if (!newer) return ModeOutcome::update_error(std::string(client_update_error_text(newer.error())));
  log.write("服务器版本 " + manifest.version + "（安装包 " + std::to_string(manifest.installer_size) + " 字节）");
  if (!*newer) {
    ask_update_choice(window, UpdateIcon::success, "已是最新版本", "当前版本 " + current + "，无需更新。", "", "",
                      {"确定"});
    return ModeOutcome::exit_status(0);
  }
  const std::size_t choice =
      ask_update_choice(window, UpdateIcon::information, "发现新版本 " + manifest.version, "当前版本 " + current,
                        release_notes_detail(manifest.release_notes),
                        "安装前请先停止自动打印并等待打印完成。安装需要 Windows 管理员授权。", {"立即安装", "暂不更新"});
  // Any choice other than the first button counts as not now.
  if (choice != 0) {
    log.write("用户选择暂不更新");
    return ModeOutcome::exit_status(0);
  }
  log.write("用户确认安装");
  // The install log path is needed for the result page, so it is resolved before anything is
  // downloaded.
  auto install_log = install_log_text_path();
  if (!install_log) return ModeOutcome::update_error(install_log.error());

  const fs::path target = options.download_folder / manifest.installer_file_name;
  std::error_code ignored;
  // A leftover file of the same name is removed first; removal errors are ignored.
  fs::remove(target, ignored);
  const std::string total = megabytes(manifest.installer_size);
  // The fraction is received / installer_size: 26214400 of 52428800 bytes shows "25.0 MB / 50.0
  // MB" at 0.5.
  auto installer = cloud::download_installer_verified(options.endpoint, manifest, target, [&](std::uint64_t received) {
    set_update_progress(window, "正在下载更新",
                        "版本 " + manifest.version + "，已下载 " + megabytes(received) + " MB / " + total + " MB",
                        static_cast<float>(static_cast<double>(received) / static_cast<double>(manifest.installer_size)));
  });
  if (!installer) {
    return ModeOutcome::update_error("下载或校验安装包失败：" + std::string(client_update_error_text(installer.error())));
  }
  log.write("安装包已下载并通过大小和 SHA256 校验：" + target.string());

  set_update_progress(window, "等待管理员授权", "请在 Windows 弹出的窗口中点击“是”，允许安装更新。", std::nullopt);
  const SetupRun setup = run_installer_elevated(target, window, log);
  // The result starts as CANCELLED, so a refused authorization reaches the cancelled page with
  // nothing else to set.
  UpdateResult result{UpdateResultCode::CANCELLED, 0};
  std::string reason;
  switch (setup.kind) {
    case SetupRun::Kind::error:
      log.write("无法启动安装程序：" + setup.error);
      return ModeOutcome::update_error(setup.error);
    case SetupRun::Kind::refused:
      log.write("用户未允许管理员授权");
      break;
    case SetupRun::Kind::exit_code: {
      log.write("安装程序退出代码 " + std::to_string(setup.exit_code));
      // The desktop program is reopened after any setup exit code, not only after success; a
      // missing install root here ends the flow with an update error.
      auto reopened = reopen_desktop_program(window, log, options);
      if (!reopened) return ModeOutcome::update_error(reopened.error());
      result = update_result_of_setup_exit(setup.exit_code);
      // Only a successful setup is changed by the reopen outcome: starting becomes
      // UPDATED_UI_STARTING, and a failure becomes UPDATED_UI_NOT_STARTED with its reason.
      if (setup.exit_code == 0) {
        if (reopened->kind == Reopened::Kind::starting) result.code = UpdateResultCode::UPDATED_UI_STARTING;
        if (reopened->kind == Reopened::Kind::reason) {
          result.code = UpdateResultCode::UPDATED_UI_NOT_STARTED;
          reason = reopened->reason;
        }
      }
      break;
    }
  }
  // The installer is closed only once the setup has finished with it.
  installer->close();
  const ResultPage page = result_page(result, install_log->string(), reason);
  log.write("结果 " + std::string(result_code_text(result.code)) + "：" + page.title + "；安装记录 " +
            install_log->string());
  ask_update_choice(window, page.icon, page.title, page.text, "", "", {"完成"});
  return ModeOutcome::exit_status(update_result_exit_code(result));
}

}  // namespace brenvia::updater
