/*
 * Drives run_machine_agent_cycle against recording ops whose claim, acknowledgement and heartbeat
 * answers each test scripts, checking what one cycle sends, runs and remembers. Each cycle sends
 * the heartbeat, applies any stop request it returned, claims, and accepts at most one item: an
 * unreadable or conflicting item is rejected, refused or dropped, while a readable one runs
 * through the handlers and host and its acknowledgement is remembered by command id even when
 * sending it fails. MachineAgentState carries the bridge session, the active run, the last 128
 * stopped runs and the command memory across cycles, evicting the oldest id beyond 128. Repeats of
 * a remembered id resend the same acknowledgement without running again.
 */
#include "machine_control/machine_agent_cycle.hpp"

#include "claimed_command_test_support.hpp"
#include "machine_control_test_support.hpp"

#include "agent-json/codec.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvia::service::testing {
namespace {

using Kind = MiddlewareDeviceCommandKind;
using Code = AgentErrorCode;

// The bridge session every CycleRig's state starts with, carried by each heartbeat and
// acknowledgement body.
constexpr std::string_view kSession = "bridge-session-1";

// The worker's side of a cycle: its state, the recording ops with a claim queue the test fills, the host, and the
// service events the cycle reports.
struct CycleRig {
  // Installs default answers; tests replace any of the ops' handlers after construction.
  CycleRig() {
    ops.on_claim = [this](const MiddlewareDeviceCommandClaimInV1&) -> Result<MiddlewareDeviceCommandClaimOutV1, AgentError> {
      // An empty queue gives an empty claim reply, so extra cycles only heartbeat.
      if (claims.empty()) return MiddlewareDeviceCommandClaimOutV1{};
      auto next = std::move(claims.front());
      claims.pop_front();
      return next;
    };
    // The cloud takes every acknowledgement with the status it was given.
    ops.on_ack = [this](std::string_view id, const MiddlewareDeviceCommandAckInV1& ack)
        -> Result<MiddlewareDeviceCommandAckOutV1, AgentError> {
      // A set ack_failure fails exactly one acknowledgement and clears itself, so the next one
      // goes through.
      if (ack_failure) {
        auto error = *ack_failure;
        ack_failure.reset();
        return fail(std::move(error));
      }
      // Indexed by the integer value of ack.result, so the reply mirrors the sent result in this
      // order unless ack_status overrides it.
      static constexpr DeviceCommandStatus kStatus[] = {DeviceCommandStatus::APPLIED, DeviceCommandStatus::REJECTED,
                                                        DeviceCommandStatus::RESULT_UNKNOWN};
      return MiddlewareDeviceCommandAckOutV1{std::string(id), ack_status.value_or(kStatus[static_cast<int>(ack.result)]),
                                             "OK", "2026-12-14T08:00:01Z"};
    };
    ops.on_heartbeat = [this](const MiddlewareDeviceHeartbeatInV1&) -> Result<MiddlewareDeviceHeartbeatOutV1, AgentError> {
      MiddlewareDeviceHeartbeatOutV1 reply;
      reply.heartbeat_interval_seconds = 5;
      // std::exchange hands a set stop request to one heartbeat only and clears it.
      reply.stop_requested_run_id = std::exchange(stop_request, std::nullopt);
      return reply;
    };
    // Every revision read succeeds and echoes the asked version.
    ops.on_read_print_profile_revision = [](std::string_view, std::uint32_t version)
        -> Result<DevicePrintProfileRevisionV1, AgentError> {
      DevicePrintProfileRevisionV1 revision;
      revision.revision_version = version;
      return revision;
    };
  }

