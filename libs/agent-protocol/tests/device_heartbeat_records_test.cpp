/*
 * Tests the device heartbeat request and reply records for exact written text, round trips, and
 * the reader's refusals. idle_heartbeat builds a baseline request and kIdleText is its exact
 * written form. idle_with swaps one member inside that text, so each refusal case differs from a
 * known-good heartbeat by exactly one thing. The reply tests start from a minimal valid reply and
 * append single members to check the defaults, numeric ranges and signal lookup.
 */
#include "agent-protocol/device_heartbeat_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvia {
namespace {

// Fixed 64-character text used only as an opaque printerInventorySha256 value, compared as is.
constexpr const char* kSha = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// The heartbeat of a service with no active run, no print profile and an idle renderer.
MiddlewareDeviceHeartbeatInV1 idle_heartbeat() {
  // Members not set here keep their defaults: no run id, no applied version, a renderer that is
  // not ready with no capabilities, and no waiting record.
  MiddlewareDeviceHeartbeatInV1 h;
  h.bridge_session_id = "S1";
  h.bridge_version = "0.1.20";
  h.auto_state = MiddlewareDeviceAutoState::STOPPED;
  h.service_state = MiddlewareDeviceServiceState::RUNNING;
  // The first value is available and the second unavailable, as the written text shows.
  h.printer_summary = {2, 1};
  h.printer_inventory_sha256 = kSha;
  return h;
}

// Exact text of idle_heartbeat(). The unset run id and profile version appear as null, while
// labelRenderer and autoWaiting are absent altogether.
const std::string kIdleText = std::string(R"({"bridgeSessionId":"S1","bridgeVersion":"0.1.20","autoRunId":null,)") +
                              R"("autoState":"STOPPED","serviceState":"RUNNING","appliedPrintProfileVersion":null,)" +
                              R"("printerSummary":{"available":2,"unavailable":1},"printerInventorySha256":")" + kSha +
                              "\"}";

TEST(MiddlewareDeviceHeartbeatInV1, IdleHeartbeatWritesNullsAndLeavesOutRendererAndWaiting) {
  EXPECT_EQ(json::to_json(idle_heartbeat()).value(), kIdleText);
  auto read = json::from_json<MiddlewareDeviceHeartbeatInV1>(kIdleText);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, idle_heartbeat());
}

TEST(MiddlewareDeviceHeartbeatInV1, FullHeartbeatRoundTrips) {
  auto h = idle_heartbeat();
  h.auto_run_id = "R1";
  h.auto_state = MiddlewareDeviceAutoState::STARTING;
  // A version of 0 is written as 0, not null, as in the expected text below.
  h.applied_print_profile_version = 0;
  // A ready renderer is written even though its capabilities list is empty.
  h.label_renderer.ready = true;
  h.auto_waiting = AutoPrintWaitingV1{AutoPrintWaitingReasonV1::PRINTER_UNAVAILABLE,
                                      {{"Q1", PrinterQueueIssueKindV1::BUSY}}};
  // labelRenderer and autoWaiting are written after printerSummary and before
  // printerInventorySha256.
  const std::string expected =
      std::string(R"({"bridgeSessionId":"S1","bridgeVersion":"0.1.20","autoRunId":"R1","autoState":"STARTING",)") +
      R"("serviceState":"RUNNING","appliedPrintProfileVersion":0,"printerSummary":{"available":2,"unavailable":1},)" +
      R"("labelRenderer":{"ready":true,"capabilities":[]},"autoWaiting":{"reason":"PRINTER_UNAVAILABLE",)" +
      R"("printerIssues":[{"queueName":"Q1","issue":"BUSY"}]},"printerInventorySha256":")" + kSha + "\"}";
  EXPECT_EQ(json::to_json(h).value(), expected);
  auto read = json::from_json<MiddlewareDeviceHeartbeatInV1>(expected);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, h);
}

