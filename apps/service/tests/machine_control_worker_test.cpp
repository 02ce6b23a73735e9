/*
 * Tests the machine-control worker loop by replacing its cycle with a script: WorkerTest builds
 * MachineControlWorkerDependencies whose cycle records each call (fake-clock time, bridge session,
 * inventory hash, heartbeat facts, background status) and plays the next scripted step, and whose
 * sleep advances a fake steady clock. When the script is empty the cycle drops the ready flag, so
 * run_machine_control_worker returns after one extra call. The tests then read the recorded calls
 * to check back-off, interval clamping, status codes, session renewal, inventory publication, the
 * command-session lock file, maintenance requests, print checks and print-attempt reconciliation.
 * A few plain tests cover printer summaries, bridge session ids and the cached device
 * authorization.
 */
#include "machine_control/machine_control_worker.hpp"

#include "agent-platform/named_mutex.hpp"
#include "agent-platform/process.hpp"
#include "agent-protocol/service_background_status.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/print_recovery.hpp"
#include "agent-windows/printer_job.hpp"
#include "pdf_fixtures.hpp"
#include "machine_control_test_support.hpp"
#include "shipping_test_support.hpp"
#include "peers/print_recovery_fixtures.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CycleResult = Result<MachineAgentCycleOutcome, AgentError>;

// Builds an error with its code only and no message.
AgentError error_of(AgentErrorCode code) { return AgentError::of(code); }

// What the worker handed to one cycle, and what the desktop program would have seen just before it.
struct CycleCall {
  // The fake clock's value when the worker entered the cycle.
  Clock::time_point at;
  std::string bridge_session_id;
  std::string inventory_sha256;
  HeartbeatFacts inputs;
  LabelRendererRuntimeV1 renderer_runtime;
  bool only_host_wired = false;
  // Built before the scripted step runs, so it shows what the previous cycle's outcome left
  // behind.
  ServiceBackgroundStatusV1 status;
  // Read when the cycle starts, so it shows what the previous step or its error set.
  bool recheck_requested = false;
};

// A successful outcome with only the heartbeat interval set; the worker derives its next sleep
// from it.
MachineAgentCycleOutcome heartbeat_only(std::uint32_t interval_seconds = 5) {
  MachineAgentCycleOutcome outcome;
  outcome.heartbeat.heartbeat_interval_seconds = interval_seconds;
  return outcome;
}

// Adds an acknowledgement for a fixed command id with the given status; refreshed_printers marks
// an applied printer refresh, after which the worker publishes the inventory again even if it is
// unchanged.
MachineAgentCycleOutcome acknowledged(DeviceCommandStatus status, bool refreshed_printers = false) {
  auto outcome = heartbeat_only();
  outcome.acknowledged = MiddlewareDeviceCommandAckOutV1{"cmd-1", status, "CODE", "2026-12-14T00:00:00Z"};
  outcome.refreshed_printers_applied = refreshed_printers;
  return outcome;
}

// One paper form and one resolution; kind and availability keep their defaults, which
// summarize_printers counts as available, as the {1, 1} summary in the catalogue test shows.
PrinterQueueV1 usable_queue(std::string name) {
  PrinterQueueV1 queue;
  queue.queue_name = std::move(name);
  queue.paper_forms.push_back(PrinterPaperFormV1{1, "100x150", 1000, 1500, std::nullopt});
  queue.resolutions.push_back(PrinterResolutionV1{203, 203});
  return queue;
}

// One worker over a fake clock whose sleeps move the clock on. Each scripted step is one cycle's answer; the
// worker is stopped (ready flag dropped) when the script runs out. `on_sleep` runs after every sleep step.
class WorkerTest : public ::testing::Test {
 protected:
  using Step = std::function<CycleResult(MachineAgentState&)>;

  // ready and erp_sync give the worker a capability to run with; the catalogue fails by default,
  // so every cycle sees the empty inventory unless a test sets one.
  void SetUp() override {
    auto opened = storage::LocalStore::open(folder.path() / "store.db");
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    flags.ready = true;
    flags.erp_sync = true;
    host.catalog = fail(error_of(AgentErrorCode::PRINTER_UNAVAILABLE));
    // Each publication is recorded, then the next scripted answer is taken; an empty queue
    // accepts, and a false entry fails the publication with BACKEND_UNAVAILABLE.
    ops.on_publish_printer_inventory = [this](const std::vector<PrinterQueueV1>& queues) -> Result<void, AgentError> {
      published.push_back(queues);
      const bool accepted = publish_results.empty() || publish_results.front();
      if (!publish_results.empty()) publish_results.pop_front();
      if (!accepted) return fail(error_of(AgentErrorCode::BACKEND_UNAVAILABLE));
      return {};
    };
  }

  // Any other recorded cloud call means the worker called ops itself instead of going through the
  // scripted cycle.
  void TearDown() override {
    // The cycle is scripted: the only cloud call the worker makes of its own is the inventory publication.
    for (const auto& call : ops.calls()) EXPECT_EQ(call, "publish_printer_inventory");
  }

  // The result is copied into the lambda, so the step returns the same answer whenever it is
  // played.
  static Step answer(CycleResult result) {
    return [result](MachineAgentState&) { return result; };
  }
  // Replaces whatever steps are left, so a test that runs the worker twice starts from the new
  // script.
  void script(std::vector<Step> steps) { steps_.assign(steps.begin(), steps.end()); }

