/*
 * Runs the update check against the default cloud endpoint and writes its result as one line on
 * standard output with exit status 0. A failed check, a short write or a failed flush becomes an
 * update error instead.
 */
#include "check_mode.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "update_check.hpp"

#include <cstdio>

namespace brenvia::updater {

ModeOutcome run_check_mode() {
  auto checked = run_update_check(cloud::default_cloud_endpoint());
  if (!checked) return ModeOutcome::update_error(checked.error());
  const std::string line = check_output_line(*checked) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return ModeOutcome::update_error(std::string(client_update_error_text(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED)));
  }
  return ModeOutcome::exit_status(0);
}

}  // namespace brenvia::updater