  void queue(std::string items_json) { claims.push_back(claim_reply(items_json)); }
  // The default expected run "null" is the JSON literal for no expected run.
  void queue_item(std::string_view id, Kind kind, std::string_view payload, std::string_view expected = "null") {
    queue(claim_item_json(id, kind, payload, expected));
  }
  // The sink keeps each event together with its detail.
  Result<MachineAgentCycleOutcome, AgentError> cycle() {
    return run_machine_agent_cycle(state, ops, handlers, facts,
                                   [this](std::string_view event, std::string_view detail) {
                                     events.emplace_back(std::string(event), std::string(detail));
                                   });
  }
  // Each acknowledgement as its command id followed by the serialized request, so repeats can be
  // compared byte for byte.
  std::vector<std::string> ack_texts() const {
    std::vector<std::string> texts;
    for (const auto& ack : ops.acks()) texts.push_back(ack.command_id + " " + json::to_json(ack.request).value());
    return texts;
  }
  std::size_t count_calls(std::string_view prefix) const {
    std::size_t n = 0;
    // starts_with adds 0 or 1 to the count.
    for (const auto& call : ops.calls()) n += call.starts_with(prefix);
    return n;
  }

  MachineAgentState state{std::string(kSession)};
  RecordingMachineAgentOps ops;
  FakeMachineControlHost host;
  CommandHandlers handlers{LabelRendererRuntimeV1{}, &host};
  HeartbeatFacts facts;
  std::deque<MiddlewareDeviceCommandClaimOutV1> claims;
  std::optional<std::string> stop_request;
  std::optional<AgentError> ack_failure;
  std::optional<DeviceCommandStatus> ack_status;  // the cloud's answer regardless of the result
  std::vector<std::pair<std::string, std::string>> events;
};

// ---- heartbeat and stop request ----

TEST(MachineAgentCycle, HeartbeatCarriesTheSessionAndTheRun) {
  CycleRig rig;
  rig.facts.applied_print_profile_version = 0;
  rig.facts.printer_summary = {3, 1};
  // A renderer runtime that is not ready still goes into the heartbeat as given.
  rig.handlers.renderer_runtime = LabelRendererRuntimeV1{false, {LabelPdfPreviewRendererKeyV1{"SF", "T1", "76x130", 1, 1, 1}}};
  rig.state.printer_inventory_sha256 = std::string(64, 'a');
  // A waiting reason is set; it only reaches the heartbeat while a run is active.
  rig.state.auto_waiting = AutoPrintWaitingV1{AutoPrintWaitingReasonV1::CONFIGURATION_MISSING, {}};

  // One cycle without a run and one with R1, so the two heartbeats show both auto states.
  ASSERT_TRUE(rig.cycle());
  rig.state.active_run_id = "R1";
  ASSERT_TRUE(rig.cycle());

  const auto beats = rig.ops.heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].bridge_session_id, kSession);
  EXPECT_EQ(beats[0].bridge_version, "0.1.20");
  EXPECT_EQ(beats[0].service_state, MiddlewareDeviceServiceState::RUNNING);
  EXPECT_EQ(beats[0].applied_print_profile_version, 0u);
  EXPECT_EQ(beats[0].printer_summary, (PrinterSummaryV1{3, 1}));
  EXPECT_EQ(beats[0].label_renderer, rig.handlers.renderer_runtime);
  EXPECT_EQ(beats[0].printer_inventory_sha256, std::string(64, 'a'));
  // Without a run: stopped, and the waiting reason is not the cloud's business.
  EXPECT_EQ(beats[0].auto_state, MiddlewareDeviceAutoState::STOPPED);
  EXPECT_FALSE(beats[0].auto_run_id);
  EXPECT_FALSE(beats[0].auto_waiting);
  EXPECT_EQ(beats[1].auto_state, MiddlewareDeviceAutoState::RUNNING);
  EXPECT_EQ(beats[1].auto_run_id, "R1");
  EXPECT_EQ(beats[1].auto_waiting, rig.state.auto_waiting);
  // The renderer member stays in the body even when the renderer is not ready.
  EXPECT_NE(json::to_json(beats[0])->find("\"labelRenderer\""), std::string::npos);
  EXPECT_EQ(rig.ops.claims().front(), (MiddlewareDeviceCommandClaimInV1{std::string(kSession), 1}));
}

