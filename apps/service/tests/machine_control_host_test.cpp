// The service's MachineControlHost: the printer catalogue comes from the CUPS scheduler; without one it is
// unavailable, and every print-profile revision is refused before anything is staged (the profile checks are
// not built yet), while the profile file itself is read and activated as usual.
#include "machine_control_host.hpp"

#include "peers/cups_server.hpp"
#include "peers/env_override.hpp"
#include "peers/print_profile_storage_test_support.hpp"

#include <gtest/gtest.h>

namespace brenvia::service {
namespace {

class ServiceMachineControlHostTest : public windows::testing::PrintProfileTest {
 protected:
  ServiceMachineControlHost host{host_};
};

// A scheduler address nobody serves.
constexpr const char* kNoScheduler = "/nonexistent/brenvia-cups.sock";

TEST_F(ServiceMachineControlHostTest, CatalogueIsUnavailableWithoutTheScheduler) {
  test_peers::EnvOverride server("CUPS_SERVER", kNoScheduler);
  auto catalog = host.collect_printer_catalog();
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
  auto refreshed = host.refresh_printer_catalog();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
}

TEST_F(ServiceMachineControlHostTest, CatalogueListsTheSchedulersQueues) {
  std::string error;
  auto cups = testing::CupsServer::start(&error);
  ASSERT_NE(cups, nullptr) << error;
  ASSERT_TRUE(cups->add_queue("Disk", "file:///dev/null"));
  ASSERT_TRUE(cups->add_queue("Shop", "socket://127.0.0.1:9"));
  test_peers::EnvOverride server("CUPS_SERVER", cups->socket_path());
  for (const auto& catalog : {host.collect_printer_catalog(), host.refresh_printer_catalog()}) {
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->size(), 2u);
    EXPECT_EQ((*catalog)[0].queue_name, "Disk");
    EXPECT_EQ((*catalog)[0].kind, PrinterQueueKindV1::VIRTUAL);
    EXPECT_EQ((*catalog)[1].queue_name, "Shop");
    EXPECT_EQ((*catalog)[1].kind, PrinterQueueKindV1::NETWORK);
  }
  // The revision checks are not built: a readable catalogue still refuses every revision.
  auto applied = host.apply_print_profile_revision(windows::testing::revision(3, 0));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
  EXPECT_FALSE(std::filesystem::exists(machine_file()));
}

TEST_F(ServiceMachineControlHostTest, RevisionIsRefusedWithoutTheCatalogueAndNothingIsStaged) {
  test_peers::EnvOverride server("CUPS_SERVER", kNoScheduler);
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