  // The initializers are positional and must stay in the struct's member order; the cycle ignores
  // the ops it is given, and the session factory counts up as session-1, session-2 and so on.
  MachineControlWorkerDependencies dependencies() {
    return MachineControlWorkerDependencies{
        flags,
        status,
        hints,
        authorization,
        authorization_outcome,
        [this]() -> Result<storage::LocalStore*, AgentError> {
          if (store_fails) return fail(error_of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
          return store_.get();
        },
        ops,
        host,
        lock_file,
        [this](MachineAgentState& state, const MachineAgentOps&, const CommandHandlers& handlers,
               const HeartbeatFacts& inputs) { return run_cycle(state, handlers, inputs); },
        [this] { return now; },
        [this](std::chrono::milliseconds step) {
          // Every sleep step must lie in (0, 200 ms]: tests that watch for a moment such as 1500
          // ms rely on the clock passing through it in small steps.
          EXPECT_LE(step, 200ms);
          EXPECT_GT(step, 0ms);
          now += step;
          // After 100000 sleeps a worker that never stops throws, failing the test instead of
          // hanging it.
          if (++sleeps > 100000) throw std::runtime_error("the worker never stopped");
          if (on_sleep) on_sleep();
        },
        [this] { return "session-" + std::to_string(++sessions); },
        nullptr,
        {},
        nullptr,
        printing,
        open_renderer,
    };
  }

  // The dependencies are built fresh, so changes to fixture members before run() are seen; the
  // call returns once the ready flag drops.
  void run() {
    const auto d = dependencies();
    run_machine_control_worker(d);
  }

  CycleResult run_cycle(MachineAgentState& state, const CommandHandlers& handlers,
                        const HeartbeatFacts& inputs) {
    // True only when the host slot points at this fixture's fake and every printing-related slot
    // is empty, that is, when no printing services are wired.
    const bool only_host = handlers.host == &host && !handlers.preview && !handlers.test_print &&
                           !handlers.test_order && !handlers.shipment && !handlers.recovery;
    calls.push_back(CycleCall{now, state.bridge_session_id, state.printer_inventory_sha256, inputs,
                              handlers.renderer_runtime, only_host, status.build_background_status(),
                              flags.recheck.load()});
    // Dropping the ready flag ends the worker after this cycle, which is why each test expects one
    // more call than scripted steps.
    if (steps_.empty()) {
      flags.ready = false;
      return fail(error_of(AgentErrorCode::BACKEND_UNAVAILABLE));
    }
    // Steps are played in order, one per cycle, and each gets the worker's live state to read or
    // change.
    auto step = std::move(steps_.front());
    steps_.pop_front();
    return step(state);
  }

  // Whole seconds from the fixture's start to the given call; calls.at throws when the call was
  // never made.
  std::chrono::seconds since_start(std::size_t call) const {
    return std::chrono::duration_cast<std::chrono::seconds>(calls.at(call).at - start);
  }
  // Seconds between a call and the one before it, so call must be at least 1.
  std::chrono::seconds gap(std::size_t call) const {
    return std::chrono::duration_cast<std::chrono::seconds>(calls.at(call).at - calls.at(call - 1).at);
  }

  // Leaves a pending recovery record in the store, so the journal shows an unfinished print
  // attempt.
  void add_incomplete_print_attempt() {
    const auto record = test_peers::begin_pending_print_recovery("attempt-0000000001");
    ASSERT_TRUE(storage::create_print_recovery(*store_, record));
  }

  test_peers::TempFolder folder{"brenvia-mc-worker"};
  // 1000 hours past the clock's zero, so differences from start are never negative.
  const Clock::time_point start = Clock::time_point{} + 1000h;
  Clock::time_point now = start;
  ServiceFlags flags;
  // Reads this fixture's now, so status timings follow the fake clock.
  WorkerStatus status{[this] { return now; }};
  // Built over flags.changed; flags is declared just above, so it exists before hints is
  // constructed.
  MachineHeartbeatHints hints{flags.changed};
  AuthorizationState authorization;
  // Starts as authorized; a test stores another outcome code to make the worker show it while
  // idle.
  std::atomic<std::uint8_t> authorization_outcome{kOutcomeAuthorized};
  testing::RecordingMachineAgentOps ops;
  testing::FakeMachineControlHost host;
  // What each inventory publication sent; `publish_results` scripts their answers (empty: accepted).
  std::vector<std::vector<PrinterQueueV1>> published;
  std::deque<bool> publish_results;
  // When reset, the worker has no lock path and cannot create its command session.
  std::optional<std::filesystem::path> lock_file = folder.path() / "run" / "CommandSession.lock";
  bool store_fails = false;
  std::function<void()> on_sleep;
  // The printing slots and the renderer; none unless a test wires them.
  const PrintingServices* printing = nullptr;
  std::function<render::LabelRenderer()> open_renderer;
  std::vector<CycleCall> calls;
  std::size_t sleeps = 0;
  int sessions = 0;

 private:
  std::unique_ptr<storage::LocalStore> store_;
  std::deque<Step> steps_;
};

// Whether a separate process can take the lock file right now.
bool another_process_can_lock(const std::filesystem::path& lock_file) {
  // Runs util-linux flock with -n (do not wait) and -E 75 (exit code on conflict) around true, so
  // exit code 0 means the lock was free; a failed or timed-out run also counts as not free.
  std::filesystem::create_directories(lock_file.parent_path());
  platform::ProcessOptions options;
  options.arguments = {"-n", "-E", "75", lock_file.string(), "true"};
  auto ran = platform::run_process("/usr/bin/flock", options, 30s);
  EXPECT_TRUE(ran);
  if (!ran) return false;
  EXPECT_FALSE(ran->timed_out);
  return ran->status.exit_code == 0;
}

// Trace: failures at 0 s, 1 s and 3 s double the wait (1, 2, 4 s); the success at 7 s sleeps its 5
// s interval; the next failure waits 1 s again, and the empty-script call comes last, six calls in
// all.
TEST_F(WorkerTest, FailedCyclesBackOffOneTwoFourSecondsAndASuccessResetsTheBackOff) {
  const auto unavailable = fail(error_of(AgentErrorCode::BACKEND_UNAVAILABLE));
  script({answer(unavailable), answer(unavailable), answer(unavailable), answer(heartbeat_only(5)),
          answer(unavailable)});
  run();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(since_start(0), 0s);
  EXPECT_EQ(gap(1), 1s);
  EXPECT_EQ(gap(2), 2s);
  EXPECT_EQ(gap(3), 4s);
  EXPECT_EQ(gap(4), 5s);  // the heartbeat's interval
  EXPECT_EQ(gap(5), 1s);  // back-off starts over
  // The status is built before the step, so call 3 shows the third failure and call 4 the success
  // before it.
  EXPECT_EQ(calls[3].status.status_code, kStatusCloudUnreachable);
  EXPECT_EQ(calls[4].status.status_code, kStatusOnlineWaiting);
  // One session throughout: failures keep the bridge session.
  for (const auto& call : calls) EXPECT_EQ(call.bridge_session_id, "session-1");
}

// Seven failures plus the stopping call: the wait doubles from 1 s to 16 s, and the next doubling,
// 32 s, is capped at 30 s.
TEST_F(WorkerTest, TheBackOffStopsGrowingAtThirtySeconds) {
  const auto unavailable = fail(error_of(AgentErrorCode::BACKEND_UNAVAILABLE));
  script(std::vector<Step>(7, answer(unavailable)));
  run();
  ASSERT_EQ(calls.size(), 8u);
  const std::vector<std::chrono::seconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(gap(i), expected[i - 1]) << i;
}

TEST_F(WorkerTest, TheCycleIntervalIsTheHeartbeatIntervalClampedToTwoToSixtySeconds) {
  // Each pair is an interval and its expected sleep: 0 and 1 rise to 2 s, 61 and 600 fall to 60 s,
  // and values in range pass unchanged.
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases{
      {0, 2s}, {1, 2s}, {2, 2s}, {3, 3s}, {45, 45s}, {60, 60s}, {61, 60s}, {600, 60s}};
  std::vector<Step> steps;
  for (const auto& [interval, expected] : cases) {
    EXPECT_EQ(machine_agent_cycle_interval(interval), expected) << interval;
    steps.push_back(answer(heartbeat_only(interval)));
  }
  script(std::move(steps));
  run();
  ASSERT_EQ(calls.size(), cases.size() + 1);
  // The interval of step i decides the gap before call i + 1.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(gap(i + 1), cases[i].second) << cases[i].first;
}

TEST_F(WorkerTest, ACycleErrorShowsItsStatusCodeAndOnlyARejectedTokenAsksForANewAuthorization) {
  const std::vector<std::pair<AgentErrorCode, std::uint8_t>> cases{
      {AgentErrorCode::CONFIGURATION_MISSING, kStatusNotBound},
      {AgentErrorCode::AUTHORIZATION_REJECTED, kStatusDeviceRejected},
      {AgentErrorCode::BACKEND_UNAVAILABLE, kStatusCloudUnreachable},
      {AgentErrorCode::BACKEND_REQUEST_REJECTED, kStatusServerRefused},
      {AgentErrorCode::INVALID_SERVER_RESPONSE, kStatusServerResponseInvalid},
      {AgentErrorCode::LOCAL_CONFIGURATION_FAILED, kStatusLocalConfigurationFailed},
      {AgentErrorCode::COMMAND_CONFLICT, kStatusServerRefused},
      {AgentErrorCode::PRINTER_UNAVAILABLE, kStatusCloudUnreachable},
      {AgentErrorCode::PRINT_RESULT_UNKNOWN, kStatusCloudUnreachable},
  };
  std::vector<Step> steps;
  for (const auto& [code, status_code] : cases) {
    // The step clears recheck first, so the value seen at the next call shows only whether this
    // error set it.
    steps.push_back([this, code = code](MachineAgentState&) -> CycleResult {
      flags.recheck = false;
      return fail(error_of(code));
    });
  }
  script(std::move(steps));
  run();
  ASSERT_EQ(calls.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The status is read one call later because it is built before each step runs.
    EXPECT_EQ(calls[i + 1].status.status_code, cases[i].second) << agent_error_code_text(cases[i].first);
    EXPECT_EQ(calls[i + 1].recheck_requested, cases[i].first == AgentErrorCode::AUTHORIZATION_REJECTED)
        << agent_error_code_text(cases[i].first);
  }
}

TEST_F(WorkerTest, TheAcknowledgementDecidesTheStatusAfterASuccessfulCycle) {
  // APPLIED shows as applied; REJECTED and RESULT_UNKNOWN both show as not applied; a cycle
  // without acknowledgement returns to online-waiting.
  script({answer(acknowledged(DeviceCommandStatus::APPLIED)), answer(acknowledged(DeviceCommandStatus::REJECTED)),
          answer(acknowledged(DeviceCommandStatus::RESULT_UNKNOWN)), answer(heartbeat_only())});
  run();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].status.status_code, kStatusCommandApplied);
  EXPECT_EQ(calls[2].status.status_code, kStatusCommandNotApplied);
  EXPECT_EQ(calls[3].status.status_code, kStatusCommandNotApplied);
  EXPECT_EQ(calls[4].status.status_code, kStatusOnlineWaiting);
}