TEST(MachineAgentCycle, StopRequestEndsTheRunBeforeTheClaim) {
  CycleRig rig;
  rig.state.active_run_id = "R1";
  rig.stop_request = "R1";
  // The cloud's STOP_AUTO for the same run, claimed in the same cycle, is then a stop already done.
  rig.queue_item("C1", Kind::STOP_AUTO, "{}", "\"R1\"");
  // The acknowledgement names R1 as its run even though the run had already ended during the
  // heartbeat.
  auto outcome = rig.cycle();
  ASSERT_TRUE(outcome) << agent_error_code_text(outcome.error().code);
  EXPECT_FALSE(rig.state.active_run_id);
  EXPECT_EQ(rig.state.stopped_run_ids, std::deque<std::string>{"R1"});
  ASSERT_TRUE(outcome->acknowledged);
  EXPECT_EQ(outcome->acknowledged->status, DeviceCommandStatus::APPLIED);
  EXPECT_EQ(rig.ops.acks().front().request.run_id, "R1");

  // The next heartbeat no longer reports the ended run.
  ASSERT_TRUE(rig.cycle());
  const auto next = rig.ops.heartbeats().back();
  EXPECT_EQ(next.auto_state, MiddlewareDeviceAutoState::STOPPED);
  EXPECT_FALSE(next.auto_run_id);
}

TEST(MachineAgentCycle, StopRequestForAnotherRunChangesNothing) {
  // The match is exact: a trailing space or a different case names another run.
  for (const std::string other : {"R2", "R1 ", "r1"}) {
    MachineAgentState state{"s"};
    state.active_run_id = "R1";
    apply_stop_request(state, other);
    EXPECT_EQ(state.active_run_id, "R1") << other;
    EXPECT_TRUE(state.stopped_run_ids.empty());
  }
  MachineAgentState idle{"s"};
  // With no active run the stop request is not remembered at all.
  apply_stop_request(idle, std::string("R1"));
  EXPECT_TRUE(idle.stopped_run_ids.empty());
}

TEST(MachineAgentCycle, StoppedRunsKeepTheLast128WithoutRepeats) {
  MachineAgentState state{"s"};
  // Fills the 128 places with R0 to R127, oldest at the front.
  for (int i = 0; i < 128; ++i) remember_stopped_run(state, "R" + std::to_string(i));
  remember_stopped_run(state, "R0");  // already there: nothing moves
  EXPECT_EQ(state.stopped_run_ids.size(), 128u);
  EXPECT_EQ(state.stopped_run_ids.front(), "R0");
  // A new id evicts the oldest, R0, so R1 moves to the front.
  remember_stopped_run(state, "R128");
  EXPECT_EQ(state.stopped_run_ids.size(), 128u);
  EXPECT_EQ(state.stopped_run_ids.front(), "R1");
  EXPECT_EQ(state.stopped_run_ids.back(), "R128");
}

// ---- failures of the cloud steps ----

TEST(MachineAgentCycle, HeartbeatFailureEndsTheCycleBeforeTheClaim) {
  CycleRig rig;
  rig.ops.on_heartbeat = [](const auto&) -> Result<MiddlewareDeviceHeartbeatOutV1, AgentError> {
    return fail(AgentError::of(Code::AUTHORIZATION_REJECTED));
  };
  auto outcome = rig.cycle();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, Code::AUTHORIZATION_REJECTED);
  // Only the heartbeat was attempted; a failed heartbeat never reaches the claim.
  EXPECT_EQ(rig.ops.calls(), std::vector<std::string>{"send_heartbeat"});
}

TEST(MachineAgentCycle, ClaimFailureKeepsTheStopRequestApplied) {
  CycleRig rig;
  rig.state.active_run_id = "R1";
  rig.stop_request = "R1";
  rig.ops.on_claim = [](const auto&) -> Result<MiddlewareDeviceCommandClaimOutV1, AgentError> {
    return fail(AgentError::of(Code::BACKEND_UNAVAILABLE));
  };
  auto outcome = rig.cycle();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, Code::BACKEND_UNAVAILABLE);
  // The stop was applied during the heartbeat, so the claim's failure does not restore the run.
  EXPECT_FALSE(rig.state.active_run_id);
}

