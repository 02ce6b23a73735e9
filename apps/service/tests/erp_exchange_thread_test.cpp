// The exchange delivery thread driven by a hand-moved clock: a scripted pass for the thread's own rules, and the
// real pass against the fake cloud for a refused device.
#include "erp_sync/erp_exchange_thread.hpp"

#include "sync_test_support.hpp"

#include "peers/authorization_records.hpp"
#include "peers/cloud_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;
using Code = AgentErrorCode;
using cloud::testing::FakeReply;

// The thread's clock on the test's hand-moved time.
class ManualSyncClock final : public sync::SyncClock {
 public:
  // start_ is taken when the clock is built, so elapsed_millis counts from the start of each run()
  // rather than from the fixture's start.
  explicit ManualSyncClock(testing::ManualTime& time) : time_(time), start_(time.monotonic) {}
  std::int64_t now_unix_seconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(time_.wall.time_since_epoch()).count();
  }
  std::uint64_t elapsed_millis() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time_.monotonic - start_).count());
  }

 private:
  testing::ManualTime& time_;
  std::chrono::steady_clock::time_point start_;
};

// What one scripted pass saw.
struct PassCall {
  // The sum of all sleeps so far when the pass ran, so the tests can compare exact values such as
  // 40.5.
  double at = 0;  // seconds since the thread started
  bool had_configuration = false;
  // A copy of the hints the thread handed to the pass, checked afterwards against the live hints.
  sync::ExchangeWakeHint hint;
  std::string token;
};

class ExchangeThreadTest : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    flags.ready = true;
    flags.erp_exchange = true;
    // Storing a token lets the thread get past the token read; AMissingTokenIsAnEventWithoutAPass
    // removes it.
    store_token("exchange-token");
  }

  // Runs the thread until it returns; `script` sees the seconds since the start after every sleep. The default
  // pass behaves like the real one on a quiet exchange: it fetches a configuration when it has none and makes the
  // read-back and the claim due again in a minute.
  void run(std::function<void(double)> script, const cloud::DeviceAuthorizer& authorizer,
           const cloud::StagingExchangeCloud& staging, ExchangePass pass = {}) {
    // A new clock per run restarts elapsed_millis at 0, which EachPassWithFailedExportsIsOneEvent
    // needs, since it runs the thread several times.
    ManualSyncClock clock(time);
    if (!pass) {
      pass = [&](sync::ExchangeState& state, std::string_view token, const sync::ExchangeWakeHint& hint,
                 const sync::ErpExchangePorts& ports) {
        calls.push_back({elapsed, state.configuration.has_value(), hint, std::string(token)});
        if (!state.configuration) state.configuration.emplace().version = 1;
        const std::uint64_t now = ports.clock.elapsed_millis();
        // 60'000 ms on the thread's own clock makes the next pass due a minute after this one,
        // e.g. 21 s → 81 s.
        state.results_due_ms = now + 60'000;
        state.exchange_due_ms = now + 60'000;
        return next_outcome;
      };
    }
    ErpExchangeThreadDependencies d{flags,
                                    hints,
                                    caches,
                                    authorizer,
                                    staging,
                                    store_access(),
                                    windows::device_token_path(),
                                    clock,
                                    [&](std::chrono::milliseconds duration) {
                                      // Time moves only here: both manual clocks advance by the
                                      // requested sleep, then the script runs, so it sees the time
                                      // after each sleep.
                                      time.advance(duration);
                                      elapsed += std::chrono::duration<double>(duration).count();
                                      script(elapsed);
                                      if (elapsed > 7200) flags.ready = false;  // a loop that never ends
                                    },
                                    std::move(pass)};
    run_erp_exchange_delivery_thread(d);
  }
  // The scripted pass never touches staging, so a staging client on an empty endpoint is enough.
  void run(std::function<void(double)> script) {
    const cloud::CloudStagingExchange unused(cloud::CloudEndpoint{});
    run(std::move(script), cached_authorizer, unused);
  }

  std::vector<double> pass_times() const {
    std::vector<double> times;
    for (const auto& call : calls) times.push_back(call.at);
    return times;
  }

  SyncCloudCaches caches{flags.configuration_generation, hints, time.monotonic_clock()};
  test_peers::ScriptedAuthorizer authorizer;
  // Built from caches and authorizer, so it has to stay declared after both.
  CachedDeviceAuthorizer cached_authorizer{caches, authorizer};
  double elapsed = 0;
  std::vector<PassCall> calls;
  sync::ExchangeOutcome next_outcome;
};