TEST_F(WorkerTest, AConfigurationChangeDuringACycleDropsItsOutcomeAndStartsANewSession) {
  // The first cycle leaves a run, a stopped run and a command result in the state, which the
  // second cycle must still see.
  script({[](MachineAgentState& state) -> CycleResult {
            state.active_run_id = "RUN_1";
            state.stopped_run_ids.push_back("RUN_0");
            state.command_order.push_back("cmd-1");
            state.command_results.emplace("cmd-1", CommandResultRecord{});
            return heartbeat_only(10);
          },
          [this](MachineAgentState& state) -> CycleResult {
            EXPECT_EQ(state.active_run_id, std::optional<std::string>("RUN_1"));
            EXPECT_EQ(state.command_results.size(), 1u);
            // The generation is bumped while the cycle runs, so its outcome is dropped: the
            // acknowledgement, version 7 and GOODS_SYNC must never reach the status or the hints.
            flags.configuration_generation.fetch_add(1);
            auto outcome = acknowledged(DeviceCommandStatus::APPLIED);
            outcome.heartbeat.erp_configuration_version = 7;
            outcome.heartbeat.signals = {"GOODS_SYNC"};
            return outcome;
          },
          [](MachineAgentState& state) -> CycleResult {
            // The new session starts from an empty state: the run, the stopped runs and every
            // command record are gone.
            EXPECT_FALSE(state.active_run_id);
            EXPECT_TRUE(state.stopped_run_ids.empty());
            EXPECT_TRUE(state.command_order.empty());
            EXPECT_TRUE(state.command_results.empty());
            return heartbeat_only();
          }});
  host.catalog = std::vector<PrinterQueueV1>{usable_queue("Label")};
  run();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].bridge_session_id, "session-1");
  EXPECT_EQ(calls[2].bridge_session_id, "session-2");
  // The dropped outcome published nothing and the new session cycles at once, without the old interval.
  EXPECT_EQ(gap(2), 0s);
  EXPECT_EQ(calls[2].status.status_code, kStatusOnlineWaiting);
  // The status built at the third call still shows RUN_1: the run id shown in the status was not
  // cleared along with the state.
  EXPECT_EQ(calls[2].status.active_run_id, std::optional<std::string>("RUN_1"));
  EXPECT_EQ(hints.erp_configuration_version.load(), kNoPublishedVersion);
  EXPECT_FALSE(hints.goods_sync.load());
  // The new session publishes the inventory again although it did not change.
  ASSERT_EQ(published.size(), 2u);
}