TEST(MachineAgentCycle, ClaimsOfMoreThanOneItemRunNothing) {
  const std::string good = claim_item_json("C1", Kind::MANUAL_SYNC, "{}");
  const std::string unreadable = claim_item_json("C2", Kind::APPLY_PRINT_PROFILE, R"({"revisionVersion":-1})");
  const std::string no_id = R"({"requestId":"Q","kind":"MANUAL_SYNC","payload":{}})";
  // Two items fail the cycle whatever their readability, before any is run, remembered or
  // reported.
  for (const std::string& items : {good + "," + claim_item_json("C3", Kind::MANUAL_SYNC, "{}"), good + "," + unreadable,
                                   good + "," + no_id, unreadable + "," + no_id, no_id + "," + no_id}) {
    CycleRig rig;
    rig.queue(items);
    auto outcome = rig.cycle();
    ASSERT_FALSE(outcome) << items;
    EXPECT_EQ(outcome.error().code, Code::INVALID_SERVER_RESPONSE);
    EXPECT_EQ(rig.ops.calls(), (std::vector<std::string>{"send_heartbeat", "claim_commands"})) << items;
    EXPECT_TRUE(rig.state.command_results.empty());
    EXPECT_TRUE(rig.events.empty());
  }
}

TEST(MachineAgentCycle, EmptyClaimGivesTheHeartbeatOnly) {
  CycleRig rig;
  auto outcome = rig.cycle();
  ASSERT_TRUE(outcome);
  // The interval is the one the scripted heartbeat answered with.
  EXPECT_EQ(outcome->heartbeat.heartbeat_interval_seconds, 5u);
  EXPECT_FALSE(outcome->acknowledged);
  EXPECT_FALSE(outcome->refreshed_printers_applied);
}

// ---- items that cannot be read ----

TEST(MachineAgentCycle, UnreadableItemIsRejectedRememberedAndNeverRun) {
  CycleRig rig;
  const std::string unreadable = claim_item_json("C-7", Kind::APPLY_PRINT_PROFILE, R"({"revisionVersion":-1})");
  rig.queue(unreadable);
  rig.ack_failure = AgentError::of(Code::BACKEND_UNAVAILABLE);  // the first acknowledgement is lost
  rig.queue(unreadable);
  rig.queue(claim_item_json("C-8", Kind::MANUAL_SYNC, R"({"sourceKey":"notASource"})"));

  // Cycle one rejects C-7 but loses the acknowledgement; cycle two resends the same rejected body
  // from memory; cycle three rejects C-8, whose unknown source key makes it unreadable.
  ASSERT_FALSE(rig.cycle());
  auto again = rig.cycle();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->acknowledged);
  EXPECT_EQ(again->acknowledged->status, DeviceCommandStatus::REJECTED);
  ASSERT_TRUE(rig.cycle());

  const std::string body = R"({"bridgeSessionId":"bridge-session-1","result":"REJECTED","runId":null,)"
                           R"("appliedVersion":null,"errorCode":"INVALID_SERVER_RESPONSE"})";
  EXPECT_EQ(rig.ack_texts(), (std::vector<std::string>{"C-7 " + body, "C-7 " + body, "C-8 " + body}));
  // Neither command reached an operation or a revision read.
  EXPECT_EQ(rig.count_calls("request_"), 0u);
  EXPECT_EQ(rig.count_calls("read_print_profile_revision"), 0u);
  EXPECT_TRUE(rig.events.empty());
  // Rejected ids are remembered like ones that ran, in claim order.
  EXPECT_EQ(rig.state.command_order, (std::deque<std::string>{"C-7", "C-8"}));
}