TEST(MiddlewareDeviceHeartbeatInV1, RendererAndWaitingOmissionRules) {
  // Not ready but with a capability: written whole. Waiting without issues: the single key "reason".
  auto h = idle_heartbeat();
  h.label_renderer.capabilities.push_back({"SF", "T1", "100x150", 1, 2, 3});
  h.auto_waiting = AutoPrintWaitingV1{AutoPrintWaitingReasonV1::CONFIGURATION_MISSING, {}};
  auto text = json::to_json(h).value();
  EXPECT_NE(text.find(R"("labelRenderer":{"ready":false,"capabilities":[{"providerCode":"SF",)"
                      R"("officialTemplateCode":"T1","paperSpecKey":"100x150","layoutVersion":1,)"
                      R"("inputContractVersion":2,"fontVersion":3}]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("autoWaiting":{"reason":"CONFIGURATION_MISSING"})"), std::string::npos) << text;

  // An idle renderer given explicitly and a null waiting read back to the idle heartbeat's text.
  std::string explicit_idle = kIdleText;
  // Inserted before the hash key, so the text gains a renderer in array form and a null waiting
  // record. Reading then writing must drop both and give kIdleText again.
  explicit_idle.insert(explicit_idle.find(R"("printerInventorySha256")"),
                       R"("labelRenderer":[false,[]],"autoWaiting":null,)");
  auto read = json::from_json<MiddlewareDeviceHeartbeatInV1>(explicit_idle);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(json::to_json(*read).value(), kIdleText);
}

// The idle heartbeat with `member` (its text as in kIdleText, with the comma after it) replaced.
std::string idle_with(const std::string& member, const std::string& replacement) {
  std::string text = kIdleText;
  const auto at = text.find(member);
  // The member must occur verbatim in kIdleText, including its trailing comma where given; a miss
  // fails the test at this point.
  EXPECT_NE(at, std::string::npos) << member;
  text.replace(at, member.size(), replacement);
  return text;
}

TEST(MiddlewareDeviceHeartbeatInV1, ReaderRefusals) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Each case changes one member of the idle text. autoRunId may be left out and a null waiting
  // record is accepted, but unknown keys, a null labelRenderer, a null hash or a null
  // printerIssues are refused. The profile version must be an integer up to 4294967295. Enum names
  // must match the upper-case spelling exactly, and the tagged object form needs exactly one key.
  // Duplicate keys are refused, an empty hash reads, and printerSummary reads as [2,1] but needs
  // both counts and no others.
  const Case cases[] = {
      {idle_with(R"("autoRunId":null,)", ""), true},
      {idle_with(R"("autoRunId":null,)", R"("autoRunId":null,"extra":1,)"), false},
      {idle_with(R"("autoRunId":null,)", R"("labelRenderer":null,)"), false},
      {idle_with(R"("appliedPrintProfileVersion":null)", R"("appliedPrintProfileVersion":4294967295)"), true},
      {idle_with(R"("appliedPrintProfileVersion":null)", R"("appliedPrintProfileVersion":4294967296)"), false},
      {idle_with(R"("appliedPrintProfileVersion":null)", R"("appliedPrintProfileVersion":1.0)"), false},
      {idle_with(R"("appliedPrintProfileVersion":null)", R"("appliedPrintProfileVersion":"1")"), false},
      {idle_with(R"("autoState":"STOPPED")", R"("autoState":"START_PENDING")"), false},
      {idle_with(R"("serviceState":"RUNNING")", R"("serviceState":"STARTING")"), false},
      {idle_with(R"("serviceState":"RUNNING")", R"("serviceState":{"PAUSED":null})"), true},
      {idle_with(R"("serviceState":"RUNNING")", R"("serviceState":{"PAUSED":null,"RUNNING":null})"), false},
      {idle_with(R"("serviceState":"RUNNING")", R"("serviceState":"running")"), false},
      {idle_with(R"("bridgeSessionId":"S1")", R"("bridgeSessionId":"","bridgeSessionId":"S1")"), false},
      {idle_with(std::string(R"("printerInventorySha256":")") + kSha + "\"", R"("printerInventorySha256":"")"), true},
      {idle_with(std::string(R"("printerInventorySha256":")") + kSha + "\"", R"("printerInventorySha256":null)"), false},
      {idle_with(R"({"available":2,"unavailable":1})", R"([2,1])"), true},
      {idle_with(R"({"available":2,"unavailable":1})", R"({"available":2})"), false},
      {idle_with(R"({"available":2,"unavailable":1})", R"({"available":2,"unavailable":1,"x":0})"), false},
      {idle_with(R"("autoRunId":null,)", R"("autoWaiting":["PRINTER_UNAVAILABLE"],)"), true},
      {idle_with(R"("autoRunId":null,)", R"("autoWaiting":{"printerIssues":[]},)"), false},
      {idle_with(R"("autoRunId":null,)", R"("autoWaiting":{"reason":"PRINTER_UNAVAILABLE","printerIssues":null},)"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::from_json<MiddlewareDeviceHeartbeatInV1>(c.text).has_value(), c.reads) << c.text;
  }
}

