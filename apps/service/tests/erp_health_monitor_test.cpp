// The ERP heartbeat against the fake cloud (HTTPS on loopback), the health check against the private MariaDB, and
// the monitor's loop driven by a hand-moved clock.
#include "erp_sync/erp_health_monitor.hpp"

#include "sync_test_support.hpp"

#include "peers/authorization_records.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/mariadb_server.hpp"

#include "agent-sync/erp_sync_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;
using Code = AgentErrorCode;
using cloud::testing::FakeReply;
using cloud::testing::ok_envelope;
using test_peers::FakeCloud;

const std::string kHeartbeatPath = "/api/v1/external-database/heartbeat";

// One private MariaDB for this test program, started on first use.
::brenvia::testing::MariaDbServer* shared_mariadb() {
  // The three statics make the start happen at most once per test program: a failed start is not
  // retried, so every later caller gets the same null and the same recorded reason.
  static std::unique_ptr<::brenvia::testing::MariaDbServer> server;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    server = ::brenvia::testing::MariaDbServer::start(&failure);
  }
  // ADD_FAILURE instead of an ASSERT because ASSERT_ macros only work in functions returning void;
  // callers must still check the returned pointer for null, as the tests do.
  if (!server) ADD_FAILURE() << "private MariaDB did not start: " << failure;
  return server.get();
}

// A valid configuration for authorization_record() (org-1, erp-1) whose database is at `port` on loopback.
cloud::ErpConfiguration mariadb_configuration(std::uint16_t port) {
  using ::brenvia::testing::MariaDbServer;
  cloud::ErpConfiguration configuration;
  configuration.configured = true;
  configuration.version = 7;
  configuration.organization_unique_id = "org-1";
  configuration.source_unique_id = "erp-1";
  configuration.command_timeout_seconds = 30;
  // One enabled source per regular kind, taken from the first kRegularSourceCount entries of
  // kErpSourceKinds, each with the query select 1 and the kind's own key, label, object type and
  // key field.
  for (std::size_t i = 0; i < sync::kRegularSourceCount; ++i) {
    const auto& kind = sync::kErpSourceKinds[i];
    cloud::ErpSourceConfigurationV1 source;
    source.key = kind.key;
    source.enabled = true;
    source.source_name = kind.label;
    source.object_type = kind.object_type;
    source.command_type = "sql";
    source.command_text = "select 1";
    source.target_field = kind.key_field;
    configuration.sources.push_back(source);
  }
  auto& database = configuration.connection.emplace();
  database.host = "127.0.0.1";
  database.port = port;
  database.database_name = std::string(MariaDbServer::kDatabase);
  database.username = std::string(MariaDbServer::kUser);
  database.password.emplace(MariaDbServer::kPassword);
  database.database_type = cloud::ErpDatabaseType::MySql;
  return configuration;
}

// Every fetch ignores the requested id and returns whatever `answer` produces at that moment, so a
// test can script a configuration for any port or a failure code; calling it with an empty
// `answer` throws std::bad_function_call.
struct ScriptedConfigurationSource final : cloud::ErpConfigurationSource {
  std::function<cloud::CloudResult<cloud::ErpConfiguration>()> answer;
  cloud::CloudResult<cloud::ErpConfiguration> fetch_erp_cloud_configuration(std::string_view) const override {
    return answer();
  }
};

