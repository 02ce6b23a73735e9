// Shared fixture of the engine, kill and person tests: a temporary root with a staged release whose vornhost
// is a notify stub and whose vornrefit prints this build's configuration, the stand-alone service manager,
// the real steps (short folder retries) and a log that keeps its lines; and a person with a home in the root,
// whose start-up entry an install writes.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-instance/instance_configuration.hpp"
#include "agent-platform/process.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/installation_layout.hpp"
#include "agent-windows/installation_plans.hpp"
#include "agent-windows/service_registration.hpp"
#include "install/installation_engine.hpp"
#include "install/system_install_steps.hpp"
#include "peers/env_override.hpp"
#include "peers/system_accounts.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::updater::test {

namespace fs = std::filesystem;

class RecordingLog : public InstallLogSink {
 public:
  void write(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// Reports READY=1 and leaves on SIGTERM after STOPPING=1, as the service does.
inline constexpr std::string_view kNotifyStub = R"(#!/usr/bin/python3
import os, signal, socket, sys, time
report = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
report.connect(os.environ["NOTIFY_SOCKET"])
report.send(b"READY=1")
def stop(*_):
    report.send(b"STOPPING=1")
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
while True:
    time.sleep(1)
)";

inline void write_file(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A release in `folder`, marked by `version` in vornpanel's text; `environment_id` is what its vornrefit says.
inline void stage_release(const fs::path& folder, std::string_view version, std::string_view environment_id = "") {
  const std::string configuration =
      *instance::write_instance_configuration(instance::build_instance_configuration());
  write_file(folder / "vornpanel", "panel " + std::string(version), 0755);
  write_file(folder / "vornsetup", "setup", 0755);
  write_file(folder / "vornrefit-setup", "#!/bin/sh\nexit 3\n", 0755);
  write_file(folder / "vornhost", kNotifyStub, 0755);
  write_file(folder / "instance.json", configuration);
  write_file(folder / "renderer/pdf-engine.so", "engine");
  write_file(folder / "renderer/NotoSansCJKsc-Regular.ttf", "font");
  const std::string output = environment_id.empty() ? configuration
                                                    : R"({"instance":{"id":")" + std::string(environment_id) + R"("}})";
  write_file(folder / "vornrefit", "#!/bin/sh\ncat <<'EOF'\n" + output + "\nEOF\n", 0755);
}

// Steps that pass every call to the real ones; a test's decorator overrides only what it watches.
class ForwardingSteps : public InstallSteps {
 public:
  explicit ForwardingSteps(InstallSteps& real) : real_(real) {}
  Result<bool, InstallError> path_exists(const fs::path& path) override { return real_.path_exists(path); }
  Result<void, InstallError> move_directory(const fs::path& source, const fs::path& target) override {
    return real_.move_directory(source, target);
  }
  Result<void, InstallError> delete_directory(const fs::path& folder) override { return real_.delete_directory(folder); }
  Result<void, InstallError> verify_installed_program() override { return real_.verify_installed_program(); }
  Result<void, InstallError> harden_credentials_directory() override { return real_.harden_credentials_directory(); }
  Result<std::optional<ServiceRecord>, InstallError> read_service_record() override {
    return real_.read_service_record();
  }
  Result<bool, InstallError> service_is_running() override { return real_.service_is_running(); }
  Result<void, InstallError> register_agent_service(const ServiceRecord& record) override {
    return real_.register_agent_service(record);
  }
  Result<void, InstallError> delete_agent_service() override { return real_.delete_agent_service(); }
  Result<void, InstallError> start_agent_service() override { return real_.start_agent_service(); }
  Result<void, InstallError> stop_agent_service() override { return real_.stop_agent_service(); }
  Result<RegistrationRecord, InstallError> capture_startup_registration(const std::optional<std::string>& sid) override {
    return real_.capture_startup_registration(sid);
  }
  Result<void, InstallError> write_startup_registration(const RegistrationRecord& record) override {
    return real_.write_startup_registration(record);
  }
  Result<std::vector<std::string>, InstallError> stop_service_and_programs() override {
    return real_.stop_service_and_programs();
  }

 private:
  InstallSteps& real_;
};

// The steps of a forked child that is to die between two folder renames: after the folder move numbered
// `kill_after` the child dies (SIGKILL).
class KillingMoves final : public ForwardingSteps {
 public:
  KillingMoves(InstallSteps& real, int kill_after) : ForwardingSteps(real), kill_after_(kill_after) {}
  Result<void, InstallError> move_directory(const fs::path& source, const fs::path& target) override {
    auto moved = ForwardingSteps::move_directory(source, target);
    if (++moves_ == kill_after_) ::raise(SIGKILL);
    return moved;
  }
  int moves() const { return moves_; }

 private:
  int kill_after_;
  int moves_ = 0;
};

// The steps with faults to inject: each hook, when set, is asked before the real step and fails it
// with its text.
class FaultySteps final : public ForwardingSteps {
 public:
  using ForwardingSteps::ForwardingSteps;
  std::function<std::optional<std::string>(const fs::path&)> fail_delete;
  std::function<std::optional<std::string>()> fail_start;

  Result<void, InstallError> delete_directory(const fs::path& folder) override {
    if (fail_delete) {
      if (auto text = fail_delete(folder)) return fail(windows::install_error(*text));
    }
    return ForwardingSteps::delete_directory(folder);
  }
  Result<void, InstallError> start_agent_service() override {
    if (fail_start) {
      if (auto text = fail_start()) return fail(windows::install_error(*text));
    }
    return ForwardingSteps::start_agent_service();
  }
};

class InstallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
  }
  void TearDown() override {
    // No service keeper outlives its root.
    (void)service.stop_agent_service();
  }

