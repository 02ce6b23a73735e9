// The service's MachineControlHost: the printer catalogue comes from the CUPS scheduler; without one it is
// unavailable and every print-profile revision is refused before anything is staged. With one, a revision is
// staged only when its bindings name usable physical queues with a fitting paper form.
#include "machine_control/machine_control_host.hpp"

#include "peers/cups_server.hpp"
#include "peers/env_override.hpp"
#include "peers/print_profile_storage_test_support.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
}

// A revision is checked against the scheduler's queues before it is staged: a label queue on a connected USB
// printer with the template's paper passes; a virtual queue, a missing paper size or an unknown queue is refused
// with its problem as the message, and nothing is staged.
TEST_F(ServiceMachineControlHostTest, RevisionIsStagedOnlyWhenItsBindingsCanPrint) {
  std::string error;
  auto cups = testing::CupsServer::start(&error);
  ASSERT_NE(cups, nullptr) << error;
  ASSERT_TRUE(cups->add_queue("Label-Queue", "usb://Brenvia/Label?serial=T1"));
  ASSERT_TRUE(cups->add_queue("Disk", "file:///dev/null"));
  test_peers::TempFolder root("brenvia-host-root");
  ASSERT_TRUE(brenvia::testing::lay_usb_label_printer(root.path() / "sys"));
  test_peers::EnvOverride environment{{"CUPS_SERVER", cups->socket_path()}, {"BRENVIA_ROOT", root.path().string()}};
  const ServiceMachineControlHost printing_host{host_};
  auto catalog = printing_host.collect_printer_catalog();
  ASSERT_TRUE(catalog);
  const auto label = std::find_if(catalog->begin(), catalog->end(),
                                  [](const PrinterQueueV1& queue) { return queue.queue_name == "Label-Queue"; });
  ASSERT_NE(label, catalog->end());
  ASSERT_EQ(label->kind, PrinterQueueKindV1::PHYSICAL);
  ASSERT_FALSE(label->paper_forms.empty());
  const PrinterPaperFormV1 form = label->paper_forms.front();
  auto fitting = [&](std::string queue) {
    auto revision = windows::testing::revision(3, 0, std::move(queue));
    auto& profile_template = revision.profile.bindings.front().templates.front();
    profile_template.paper_id = form.paper_id;
    profile_template.paper_width_tenths_mm = form.width_tenths_mm;
    profile_template.paper_height_tenths_mm = form.height_tenths_mm;
    return revision;
  };

  struct Refused {
    const char* name;
    DevicePrintProfileRevisionV1 revision;
    AgentError error;
  };
  for (const auto& refused : std::vector<Refused>{
           {"virtual queue", fitting("Disk"),
            AgentError::with_message(AgentErrorCode::PRINTER_UNAVAILABLE, "PRINTER_UNAVAILABLE")},
           {"unknown queue", fitting("Gone"),
            AgentError::with_message(AgentErrorCode::PRINTER_UNAVAILABLE, "PRINTER_UNAVAILABLE")},
           {"no paper size", windows::testing::revision(3, 0),
            AgentError::with_message(AgentErrorCode::INVALID_SERVER_RESPONSE, "PRINT_PAPER_SIZE_MISSING")}}) {
    SCOPED_TRACE(refused.name);
    auto applied = printing_host.apply_print_profile_revision(refused.revision);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), refused.error);
    EXPECT_FALSE(std::filesystem::exists(machine_file()));
  }

  ASSERT_TRUE(printing_host.apply_print_profile_revision(fitting("Label-Queue")));
  ASSERT_TRUE(printing_host.activate_pending_print_profile(3));
  EXPECT_EQ(printing_host.load_print_profile_state().value(), std::optional<std::uint32_t>{3});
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
