// The service's MachineControlHost: no printer catalogue yet, so every print-profile revision is refused before
// anything is staged, while the profile file itself is read and activated as usual.
#include "machine_control_host.hpp"

#include "peers/print_profile_storage_test_support.hpp"

#include <gtest/gtest.h>

namespace brenvia::service {
namespace {

class ServiceMachineControlHostTest : public windows::testing::PrintProfileTest {
 protected:
  ServiceMachineControlHost host{host_};
};

TEST_F(ServiceMachineControlHostTest, CatalogueIsUnavailable) {
  auto catalog = host.collect_printer_catalog();
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
}

TEST_F(ServiceMachineControlHostTest, RevisionIsRefusedWithoutTheCatalogueAndNothingIsStaged) {
  auto applied = host.apply_print_profile_revision(windows::testing::revision(3, 0));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
  EXPECT_FALSE(std::filesystem::exists(machine_file()));
  EXPECT_EQ(host.activate_pending_print_profile(3).error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
}

TEST_F(ServiceMachineControlHostTest, ProfileStateComesFromTheMachineFile) {
  EXPECT_EQ(host.load_print_profile_state().value(), std::nullopt);
  // A revision staged earlier (by a build that could check it) is activated through the host.
  ASSERT_EQ(storage_.store_pending_print_profile_revision(windows::testing::revision(3, 0)),
            windows::PendingRevisionOutcome::Stored);
  ASSERT_TRUE(host.activate_pending_print_profile(3));
  EXPECT_EQ(host.load_print_profile_state().value(), std::optional<std::uint32_t>{3});
}

}  // namespace
}  // namespace brenvia::service
