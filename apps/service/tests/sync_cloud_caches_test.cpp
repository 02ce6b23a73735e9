#include "erp_sync/sync_cloud_caches.hpp"

#include "peers/authorization_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;
using cloud::CloudResult;

cloud::ErpConfiguration configuration_with_version(std::uint64_t version) {
  cloud::ErpConfiguration configuration;
  configuration.configured = true;
  configuration.version = version;
  configuration.organization_unique_id = "org-1";
  configuration.connection.emplace();
  configuration.connection->host = "erp.local";
  configuration.connection->password.emplace(std::string_view("db-secret"));
  return configuration;
}

struct CountingConfigurationSource final : cloud::ErpConfigurationSource {
  mutable std::vector<std::string> tokens;
  std::uint64_t version = 7;
  std::optional<AgentErrorCode> failure;
  CloudResult<cloud::ErpConfiguration> fetch_erp_cloud_configuration(std::string_view token) const override {
    tokens.emplace_back(token);
    if (failure) return fail(AgentError::of(*failure));
    return configuration_with_version(version);
  }
};

struct CountingOrderReviewCloud final : cloud::OrderReviewCloud {
  mutable int mapping_fetches = 0;
  std::uint64_t version = 3;
  CloudResult<cloud::OrderReviewPlatformMappingCatalogV1> fetch_order_review_platform_mappings(
      std::string_view) const override {
    ++mapping_fetches;
    cloud::OrderReviewPlatformMappingCatalogV1 catalog;
    catalog.version = version;
    return catalog;
  }
  CloudResult<cloud::OrderReviewStationCatalogUploadResponseV1> upload_order_review_station_catalog(
      std::string_view, const cloud::OrderReviewStationCatalogUploadV1&) const override {
    return fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
  CloudResult<cloud::OrderReviewFactsBatchUploadResponseV1> upload_order_review_facts(
      std::string_view, const cloud::OrderReviewFactsBatchUploadV1&) const override {
    return fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
};

class SyncCloudCachesTest : public ::testing::Test {
 protected:
  ServiceFlags flags;
  MachineHeartbeatHints hints{flags.changed};
  std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
  SyncCloudCaches caches{flags.configuration_generation, hints, [this] { return now; }};
  test_peers::ScriptedAuthorizer authorizer;
  CountingConfigurationSource configurations;
  CountingOrderReviewCloud order_review;
  CachedDeviceAuthorizer cached_authorizer{caches, authorizer};
  CachedErpConfigurationSource cached_configurations{caches, configurations};
  CachedOrderReviewCloud cached_order_review{caches, order_review};

  std::size_t authorization_calls() const { return authorizer.tokens.size(); }
};

TEST_F(SyncCloudCachesTest, AuthorizationIsReusedForLessThanSixtyWholeSeconds) {
  struct Case {
    std::chrono::milliseconds later;
    std::size_t calls;
  };
  for (const Case& c : {Case{59'000ms, 1}, Case{59'999ms, 1}, Case{60'000ms, 2}, Case{61'000ms, 2}}) {
    caches.clear();
    authorizer.tokens.clear();
    const auto first = cached_authorizer.fetch_device_authorization("token-1");
    now += c.later;
    const auto second = cached_authorizer.fetch_device_authorization("token-1");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(authorization_calls(), c.calls) << c.later.count() << " ms later";
  }
}

TEST_F(SyncCloudCachesTest, TheTrimmedTokenIsTheIdentityButTheCloudGetsItAsGiven) {
  ASSERT_TRUE(cached_authorizer.fetch_device_authorization("token-1\n"));
  ASSERT_TRUE(cached_authorizer.fetch_device_authorization(" token-1 "));
  ASSERT_TRUE(cached_authorizer.fetch_device_authorization("token-1"));
  EXPECT_EQ(authorizer.tokens, std::vector<std::string>{"token-1\n"});

  ASSERT_TRUE(cached_authorizer.fetch_device_authorization("token-2"));
  EXPECT_EQ(authorizer.tokens, (std::vector<std::string>{"token-1\n", "token-2"}));
  EXPECT_EQ(caches.cache_key("token-1\n"), caches.cache_key("token-1"));
  EXPECT_NE(caches.cache_key("token-1"), caches.cache_key("token-2"));
}

TEST_F(SyncCloudCachesTest, AnAppliedConfigurationMakesEveryEntryStale) {
  ASSERT_TRUE(cached_authorizer.fetch_device_authorization("token-1"));
  ASSERT_TRUE(cached_configurations.fetch_erp_cloud_configuration("token-1"));
  ASSERT_TRUE(cached_order_review.fetch_order_review_platform_mappings("token-1"));
  flags.configuration_generation.fetch_add(1);
  now += 1s;
  ASSERT_TRUE(cached_authorizer.fetch_device_authorization("token-1"));
  ASSERT_TRUE(cached_configurations.fetch_erp_cloud_configuration("token-1"));
  ASSERT_TRUE(cached_order_review.fetch_order_review_platform_mappings("token-1"));
  EXPECT_EQ(authorization_calls(), 2u);
  EXPECT_EQ(configurations.tokens.size(), 2u);
  EXPECT_EQ(order_review.mapping_fetches, 2);
}

TEST_F(SyncCloudCachesTest, APublishedConfigurationVersionDecidesInsteadOfTheAge) {
  hints.erp_configuration_version = 7;
  ASSERT_TRUE(cached_configurations.fetch_erp_cloud_configuration("token-1"));
  now += 10min;
  auto reused = cached_configurations.fetch_erp_cloud_configuration("token-1");
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->version, 7u);
  EXPECT_EQ(configurations.tokens.size(), 1u);

  hints.erp_configuration_version = 8;
  configurations.version = 8;
  auto refreshed = cached_configurations.fetch_erp_cloud_configuration("token-1");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->version, 8u);
  EXPECT_EQ(configurations.tokens.size(), 2u);