TEST_F(ExchangeThreadTest, FirstPassTenSecondsAfterReadinessAndPendingExportsWithinTwoSeconds) {
  flags.ready = false;
  run([&](double at) {
    if (at == 1) flags.ready = true;
    // The next claim is 50 s away when the cloud says exports are waiting.
    if (at == 21) hints.exports_pending = true;
    if (at >= 130) flags.ready = false;
  });
  // 11 is 10 s after readiness at 1 s; the hint at 21 brings a pass at once; 81 is 21 + 60, and
  // the 71 due from the first pass is gone because the pass at 21 reset both due times.
  EXPECT_EQ(pass_times(), (std::vector<double>{11, 21, 81}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].had_configuration);
  EXPECT_TRUE(calls[1].hint.exports_pending);
  EXPECT_FALSE(calls[2].hint.exports_pending);
  // The thread clears the shared flag once it has handed it to a pass, so the pass at 81 no longer
  // sees it.
  EXPECT_FALSE(hints.exports_pending.load());
  EXPECT_EQ(calls[0].token, "exchange-token");
  // The default outcome produces no diagnostic event.
  EXPECT_TRUE(events().empty());
}

TEST_F(ExchangeThreadTest, ANewStagingVersionOrAnAppliedConfigurationStartsAFreshPass) {
  run([&](double at) {
    if (at == 20) hints.erp_staging_configuration_version = 2;
    if (at == 40) flags.configuration_generation.fetch_add(1);
    if (at == 50) flags.ready = false;
  });
  // The published version differs from the cached one (1) at every check: the pass itself refreshes it.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].at, 10);
  EXPECT_EQ(calls[1].at, 20);
  EXPECT_EQ(calls[1].hint.staging_configuration_version, 2u);
  // A new staging version starts a pass but keeps the state the previous pass built.
  EXPECT_TRUE(calls[1].had_configuration);
  // After the generation changed the state is dropped once, half a second later the pass starts from nothing.
  const auto fresh = std::find_if(calls.begin(), calls.end(), [](const PassCall& c) { return c.at > 40; });
  ASSERT_NE(fresh, calls.end());
  // Only the generation change drops the state, and the next pass follows half a second later with
  // no configuration.
  EXPECT_EQ(fresh->at, 40.5);
  EXPECT_FALSE(fresh->had_configuration);
}

TEST_F(ExchangeThreadTest, WithoutTheCapabilityNothingRuns) {
  flags.erp_exchange = false;
  run([&](double at) {
    if (at == 100) flags.ready = false;
  });
  // Over 100 s with the capability off, no pass runs and no event is written.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(ExchangeThreadTest, ARefusedPassWithdrawsTheCapabilityAndEmptiesTheCaches) {
  // The authorization is cached first so the test can show that a refused pass empties it.
  ASSERT_TRUE(cached_authorizer.fetch_device_authorization("exchange-token"));
  ASSERT_TRUE(caches.holds_authorization());
  next_outcome.error_code = Code::AUTHORIZATION_REJECTED;
  run([&](double at) {
    if (at == 60) flags.ready = false;
  });
  // Only the pass at 10 s ran: the refusal withdrew erp_exchange before a second pass came due.
  EXPECT_EQ(pass_times(), std::vector<double>{10});
  EXPECT_EQ(event_lines(), std::vector<std::string>{"ERP_EXCHANGE_ROUND/FAILED/AUTHORIZATION_REJECTED"});
  EXPECT_EQ(events()[0].detail, "delivered=0,failed=0,resultsReported=0");
  EXPECT_FALSE(flags.erp_exchange.load());
  EXPECT_FALSE(caches.holds_authorization());
  // recheck is raised alongside the withdrawal.
  EXPECT_TRUE(flags.recheck.load());
}

