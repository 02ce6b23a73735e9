/*
 * Gives the install engine its system steps by passing each call to the platform functions or to
 * the member service object. Folder moves and deletes carry retry_; the program check, credential
 * hardening and runtime stop use context_. Startup registration passes log_ and user_job_limit_,
 * and every service call goes to service_. No method holds state of its own or checks its result.
 */
#include "install/system_install_steps.hpp"

#include "agent-windows/runtime_stop.hpp"
#include "agent-windows/startup_registration.hpp"

namespace brenvia::updater {

namespace fs = std::filesystem;

Result<bool, InstallError> SystemInstallSteps::path_exists(const fs::path& path) { return windows::path_exists(path); }

Result<void, InstallError> SystemInstallSteps::move_directory(const fs::path& source, const fs::path& target) {
  // The source is moved as a whole, and retry_ sets how a failed move is tried again.
  return windows::move_directory(source, target, retry_);
}

Result<void, InstallError> SystemInstallSteps::delete_directory(const fs::path& folder) {
  return windows::delete_directory(folder, retry_);
}

Result<void, InstallError> SystemInstallSteps::verify_installed_program() {
  return windows::verify_installed_program(context_.install_root);
}

Result<void, InstallError> SystemInstallSteps::harden_credentials_directory() {
  return windows::harden_credentials_directory(context_);
}

Result<std::optional<ServiceRecord>, InstallError> SystemInstallSteps::read_service_record() {
  return service_.read_service_record();
}

Result<bool, InstallError> SystemInstallSteps::service_is_running() { return service_.service_is_running(); }

Result<void, InstallError> SystemInstallSteps::register_agent_service(const ServiceRecord& record) {
  return service_.register_agent_service(record);
}

Result<void, InstallError> SystemInstallSteps::delete_agent_service() { return service_.delete_agent_service(); }
Result<void, InstallError> SystemInstallSteps::start_agent_service() { return service_.start_agent_service(); }
Result<void, InstallError> SystemInstallSteps::stop_agent_service() { return service_.stop_agent_service(); }

Result<RegistrationRecord, InstallError> SystemInstallSteps::capture_startup_registration(
    const std::optional<std::string>& sid) {
  // Passing no sid is allowed; the capture forwards it as it is, together with the log and the
  // user job limit.
  return windows::capture_startup_registration(sid, log_, user_job_limit_);
}

Result<void, InstallError> SystemInstallSteps::write_startup_registration(const RegistrationRecord& record) {
  return windows::write_startup_registration(record, log_, user_job_limit_);
}

Result<std::vector<std::string>, InstallError> SystemInstallSteps::stop_service_and_programs() {
  // Uses both the install context and the service object; on success it yields a list of texts.
  return windows::stop_service_and_programs(context_, service_);
}

}  // namespace brenvia::updater