// The array form is positional. The order is bridgeSessionId, bridgeVersion, autoRunId, autoState,
// serviceState, appliedPrintProfileVersion, printerSummary, labelRenderer, autoWaiting and
// printerInventorySha256.
TEST(MiddlewareDeviceHeartbeatInV1, ArrayFormNeedsAllTenElements) {
  const std::string summary_and_sha = std::string(R"([1,2],[false,[]],null,")") + kSha + "\"";
  const std::string ten = R"(["S","V",null,"RUNNING","RUNNING",7,)" + summary_and_sha + "]";
  auto read = json::from_json<MiddlewareDeviceHeartbeatInV1>(ten);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->applied_print_profile_version, 7u);
  EXPECT_FALSE(json::from_json<MiddlewareDeviceHeartbeatInV1>(R"(["S","V",null,"RUNNING","RUNNING",7,[1,2]])"));
  EXPECT_FALSE(json::from_json<MiddlewareDeviceHeartbeatInV1>(ten.substr(0, ten.size() - 1) + ",null]"));
}

// A reply with only its three required keys.
constexpr const char* kReply = R"({"serverTime":"2026-12-14T06:00:00Z","heartbeatIntervalSeconds":30,)"
                               R"("onlineWindowSeconds":90})";

TEST(MiddlewareDeviceHeartbeatOutV1, MinimalReplyAndDefaults) {
  // Absent optional members read as defaults: signals is empty and the two optionals are unset.
  auto read = json::from_json<MiddlewareDeviceHeartbeatOutV1>(kReply);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->heartbeat_interval_seconds, 30u);
  EXPECT_TRUE(read->signals.empty());
  EXPECT_FALSE(read->erp_exports_pending.has_value());
  EXPECT_FALSE(read->stop_requested_run_id.has_value());
}

TEST(MiddlewareDeviceHeartbeatOutV1, ReaderRefusalsAndSignals) {
  const std::string head = R"({"serverTime":"t","heartbeatIntervalSeconds":30,"onlineWindowSeconds":90)";
  struct Case {
    std::string tail;
    bool reads;
  };
  // Unknown reply keys are refused. erpExportsPending may be null but signals may not.
  // erpConfigurationVersion covers the full unsigned 64-bit range with no negatives, and signals
  // must hold only texts.
  const Case cases[] = {
      {R"(,"newField":1})", false},
      {R"(,"erpExportsPending":null})", true},
      {R"(,"signals":null})", false},
      {R"(,"erpConfigurationVersion":18446744073709551615,"stopRequestedRunId":null})", true},
      {R"(,"erpConfigurationVersion":-1})", false},
      {R"(,"signals":[1]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::from_json<MiddlewareDeviceHeartbeatOutV1>(head + c.tail).has_value(), c.reads) << c.tail;
  }
  // heartbeatIntervalSeconds must be a non-negative integer below 4294967296, and serverTime is
  // required. The reply cannot be read in array form.
  for (const char* bad : {R"({"serverTime":"t","heartbeatIntervalSeconds":30.0,"onlineWindowSeconds":90})",
                          R"({"serverTime":"t","heartbeatIntervalSeconds":-1,"onlineWindowSeconds":90})",
                          R"({"serverTime":"t","heartbeatIntervalSeconds":4294967296,"onlineWindowSeconds":90})",
                          R"({"heartbeatIntervalSeconds":30,"onlineWindowSeconds":90})",
                          R"(["t",30,90])"}) {
    EXPECT_FALSE(json::from_json<MiddlewareDeviceHeartbeatOutV1>(bad)) << bad;
  }
  // Boundary values: the largest interval and an online window of 0 both read.
  EXPECT_TRUE(json::from_json<MiddlewareDeviceHeartbeatOutV1>(
      R"({"serverTime":"t","heartbeatIntervalSeconds":4294967295,"onlineWindowSeconds":0})"));

  // has_signal finds kGoodsSyncSignal from the "GOODS_SYNC" entry, but the lowercase
  // "customer_document_sync" entry does not count as kCustomerDocumentSyncSignal.
  auto read = json::from_json<MiddlewareDeviceHeartbeatOutV1>(head + R"(,"signals":["GOODS_SYNC","customer_document_sync"]})");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->has_signal(kGoodsSyncSignal));
  EXPECT_FALSE(read->has_signal(kCustomerDocumentSyncSignal));
}

}  // namespace
}  // namespace brenvia