TEST(MachineAgentCycle, ReadableClaimOfAnIdRememberedAsUnreadableIsAConflict) {
  CycleRig rig;
  rig.queue(claim_item_json("C-7", Kind::MANUAL_SYNC, R"({"sourceKey":"notASource"})"));
  rig.queue_item("C-7", Kind::MANUAL_SYNC, "{}");
  // C-7 is remembered as unreadable; its readable return is refused with no second acknowledgement
  // and no manual sync.
  ASSERT_TRUE(rig.cycle());
  auto conflict = rig.cycle();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, Code::INVALID_SERVER_RESPONSE);
  EXPECT_EQ(rig.ops.acks().size(), 1u);
  EXPECT_EQ(rig.count_calls("request_manual_sync"), 0u);

  // And the other way round: a readable command coming back unreadable.
  rig.queue_item("C-9", Kind::MANUAL_SYNC, "{}");
  rig.queue(claim_item_json("C-9", Kind::MANUAL_SYNC, R"({"sourceKey":"notASource"})"));
  ASSERT_TRUE(rig.cycle());
  ASSERT_FALSE(rig.cycle());
  EXPECT_EQ(rig.ops.acks().size(), 2u);
}

TEST(MachineAgentCycle, ItemsThatCannotBeAcknowledgedAreDroppedWithOneEvent) {
  const struct {
    std::string name;
    std::string item;
    std::string detail_part;
  } cases[] = {
      {"no commandId", R"({"requestId":"Q","kind":"MANUAL_SYNC","payload":{}})", "without a readable commandId"},
      {"commandId not text", R"({"commandId":7,"kind":"MANUAL_SYNC"})", "without a readable commandId"},
      {"unreadable, id with a slash", claim_item_json("C/1", Kind::TEST_BATCH, "7"), "C/1"},
      {"unreadable, id too long", claim_item_json(std::string(65, 'C'), Kind::TEST_BATCH, "7"), std::string(65, 'C')},
      {"readable, id with an underscore", claim_item_json("C_1", Kind::MANUAL_SYNC, "{}"), "MANUAL_SYNC"},
      {"readable, empty id", claim_item_json("", Kind::MANUAL_SYNC, "{}"), "unacknowledgeable"},
  };
  // Every case lacks an id the cycle will acknowledge: missing, not text, with a slash or
  // underscore, 65 characters long, or empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    rig.queue(c.item);
    auto outcome = rig.cycle();
    // The cycle still succeeds: nothing is acknowledged, run or remembered, and one event explains
    // the drop.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->acknowledged);
    EXPECT_EQ(rig.ops.calls(), (std::vector<std::string>{"send_heartbeat", "claim_commands"}));
    EXPECT_TRUE(rig.state.command_results.empty());
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].first, kClaimedCommandDroppedEvent);
    EXPECT_NE(rig.events[0].second.find(c.detail_part), std::string::npos) << rig.events[0].second;
  }
}

TEST(MachineAgentCycle, ADroppedCommandIsRecordedOncePerCommandIdAndBridgeSession) {
  const std::string no_id = R"({"requestId":"Q","kind":"MANUAL_SYNC","payload":{}})";
  CycleRig rig;
  // The cloud hands out the same undeliverable items cycle after cycle.
  for (const auto& item : {claim_item_json("C/1", Kind::TEST_BATCH, "7"), claim_item_json("C/1", Kind::TEST_BATCH, "7"),
                           no_id, claim_item_json("C_2", Kind::MANUAL_SYNC, "{}"), no_id,
                           claim_item_json("C_2", Kind::MANUAL_SYNC, "{}"), claim_item_json("C/1", Kind::TEST_BATCH, "7")}) {
    // Seven cycles over three distinct undeliverable items give three events, for C/1, the missing
    // id and C_2, each recorded only the first time.
    rig.queue(item);
    ASSERT_TRUE(rig.cycle());
  }
  std::vector<std::string> details;
  for (const auto& event : rig.events) details.push_back(event.second);
  ASSERT_EQ(details.size(), 3u);
  EXPECT_NE(details[0].find("C/1"), std::string::npos);
  EXPECT_NE(details[1].find("without a readable commandId"), std::string::npos);
  EXPECT_NE(details[2].find("C_2"), std::string::npos);

  // A new bridge session has forgotten them.
  rig.state = MachineAgentState("bridge-session-2");
  rig.queue(claim_item_json("C/1", Kind::TEST_BATCH, "7"));
  ASSERT_TRUE(rig.cycle());
  EXPECT_EQ(rig.events.size(), 4u);
}