TEST_F(WorkerTest, HeartbeatHintsReachTheErpSyncAndAnAbsentVersionReadsAsNone) {
  auto first = heartbeat_only();
  first.heartbeat.erp_configuration_version = 7;
  // 2^63 + 5 does not fit a signed 64-bit value and must come back unchanged.
  first.heartbeat.order_review_mapping_version = (std::uint64_t{1} << 63) + 5;  // above the signed range
  first.heartbeat.erp_exports_pending = true;
  first.heartbeat.signals = {"GOODS_SYNC", "goods_sync", "OTHER"};
  auto second = heartbeat_only();
  second.heartbeat.erp_staging_configuration_version = 0;
  second.heartbeat.erp_exports_pending = false;
  second.heartbeat.signals = {"CUSTOMER_DOCUMENT_SYNC"};

  // The first step's hints are checked while the second cycle runs, that is, after the worker
  // applied them.
  script({[&](MachineAgentState&) -> CycleResult { return first; },
          [&](MachineAgentState&) -> CycleResult {
            EXPECT_EQ(hints.erp_configuration_version.load(), 7u);
            EXPECT_EQ(hints.order_review_mapping_version.load(), (std::uint64_t{1} << 63) + 5);
            // The first heartbeat set no staging version, so it reads as kNoPublishedVersion.
            EXPECT_EQ(hints.erp_staging_configuration_version.load(), kNoPublishedVersion);
            EXPECT_TRUE(hints.exports_pending.load());
            EXPECT_TRUE(hints.goods_sync.load());
            EXPECT_FALSE(hints.customer_document_sync.load());
            return second;
          }});
  run();
  ASSERT_EQ(calls.size(), 3u);
  // The second heartbeat omits these versions, so both fall back to kNoPublishedVersion, while its
  // staging version 0 stays a real 0, distinct from none.
  EXPECT_EQ(hints.erp_configuration_version.load(), kNoPublishedVersion);
  EXPECT_EQ(hints.order_review_mapping_version.load(), kNoPublishedVersion);
  EXPECT_EQ(hints.erp_staging_configuration_version.load(), 0u);
  // The worker only ever sets these; the sync threads take them.
  EXPECT_TRUE(hints.exports_pending.load());
  EXPECT_TRUE(hints.goods_sync.load());
  EXPECT_TRUE(hints.customer_document_sync.load());
}

TEST_F(WorkerTest, TheInventoryIsPublishedWhenItChangedAfterAFailureAndAfterAnAppliedPrinterRefresh) {
  // The catalogue is read before each cycle; the calls' inventory hashes below show it.
  const std::vector<PrinterQueueV1> one{usable_queue("Label")};
  const std::vector<PrinterQueueV1> two{usable_queue("Label"), usable_queue("Second")};
  host.catalog = one;
  publish_results = {false, true};
  // Trace: cycle 0 fails to publish one; cycle 1 retries and is accepted; cycle 2 sends nothing;
  // cycle 3 applies a refresh; cycle 4 sends one again; cycle 5 read one before its step changed
  // the catalogue; cycle 6 sends two.
  script({answer(heartbeat_only()),                                        // publish fails
          answer(heartbeat_only()),                                        // retried, accepted
          answer(heartbeat_only()),                                        // unchanged: nothing
          answer(acknowledged(DeviceCommandStatus::APPLIED, true)),        // refresh applied: forget
          answer(heartbeat_only()),                                        // published again
          [&](MachineAgentState&) -> CycleResult {                        // a new queue appears
            host.catalog = two;
            return heartbeat_only();
          },
          answer(heartbeat_only())});
  run();
  // The queue added during a cycle is published by the next one: a cycle publishes what it read.
  const std::vector<std::vector<PrinterQueueV1>> expected{one, one, one, two};
  EXPECT_EQ(published, expected);
  ASSERT_EQ(calls.size(), 8u);
  // The heartbeat's hash follows the catalogue read in the same cycle.
  EXPECT_EQ(calls[0].inventory_sha256, *printer_inventory_sha256(one));
  EXPECT_EQ(calls[6].inventory_sha256, *printer_inventory_sha256(two));
}

