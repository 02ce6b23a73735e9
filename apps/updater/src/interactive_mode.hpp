// The window modes and the runner launch: `--check-failed <code>` (the check failure shown in the update
// window), `--prompt` (the interactive update, run by the runner copy) and `--interactive` (copies this program
// into a fresh runner folder and starts the copy with `--prompt`).
#pragma once

#include "mode_outcome.hpp"

#include <string_view>

namespace brenvia::updater {

ModeOutcome show_check_failed_message(std::string_view code_argument);
ModeOutcome run_prompt_window();
ModeOutcome launch_update_runner();

}  // namespace brenvia::updater