TEST(MachineAgentCycle, DroppedItemWithoutEventSinkIsStillDropped) {
  CycleRig rig;
  rig.queue(R"({"requestId":"Q","kind":"MANUAL_SYNC","payload":{}})");
  // An empty event sink: the item is still dropped and the cycle still succeeds.
  auto outcome = run_machine_agent_cycle(rig.state, rig.ops, rig.handlers, rig.facts, {});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->acknowledged);
}

// ---- diagnostics ----

TEST(MachineAgentCycle, DiagnosticsRunDirectlyAndAreNeverAcknowledged) {
  const std::string read_payload = R"({"filter":{},"page":1,"pageSize":20})";
  const struct {
    std::string name;
    Kind kind;
    std::string payload;
    std::string expected_run;
    std::vector<std::string> calls;
  } cases[] = {
      {"read", Kind::READ_DIAGNOSTICS, read_payload, "null", {"read_diagnostics C1"}},
      {"package", Kind::GENERATE_DIAGNOSTIC_PACKAGE, R"({"scope":"RECENT_24_HOURS"})", "null",
       {"generate_diagnostic_package C1"}},
      {"read with an expected run", Kind::READ_DIAGNOSTICS, read_payload, "\"R1\"", {}},
      {"package with an expected run", Kind::GENERATE_DIAGNOSTIC_PACKAGE, R"({"scope":"RECENT_24_HOURS"})", "\"R1\"",
       {}},
      {"read with a package payload", Kind::READ_DIAGNOSTICS, R"({"scope":"RECENT_24_HOURS"})", "null", {}},
      {"package with an empty payload", Kind::GENERATE_DIAGNOSTIC_PACKAGE, "{}", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    // A failing diagnostics operation does not fail the cycle.
    rig.ops.on_read_diagnostics = [](auto, const auto&) -> Result<void, AgentError> {
      return fail(AgentError::of(Code::BACKEND_UNAVAILABLE));
    };
    // Diagnostics with an expected run or the other kind's payload call nothing; valid ones call
    // their operation with the command id, and none is acknowledged or remembered.
    rig.queue_item("C1", c.kind, c.payload, c.expected_run);
    auto outcome = rig.cycle();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->acknowledged);
    std::vector<std::string> expected{"send_heartbeat", "claim_commands"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(rig.ops.calls(), expected);
    EXPECT_TRUE(rig.state.command_results.empty());
  }
}

// ---- the command memory ----

TEST(CommandMemory, RepeatIsAnsweredFromMemoryWithTheSameBody) {
  CycleRig rig;
  rig.queue_item("C1", Kind::MANUAL_SYNC, "{}");
  rig.queue_item("C1", Kind::MANUAL_SYNC, "{}");
  // The second cycle sees C1 again and answers from memory: one manual sync, two identical
  // acknowledgements.
  ASSERT_TRUE(rig.cycle());
  auto repeat = rig.cycle();
  ASSERT_TRUE(repeat);
  ASSERT_TRUE(repeat->acknowledged);
  EXPECT_EQ(rig.count_calls("request_manual_sync"), 1u);
  const auto acks = rig.ack_texts();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0], acks[1]);
}

TEST(CommandMemory, LostAcknowledgementIsResentWithoutRunningAgain) {
  CycleRig rig;
  rig.queue_item("C1", Kind::MANUAL_SYNC, "{}");
  rig.queue_item("C1", Kind::MANUAL_SYNC, "{}");
  rig.ack_failure = AgentError::of(Code::BACKEND_UNAVAILABLE);
  // The lost acknowledgement fails the cycle after the manual sync ran and its result was
  // remembered.
  auto lost = rig.cycle();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, Code::BACKEND_UNAVAILABLE);
  ASSERT_TRUE(rig.cycle());
  EXPECT_EQ(rig.count_calls("request_manual_sync"), 1u);
  const auto acks = rig.ack_texts();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0], acks[1]);
}