TEST_F(WorkerTest, AnUnreadableCatalogueIsTheEmptyInventoryAndAnUnreadableProfileReportsNoVersion) {
  // Both the catalogue (from SetUp) and the profile state fail in the first cycle.
  host.profile_state = fail(error_of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  script({answer(heartbeat_only()),
          [&](MachineAgentState&) -> CycleResult {
            host.profile_state = std::optional<std::uint32_t>{4};
            PrinterQueueV1 offline = usable_queue("Offline");
            offline.availability = PrinterAvailabilityV1::OFFLINE;
            host.catalog = std::vector<PrinterQueueV1>{usable_queue("Label"), offline};
            return heartbeat_only();
          }});
  run();
  ASSERT_EQ(calls.size(), 3u);
  // A failed catalogue counts as no queues: the hash of the empty list and a {0, 0} summary.
  EXPECT_EQ(calls[0].inventory_sha256, *printer_inventory_sha256({}));
  EXPECT_EQ(calls[0].inputs.printer_summary, (PrinterSummaryV1{0, 0}));
  EXPECT_FALSE(calls[0].inputs.applied_print_profile_version);
  // The step changed the host after the second call had read it, so the new version and summary
  // show at call 2.
  EXPECT_EQ(calls[2].inputs.applied_print_profile_version, std::optional<std::uint32_t>(4));
  // Label is available and Offline is not, hence {1, 1}.
  EXPECT_EQ(calls[2].inputs.printer_summary, (PrinterSummaryV1{1, 1}));
  EXPECT_EQ(calls[0].inputs.client_version, "0.1.20");
  EXPECT_EQ(calls[0].inputs.service_state, MiddlewareDeviceServiceState::RUNNING);
  // The renderer is not wired: not ready, but the template table's two keys are reported, and only the host
  // slot is filled.
  EXPECT_FALSE(calls[0].renderer_runtime.ready);
  ASSERT_EQ(calls[0].renderer_runtime.capabilities.size(), 2u);
  EXPECT_EQ(calls[0].renderer_runtime.capabilities[0].provider_code, "EMS");
  EXPECT_EQ(calls[0].renderer_runtime.capabilities[1].provider_code, "SF");
  EXPECT_TRUE(calls[0].only_host_wired);
}

TEST(PrinterSummary, CountsOnlyUsablePhysicalQueuesAsAvailable) {
  // Builds a queue from usable_queue with the given kind and availability, optionally emptied of
  // paper forms or resolutions.
  auto queue = [](PrinterQueueKindV1 kind, PrinterAvailabilityV1 availability, bool forms, bool resolutions) {
    PrinterQueueV1 q = usable_queue("q");
    q.kind = kind;
    q.availability = availability;
    if (!forms) q.paper_forms.clear();
    if (!resolutions) q.resolutions.clear();
    return q;
  };
  using K = PrinterQueueKindV1;
  using A = PrinterAvailabilityV1;
  // Only a PHYSICAL, AVAILABLE queue with at least one form and one resolution counts as
  // available; any one missing property moves it to the second count.
  const std::vector<std::pair<PrinterQueueV1, bool>> cases{
      {queue(K::PHYSICAL, A::AVAILABLE, true, true), true},   {queue(K::PHYSICAL, A::AVAILABLE, false, true), false},
      {queue(K::PHYSICAL, A::AVAILABLE, true, false), false}, {queue(K::PHYSICAL, A::PAUSED, true, true), false},
      {queue(K::NETWORK, A::AVAILABLE, true, true), false},   {queue(K::VIRTUAL, A::AVAILABLE, true, true), false},
  };
  for (const auto& [q, available] : cases) {
    const std::vector<PrinterQueueV1> one{q};
    // With one queue per case, the summary is {1, 0} when it counts as available and {0, 1}
    // otherwise.
    EXPECT_EQ(summarize_printers(one), available ? (PrinterSummaryV1{1, 0}) : (PrinterSummaryV1{0, 1}));
  }
}

TEST_F(WorkerTest, AnotherHolderOfTheCommandSessionKeepsTheWorkerWaitingWithStatusSeven) {
  // This process holds the lock first, so the worker cannot start its session.
  auto held = platform::NamedMutex::try_acquire(*lock_file);
  ASSERT_TRUE(held && *held);
  ServiceBackgroundStatusV1 while_held;
  on_sleep = [&] {
    // The lock is let go once 5 s have passed; the status is captured just before, while the
    // worker still waits.
    if (now - start >= 5s && (*held)->held()) {
      while_held = status.build_background_status();
      (*held)->release();
    }
  };
  script({[&](MachineAgentState&) -> CycleResult {
    // The worker now holds it: nobody else gets it.
    EXPECT_FALSE(another_process_can_lock(*lock_file));
    return heartbeat_only();
  }});
  run();
  EXPECT_EQ(while_held.status_code, kStatusWaitingForMaintenance);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(since_start(0), 6s);  // tried every 2 s: at 0, 2, 4 busy, at 6 free
  // The worker let go when it ended.
  EXPECT_TRUE(another_process_can_lock(*lock_file));
}

TEST_F(WorkerTest, ACommandSessionThatCannotBeCreatedShowsStatusEightAndBacksOff) {
  // Without a lock path the command session can never be created, so no cycle runs.
  lock_file.reset();
  on_sleep = [&] {
    // Dropping the flag at 40 s ends the worker in the middle of its 30 s wait.
    if (now - start >= 40s) flags.ready = false;
  };
  script({});
  run();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(status.build_background_status().status_code, kStatusLocalChannelError);
  // 1 + 2 + 4 + 8 + 16 s, then a 30 s sleep cut short when the flag dropped at 40 s.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(now - start), 40s);
}

TEST_F(WorkerTest, WithoutACapabilityTheWorkerShowsTheAuthorizationStatusAndLeavesTheSessionAlone) {
  // erp_sync is cleared and shipping_print is never set, so the worker has no capability and
  // idles.
  flags.erp_sync = false;
  authorization_outcome = kStatusDeviceRejected;
  bool free_while_idle = false;
  ServiceBackgroundStatusV1 idle_status;
  on_sleep = [&] {
    // Idle pauses of 500 ms are cut into steps of at most 200 ms, so the clock does land exactly
    // on 1500 ms.
    if (now - start == 1500ms) {
      idle_status = status.build_background_status();
      // While idle the worker holds no session, so another process can take the lock.
      free_while_idle = another_process_can_lock(*lock_file);
      flags.shipping_print = true;
    }
  };
  script({answer(heartbeat_only())});
  run();
  EXPECT_EQ(idle_status.status_code, kStatusDeviceRejected);
  EXPECT_TRUE(free_while_idle);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at - start, 1500ms);  // idles in 500 ms pauses; the flag is seen at the next look
}

TEST_F(WorkerTest, TheWorkerWaitsForTheFirstReadinessAndEndsWhenTheFlagDropsLater) {
  // The worker has to wait here before its first cycle.
  flags.ready = false;
  on_sleep = [&] {
    // The clock passes 10 s exactly because every sleep step is at most 200 ms.
    if (now - start == 10s) flags.ready = true;
  };
  script({[&](MachineAgentState&) -> CycleResult {
    // Clearing on_sleep keeps the ready flag from being set again in later sleeps.
    on_sleep = nullptr;
    flags.ready = false;  // the service stops: no waiting for readiness again
    return heartbeat_only();
  }});
  run();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(since_start(0), 10s);
  // The worker released the lock when it returned.
  EXPECT_TRUE(another_process_can_lock(*lock_file));
}

