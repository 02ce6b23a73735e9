// The composition root: each root owns its own state, so several live side by side in one process.
#include "host/service_root.hpp"

#include "peers/temp_folder.hpp"

#include "agent-storage/diagnostic_events.hpp"

#include <gtest/gtest.h>

namespace brenvia::service {
namespace {

ServiceRootSettings settings_in(const std::filesystem::path& folder) {
  ServiceRootSettings settings = ServiceRootSettings::defaults();
  settings.token_path = folder / "Credentials/device-token.bin";
  settings.product_data_folder = folder / "ProgramData";
  settings.service_manager = platform::standalone_service_manager();
  settings.unix_clock = [] { return std::int64_t{1'800'000'000}; };
  return settings;
}

TEST(ServiceRoot, TwoRootsKeepTheirOwnFlagsStoresAndAuthorization) {
  test_peers::TempFolder first_folder("brenvia-root-a");
  test_peers::TempFolder second_folder("brenvia-root-b");
  ServiceRoot first(settings_in(first_folder.path()));
  ServiceRoot second(settings_in(second_folder.path()));

  // Each endpoint gives up on its own root's stop flag.
  EXPECT_EQ(first.endpoint().stop_requested, &first.flags().stop.atomic());
  EXPECT_EQ(second.endpoint().stop_requested, &second.flags().stop.atomic());
  first.flags().stop = true;
  EXPECT_FALSE(second.flags().stop.load());

  // No token: the check fails before any cloud call, in the root that ran it only.
  auto checked = first.authorize_device();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, AgentErrorCode::CONFIGURATION_MISSING);
  EXPECT_EQ(first.authorization_outcome().load(), 0);
  EXPECT_EQ(second.authorization_outcome().load(), kOutcomeAuthorized);

  // Each store opens once, in its own data folder; events land in the root that recorded them.
  auto first_store = first.store()();
  auto second_store = second.store()();
  ASSERT_TRUE(first_store);
  ASSERT_TRUE(second_store);
  EXPECT_EQ(*first_store, *first.store()());
  EXPECT_EQ((*first_store)->database_file(), first_folder.path() / "ProgramData/Service/diagnostics.sqlite3");
  first.on_service_event("service_authorization_rejected", "AUTHORIZATION_REJECTED");
  auto first_rows = storage::query_diagnostic_events(**first_store, {}, 1, 50);
  auto second_rows = storage::query_diagnostic_events(**second_store, {}, 1, 50);
  ASSERT_TRUE(first_rows && second_rows);
  EXPECT_EQ(first_rows->total, 1u);
  EXPECT_EQ(second_rows->total, 0u);
}

}  // namespace
}  // namespace brenvia::service
