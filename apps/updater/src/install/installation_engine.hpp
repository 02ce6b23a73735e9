// The install, uninstall and recovery engine: it first finishes or undoes what an interrupted run left
// in the journal, records the machine's starting state, runs the operation's fixed steps with the
// journal written before and after each, and undoes the pending and completed steps, newest first,
// from the journal alone when a step or a journal write fails.
//
// The engine sees the journal, the system steps and the log only through the small interfaces below,
// so that the kill tests can stop it after any journal write.
//
// Fault mended here: after an interrupted update the setup stages the release again, so the staging
// folder exists when the undo of SwapDirectory wants to move the install root back onto it; a move
// that never replaces would then fail on every later run and nothing would ever be restored. Where
// the staging folder is taken, the undo moves the root to "<root>.rollback" instead, and the next
// install removes that folder with the old backup before its first step.
//
// What an undo puts back is bound to the install root, as the journal's folders are: a saved service
// record that is not one this installer writes goes back as the install's own, a user's start-up entry
// that is not the install's own command goes back absent (each substitution logged), and a user's entry
// that cannot be put back is a logged warning, not an undo failure, since the user can keep it so for good.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-windows/installation_log.hpp"
#include "agent-windows/installation_plans.hpp"
#include "agent-windows/installation_records.hpp"
#include "install/installer_journal.hpp"

namespace brenvia::updater {

using windows::InstallLogSink;

struct JournalStore {
  virtual ~JournalStore() = default;
  virtual Result<std::optional<Journal>, InstallError> read() = 0;
  virtual Result<void, InstallError> write(const Journal& journal) = 0;
};

// The system changes and reads of the steps.
struct InstallSteps {
  virtual ~InstallSteps() = default;
  virtual Result<bool, InstallError> path_exists(const std::filesystem::path& path) = 0;
  virtual Result<void, InstallError> move_directory(const std::filesystem::path& source,
                                                    const std::filesystem::path& target) = 0;
  virtual Result<void, InstallError> delete_directory(const std::filesystem::path& folder) = 0;
  virtual Result<void, InstallError> verify_installed_program() = 0;
  virtual Result<void, InstallError> harden_credentials_directory() = 0;
  virtual Result<std::optional<ServiceRecord>, InstallError> read_service_record() = 0;
  virtual Result<bool, InstallError> service_is_running() = 0;
  virtual Result<void, InstallError> register_agent_service(const ServiceRecord& record) = 0;
  virtual Result<void, InstallError> delete_agent_service() = 0;
  virtual Result<void, InstallError> start_agent_service() = 0;
  virtual Result<void, InstallError> stop_agent_service() = 0;
  virtual Result<RegistrationRecord, InstallError> capture_startup_registration(
      const std::optional<std::string>& sid) = 0;
  virtual Result<void, InstallError> write_startup_registration(const RegistrationRecord& record) = 0;
  virtual Result<std::vector<std::string>, InstallError> stop_service_and_programs() = 0;
};

struct EngineParts {
  JournalStore& journal;
  InstallSteps& steps;
  InstallLogSink& log;
};

struct Succeeded {
  std::vector<std::string> warnings;
  friend bool operator==(const Succeeded&, const Succeeded&) = default;
};
struct RolledBack {
  std::string error;
  friend bool operator==(const RolledBack&, const RolledBack&) = default;
};
struct RollbackIncomplete {
  std::string error;
  std::vector<std::string> failures;
  friend bool operator==(const RollbackIncomplete&, const RollbackIncomplete&) = default;
};
struct NotStarted {
  std::string error;
  friend bool operator==(const NotStarted&, const NotStarted&) = default;
};
using OperationOutcome = std::variant<Succeeded, RolledBack, RollbackIncomplete, NotStarted>;
using RollbackOutcome = std::variant<RolledBack, RollbackIncomplete>;

// "<root>.rollback": where the undo of SwapDirectory puts an install root whose staging path is taken.
std::filesystem::path rollback_folder(const std::filesystem::path& install_root);

OperationOutcome run_install_steps(EngineParts parts, const windows::InstallPlan& plan);
OperationOutcome run_uninstall_steps(EngineParts parts, const windows::UninstallPlan& plan);
Result<void, InstallError> recover_interrupted_operation(EngineParts parts);
RollbackOutcome roll_back_journal(EngineParts parts, Journal journal, const std::string& error);
std::optional<std::string> delete_old_backup(EngineParts parts, const std::filesystem::path& backup);

}  // namespace brenvia::updater
