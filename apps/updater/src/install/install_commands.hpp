// The install, uninstall and recover commands around the engine: the run's log and its header, the
// machine-wide maintenance lock, the stale temporary files of interrupted writes, stopping the running
// product, the plan, the engine, one summary text, the exit status (0 succeeded, 1 failed and restored,
// 2 failed and not fully restored, 3 not started) and the log's copies, the last still under the lock. A
// run without elevation ends before it opens the root-only log or lock: status 3, the elevation text as its
// reason, no log file.
//
// Fault mended here: withdrawing maintenance after a failed run over a connect that starts a stopped
// service could leave a service running that the run had found stopped, or had restored as stopped.
// A failed run withdraws the request only when it made one itself, and only over a connect that never
// starts the service; a run refused by the lock sends nothing at all, so it cannot disturb the run
// that holds the lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent-windows/installation_layout.hpp"
#include "agent-windows/runtime_stop.hpp"
#include "agent-windows/service_registration.hpp"

namespace brenvia::updater {

struct CommandResult {
  std::string message;
  std::optional<std::filesystem::path> log_file;
  int status = 3;
  bool maintenance_requested = false;  // this run sent REQUEST_MAINTENANCE
};

// Waits and pacing of a command; tests shorten them.
struct CommandTimings {
  windows::RuntimeStopTimings stop;
  windows::ServiceWait service;
  windows::FolderRetry folders;
};

CommandResult install_product(const std::filesystem::path& staging, const CommandTimings& timings = {});
CommandResult uninstall_product(const CommandTimings& timings = {});
CommandResult recover_command(const CommandTimings& timings = {});

// "installer-" and the process id.
std::string requester_id();
// Withdraws this run's maintenance request after a failed run (see above); returns `status`.
int cancel_maintenance_after_failure(const CommandResult& result, const CommandTimings& timings = {});

// A run's report on standard output: the message, then the log's path when there is one, a line each. Control
// characters become blanks, so that a text the caller chose (a path, an argument) cannot add a line of its own
// to what the administrator reads.
void print_report(std::string_view message, const std::optional<std::filesystem::path>& log_file);

// The modes as the dispatch runs them, freed of the caller's resource limits first: the result printed
// (print_report), the request withdrawn after a failure, the status returned.
int run_install_command(std::string_view staging);
int run_uninstall_command();
int run_recover_command();

}  // namespace brenvia::updater