// Fixture for the heartbeat and for single health checks: one fake cloud serves the whole suite,
// while the uploader and the heartbeat are rebuilt for each test around the fixture's monitoring,
// store and hand-moved monotonic clock.
class ErpHeartbeatTest : public testing::SyncFixture {
 protected:
  // release() hands ownership to the raw static pointer, which TearDownTestSuite deletes and nulls
  // once all tests have run.
  static void SetUpTestSuite() { cloud_ = cloud::testing::start_fake_cloud().release(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    SyncFixture::SetUp();
    ASSERT_NE(cloud_, nullptr);
    // Every test starts from a reset cloud; the exact body counts the tests compare rely on no
    // earlier test's requests or replies remaining.
    ASSERT_TRUE(cloud_->reset());
    // uploads is built before heartbeat, which is given *uploads; the members are declared in the
    // same order, so heartbeat is destroyed first.
    uploads = std::make_unique<cloud::CloudErpUploader>(cloud::testing::endpoint_for(*cloud_));
    heartbeat = std::make_unique<ErpHeartbeat>(monitoring, store_access(), *uploads, time.monotonic_clock());
    accept_heartbeats();
  }

  void accept_heartbeats() {
    ASSERT_TRUE(cloud_->set_replies({FakeReply::json("POST", kHeartbeatPath, 200, ok_envelope("null"))}));
  }
  // The bodies of the heartbeats the cloud received, in order.
  std::vector<std::string> heartbeat_bodies() {
    auto log = cloud_->log();
    EXPECT_TRUE(log) << log.error();
    std::vector<std::string> bodies;
    if (!log) return bodies;
    for (const auto& request : log->requests) {
      if (request.request_line == "POST " + kHeartbeatPath + " HTTP/1.1") bodies.push_back(request.body);
    }
    return bodies;
  }
  // Waiting observations that never fold into each other: the code changes from one to the next.
  void record_observations(int count) {
    for (int i = 0; i < count; ++i) {
      // Each observation is stamped one second later on the wall clock, and even indexes carry no
      // code while odd ones carry ERP_SQL_FAILED; for 150 calls that is 75 of each, alternating.
      time.wall += 1s;
      auto observation = monitoring.describe_sync_error(
          "productInfo", kPhasePoll, i % 2 == 0 ? std::nullopt : std::optional<Code>(Code::ERP_SQL_FAILED));
      // An ASSERT inside a helper only leaves the helper; the calling test goes on after a failed
      // record.
      ASSERT_TRUE(storage::record_erp_observation(store(), "device-1", observation));
    }
  }

  // The sleeper advances the hand-moved clock by the asked time instead of waiting, so a check
  // that sleeps returns at once.
  ErpHealthMonitorDependencies dependencies(const cloud::ErpConfigurationSource& configurations) {
    return ErpHealthMonitorDependencies{flags,
                                        monitoring,
                                        *heartbeat,
                                        authorizer,
                                        configurations,
                                        windows::device_token_path(),
                                        time.monotonic_clock(),
                                        [this](std::chrono::milliseconds d) { time.advance(d); }};
  }

  inline static FakeCloud* cloud_ = nullptr;
  std::unique_ptr<cloud::CloudErpUploader> uploads;
  std::unique_ptr<ErpHeartbeat> heartbeat;
  test_peers::ScriptedAuthorizer authorizer;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Searching again from one past each hit counts overlapping matches too; an empty `part` matches
  // at every position, giving text.size() + 1.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ErpHeartbeatTest, CarriesAtMostAHundredObservationsAndSettlesThemOnceAccepted) {
  // 150 observations against at most 100 per heartbeat: the first post carries 100, the second the
  // remaining 50, the third only the database status.
  record_observations(150);
  cloud::ErpHeartbeatV1 input = database_health_input(std::nullopt);
  input.sync_status = "NORMAL";  // never sent
  heartbeat->post("token-1", authorizer, input);
  heartbeat->post("token-1", authorizer, input);
  heartbeat->post("token-1", authorizer, input);

  const auto bodies = heartbeat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(count_of(bodies[0], "\"eventId\""), 100u);
  EXPECT_EQ(count_of(bodies[1], "\"eventId\""), 50u);
  EXPECT_EQ(bodies[2], R"({"databaseStatus":"DATABASE_NORMAL"})");
  EXPECT_TRUE(bodies[0].starts_with(R"({"sourceObservations":[{"eventId":")"));
  EXPECT_TRUE(bodies[0].ends_with(R"(],"databaseStatus":"DATABASE_NORMAL"})"));
  // An empty outbox after three accepted posts means each carried observation was settled when its
  // heartbeat got a 200.
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(ErpHeartbeatTest, AFailedPostKeepsTheObservationsForTheNextOne) {
  record_observations(2);
  // Only a 503 is scripted now, so the first post fails and the two observations must stay
  // waiting.
  ASSERT_TRUE(cloud_->set_replies({FakeReply::json("POST", kHeartbeatPath, 503, "{}")}));
  heartbeat->post("token-1", authorizer, database_health_input(Code::ERP_DATABASE_TIMEOUT));
  EXPECT_EQ(event_lines(), std::vector<std::string>{"ERP_HEARTBEAT/FAILED/BACKEND_UNAVAILABLE"});

  accept_heartbeats();
  heartbeat->post("token-1", authorizer, database_health_input(Code::ERP_DATABASE_TIMEOUT));
  const auto bodies = heartbeat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], bodies[0]);
  EXPECT_TRUE(bodies[0].ends_with(R"("databaseStatus":"DATABASE_ERROR","databaseMessage":"ERP_DATABASE_TIMEOUT"})"));
  EXPECT_TRUE(outbox().empty());
}

TEST_F(ErpHeartbeatTest, AnAuthorizationWithoutErpSyncSendsNothing) {
  record_observations(1);
  auto record = test_peers::authorization_record();
  // An authorization whose only capability is SHIPPING_PRINT: the heartbeat sends nothing and
  // records no event, so a missing capability is not treated as a failure.
  record.capabilities = {cloud::DeviceCapabilityV1::SHIPPING_PRINT};
  authorizer.answer = test_peers::authorization_envelope(record);
  heartbeat->post("token-1", authorizer, {});
  EXPECT_TRUE(heartbeat_bodies().empty());
  EXPECT_TRUE(events().empty());

  // A rejected authorization also sends nothing, but records one failure event, and the single
  // observation stays in the outbox for a later post.
  authorizer.answer = fail(AgentError::of(Code::AUTHORIZATION_REJECTED));
  heartbeat->post("token-1", authorizer, {});
  EXPECT_TRUE(heartbeat_bodies().empty());
  EXPECT_EQ(event_lines(), std::vector<std::string>{"ERP_HEARTBEAT/FAILED/AUTHORIZATION_REJECTED"});
  EXPECT_EQ(outbox().size(), 1u);
}

TEST_F(ErpHeartbeatTest, TheThrottledPostWaitsThirtySecondsAfterAnyPost) {
  // Trace: a post at 0 s, a skipped throttled post at 10 s, a sent one at 30 s (exactly 30 s
  // counts as due), and a skipped one at 59 s, only 29 s after the last post.
  heartbeat->post("token-1", authorizer, {});
  time.advance(10s);
  heartbeat->post_throttled("token-1", authorizer, {});
  EXPECT_EQ(heartbeat_bodies().size(), 1u);
  time.advance(20s);
  heartbeat->post_throttled("token-1", authorizer, {});
  EXPECT_EQ(heartbeat_bodies().size(), 2u);
  time.advance(29s);
  heartbeat->post_throttled("token-1", authorizer, {});
  EXPECT_EQ(heartbeat_bodies().size(), 2u);
  EXPECT_EQ(heartbeat_bodies()[0], "{}");
}

TEST_F(ErpHeartbeatTest, HealthyDatabaseGivesANormalHeartbeatAndACleanConnectionObservation) {
  auto* server = shared_mariadb();
  ASSERT_NE(server, nullptr);
  store_token("token-1");
  ScriptedConfigurationSource configurations;
  configurations.answer = [port = server->port()] { return mariadb_configuration(port); };
  flags.erp_sync = true;
  // The check uses the stored token, the authorizer, the scripted configuration and the private
  // database, and ends with one heartbeat.
  run_erp_health_check(dependencies(configurations));

  EXPECT_TRUE(events().empty());
  const auto bodies = heartbeat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(count_of(bodies[0], R"("sourceKey":"connection","phase":"CONNECTION")"), 1u);
  // The only null errorCode is the connection observation's, recorded as a success.
  EXPECT_EQ(count_of(bodies[0], R"("errorCode":null)"), 1u);
  EXPECT_TRUE(bodies[0].ends_with(R"(],"databaseStatus":"DATABASE_NORMAL"})"));
  EXPECT_TRUE(outbox().empty());  // settled
  EXPECT_TRUE(flags.erp_sync.load());
}

TEST_F(ErpHeartbeatTest, DatabaseFailuresReachTheHeartbeatAndTheEvents) {
  store_token("token-1");
  struct Case {
    const char* what;
    std::function<cloud::CloudResult<cloud::ErpConfiguration>()> answer;
    std::string status;
    std::string message;
  };
  const Case cases[] = {
      // Nothing listens on port 1 of the loopback: the database cannot be reached.
      {"database down", [] { return mariadb_configuration(1); }, "DATABASE_ERROR", "ERP_DATABASE_CONNECTION_FAILED"},
      {"no configuration", [] { return fail(AgentError::of(Code::ERP_CONFIGURATION_MISSING)); }, "NOT_CONNECTED",
       "ERP_CONFIGURATION_MISSING"},
      // The configuration fetch refused: a database failure, not a lost authorization.
      {"configuration refused", [] { return fail(AgentError::of(Code::AUTHORIZATION_REJECTED)); }, "DATABASE_ERROR",
       "AUTHORIZATION_REJECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Between cases the cloud log is cleared and the events pruned, so each case's assertions see
    // only its own check.
    ASSERT_TRUE(cloud_->clear_log());
    ASSERT_TRUE(storage::prune_diagnostic_events(store(), 1LL << 40, 1LL << 40));
    ScriptedConfigurationSource configurations;
    configurations.answer = c.answer;
    flags.erp_sync = true;
    // recheck starts false so each case can show the check leaves it alone; only a refused
    // authorization sets it.
    flags.recheck = false;
    run_erp_health_check(dependencies(configurations));

    const auto rows = events();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].stage + "/" + rows[0].error_code.value_or("-"), "DATABASE_HEALTH/" + c.message);
    ASSERT_TRUE(rows[0].detail);
    EXPECT_TRUE(rows[0].detail->starts_with("durationMs="));
    // Offset 11 skips the 11 characters of durationMs=; the rest must be digits, and the size
    // check below demands at least one, as in durationMs=42.
    EXPECT_TRUE(std::all_of(rows[0].detail->begin() + 11, rows[0].detail->end(), [](char ch) {
      return ch >= '0' && ch <= '9';
    }));
    EXPECT_GT(rows[0].detail->size(), 11u);
    const auto bodies = heartbeat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0].ends_with(R"(],"databaseStatus":")" + c.status + R"(","databaseMessage":")" + c.message +
                                    R"("})"))
        << bodies[0];
    // The same code appears once more, inside an observation's errorCode, so the failure is also
    // carried as an observation.
    EXPECT_EQ(count_of(bodies[0], R"("errorCode":")" + c.message + "\""), 1u);
    EXPECT_TRUE(flags.erp_sync.load());
    EXPECT_FALSE(flags.recheck.load());
  }
}

