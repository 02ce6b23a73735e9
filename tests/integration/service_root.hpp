// What the tests of the service's clients set up alike: a temporary root that this process and the programs it
// starts see as BRENVIA_ROOT (PROGRAMDATA inside it), the service's unit registered there, the fake cloud on
// the build's cloud port and the real vornhost under the test supervisor. Declared as a test fixture's first
// member, it goes last: the service, then the cloud, then the environment and the folder.
#pragma once

#include "service_test_cloud.hpp"

#include "peers/fake_cloud.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/temp_folder.hpp"

#include "agent-instance/environment_identity.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvia::integration {

class ServiceRoot {
 public:
  explicit ServiceRoot(std::string_view prefix) : temp_(prefix) {
    std::filesystem::create_directories(root_);
    // Test users' programs must reach the unit, the status record and the sockets.
    ::chmod(temp_.path().c_str(), 0755);
    ::chmod(root_.c_str(), 0755);
    ::setenv("BRENVIA_ROOT", root_.c_str(), 1);
    ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    service_name_ = instance::build_identity().SERVICE_NAME;
  }
  ~ServiceRoot() {
    service.reset();
    cloud.reset();
    ::unsetenv("BRENVIA_ROOT");
    ::unsetenv("PROGRAMDATA");
  }
  ServiceRoot(const ServiceRoot&) = delete;
  ServiceRoot& operator=(const ServiceRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // Beside the root, for what is not the machine's: a person's home and runtime folder.
  const std::filesystem::path& scratch() const { return temp_.path(); }
  const std::string& service_name() const { return service_name_; }

  // The unit runs `program` (demand start).
  void register_unit(const std::filesystem::path& program) const {
    auto registered = test_peers::register_service_unit(service_name_, program, false);
    EXPECT_TRUE(registered) << (registered ? "" : registered.error());
  }

  // Plain HTTP on the build's cloud port, the only place vornhost talks to.
  void start_cloud(std::vector<test_peers::FakeReply> replies = {}) {
    auto started = start_cloud_on_build_port();
    ASSERT_TRUE(started) << started.error();
    cloud = std::move(*started);
    if (!replies.empty()) {
      ASSERT_TRUE(cloud->set_replies(std::move(replies)));
    }
  }

  // `program` under the test supervisor, waited for until it reports ready.
  void start_service(const std::filesystem::path& program,
                     std::vector<std::pair<std::string, std::optional<std::string>>> environment = {},
                     std::chrono::seconds ready = std::chrono::seconds(10)) {
    test_peers::ServiceSupervisorOptions options;
    options.program = program;
    options.root = root_;
    options.service_name = service_name_;
    options.environment = std::move(environment);
    auto started = test_peers::ServiceSupervisor::start(options);
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    ASSERT_TRUE(service->wait_for_report("READY=1", ready));
  }

  std::unique_ptr<test_peers::FakeCloud> cloud;
  std::unique_ptr<test_peers::ServiceSupervisor> service;

 private:
  test_peers::TempFolder temp_;
  std::filesystem::path root_ = temp_.path() / "root";
  std::string service_name_;
};

}  // namespace brenvia::integration