TEST(CommandMemory, SameIdWithAnotherKindOrRunIsAConflict) {
  const struct {
    std::string name;
    Kind first_kind;
    std::string first_run;
    Kind repeat_kind;
    std::string repeat_run;
  } cases[] = {
      {"other kind", Kind::MANUAL_SYNC, "null", Kind::REFRESH_PRINTERS, "null"},
      {"expected run added", Kind::STOP_AUTO, "null", Kind::STOP_AUTO, "\"R1\""},
      {"expected run left out", Kind::STOP_AUTO, "\"R1\"", Kind::STOP_AUTO, "null"},
      {"expected run changed", Kind::STOP_AUTO, "\"R1\"", Kind::STOP_AUTO, "\"R3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    // Each pair reuses C1 with a different kind or expected run; the second is refused without a
    // new acknowledgement, a change to the remembered one, or a printer refresh.
    rig.queue_item("C1", c.first_kind, "{}", c.first_run);
    rig.queue_item("C1", c.repeat_kind, "{}", c.repeat_run);
    ASSERT_TRUE(rig.cycle());
    // Copied before the conflicting cycle so the remembered acknowledgement can be compared after
    // it.
    const auto remembered = rig.state.command_results.at("C1").acknowledgement;
    auto conflict = rig.cycle();
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code, Code::INVALID_SERVER_RESPONSE);
    EXPECT_EQ(rig.ops.acks().size(), 1u);
    EXPECT_EQ(rig.state.command_order, std::deque<std::string>{"C1"});
    EXPECT_EQ(rig.state.command_results.at("C1").acknowledgement, remembered);
    EXPECT_EQ(rig.count_calls("publish_printer_inventory"), 0u);
  }
}

TEST(CommandMemory, The129thCommandEvictsTheFirst) {
  CycleRig rig;
  // Trace: C1 to C129 fill the memory, and C129 evicts C1; C2 is still remembered and does not
  // run; C1 runs again as new and evicts C2, giving 130 manual syncs over 131 cycles.
  for (int i = 1; i <= 129; ++i) rig.queue_item("C" + std::to_string(i), Kind::MANUAL_SYNC, "{}");
  rig.queue_item("C2", Kind::MANUAL_SYNC, "{}");  // still remembered
  rig.queue_item("C1", Kind::MANUAL_SYNC, "{}");  // forgotten: runs again
  for (int i = 0; i < 131; ++i) ASSERT_TRUE(rig.cycle()) << i;
  EXPECT_EQ(rig.count_calls("request_manual_sync"), 130u);
  EXPECT_EQ(rig.state.command_results.size(), 128u);
  EXPECT_EQ(rig.state.command_order.size(), 128u);
  EXPECT_EQ(rig.state.command_order.back(), "C1");
  EXPECT_FALSE(rig.state.command_results.contains("C2"));  // pushed out by C1's return
  // The order deque and the results map stay in step: every remembered id has a result.
  for (const auto& id : rig.state.command_order) EXPECT_TRUE(rig.state.command_results.contains(id)) << id;
}

TEST(CommandMemory, ReplyNamingAnotherCommandFailsButTheOutcomeStays) {
  CycleRig rig;
  // The reply names C2 for C1's acknowledgement, so the cycle fails, but C1's result was
  // remembered before the reply came back.
  rig.ops.on_ack = [](std::string_view, const auto&) -> Result<MiddlewareDeviceCommandAckOutV1, AgentError> {
    return MiddlewareDeviceCommandAckOutV1{"C2", DeviceCommandStatus::APPLIED, "OK", "T"};
  };
  rig.queue_item("C1", Kind::MANUAL_SYNC, "{}");
  auto outcome = rig.cycle();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, Code::INVALID_SERVER_RESPONSE);
  EXPECT_TRUE(rig.state.command_results.contains("C1"));
}