TEST_F(ErpHeartbeatTest, ARefusedAuthorizationStopsTheCheckAndAsksForANewOne) {
  store_token("token-1");
  ScriptedConfigurationSource configurations;
  configurations.answer = [] { return fail(AgentError::of(Code::ERP_CONFIGURATION_MISSING)); };
  // A refused authorization ends the check with one event and no heartbeat, clears the capability
  // flag and asks for a recheck.
  authorizer.answer = fail(AgentError::of(Code::AUTHORIZATION_REJECTED));
  flags.erp_sync = true;
  run_erp_health_check(dependencies(configurations));
  EXPECT_EQ(event_lines(), std::vector<std::string>{"HEALTH_AUTHORIZATION/FAILED/AUTHORIZATION_REJECTED"});
  EXPECT_FALSE(flags.erp_sync.load());
  EXPECT_TRUE(flags.recheck.load());
  EXPECT_TRUE(heartbeat_bodies().empty());
  EXPECT_TRUE(outbox().empty());

  // Any other failed check leaves the capability alone.
  authorizer.answer = fail(AgentError::of(Code::BACKEND_UNAVAILABLE));
  flags.erp_sync = true;
  flags.recheck = false;
  run_erp_health_check(dependencies(configurations));
  EXPECT_TRUE(flags.erp_sync.load());
  EXPECT_FALSE(flags.recheck.load());
}

