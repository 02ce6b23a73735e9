// `--check`: the update check's JSON line on standard output.
#pragma once

#include "mode_outcome.hpp"

namespace brenvia::updater {

ModeOutcome run_check_mode();

}  // namespace brenvia::updater
