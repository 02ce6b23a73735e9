/*
 * Checks ServiceControlOperations against a standalone service manager, with the registration held
 * in a unit file, an enablement symlink and a status record under kName. Each test builds a fresh
 * fixture: the manager first, then the control object that borrows it by reference. Tests cover
 * three things: making the start type automatic, telling an absent registration apart from a
 * refused name, and reading and changing the registration through an opened handle.
 */
#include "host/service_control.hpp"

#include "peers/device_configuration_test_support.hpp"

#include "agent-platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brenvia::service {
namespace {

namespace fs = std::filesystem;
using windows::testing::TempRoot;

constexpr std::string_view kName = "BrenviaAgent-test";

class ServiceControlTest : public ::testing::Test {
 protected:
  // Writes a minimal unit file so the manager sees kName as registered; tests that skip this call
  // see the service as absent.
  void register_unit() {
    fs::create_directories(platform::unit_file_path(kName).parent_path());
    std::ofstream(platform::unit_file_path(kName)) << "[Service]\nType=notify\n";
  }

  TempRoot root;
  std::unique_ptr<platform::ServiceManager> manager = platform::standalone_service_manager();
  // Declared after manager, so the borrowed reference is bound to an already constructed manager.
  ServiceControlOperations control{*manager, std::string(kName)};
};

TEST_F(ServiceControlTest, EnsuringTheStartTypeMakesADemandStartAutomatic) {
  register_unit();
  ASSERT_TRUE(control.ensure_service_start_type());
  EXPECT_TRUE(fs::is_symlink(platform::enablement_link_path(kName)));
  EXPECT_EQ(*manager->start_type(kName), platform::ServiceStartType::automatic);
  // Already automatic: nothing is changed.
  fs::remove(platform::enablement_link_path(kName));
  // A link pointing elsewhere must survive the second call, which shows an existing enablement is
  // not rewritten.
  fs::create_symlink("/already/there", platform::enablement_link_path(kName));
  ASSERT_TRUE(control.ensure_service_start_type());
  EXPECT_EQ(fs::read_symlink(platform::enablement_link_path(kName)), "/already/there");
}

TEST_F(ServiceControlTest, MissingRegistrationIsToldApartFromErrors) {
  // With no unit file the call succeeds but yields a null handle, and ensure_service_start_type
  // then reports false.
  auto opened = control.open_service_handle(windows::kServiceConfigureAccess);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, nullptr);
  EXPECT_FALSE(control.ensure_service_start_type());

  // A name containing a path step is refused as an error, unlike the absent registration above.
  ServiceControlOperations bad_name(*manager, "../x");
  auto refused = bad_name.open_service_handle(windows::kServiceConfigureAccess);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            windows::testing::failure_of("打开 Vornhost 失败（Win32 87）。请确认当前管理员账号有权修改服务。"));
}

TEST_F(ServiceControlTest, HandleReadsAndChangesTheRegistration) {
  register_unit();
  auto opened = control.open_service_handle(windows::kServiceConfigureAccess);
  ASSERT_TRUE(opened && *opened);
  auto& service = **opened;
  EXPECT_EQ(*service.query_service_start_type(), windows::kServiceDemandStart);
  EXPECT_EQ(*service.query_service_state(), 1u);  // stopped: no status record
  // The state comes from the status record, so writing stop_pending for this process changes what
  // the handle reports.
  ASSERT_TRUE(platform::write_service_status_record(kName, {platform::ServiceState::stop_pending, ::getpid()}));
  EXPECT_EQ(*service.query_service_state(), windows::kServiceStopPending);

  ASSERT_TRUE(service.change_service_start_type(windows::kServiceAutoStart));
  EXPECT_EQ(*service.query_service_start_type(), windows::kServiceAutoStart);
  EXPECT_EQ(service.change_service_start_type(4).error(),
            windows::testing::failure_of("修改 Vornhost 启动类型失败（Win32 50）。"));
  EXPECT_EQ(service.change_service_start_type(7).error(),
            windows::testing::failure_of("修改 Vornhost 启动类型失败（Win32 87）。"));

  // The handle was opened earlier, yet the query goes back to the unit file and fails once it is
  // gone.
  fs::remove(platform::unit_file_path(kName));
  EXPECT_EQ(service.query_service_start_type().error(),
            windows::testing::failure_of("读取 Vornhost 启动类型失败（Win32 2）。"));
}

}  // namespace
}  // namespace brenvia::service
