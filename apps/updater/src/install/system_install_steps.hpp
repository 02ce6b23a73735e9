// The engine's journal and steps over the real machine: the journal file, the folders, the service
// manager and the start-up registration.
#pragma once

#include <chrono>
#include <filesystem>

#include "agent-platform/user_job.hpp"
#include "agent-windows/installation_layout.hpp"
#include "agent-windows/service_registration.hpp"
#include "install/installation_engine.hpp"

namespace brenvia::updater {

// The layout's journal file, read only when it is bound to the layout (read_layout_journal).
class FileJournalStore final : public JournalStore {
 public:
  explicit FileJournalStore(windows::InstallationLayout layout) : layout_(std::move(layout)) {}
  Result<std::optional<Journal>, InstallError> read() override { return read_layout_journal(layout_); }
  Result<void, InstallError> write(const Journal& journal) override {
    return write_journal(windows::journal_path(layout_), journal);
  }

 private:
  windows::InstallationLayout layout_;
};

class SystemInstallSteps final : public InstallSteps {
 public:
  // `user_job_limit` bounds each read or write of the start-up user's own entry; `log` gets the notes of those
  // (a process of the user's that had to be left running).
  SystemInstallSteps(windows::InstallContext context, windows::ServiceRegistration& service, InstallLogSink& log,
                     windows::FolderRetry retry = {},
                     std::chrono::milliseconds user_job_limit = platform::kUserJobLimit)
      : context_(std::move(context)), service_(service), log_(log), retry_(retry), user_job_limit_(user_job_limit) {}

  Result<bool, InstallError> path_exists(const std::filesystem::path& path) override;
  Result<void, InstallError> move_directory(const std::filesystem::path& source,
                                            const std::filesystem::path& target) override;
  Result<void, InstallError> delete_directory(const std::filesystem::path& folder) override;
  Result<void, InstallError> verify_installed_program() override;
  Result<void, InstallError> harden_credentials_directory() override;
  Result<std::optional<ServiceRecord>, InstallError> read_service_record() override;
  Result<bool, InstallError> service_is_running() override;
  Result<void, InstallError> register_agent_service(const ServiceRecord& record) override;
  Result<void, InstallError> delete_agent_service() override;
  Result<void, InstallError> start_agent_service() override;
  Result<void, InstallError> stop_agent_service() override;
  Result<RegistrationRecord, InstallError> capture_startup_registration(const std::optional<std::string>& sid) override;
  Result<void, InstallError> write_startup_registration(const RegistrationRecord& record) override;
  Result<std::vector<std::string>, InstallError> stop_service_and_programs() override;

 private:
  windows::InstallContext context_;
  windows::ServiceRegistration& service_;
  InstallLogSink& log_;
  windows::FolderRetry retry_;
  std::chrono::milliseconds user_job_limit_;
};

}  // namespace brenvia::updater