TEST(CommandMemory, RefreshPrintersAppliedIsReported) {
  CycleRig rig;
  rig.queue_item("C1", Kind::REFRESH_PRINTERS, "{}");
  rig.queue_item("C2", Kind::REFRESH_PRINTERS, "{}");
  // The first refresh is acknowledged as APPLIED and reported as applied.
  auto applied = rig.cycle();
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->refreshed_printers_applied);
  // The same kind acknowledged as EXPIRED does not count as applied, though the acknowledgement is
  // still returned.
  rig.ack_status = DeviceCommandStatus::EXPIRED;
  auto expired = rig.cycle();
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->refreshed_printers_applied);
  ASSERT_TRUE(expired->acknowledged);
}

// ---- print-profile activation ----

TEST(CommandMemory, ProfileIsActivatedOnlyAfterTheCloudTakesItAsApplied) {
  const struct {
    std::string name;
    DeviceCommandStatus cloud_status;
    bool activated;
  } cases[] = {
      {"applied", DeviceCommandStatus::APPLIED, true},
      {"rejected by the cloud", DeviceCommandStatus::REJECTED, false},
      {"outcome unknown to the cloud", DeviceCommandStatus::RESULT_UNKNOWN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    rig.ack_status = c.cloud_status;
    rig.queue_item("C1", Kind::APPLY_PRINT_PROFILE, R"({"revisionVersion":7})");
    ASSERT_TRUE(rig.cycle());
    // The revision is always staged; activation follows only when the cloud answered APPLIED.
    const std::vector<std::string> staged{"apply_print_profile_revision 7"};
    auto expected = staged;
    if (c.activated) expected.push_back("activate_pending_print_profile 7");
    EXPECT_EQ(rig.host.calls(), expected);
  }
}

TEST(CommandMemory, ActivationIsRepeatedWithTheRememberedAcknowledgement) {
  CycleRig rig;
  rig.queue_item("C1", Kind::APPLY_PRINT_PROFILE, R"({"revisionVersion":7})");
  rig.queue_item("C1", Kind::APPLY_PRINT_PROFILE, R"({"revisionVersion":7})");
  ASSERT_TRUE(rig.cycle());
  // The repeat activates the staged profile again from the remembered acknowledgement without
  // reading the revision a second time.
  ASSERT_TRUE(rig.cycle());
  EXPECT_EQ(rig.host.calls(), (std::vector<std::string>{"apply_print_profile_revision 7",
                                                        "activate_pending_print_profile 7",
                                                        "activate_pending_print_profile 7"}));
  EXPECT_EQ(rig.count_calls("read_print_profile_revision"), 1u);
}

TEST(CommandMemory, ActivationFailuresFailTheCycle) {
  CycleRig rig;
  // The host's activation fails with a local configuration error after the acknowledgement was
  // sent.
  rig.host.activate_answer = fail(AgentError::with_message(Code::LOCAL_CONFIGURATION_FAILED, "disk"));
  rig.queue_item("C1", Kind::APPLY_PRINT_PROFILE, R"({"revisionVersion":7})");
  auto failed = rig.cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::LOCAL_CONFIGURATION_FAILED);
  // The result stays remembered although activation failed.
  EXPECT_TRUE(rig.state.command_results.contains("C1"));

  // The repeat comes after the host slot went away: nothing can activate the staged revision.
  rig.handlers.host = nullptr;
  rig.queue_item("C1", Kind::APPLY_PRINT_PROFILE, R"({"revisionVersion":7})");
  auto no_host = rig.cycle();
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().code, Code::LOCAL_CONFIGURATION_FAILED);
  // The remembered acknowledgement was resent before activation failed again, so two
  // acknowledgements went out.
  EXPECT_EQ(rig.ops.acks().size(), 2u);
}

}  // namespace
}  // namespace brenvia::service::testing