TEST_F(WorkerTest, AGrantedMaintenanceRequestFreesTheCommandSessionUntilItIsCancelled) {
  bool free_for_others = false;
  bool ready_shown = false;
  on_sleep = [&] {
    // The hook acts only once the worker shows maintenance_ready, that is, after it granted the
    // request.
    if (!status.build_background_status().maintenance_ready) return;
    ready_shown = true;
    free_for_others = another_process_can_lock(*lock_file);
    // Clearing the request lets the worker take the session back and resume cycling.
    status.clear_maintenance_request();  // the updater is done
  };
  script({[&](MachineAgentState&) -> CycleResult {
            // Recorded during the cycle, so the 30 s sleep after it is cut short.
            status.record_maintenance_request();
            return heartbeat_only(30);
          },
          [&](MachineAgentState&) -> CycleResult {
            // By the second cycle the worker holds the session again.
            EXPECT_FALSE(another_process_can_lock(*lock_file));
            return heartbeat_only();
          }});
  run();
  EXPECT_TRUE(ready_shown);
  EXPECT_TRUE(free_for_others);
  ASSERT_EQ(calls.size(), 3u);
  // The pending request cut the 30 s sleep short; the grant took one 200 ms pause.
  EXPECT_EQ(calls[1].at - calls[0].at, 200ms);
  EXPECT_FALSE(calls[1].status.maintenance_pending);
}

TEST_F(WorkerTest, MaintenanceIsRefusedWhileAPrintAttemptIsUnfinishedOrTheJournalCannotBeRead) {
  // Both passes share the fixture: the first leaves the unfinished attempt in the store, and the
  // second sets store_fails on top of it.
  for (const bool journal_unreadable : {false, true}) {
    SCOPED_TRACE(journal_unreadable ? "store fails" : "incomplete attempt");
    // Each pass starts with a fresh call list and script, and ready is set again because the
    // previous run ended with it dropped.
    calls.clear();
    if (journal_unreadable) {
      store_fails = true;
    } else {
      add_incomplete_print_attempt();
    }
    bool ever_ready = false;
    on_sleep = [&] { ever_ready = ever_ready || status.build_background_status().maintenance_ready; };
    flags.ready = true;
    script({[&](MachineAgentState&) -> CycleResult {
              status.record_maintenance_request();
              EXPECT_TRUE(status.build_background_status().maintenance_pending);
              return heartbeat_only(5);
            },
            answer(heartbeat_only())});
    const auto before = now;
    run();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(ever_ready);
    // Refused within one iteration: the request is gone, the session stayed and the next cycle ran at once.
    EXPECT_FALSE(calls[1].status.maintenance_pending);
    // The refusal came in the same iteration, so the next cycle ran at the same fake time with no
    // sleep in between.
    EXPECT_EQ(calls[1].at, calls[0].at);
    EXPECT_GE(calls[0].at, before);
  }
}

TEST_F(WorkerTest, ARepeatedRefusedRequestBuysOneEarlyCyclePerSleepAndAGrantStaysPrompt) {
  // A client that asks again at every 200 ms step while the journal cannot be read; from 7 s on it can, and the
  // next request is granted.
  store_fails = true;
  std::optional<Clock::time_point> granted_at;
  on_sleep = [&] {
    // The hook stops the worker at the first grant, so only the cycles before the grant are
    // recorded.
    if (now - calls.front().at >= 7s) store_fails = false;
    if (status.build_background_status().maintenance_ready) {
      granted_at = now;
      flags.ready = false;
      return;
    }
    status.record_maintenance_request();
  };
  script(std::vector<Step>(10, answer(heartbeat_only(5))));
  run();
  std::vector<Clock::duration> at;
  for (const auto& call : calls) at.push_back(call.at - calls.front().at);
  // The first request of each 5 s sleep is refused and the cycle runs at once; the rest of that sleep is slept.
  EXPECT_EQ(at, (std::vector<Clock::duration>{0ms, 200ms, 5000ms, 5200ms}));
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_FALSE(calls[i].status.maintenance_ready);
  ASSERT_TRUE(granted_at);
  // Once the journal can be read, the next request must be granted within 400 ms of the 7 s mark.
  EXPECT_LE(*granted_at - calls.front().at, 7s + 400ms);
}

TEST_F(WorkerTest, AMaintenanceRequestThatIsNeverCancelledExpiresAfterThreeHundredSeconds) {
  Clock::time_point requested_at;
  // The request is never cleared, so the worker waits in maintenance until it expires.
  script({[&](MachineAgentState&) -> CycleResult {
            status.record_maintenance_request();
            requested_at = now;
            return heartbeat_only(5);
          },
          answer(heartbeat_only())});
  run();
  ASSERT_EQ(calls.size(), 3u);
  // The next cycle comes no sooner than 300 s after the request and at most 400 ms later.
  EXPECT_GE(calls[1].at - requested_at, 300s);
  EXPECT_LE(calls[1].at - requested_at, 300s + 400ms);
  EXPECT_FALSE(calls[1].status.maintenance_pending);
  EXPECT_FALSE(calls[1].status.maintenance_ready);
}

TEST_F(WorkerTest, SleepingReturnsAtOnceWhenTheServiceStopsOrMaintenanceWaits) {
  const auto d = dependencies();
  // With nothing pending, the whole 2 s is slept.
  sleep_unless_maintenance(d, 2s);
  EXPECT_EQ(now - start, 2s);

  status.record_maintenance_request();
  // A pending request not yet granted returns without sleeping.
  sleep_unless_maintenance(d, 2s);
  EXPECT_EQ(now - start, 2s);  // pending and not yet granted

  // Once granted, the worker sleeps the time asked.
  status.mark_maintenance_ready();
  sleep_unless_maintenance(d, 1s);
  EXPECT_EQ(now - start, 3s);  // granted: the worker sleeps as asked

  // With the service stopping, no time passes.
  flags.ready = false;
  sleep_unless_maintenance(d, 5s);
  EXPECT_EQ(now - start, 3s);
}