TEST_F(ErpHeartbeatTest, AnUnreadableTokenIsAHealthEventAndNothingElse) {
  ScriptedConfigurationSource configurations;
  configurations.answer = [] { return fail(AgentError::of(Code::ERP_CONFIGURATION_MISSING)); };
  run_erp_health_check(dependencies(configurations));
  // A token that cannot be read gives INVALID_SERVER_RESPONSE instead; neither check reaches the
  // authorizer or the cloud.
  store_token("\xff\xfe");
  run_erp_health_check(dependencies(configurations));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"HEALTH/FAILED/CONFIGURATION_MISSING",
                                                     "HEALTH/FAILED/INVALID_SERVER_RESPONSE"}));
  EXPECT_TRUE(authorizer.tokens.empty());
  EXPECT_TRUE(heartbeat_bodies().empty());
}

// The loop, with no token stored: every check is one HEALTH event stamped with the hand-moved clock, so the
// events' times are the checks' times.
class ErpHealthLoopTest : public testing::SyncFixture {
 protected:
  // Runs the thread until it returns. The sleeper acts as the service's: it passes the asked time in 500 ms
  // slices of the hand-moved clock, `script` sees the seconds since the start after every slice, and a flag
  // change the script makes ends the sleep there. `asked` keeps every sleep the thread asked for, in ms.
  void run(std::function<void(double)> script) {
    // Each run builds its own authorizer, configuration source, heartbeat and an uploader with an
    // empty endpoint; with no token stored, the checks record their event before any request.
    test_peers::ScriptedAuthorizer authorizer;
    ScriptedConfigurationSource configurations;
    const cloud::CloudErpUploader uploads(cloud::CloudEndpoint{});
    ErpHeartbeat heartbeat(monitoring, store_access(), uploads, time.monotonic_clock());
    // Slices are 500 ms, so elapsed only takes multiples of 0.5, which doubles hold exactly; the
    // scripts' == comparisons such as elapsed == 10 rely on that.
    double elapsed = 0;
    ErpHealthMonitorDependencies d{flags,
                                   monitoring,
                                   heartbeat,
                                   authorizer,
                                   configurations,
                                   windows::device_token_path(),
                                   time.monotonic_clock(),
                                   [&](std::chrono::milliseconds duration) {
                                     asked.push_back(duration.count());
                                     // A flag change bumps the generation; comparing against this
                                     // snapshot ends the sleep at the slice where the script
                                     // changed a flag.
                                     const std::uint64_t seen = flags.changed.generation();
                                     for (std::chrono::milliseconds slept{0};
                                          slept < duration && flags.changed.generation() == seen;) {
                                       // The last slice may be shorter: a 35000 ms sleep is
                                       // seventy 500 ms slices, a 1200 ms one would be 500, 500
                                       // and 200.
                                       const auto slice = std::min<std::chrono::milliseconds>(500ms, duration - slept);
                                       time.advance(slice);
                                       slept += slice;
                                       elapsed += std::chrono::duration<double>(slice).count();
                                       script(elapsed);
                                       if (elapsed > 7200) flags.ready = false;  // a loop that never ends
                                     }
                                   }};
    run_erp_health_thread(d);
  }
  std::vector<std::int64_t> asked;

