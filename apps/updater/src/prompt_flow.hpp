// The interactive update as its worker runs it: check, ask, download and verify, run the setup program
// elevated, reopen the desktop program, show the result.
#pragma once

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/client_update.hpp"
#include "mode_outcome.hpp"
#include "update_log.hpp"
#include "update_window.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace brenvia::updater {

// The result page of a result code: icon, title and text ({reason} and {path} filled in).
struct ResultPage {
  UpdateIcon icon = UpdateIcon::information;
  std::string title;
  std::string text;
};
ResultPage result_page(const UpdateResult& result, const std::string& install_log_path, const std::string& reason);

// The question's detail: the notes without surrounding white space, cut to 300 characters with "…".
std::string release_notes_detail(std::string_view notes);

// How the elevated setup program ended: its exit code, the person's refusal of the authorization, or an
// update error's text.
struct SetupRun {
  enum class Kind { exit_code, refused, error } kind = Kind::error;
  std::uint32_t exit_code = 0;
  std::string error;
};

// Runs `setup` with the installer and "/S" through `elevator` (pkexec, or the test build's stand-in; none when
// already root) and waits for it without a time limit. The window shows "正在安装更新" and the log says that
// the authorization was granted at the moment the setup's first line (kSetupStartedLine) arrives, not before
// (the authorization dialog may still be open) and not only once it has ended. The elevator's 126 is the
// refusal, 127 a failed elevation.
SetupRun run_setup_elevated(const std::optional<std::filesystem::path>& elevator, const std::filesystem::path& setup,
                            const std::filesystem::path& installer, const UpdateWindowHandle& window, UpdateLog& log);

struct PromptFlowOptions {
  cloud::CloudEndpoint endpoint;
  // The folder the installer is downloaded to (the runner's own folder).
  std::filesystem::path download_folder;
  std::chrono::milliseconds desktop_wait{15000};
  std::chrono::milliseconds desktop_poll{200};
};

ModeOutcome run_prompt_flow(const UpdateWindowHandle& window, UpdateLog& log, const PromptFlowOptions& options);

}  // namespace brenvia::updater