TEST_F(WorkerTest, AWokenSleepTakesLongStepsAndStillEndsAfterTheStepInWhichMaintenanceWasAsked) {
  struct Case {
    const char* name;
    bool request_in_first_step;
    std::vector<std::chrono::milliseconds> steps;
    bool cut_short;
  };
  const Case cases[] = {
      {"nothing asked", false, {5s, 5s, 2s}, false},
      {"maintenance asked", true, {5s}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status.clear_maintenance_request();
    auto d = dependencies();
    // Raises the largest step to 5 s, so 12 s is slept as 5, 5 and 2.
    d.longest_sleep_step = 5s;
    std::vector<std::chrono::milliseconds> steps;
    // Replaces the fixture's sleep, so the 200 ms bound is not checked here.
    d.sleep = [&](std::chrono::milliseconds step) {
      steps.push_back(step);
      now += step;
      if (c.request_in_first_step && steps.size() == 1) status.record_maintenance_request();
    };
    // The return value is true when the sleep was cut short by a maintenance request.
    EXPECT_EQ(sleep_unless_maintenance(d, 12s), c.cut_short);
    EXPECT_EQ(steps, c.steps);
  }
}

TEST_F(WorkerTest, WithShippingPrintEachSuccessfulCycleServesThePrintChecks) {
  const std::string attempt = "attempt-aaaaaaaaaaaaaaaa";
  for (const bool shipping_print : {true, false}) {
    SCOPED_TRACE(shipping_print ? "SHIPPING_PRINT" : "no SHIPPING_PRINT");
    calls.clear();
    flags.ready = true;
    flags.shipping_print = shipping_print;
    // The print-check state is primed with one check and one NOT_OUTPUT answer, which must go out
    // first.
    status.clear_print_check_state();
    status.record_print_check_refresh(std::vector<ShippingPrintCheckV1>{testing::print_check(attempt, "SF-1")});
    status.record_print_check_answer(attempt, PrintCheckOutcomeV1::NOT_OUTPUT);
    testing::RecordingShippingOperations shipping;

    // Cycles at 0, 5, 10 and 15 s: the answer goes out in the first, which makes the list due; the next read
    // is 10 s later.
    script({answer(heartbeat_only(5)), answer(heartbeat_only(5)), answer(heartbeat_only(5)), answer(heartbeat_only(5))});
    auto d = dependencies();
    d.shipping = &shipping;
    run_machine_control_worker(d);

    ASSERT_EQ(calls.size(), 5u);
    if (shipping_print) {
      EXPECT_EQ(shipping.calls(), (std::vector<std::string>{"resolve_print_check " + attempt + " NOT_OUTPUT",
                                                            "list_print_checks", "list_print_checks"}));
      // Every shipping call carries the session of the first cycle.
      for (const auto& session : shipping.sessions()) EXPECT_EQ(session, calls[0].bridge_session_id);
    } else {
      // Without the capability nothing is sent, and what the desktop program was shown is withdrawn.
      EXPECT_EQ(shipping.calls(), std::vector<std::string>{});
      // Without SHIPPING_PRINT the primed check is removed from the status, so the total reads 0.
      EXPECT_EQ(status.build_background_status().print_check_total, 0u);
    }
  }
}

TEST_F(WorkerTest, UnfinishedPrintAttemptsAreReconciledUnderTheSessionBeforeEveryCycle) {
  // What happened, in order: "reconcile <session>" or "cycle <session>".
  std::vector<std::string> order;
  script({[&](MachineAgentState& state) -> CycleResult {
            order.push_back("cycle " + state.bridge_session_id);
            return heartbeat_only();
          },
          [&](MachineAgentState& state) -> CycleResult {
            order.push_back("cycle " + state.bridge_session_id);
            // The generation bump renews the session, so the reconcile after this cycle runs under
            // session-2.
            flags.configuration_generation.fetch_add(1);
            return heartbeat_only();
          },
          [&](MachineAgentState& state) -> CycleResult {
            order.push_back("cycle " + state.bridge_session_id);
            return fail(error_of(AgentErrorCode::BACKEND_UNAVAILABLE));
          }});
  auto d = dependencies();
  // Reconciliation is logged into the same list as the cycles, so the order between them can be
  // checked.
  d.reconcile_print_attempts = [&](std::string_view session) { order.push_back("reconcile " + std::string(session)); };
  run_machine_control_worker(d);
  // The last reconcile belongs to the cycle that found the script empty and stopped the worker.
  EXPECT_EQ(order, (std::vector<std::string>{"reconcile session-1", "cycle session-1", "reconcile session-1",
                                             "cycle session-1", "reconcile session-2", "cycle session-2",
                                             "reconcile session-2"}));
}

TEST_F(WorkerTest, NothingIsReconciledWhileTheWorkerIdlesWithoutACapabilityOrGrantsMaintenance) {
  flags.erp_sync = false;
  int reconciled = 0;
  on_sleep = [&] {
    // A maintenance request is made and cleared while the worker idles without a capability.
    if (now - start == 1s) status.record_maintenance_request();
    if (now - start == 2s) status.clear_maintenance_request();
    if (now - start == 3s) {
      EXPECT_EQ(reconciled, 0);
      flags.ready = false;
    }
  };
  auto d = dependencies();
  d.reconcile_print_attempts = [&](std::string_view) { ++reconciled; };
  run_machine_control_worker(d);
  EXPECT_EQ(reconciled, 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(WorkerTest, DeliveredFailureReportsAreTakenOnlyWhileADeviceIsAuthorized) {
  // Two reports for different devices are queued before the worker starts.
  DeliveredFailureReportQueue delivered;
  delivered.add({"device-1", "SHIP_1"});
  delivered.add({"device-2", "SHIP_2"});
  std::size_t left_while_unauthorized = 99;
  script({[&](MachineAgentState&) -> CycleResult {
            // No device is authorized yet: the reports wait.
            left_while_unauthorized = delivered.take_all().size();
            delivered.add({"device-1", "SHIP_1"});
            delivered.add({"device-2", "SHIP_2"});
            // From here device-1 is the authorized device, so the next iteration takes the queue.
            EXPECT_TRUE(authorization.with_lock(
                [](DeviceAuthorizationContext& context) { context.device_unique_id = "device-1"; }));
            return heartbeat_only();
          },
          [&](MachineAgentState&) -> CycleResult {
            // Both were taken at the top of this iteration, the other device's one dropped with them.
            EXPECT_TRUE(delivered.take_all().empty());
            return heartbeat_only();
          }});
  auto d = dependencies();
  d.delivered_failures = &delivered;
  run_machine_control_worker(d);
  EXPECT_EQ(left_while_unauthorized, 2u);
  // Two scripted cycles plus the one that ends the worker.
  EXPECT_EQ(calls.size(), 3u);
}

TEST(BridgeSessionId, FollowsTheUuidLayoutFromTimeProcessAndCounter) {
  // hi = (c >> 41) ^ p ^ (t >> 64), lo = (c << 23) ^ low 64 bits of t; then the version and variant bits.
  const std::uint64_t c = (std::uint64_t{3} << 41) | 1;
  // At index 14 the leading 7 of hi's third group is replaced by the version digit 4; lo's leading
  // 9 already lies in the variant range 8 to b, so it stands.
  const std::string id = bridge_session_id_of(0x1122334455667788ULL, 0x99aabbccddeeff00ULL, 0x01020304u, c);
  // hi = 3 ^ 0x01020304 ^ 0x1122334455667788 = 0x112233445464748f
  // lo = 0x800000 ^ 0x99aabbccddeeff00 = 0x99aabbccdd6eff00
  EXPECT_EQ(id, "11223344-5464-448f-99aa-bbccdd6eff00");
  // With every input zero, only the version and variant bits are set.
  EXPECT_EQ(bridge_session_id_of(0, 0, 0, 0), "00000000-0000-4000-8000-000000000000");
}

TEST(BridgeSessionId, TwoIdsDifferAndCarryTheVersionAndVariantDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // Each fresh id must be 36 characters long, carry the version digit at index 14 and a variant
    // digit at index 19, and be unlike all the ids before it.
    const std::string id = new_bridge_session_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  // Same nanosecond, same process: the counter alone keeps them apart.
  EXPECT_NE(bridge_session_id_of(0, 5, 7, 0), bridge_session_id_of(0, 5, 7, 1));
}

TEST(CurrentDeviceAuthorization, CopiesTheCachedDeviceOrSaysWhyNot) {
  AuthorizationState state;
  // No device is cached yet, so the call fails with CONFIGURATION_MISSING.
  auto none = current_device_authorization(state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, AgentErrorCode::CONFIGURATION_MISSING);

  (void)state.with_lock([](DeviceAuthorizationContext& c) { c.device_unique_id = "device-7"; });
  auto device = current_device_authorization(state);
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, "device-7");

  // A holder that throws inside with_lock leaves the state unusable; the exception is swallowed
  // here so the next call can be checked.
  try {
    (void)state.with_lock([](DeviceAuthorizationContext&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  auto broken = current_device_authorization(state);
  ASSERT_FALSE(broken);
  // After the throwing holder, reads fail with LOCAL_CONFIGURATION_FAILED rather than returning
  // the cached device.
  EXPECT_EQ(broken.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  EXPECT_FALSE(control_pipe_idle_stop_requested());
}


// With printing wired and a run active, the worker runs one round per cycle: the round's waiting reason becomes the
// next heartbeat's autoWaiting, and the worker sleeps the run's 2 s instead of the heartbeat's 30 s.
TEST_F(WorkerTest, AnActiveRunReportsWhyItWaitsAndIsCalledAgainAtItsOwnDelay) {
  flags.shipping_print = true;
  testing::RecordingShippingOperations shipping;
  // With no print profile no queue is probed, so this backend is never asked anything.
  const windows::CupsPrinterBackend never_asked;  // no profile: no queue is probed
  // The round never reaches the journal without a ready target.
  struct NoJournal final : shipping::PrintRecoveryJournal {
    // Reads find nothing, and creating or moving a record fails, so a round that wrote to the
    // journal would show up as an error.
    Result<std::optional<PrintAttemptRecoveryRecordV1>, AgentError> get(std::string_view) const override {
      return std::optional<PrintAttemptRecoveryRecordV1>{};
    }
    Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete() const override {
      return std::vector<PrintAttemptRecoveryRecordV1>{};
    }
    Result<void, AgentError> create(const PrintAttemptRecoveryRecordV1&) const override {
      return fail(error_of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    }
    Result<void, AgentError> transition(PrintAttemptRecoveryPhaseV1, const PrintAttemptRecoveryRecordV1&) const override {
      return fail(error_of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
    }
  };
  const PrintingServices services{
      shipping, never_asked,
      [](std::string_view) -> std::unique_ptr<shipping::PrintRecoveryJournal> { return std::make_unique<NoJournal>(); },
      {}, {}};
  printing = &services;
  // Wiring a renderer makes renderer_runtime ready, and filling printing means the slots are no
  // longer only the host.
  open_renderer = [] { return render::renderer_bind(render::testing::test_font_path()); };
  std::optional<AutoPrintWaitingV1> seen;
  script({[](MachineAgentState& state) {
            // An active run makes the next sleep the run's 2 s rather than the heartbeat's 30 s.
            state.active_run_id = "01HZY3K8D2W6Q9V5T7R4N0M1RA";
            return CycleResult(heartbeat_only(30));
          },
          [&](MachineAgentState& state) {
            // The round ran between the two cycles, so the waiting reason it set is in the state
            // here.
            seen = state.auto_waiting;
            state.active_run_id.reset();  // STOP_AUTO
            return CycleResult(heartbeat_only(30));
          },
          [&](MachineAgentState& state) {
            EXPECT_FALSE(state.auto_waiting) << "a stopped run waits for nothing";
            return CycleResult(heartbeat_only(30));
          }});
  run();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_TRUE(calls[0].renderer_runtime.ready);
  EXPECT_FALSE(calls[0].only_host_wired);
  ASSERT_TRUE(seen);
  // No print profile exists, so the round waits for configuration.
  EXPECT_EQ(seen->reason, AutoPrintWaitingReasonV1::CONFIGURATION_MISSING);
  EXPECT_EQ(gap(1), 2s);
  // Once the run is stopped, the worker sleeps the heartbeat's 30 s again.
  EXPECT_EQ(gap(2), 30s);
  EXPECT_TRUE(shipping.calls().empty()) << "no account was asked for while no target was ready";
}

}  // namespace
}  // namespace brenvia::service
