// One scheduled ERP sync round as the scheduler thread runs it, and the scheduler's settings load: the token, the
// store, the round over stand-in cloud ports with the service's own caches in front of them, the events the
// round leaves in the real store, the capability flag, the recheck request and the ERP heartbeat.
#include "erp_sync/sync_round_runner.hpp"

#include "sync_test_support.hpp"

#include "../../../libs/agent-sync/tests/sync_round_fakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using Code = AgentErrorCode;
using sync::test::FakeAuthorizer;
using sync::test::FakeConfigurationSource;
using sync::test::RecordingBodies;
using sync::test::UnusedOrderReviewCloud;

// Announces every sync run and takes every ERP heartbeat; the channel bodies make no upload of their own here.
struct CountingUploads final : cloud::ErpUploadCloud {
  // This is mutable because the heartbeat method is const; the count tells each case whether the
  // round got as far as the heartbeat.
  mutable int heartbeats = 0;
  cloud::CloudResult<cloud::ExternalDatabaseSyncRunV1> create_sync_run(std::string_view) const override {
    // Every run is accepted with round 41, so a body that copies run.sync_round reports 41.
    return cloud::ExternalDatabaseSyncRunV1{41, {}};
  }
  cloud::CloudResult<cloud::ProductBundleUploadResponseV1> upload_product_bundle_events(
      std::string_view, const cloud::ProductBundleUploadV1&) const override {
    // Any upload that reached this port would fail with BACKEND_UNAVAILABLE.
    return fail(cloud::cloud_error(Code::BACKEND_UNAVAILABLE));
  }
  cloud::CloudResult<cloud::ErpReportingBatchUploadResponseV1> upload_erp_reporting_events(
      std::string_view, const cloud::ErpReportingBatchUploadV1&) const override {
    return fail(cloud::cloud_error(Code::BACKEND_UNAVAILABLE));
  }
  cloud::CloudResult<cloud::ErpCustomerSyncBatchAckV1> upload_erp_customer_batch(
      std::string_view, const cloud::ErpCustomerSyncBatchV1&) const override {
    return fail(cloud::cloud_error(Code::BACKEND_UNAVAILABLE));
  }
  cloud::CloudResult<void> send_erp_heartbeat(std::string_view, const cloud::ErpHeartbeatV1&) const override {
    ++heartbeats;
    return {};
  }
};

// Replaces the fake authorizer's answer so the cloud rejects the device.
cloud::CloudResult<cloud::DeviceAuthorizationResponse> rejected_authorization() {
  return fail(cloud::cloud_error(Code::AUTHORIZATION_REJECTED));
}

// The runner's surroundings for one case; the store and the event log are the fixture's.
struct Runner {
  // Members are initialized in declaration order, so caches exists before the cached wrappers and
  // the heartbeat that take it. deps comes last because it refers to all of them.
  Runner(ServiceFlags& flags, MachineHeartbeatHints& hints, SyncMonitoring& monitoring,
         StoreAccess fixture_store, testing::ManualTime& time)
      : caches(flags.configuration_generation, hints, time.monotonic_clock()),
        cached_authorizer(caches, authorizer),
        cached_configuration(caches, configuration),
        heartbeat(monitoring, fixture_store, uploads, time.monotonic_clock()),
        deps{flags,
             [this]() -> Result<SecretBuffer, AgentError> {
               // The lambda reads token at call time, so a case may reset it after construction; a
               // missing token fails as CONFIGURATION_MISSING, which the round logs as an
               // AUTHORIZATION event.
               if (!token) return fail(AgentError::of(Code::CONFIGURATION_MISSING));
               return SecretBuffer(std::string_view(*token));
             },
             [this, fixture_store]() -> Result<storage::LocalStore*, AgentError> {
               // A store that will not open surfaces as a QUEUE event with
               // LOCAL_CONFIGURATION_FAILED.
               if (store_fails) return fail(AgentError::with_message(Code::LOCAL_CONFIGURATION_FAILED, "locked"));
               return fixture_store();
             },
             round_lock,
             cached_authorizer,
             cached_configuration,
             uploads,
             review_cloud,
             caches,
             monitoring,
             heartbeat,
             bodies,
             time.monotonic_clock()} {}

  std::optional<std::string> token = std::string("token-1");
  bool store_fails = false;
  FakeAuthorizer authorizer;
  FakeConfigurationSource configuration;
  CountingUploads uploads;
  UnusedOrderReviewCloud review_cloud;
  RecordingBodies recorder;
  // A copy of the recorder's bodies lets a case replace a single channel body, as the product
  // cases do.
  sync::SyncChannelBodies bodies = recorder.bodies();
  std::mutex round_lock;
  SyncCloudCaches caches;
  CachedDeviceAuthorizer cached_authorizer;
  CachedErpConfigurationSource cached_configuration;
  ErpHeartbeat heartbeat;
  SyncRoundRunnerDeps deps;
};

class SyncRoundRunnerTest : public testing::SyncFixture {
 protected:
  std::unique_ptr<Runner> runner() {
    // Each runner starts with the capability on and no recheck pending, so the flags afterwards
    // show only that round's effect.
    flags.erp_sync = true;
    flags.recheck = false;
    return std::make_unique<Runner>(flags, hints, monitoring, store_access(), time);
  }
  // The event lines written since `before` lines were there.
  std::vector<std::string> new_event_lines(std::size_t before) {
    auto lines = event_lines();
    // std::min guards against the log being shorter than before, giving an empty list instead of
    // an out-of-range iterator.
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())),
                                    lines.end());
  }
};