  EngineParts parts() { return EngineParts{journal, faulty, log}; }

  windows::InstallPlan install_plan() {
    windows::InstallPlan plan;
    plan.install_root = layout.install_root;
    plan.staging = layout.staging;
    plan.backup = layout.backup;
    plan.service = windows::install_service_record(layout.install_root, 3);
    plan.startup_command = "\"" + (layout.install_root / "vornpanel").string() + "\"";
    plan.user_sid = "S-1-22-1-59999";  // no account: its autostart entry is Unavailable
    return plan;
  }

  windows::UninstallPlan uninstall_plan() {
    return windows::UninstallPlan{layout.install_root, layout.staging, layout.backup, "S-1-22-1-59999"};
  }

  // Runs an install of `version`, staged first; the outcome.
  OperationOutcome install(std::string_view version, std::string_view environment_id = "") {
    stage_release(layout.staging, version, environment_id);
    return run_install_steps(parts(), install_plan());
  }

  platform::ServiceState service_state() {
    auto status = manager->status(name);
    return status ? status->state : platform::ServiceState::stop_pending;
  }

  Journal disk_journal() {
    auto read = journal.read();
    EXPECT_TRUE(read && read->has_value());
    return read && read->has_value() ? **read : Journal{};
  }

  test_peers::TempFolder root{"install-engine"};
  test_peers::EnvOverride env{{"BRENVIA_ROOT", root.string()}, {"PROGRAMDATA", std::nullopt}};
  windows::InstallationLayout layout = windows::installation_layout();
  std::unique_ptr<platform::ServiceManager> manager = platform::standalone_service_manager();
  windows::ServiceRegistration service{*manager, windows::ServiceWait{std::chrono::seconds(10), std::chrono::milliseconds(25)}};
  RecordingLog log;
  SystemInstallSteps steps{windows::install_context(layout), service, log,
                           windows::FolderRetry{std::chrono::milliseconds(10), std::chrono::milliseconds(50)}};
  FaultySteps faulty{steps};
  FileJournalStore journal{layout};
  const std::string name = instance::build_identity().SERVICE_NAME;
};

// A person (a temporary account) whose home is <root>/home/person; the root readable by that person, as "/" is.
class PersonInstallFixture : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    if (IsSkipped()) return;
    fs::permissions(root.path(), fs::perms(0755));
    account_ = std::make_unique<test_peers::TemporaryAccount>("/bin/sh", "brenvia-inst-", home());
    ASSERT_TRUE(account_->created());
    uid_ = account_->uid();
    fs::create_directories(home());
    ASSERT_EQ(::chown(home().c_str(), uid_, 65534), 0);
  }

  fs::path home() const { return root / "home/person"; }

  // The install plan with the person as the start-up user.
  windows::InstallPlan person_plan() {
    windows::InstallPlan plan = install_plan();
    plan.user_sid = platform::sid_text_for_uid(uid_);
    return plan;
  }

  uid_t uid_ = 0;
  std::unique_ptr<test_peers::TemporaryAccount> account_;
};

}  // namespace brenvia::updater::test