TEST_F(ExchangeThreadTest, EachPassWithFailedExportsIsOneEvent) {
  struct Case {
    sync::ExchangeOutcome outcome;
    std::vector<std::string> events;
    std::string detail;
  };
  // The first three outcome values appear in detail as delivered, failed and resultsReported;
  // failed exports without an error code give a DELIVERY event, an error code gives a ROUND event,
  // and neither gives none.
  const Case cases[] = {
      {{3, 2, 0, std::nullopt},
       {"ERP_EXCHANGE_DELIVERY/FAILED/ERP_EXCHANGE_DELIVERY_FAILED"},
       "delivered=3,failed=2,resultsReported=0"},
      {{1, 0, 4, Code::ERP_DATABASE_TIMEOUT},
       {"ERP_EXCHANGE_ROUND/FAILED/ERP_DATABASE_TIMEOUT"},
       "delivered=1,failed=0,resultsReported=4"},
      {{5, 0, 2, std::nullopt}, {}, ""},
  };
  for (const Case& c : cases) {
    // Runs before each case so that event_lines reflects only that case's pass.
    ASSERT_TRUE(storage::prune_diagnostic_events(store(), 1LL << 40, 1LL << 40));
    calls.clear();
    // With elapsed back at 0 and a new clock, each run again makes its single pass at 10 s, before
    // the stop at 12.
    elapsed = 0;
    next_outcome = c.outcome;
    run([&](double at) {
      if (at == 12) flags.ready = false;
    });
    // The script left ready false, and the next case needs it true again.
    flags.ready = true;
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(event_lines(), c.events);
    if (!c.events.empty()) {
      EXPECT_EQ(events()[0].detail, c.detail);
    }
    // None of these outcomes withdraws the capability, unlike AUTHORIZATION_REJECTED.
    EXPECT_TRUE(flags.erp_exchange.load());
  }
}

TEST_F(ExchangeThreadTest, AMissingTokenIsAnEventWithoutAPass) {
  ASSERT_TRUE(std::filesystem::remove(windows::device_token_path()));
  run([&](double at) {
    if (at == 12) flags.ready = false;
  });
  EXPECT_TRUE(calls.empty());
  // The missing token is reported as a round failure before any pass is attempted.
  EXPECT_EQ(event_lines(), std::vector<std::string>{"ERP_EXCHANGE_ROUND/FAILED/CONFIGURATION_MISSING"});
}

TEST_F(ExchangeThreadTest, TheRealPassRefusedByTheCloudWithdrawsTheCapability) {
  auto fake = cloud::testing::start_fake_cloud();
  ASSERT_NE(fake, nullptr);
  // Only the authorization GET is answered, with a 401 in both the HTTP status and the envelope.
  ASSERT_TRUE(fake->set_replies(
      {FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 401, R"({"success":false,"code":401})")}));
  const auto endpoint = cloud::testing::endpoint_for(*fake);
  const cloud::CloudDeviceAuthorizer cloud_authorizer(endpoint);
  const CachedDeviceAuthorizer cached(caches, cloud_authorizer);
  const cloud::CloudStagingExchange staging(endpoint);
  run([&](double at) { if (at == 30) flags.ready = false; }, cached, staging, sync::run_erp_exchange);

  EXPECT_EQ(event_lines(), std::vector<std::string>{"ERP_EXCHANGE_ROUND/FAILED/AUTHORIZATION_REJECTED"});
  EXPECT_FALSE(flags.erp_exchange.load());
  EXPECT_TRUE(flags.recheck.load());
  auto log = fake->log();
  ASSERT_TRUE(log) << log.error();
  // The refusal of the authorization fetch ends the round, so no staging request follows it; that
  // one request carries the stored token.
  ASSERT_EQ(log->requests.size(), 1u);
  EXPECT_TRUE(cloud::testing::has_header(log->requests[0], "Authorization: Bearer exchange-token"));
}

}  // namespace
}  // namespace brenvia::service
