#include "agent-platform/service_manager.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

constexpr std::string_view kName = "BrenviaAgent-test";

class StandaloneServiceManagerTest : public ::testing::Test {
 protected:
  void register_unit() {
    fs::create_directories(unit_file_path(kName).parent_path());
    std::ofstream(unit_file_path(kName)) << "[Service]\nType=notify\nExecStart=/opt/Brenvia/Agent-test/vornhost\n";
  }

  TempDir root;
  EnvOverride env{{"BRENVIA_ROOT", root.path().native()}};
  std::unique_ptr<ServiceManager> manager = standalone_service_manager();
};

TEST_F(StandaloneServiceManagerTest, LayoutLivesUnderTheRoot) {
  EXPECT_EQ(unit_file_path(kName), root.path() / "etc/systemd/system/BrenviaAgent-test.service");
  EXPECT_EQ(enablement_link_path(kName),
            root.path() / "etc/systemd/system/multi-user.target.wants/BrenviaAgent-test.service");
}

TEST_F(StandaloneServiceManagerTest, UnregisteredServiceHasNoStartType) {
  auto registered = manager->is_registered(kName);
  ASSERT_TRUE(registered);
  EXPECT_FALSE(*registered);
  auto type = manager->start_type(kName);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().errno_value, ENOENT);
  auto changed = manager->set_start_type(kName, ServiceStartType::automatic);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().errno_value, ENOENT);
  auto bad_name = manager->is_registered("../x");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().errno_value, EINVAL);
}

TEST_F(StandaloneServiceManagerTest, EnablingTheUnitIsTheAutomaticStart) {
  register_unit();
  auto registered = manager->is_registered(kName);
  ASSERT_TRUE(registered && *registered);
  EXPECT_TRUE(manager->check_change_access(kName));
  auto type = manager->start_type(kName);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, ServiceStartType::demand);

  ASSERT_TRUE(manager->set_start_type(kName, ServiceStartType::automatic));
  EXPECT_TRUE(fs::is_symlink(enablement_link_path(kName)));
  EXPECT_EQ(fs::read_symlink(enablement_link_path(kName)), unit_file_path(kName));
  EXPECT_EQ(*manager->start_type(kName), ServiceStartType::automatic);
  ASSERT_TRUE(manager->set_start_type(kName, ServiceStartType::automatic));  // already so: no change

  ASSERT_TRUE(manager->set_start_type(kName, ServiceStartType::demand));
  EXPECT_FALSE(fs::exists(fs::symlink_status(enablement_link_path(kName))));
  EXPECT_EQ(*manager->start_type(kName), ServiceStartType::demand);
  ASSERT_TRUE(manager->set_start_type(kName, ServiceStartType::demand));
}

TEST_F(StandaloneServiceManagerTest, MaskedUnitIsDisabledAndStaysSo) {
  fs::create_directories(unit_file_path(kName).parent_path());
  fs::create_symlink("/dev/null", unit_file_path(kName));
  EXPECT_TRUE(*manager->is_registered(kName));
  EXPECT_EQ(*manager->start_type(kName), ServiceStartType::disabled);
  auto changed = manager->set_start_type(kName, ServiceStartType::automatic);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().errno_value, EOPNOTSUPP);
}

TEST_F(StandaloneServiceManagerTest, StatusComesFromTheRecordWhileItsProcessLives) {
  register_unit();
  auto none = manager->status(kName);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, ServiceStatus{});

  ASSERT_TRUE(write_service_status_record(kName, {ServiceState::start_pending, ::getpid()}));
  EXPECT_EQ(*manager->status(kName), (ServiceStatus{ServiceState::start_pending, ::getpid()}));
  ASSERT_TRUE(write_service_status_record(kName, {ServiceState::running, ::getpid()}));
  EXPECT_EQ(*manager->status(kName), (ServiceStatus{ServiceState::running, ::getpid()}));

  // A record whose process is gone means the service stopped without its supervisor noting it.
  pid_t gone = testing::fork_child([] { return 0; });
  ASSERT_EQ(testing::wait_child(gone), 0);
  ASSERT_TRUE(write_service_status_record(kName, {ServiceState::running, gone}));
  EXPECT_EQ(*manager->status(kName), ServiceStatus{});

  ASSERT_TRUE(remove_service_status_record(kName));
  ASSERT_TRUE(remove_service_status_record(kName));
  EXPECT_EQ(*manager->status(kName), ServiceStatus{});

  std::ofstream(service_status_record_path(kName)) << "garbage\n";
  auto damaged = manager->status(kName);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().errno_value, EINVAL);
}

}  // namespace
}  // namespace brenvia::platform