TEST_F(SyncRoundRunnerTest, ARoundsOutcomeReachesEventsFlagsCachesAndHeartbeat) {
  struct Case {
    const char* what;
    std::function<void(Runner&)> arrange;
    std::vector<std::string> events;  // in the order written; only failures are events
    bool erp_sync_after;
    bool recheck;
    bool configuration_cached;
    int heartbeats;
  };
  // Reading the table: a rejected context load logs four events, turns erp_sync off, asks for a
  // recheck and skips the heartbeat. A rejected channel keeps erp_sync on but asks for a recheck.
  // Token and store failures stop the round early and leave both flags unchanged.
  const std::vector<Case> cases = {
      {"both channels complete", [](Runner&) {},
       {}, true, false, true, 1},
      {"context load rejected",
       [](Runner& r) { r.authorizer.answer = rejected_authorization; },
       {"AUTHORIZATION/FAILED/AUTHORIZATION_REJECTED", "PRODUCTS/FAILED/AUTHORIZATION_REJECTED",
        "ERP_REPORTING/FAILED/AUTHORIZATION_REJECTED", "ERP_HEARTBEAT/FAILED/AUTHORIZATION_REJECTED"}, false, true,
       false, 0},
      {"a channel rejected",
       [](Runner& r) {
         r.bodies.product_channel = [](std::string_view, const sync::ErpSyncContext&,
                                       const cloud::ExternalDatabaseSyncRunV1&,
                                       const sync::SyncRoundPorts&) -> Result<sync::ProductSyncSummary, AgentError> {
           return fail(AgentError::of(Code::AUTHORIZATION_REJECTED));
         };
       },
       {"PRODUCTS/FAILED/AUTHORIZATION_REJECTED"}, true, true, false, 1},
      {"a channel partly done",
       [](Runner& r) {
         r.bodies.product_channel = [](std::string_view, const sync::ErpSyncContext&,
                                       const cloud::ExternalDatabaseSyncRunV1& run,
                                       const sync::SyncRoundPorts&) -> Result<sync::ProductSyncSummary, AgentError> {
           sync::ProductSyncSummary summary;
           summary.sync_round = run.sync_round;
           // Only productPrice fails, so the channel is logged as PARTIAL rather than FAILED, and
           // the configuration stays cached.
           summary.error_code[1] = Code::ERP_SQL_FAILED;
           return summary;
         };
       },
       {"PRODUCTS/PARTIAL/ERP_SQL_FAILED"}, true, false, true, 1},
      {"token unreadable", [](Runner& r) { r.token.reset(); },
       {"AUTHORIZATION/FAILED/CONFIGURATION_MISSING"}, true, false, false, 0},
      {"token not UTF-8", [](Runner& r) { r.token = std::string("tok\xff"); },
       {"AUTHORIZATION/FAILED/INVALID_SERVER_RESPONSE"}, true, false, false, 0},
      {"store does not open", [](Runner& r) { r.store_fails = true; },
       {"QUEUE/FAILED/LOCAL_CONFIGURATION_FAILED"}, true, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = runner();
    c.arrange(*r);
    const std::size_t before = event_lines().size();
    // Products and reporting are both due, which is why a context rejection writes both a PRODUCTS
    // and an ERP_REPORTING event.
    run_scheduled_sync_round(r->deps, ScheduledTrigger{sync::kProductsDue | sync::kReportingDue});

    EXPECT_EQ(new_event_lines(before), c.events);
    EXPECT_EQ(flags.erp_sync.load(), c.erp_sync_after);
    EXPECT_EQ(flags.recheck.load(), c.recheck);
    // A rejection empties the caches that the round filled; otherwise the next round reuses them.
    EXPECT_EQ(r->caches.holds_erp_configuration(), c.configuration_cached);
    EXPECT_EQ(r->uploads.heartbeats, c.heartbeats);
    // This condition selects the token and store cases: the capability is kept, yet nothing was
    // cached and no heartbeat was sent.
    if (!c.configuration_cached && c.heartbeats == 0 && c.erp_sync_after) {
      EXPECT_TRUE(r->authorizer.tokens.empty());  // stopped before the round
    }
  }
}

TEST_F(SyncRoundRunnerTest, ScheduleSettingsComeFromTheConfigurationOrFallBack) {
  {
    auto r = runner();
    auto settings = load_sync_schedule(r->deps);
    ASSERT_TRUE(settings);
    // A good load equals the settings derived directly from the valid configuration.
    EXPECT_EQ(*settings, schedule_settings_from(sync::test::valid_configuration()));
  }
  const struct {
    const char* what;
    std::function<void(Runner&)> arrange;
    std::vector<std::string> events;
  } failing[] = {
      {"token unreadable: silently none", [](Runner& r) { r.token.reset(); }, {}},
      {"token not UTF-8", [](Runner& r) { r.token = std::string("\xc3"); }, {}},
      {"rejected", [](Runner& r) { r.authorizer.answer = rejected_authorization; },
       {"SCHEDULE/FALLBACK/AUTHORIZATION_REJECTED"}},
      {"configuration not usable",
       [](Runner& r) { r.configuration.change = [](sync::ErpSyncConfiguration& c) { c.configured = false; }; },
       {"SCHEDULE/FALLBACK/ERP_CONFIGURATION_MISSING"}},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.what);
    auto r = runner();
    c.arrange(*r);
    const std::size_t before = event_lines().size();
    // Every failure here returns no settings. Token problems write no event, while a rejection or
    // an unusable configuration writes a SCHEDULE/FALLBACK event.
    EXPECT_FALSE(load_sync_schedule(r->deps));
    EXPECT_EQ(new_event_lines(before), c.events);
    // Unlike a round, a rejected schedule load never asks for a recheck.
    EXPECT_FALSE(flags.recheck.load());
  }
}

}  // namespace
}  // namespace brenvia::service