  // Without a published version the minute applies again.
  hints.erp_configuration_version = kNoPublishedVersion;
  now += 59s;
  ASSERT_TRUE(cached_configurations.fetch_erp_cloud_configuration("token-1"));
  EXPECT_EQ(configurations.tokens.size(), 2u);
  now += 1s;
  ASSERT_TRUE(cached_configurations.fetch_erp_cloud_configuration("token-1"));
  EXPECT_EQ(configurations.tokens.size(), 3u);
}

TEST_F(SyncCloudCachesTest, PlatformMappingsLastFiveMinutesOrWhileTheirVersionIsCurrent) {
  ASSERT_TRUE(cached_order_review.fetch_order_review_platform_mappings("token-1"));
  now += 299s;
  ASSERT_TRUE(cached_order_review.fetch_order_review_platform_mappings("token-1"));
  EXPECT_EQ(order_review.mapping_fetches, 1);
  now += 1s;
  ASSERT_TRUE(cached_order_review.fetch_order_review_platform_mappings("token-1"));
  EXPECT_EQ(order_review.mapping_fetches, 2);

  hints.order_review_mapping_version = 3;
  now += 1h;
  ASSERT_TRUE(cached_order_review.fetch_order_review_platform_mappings("token-1"));
  EXPECT_EQ(order_review.mapping_fetches, 2);
  hints.order_review_mapping_version = 4;
  ASSERT_TRUE(cached_order_review.fetch_order_review_platform_mappings("token-1"));
  EXPECT_EQ(order_review.mapping_fetches, 3);
}

TEST_F(SyncCloudCachesTest, AFailedFetchEmptiesItsCache) {
  // The good answer for token-1 is seconds old; a failure (for any token) still sends the next caller to the
  // cloud.
  ASSERT_TRUE(cached_configurations.fetch_erp_cloud_configuration("token-1"));
  configurations.failure = AgentErrorCode::BACKEND_UNAVAILABLE;
  now += 2s;
  auto failed = cached_configurations.fetch_erp_cloud_configuration("token-2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, AgentErrorCode::BACKEND_UNAVAILABLE);
  EXPECT_FALSE(caches.holds_erp_configuration());

  configurations.failure.reset();
  ASSERT_TRUE(cached_configurations.fetch_erp_cloud_configuration("token-1"));
  EXPECT_EQ(configurations.tokens, (std::vector<std::string>{"token-1", "token-2", "token-1"}));
}

TEST_F(SyncCloudCachesTest, ARefusedAuthorizationIsKeptAsGivenAndReplaysRefused) {
  ASSERT_TRUE(cached_authorizer.fetch_device_authorization("token-1"));
  authorizer.answer = cloud::DeviceAuthorizationResponse{false, 403, "disabled", std::nullopt};
  caches.clear();
  auto refused = cached_authorizer.fetch_device_authorization("token-1");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_TRUE(caches.holds_authorization());
  auto replayed = cached_authorizer.fetch_device_authorization("token-1");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(*replayed, *refused);
  EXPECT_EQ(authorization_calls(), 2u);
}

TEST_F(SyncCloudCachesTest, ClearEmptiesAllThree) {
  ASSERT_TRUE(cached_authorizer.fetch_device_authorization("token-1"));
  ASSERT_TRUE(cached_configurations.fetch_erp_cloud_configuration("token-1"));
  ASSERT_TRUE(cached_order_review.fetch_order_review_platform_mappings("token-1"));
  ASSERT_TRUE(caches.holds_authorization() && caches.holds_erp_configuration() && caches.holds_platform_mappings());
  caches.clear();
  EXPECT_FALSE(caches.holds_authorization());
  EXPECT_FALSE(caches.holds_erp_configuration());
  EXPECT_FALSE(caches.holds_platform_mappings());
  ASSERT_TRUE(cached_authorizer.fetch_device_authorization("token-1"));
  EXPECT_EQ(authorization_calls(), 2u);
}

TEST_F(SyncCloudCachesTest, EveryCallerGetsItsOwnCopyOfThePassword) {
  auto first = cached_configurations.fetch_erp_cloud_configuration("token-1");
  auto second = cached_configurations.fetch_erp_cloud_configuration("token-1");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(configurations.tokens.size(), 1u);
  ASSERT_TRUE(first->connection->password && second->connection->password);
  EXPECT_EQ(second->connection->password->view(), "db-secret");
  // Separate buffers: wiping one caller's copy leaves the entry and the other callers untouched.
  EXPECT_NE(first->connection->password->data(), second->connection->password->data());
  first->connection->password->clear();
  auto third = cached_configurations.fetch_erp_cloud_configuration("token-1");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->connection->password->view(), "db-secret");
}

}  // namespace
}  // namespace brenvia::service
