#include "dispatch.hpp"

#include "agent-core/client_update.hpp"
#include "agent-instance/instance_configuration.hpp"
#include "check_mode.hpp"
#include "install/install_commands.hpp"
#include "interactive_mode.hpp"
#include "mode_outcome.hpp"
#include "update_error_box.hpp"

#include <cstdio>
#include <string>

namespace brenvia::updater {
namespace {

// Writes the whole text to standard output; false when it could not be written (a closed pipe, a full disk),
// so the caller never reports a line it did not deliver.
bool write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
  return std::fflush(stdout) == 0;
}

ModeOutcome run_configuration() {
  const auto line = instance::write_instance_configuration(instance::build_instance_configuration());
  if (!line || !write_stdout(*line)) {
    return ModeOutcome::update_error(std::string(client_update_error_text(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED)));
  }
  return ModeOutcome::exit_status(0);
}

ModeOutcome run_mode(std::span<const std::string_view> args) {
  const ModeOutcome invalid = ModeOutcome::update_error(std::string(kUpdateInvalidArguments));
  if (args.size() == 2) {
    if (args[0] == "--install") return ModeOutcome::exit_status(static_cast<std::uint32_t>(run_install_command(args[1])));
    if (args[0] == "--check-failed") return show_check_failed_message(args[1]);
    return invalid;
  }
  if (args.size() != 1) return invalid;
  const std::string_view mode = args[0];
  if (mode == "--check") return run_check_mode();
  if (mode == "--prompt") return run_prompt_window();
  if (mode == "--interactive") return launch_update_runner();
  if (mode == "--configuration") return run_configuration();
  if (mode == "--uninstall") return ModeOutcome::exit_status(static_cast<std::uint32_t>(run_uninstall_command()));
  if (mode == "--recover") return ModeOutcome::exit_status(static_cast<std::uint32_t>(run_recover_command()));
  return invalid;
}

}  // namespace

int dispatch_updater_arguments(std::span<const std::string_view> args) {
  const ModeOutcome outcome = run_mode(args);
  if (!outcome.is_error()) return static_cast<int>(outcome.status());
  // The window modes report in a message box: nobody reads their error stream.
  if (!args.empty() && (args[0] == "--check-failed" || args[0] == "--prompt")) {
    show_update_error_box(outcome.error_text());
  } else {
    const std::string line = outcome.error_text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return 1;
}

}  // namespace brenvia::updater