  // The checks' times in seconds since the start.
  std::vector<std::int64_t> check_times() {
    std::vector<std::int64_t> times;
    for (const auto& row : events()) times.push_back(row.occurred_at_unix - 1'797'163'200);
    return times;
  }
};

TEST_F(ErpHealthLoopTest, FirstCheckFiveSecondsAfterReadinessThenEveryMinute) {
  flags.erp_sync = true;
  run([&](double elapsed) {
    // Trace: twenty 500 ms looks bring the clock to 10 s, where ready turns true; the first check
    // is 5 s later at 15 s, then one every 60 s at 75, 135 and 195, and the sleep after 195 is cut
    // at 200 when ready goes false.
    if (elapsed == 10) flags.ready = true;
    if (elapsed == 200) flags.ready = false;
  });
  EXPECT_EQ(check_times(), (std::vector<std::int64_t>{15, 75, 135, 195}));
  // 500 ms looks until the service is ready, then one wake-up per check: no looks in between.
  std::vector<std::int64_t> expected(20, 500);
  expected.insert(expected.end(), {5'000, 60'000, 60'000, 60'000, 60'000});
  EXPECT_EQ(asked, expected);
}

TEST_F(ErpHealthLoopTest, ACheckThatFellDueWithoutTheCapabilityRunsOnceItIsBack) {
  flags.ready = true;
  flags.erp_sync = true;
  run([&](double elapsed) {
    if (elapsed == 30) flags.erp_sync = false;
    if (elapsed == 210) flags.erp_sync = true;
    if (elapsed == 300) flags.ready = false;
  });
  // Trace: check at 5 s; the 60 s sleep is cut at 30 s; the 35 s sleep ends at 65 s with no
  // capability; 60 s sleeps reach 125 and 185; the next is cut at 210, where the overdue check
  // runs; then 270, and the last sleep is cut at 300.
  EXPECT_EQ(check_times(), (std::vector<std::int64_t>{5, 210, 270}));
  // Dropping and giving back ERP_SYNC end the sleeps at once (30 s and 210 s); without it the monitor sleeps
  // until the check it could not run was due (65 s), then a whole period at a time.
  EXPECT_EQ(asked,
            (std::vector<std::int64_t>{5'000, 60'000, 35'000, 60'000, 60'000, 60'000, 60'000, 60'000}));
}

TEST_F(ErpHealthLoopTest, WaitsForTheServiceAndEndsWhenItStops) {
  flags.erp_sync = true;
  int sleeps_after_stop = 0;
  bool stopped = false;
  // Ready at 3 s and gone at 4 s, before the first check would be due at 8 s: no event, and the
  // thread returns without asking for another sleep, which would have called the script again.
  run([&](double elapsed) {
    if (stopped) ++sleeps_after_stop;
    if (elapsed == 3) flags.ready = true;
    if (elapsed == 4) {
      flags.ready = false;
      stopped = true;
    }
  });
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(sleeps_after_stop, 0);
}

}  // namespace
}  // namespace brenvia::service
