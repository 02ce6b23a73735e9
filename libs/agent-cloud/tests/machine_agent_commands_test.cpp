// The command cycle (heartbeat, claim, acknowledgement) and the printer endpoints against the fake cloud:
// exact paths and bodies, the local refusals that send nothing, and the judging of statuses and replies.

#include "agent-cloud/machine_agent_commands.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "agent-cloud/cloud_request.hpp"
#include "agent-core/crypto.hpp"
#include "endpoint_paths.hpp"
#include "peers/machine_agent_test_support.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;
using Code = AgentErrorCode;

// Sixty-four characters, the length of a hex SHA-256 digest.
const std::string kSha(64, 'a');
// Holds exactly the heartbeat record's declared members. StatusAndEnvelopeJudging shows that
// adding an undeclared member makes the reply invalid.
const std::string kHeartbeatReply =
    R"({"serverTime":"2026-12-14T07:00:00Z","heartbeatIntervalSeconds":15,"onlineWindowSeconds":45,)"
    R"("signals":["GOODS_SYNC"]})";
const std::string kAckReply =
    R"({"commandId":"CMD-1","status":"APPLIED","resultCode":"OK","finishedAt":"2026-12-14T07:00:02Z"})";

// Builds a heartbeat with only the session, version, printer summary and inventory digest set. The
// golden body shows the rest going out as defaults: autoRunId null, autoState STOPPED,
// serviceState RUNNING and appliedPrintProfileVersion null. The session parameter lets tests
// change the body size or insert bytes that are not UTF-8.
MiddlewareDeviceHeartbeatInV1 heartbeat(std::string session = "S1") {
  MiddlewareDeviceHeartbeatInV1 h;
  h.bridge_session_id = std::move(session);
  h.bridge_version = "0.1.20";
  h.printer_summary = {2, 1};
  h.printer_inventory_sha256 = kSha;
  return h;
}

// runId and errorCode are left unset and are written as explicit nulls, not omitted.
MiddlewareDeviceCommandAckInV1 applied_ack() {
  MiddlewareDeviceCommandAckInV1 ack;
  ack.bridge_session_id = "S1";
  ack.result = CommandAckStatusV1::APPLIED;
  ack.applied_version = 3;
  return ack;
}

// Builds the text of one claim item. The payload is spliced in as raw JSON, and requestId is "Q-"
// followed by the command id.
std::string claim_item(const std::string& id, const std::string& kind, const std::string& payload) {
  return R"({"commandId":")" + id + R"(","requestId":"Q-)" + id + R"(","kind":")" + kind + R"(","payload":)" +
         payload + "}";
}

class MachineCommandCycle : public MachineAgentTest {};

// Queues three replies keyed by path, then runs heartbeat, claim and acknowledgement in order. The
// heartbeat token is padded with spaces, but every request must carry the trimmed token.
TEST_F(MachineCommandCycle, HeartbeatClaimAcknowledgeRoundTrip) {
  const std::string claim_reply =
      R"({"items":[)" + claim_item("CMD-1", "APPLY_PRINT_PROFILE", R"({"revisionVersion":7})") +
      R"(],"serverTime":"2026-12-14T07:00:01Z"})";
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("POST", "/api/v1/machine-agent/heartbeat", 200, ok_envelope(kHeartbeatReply)),
      FakeReply::json("POST", "/api/v1/machine-agent/commands/claim", 200, ok_envelope(claim_reply)),
      FakeReply::json("POST", "/api/v1/machine-agent/commands/CMD-1/ack", 200, ok_envelope(kAckReply)),
  }));

  auto beat = CloudMachineAgent(endpoint_).send_machine_heartbeat("  device-token  ", heartbeat());
  ASSERT_TRUE(beat) << code_of(beat);
  EXPECT_EQ(beat->heartbeat_interval_seconds, 15u);
  EXPECT_TRUE(beat->has_signal("GOODS_SYNC"));

  // The claim arguments are the session and the maximum count, sent as bridgeSessionId and
  // maxCount.
  auto claimed = CloudMachineAgent(endpoint_).claim_machine_commands("device-token", {"S1", 1});
  ASSERT_TRUE(claimed) << code_of(claimed);
  ASSERT_EQ(claimed->items.readable.size(), 1u);
  const auto& command = claimed->items.readable[0];
  EXPECT_EQ(command.kind, MiddlewareDeviceCommandKind::APPLY_PRINT_PROFILE);

  // The acknowledgement path is built from the claimed command id, here CMD-1.
  auto acked = CloudMachineAgent(endpoint_).ack_machine_command("device-token", command.command_id, applied_ack());
  ASSERT_TRUE(acked) << code_of(acked);
  EXPECT_EQ(acked->command_id, "CMD-1");
  EXPECT_EQ(acked->status, DeviceCommandStatus::APPLIED);

  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].request_line, "POST /api/v1/machine-agent/heartbeat HTTP/1.1");
  EXPECT_EQ(sent[0].body,
            R"({"bridgeSessionId":"S1","bridgeVersion":"0.1.20","autoRunId":null,"autoState":"STOPPED",)"
            R"("serviceState":"RUNNING","appliedPrintProfileVersion":null,"printerSummary":{"available":2,)"
            R"("unavailable":1},"printerInventorySha256":")" + kSha + R"("})");
  EXPECT_EQ(sent[1].request_line, "POST /api/v1/machine-agent/commands/claim HTTP/1.1");
  EXPECT_EQ(sent[1].body, R"({"bridgeSessionId":"S1","maxCount":1})");
  EXPECT_EQ(sent[2].request_line, "POST /api/v1/machine-agent/commands/CMD-1/ack HTTP/1.1");
  EXPECT_EQ(sent[2].body,
            R"({"bridgeSessionId":"S1","result":"APPLIED","runId":null,"appliedVersion":3,"errorCode":null})");
  for (const auto& request : sent) {
    // The token goes out trimmed; the machine-agent header block.
    EXPECT_TRUE(has_header(request, "Authorization: Bearer device-token")) << request.head;
    EXPECT_TRUE(has_header(request, "Content-Type: application/json")) << request.head;
    EXPECT_TRUE(has_header(request, "Accept: */*")) << request.head;
    EXPECT_TRUE(has_header(request, "X-Brenvia-Client-Version: 0.1.20")) << request.head;
  }
}

// One item this build cannot read does not refuse the claim: the others stay usable and the unreadable one
// keeps its id, so it can be acknowledged REJECTED instead of staying claimed for good.
TEST_F(MachineCommandCycle, ClaimSetsAsideUnreadableItems) {
  const std::string items = claim_item("OK-1", "STOP_AUTO", "{}") + "," + claim_item("NEW-1", "FORMAT_DISK", "{}") +
                            "," + R"({"requestId":"Q","kind":"START_AUTO","payload":{}})";
  reply("/machine-agent/commands/claim", 200, ok_envelope(R"({"items":[)" + items + R"(],"serverTime":"T"})"));
  auto claimed = CloudMachineAgent(endpoint_).claim_machine_commands("tok", {"S1", 1});
  ASSERT_TRUE(claimed) << code_of(claimed);
  ASSERT_EQ(claimed->items.readable.size(), 1u);
  EXPECT_EQ(claimed->items.readable[0].command_id, "OK-1");
  ASSERT_EQ(claimed->items.unreadable.size(), 1u);
  EXPECT_EQ(claimed->items.unreadable[0].command_id, "NEW-1");
  EXPECT_EQ(claimed->items.dropped, 1u);
}

// A 64-character id is the longest accepted, and it is placed verbatim in the acknowledgement
// path.
TEST_F(MachineCommandCycle, RefusedArgumentsSendNothing) {
  const std::string id64(64, 'a');
  reply("/machine-agent/commands/" + id64 + "/ack", 200, ok_envelope(kAckReply));
  auto longest = CloudMachineAgent(endpoint_).ack_machine_command("tok", id64, applied_ack());
  EXPECT_TRUE(longest) << code_of(longest);
  EXPECT_EQ(only_request().request_line, "POST /api/v1/machine-agent/commands/" + id64 + "/ack HTTP/1.1");
  // Clears the request log and replies so that expect_nothing_sent below covers only the refused
  // calls.
  ASSERT_TRUE(cloud().reset());

  // A bad identifier is the claim reply's fault and is judged before the (here empty) token.
  for (const std::string& id : {std::string(65, 'a'), std::string(), std::string("A_1"), std::string("A.1"),
                               std::string("A/1"), std::string("A?1")}) {
    EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).ack_machine_command("", id, applied_ack())),
              "INVALID_SERVER_RESPONSE")
        << id;
  }
  // Empty and blank tokens, tokens with a newline or another control byte, and tokens of 8193
  // characters are refused as CONFIGURATION_MISSING, both for heartbeat and for claim.
  for (const std::string& token : {std::string(), std::string("  \t "), std::string("tok\n"), std::string("t\x01k"),
                                  std::string(8193, 't')}) {
    EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).send_machine_heartbeat(token, heartbeat())),
              "CONFIGURATION_MISSING");
    EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).claim_machine_commands(token, {"S1", 1})), "CONFIGURATION_MISSING");
  }
  // An artifact with a non-finite page size would travel as a null the cloud refuses.
  auto ack = applied_ack();
  ack.preview_pdf_artifact = LabelPdfPreviewArtifactV1{};
  ack.preview_pdf_artifact->page_width_mm = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).ack_machine_command("tok", "CMD-1", ack)), "INVALID_SERVER_RESPONSE");
  // Text that is not UTF-8 cannot be written.
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).send_machine_heartbeat("tok", heartbeat("S\xff"))),
            "INVALID_SERVER_RESPONSE");
  expect_nothing_sent();
}

// base is the body length with an empty session. Each 's' adds exactly one byte, so a session of
// 16384 - base + 1 makes a 16385-byte body, which is refused unsent. A session one byte shorter
// makes a body of exactly 16384 bytes, which is sent.
TEST_F(MachineCommandCycle, BodyLimitIsInclusive) {
  const std::size_t base = json::to_json(heartbeat("")).value().size();
  reply("/machine-agent/heartbeat", 200, ok_envelope(kHeartbeatReply));
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).send_machine_heartbeat("tok",
                                                                        heartbeat(std::string(16384 - base + 1, 's')))),
            "INVALID_SERVER_RESPONSE");
  expect_nothing_sent();
  auto at_limit = CloudMachineAgent(endpoint_).send_machine_heartbeat("tok", heartbeat(std::string(16384 - base, 's')));
  EXPECT_TRUE(at_limit) << code_of(at_limit);
  EXPECT_EQ(only_request().body.size(), 16384u);
}

// Some statuses are judged before the body: 401 and 403 give AUTHORIZATION_REJECTED whatever the
// body, and 409 gives COMMAND_CONFLICT. Of the 2xx statuses, 201 succeeds, but 204 with an empty
// body has no envelope. In the envelope, data and message are required, a four-element array form
// is accepted, and an extra envelope key is tolerated while an extra record key is refused.
// Trailing CR LF is accepted, but a fractional code is refused.
TEST_F(MachineCommandCycle, StatusAndEnvelopeJudging) {
  const std::string good = ok_envelope(kHeartbeatReply);
  const ReplyCase cases[] = {
      {"403 whatever its body", 403, good, "AUTHORIZATION_REJECTED"},
      {"401", 401, "", "AUTHORIZATION_REJECTED"},
      {"409 before any body", 409, "not json", "COMMAND_CONFLICT"},
      {"404", 404, good, "BACKEND_UNAVAILABLE"},
      {"422", 422, good, "BACKEND_UNAVAILABLE"},
      {"500", 500, good, "BACKEND_UNAVAILABLE"},
      {"302", 302, good, "BACKEND_UNAVAILABLE"},
      {"204 empty", 204, "", "INVALID_SERVER_RESPONSE"},
      {"201 accepted", 201, good, "(success)"},
      {"data null", 200, R"({"success":true,"code":0,"message":"","data":null})", "INVALID_SERVER_RESPONSE"},
      {"data missing", 200, R"({"success":true,"code":0,"message":""})", "INVALID_SERVER_RESPONSE"},
      {"no message", 200, R"({"success":true,"code":0,"data":)" + kHeartbeatReply + "}", "INVALID_SERVER_RESPONSE"},
      {"failed 409", 200, R"({"success":false,"code":409,"message":"x"})", "COMMAND_CONFLICT"},
      {"failed 403", 200, R"({"success":false,"code":403,"message":"x"})", "AUTHORIZATION_REJECTED"},
      {"failed 400", 200, R"({"success":false,"code":400,"message":"x"})", "BACKEND_UNAVAILABLE"},
      {"failed 500", 200, R"({"success":false,"code":500,"message":"x"})", "BACKEND_UNAVAILABLE"},
      {"array envelope", 200, "[true,0,\"\"," + kHeartbeatReply + "]", "(success)"},
      {"extra envelope key", 200, R"({"traceId":"t","success":true,"code":0,"message":"","data":)" + kHeartbeatReply + "}",
       "(success)"},
      {"extra record key", 200,
       ok_envelope(kHeartbeatReply.substr(0, kHeartbeatReply.size() - 1) + R"(,"future":1})"),
       "INVALID_SERVER_RESPONSE"},
      {"record as array", 200, ok_envelope(R"(["T",15,45])"), "INVALID_SERVER_RESPONSE"},
      {"truncated", 200, good.substr(0, good.size() - 3), "INVALID_SERVER_RESPONSE"},
      {"trailing text", 200, good + "\r\n x", "INVALID_SERVER_RESPONSE"},
      {"trailing blank line", 200, good + "\r\n\r\n", "(success)"},
      {"HTML", 200, "<html>bad gateway</html>", "INVALID_SERVER_RESPONSE"},
      {"code with fraction", 200, R"({"success":false,"code":409.0,"message":"x"})", "INVALID_SERVER_RESPONSE"},
  };
  for (const auto& c : cases) {
    // Labels each failure with its case name, since many cases expect the same code.
    SCOPED_TRACE(c.name);
    reply("/machine-agent/heartbeat", c.status, c.body);
    EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).send_machine_heartbeat("tok", heartbeat())), c.code);
  }
}

// A body one byte over kMaxJsonReplyBytes is refused as INVALID_SERVER_RESPONSE. A body cut off
// before its announced length is BACKEND_UNAVAILABLE instead, unlike the complete but short body
// in the "truncated" case of the judging table.
TEST_F(MachineCommandCycle, OversizeAndCutReplies) {
  FakeReply oversize = FakeReply::json("POST", "/api/v1/machine-agent/commands/claim", 200, "");
  oversize.body_fill = std::make_pair(' ', kMaxJsonReplyBytes + 1);
  ASSERT_TRUE(cloud().set_replies({oversize}));
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).claim_machine_commands("tok", {"S1", 1})), "INVALID_SERVER_RESPONSE");

  // A connection closed in the middle of the announced body is a transport failure.
  FakeReply cut = FakeReply::json("POST", "/api/v1/machine-agent/commands/claim", 200,
                                  ok_envelope(R"({"items":[],"serverTime":"T"})"));
  cut.truncate_after_bytes = 20;
  ASSERT_TRUE(cloud().set_replies({cut}));
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).claim_machine_commands("tok", {"S1", 1})), "BACKEND_UNAVAILABLE");
}

class PrinterEndpoints : public MachineAgentTest {};

// Builds one queue with paper form 9, 100x150, 1000 by 1500 tenths of a millimetre and its last
// optional unset, which is omitted from the body. It has a single resolution of 203 by 203 dpi.
// The body shows kind and availability defaulting to PHYSICAL and AVAILABLE.
PrinterQueueV1 queue(std::string name) {
  PrinterQueueV1 q;
  q.queue_name = std::move(name);
  q.paper_forms = {{9, "100x150", 1000, 1500, std::nullopt}};
  q.resolutions = {{203, 203}};
  return q;
}

// inventorySha256 must equal sha256_hex of the queues array exactly as written, including the
// escaped quotes and the raw UTF-8 name. The body order is bridgeSessionId, queues,
// inventorySha256.
TEST_F(PrinterEndpoints, InventoryBodyCarriesTheHashOfItsQueueBytes) {
  reply("/machine-agent/printers", 200, ok_envelope(R"({"observedAt":"2026-12-14T07:00:00Z"})"));
  const PrinterInventoryUploadV1 inventory{"S1", {queue("标签机 \"A\""), queue("B")}};
  auto accepted = CloudMachineAgent(endpoint_).upload_printer_inventory("tok", inventory);
  ASSERT_TRUE(accepted) << code_of(accepted);
  EXPECT_EQ(accepted->observed_at, "2026-12-14T07:00:00Z");

  const std::string queues =
      "[{\"queueName\":\"\xe6\xa0\x87\xe7\xad\xbe\xe6\x9c\xba \\\"A\\\"\",\"kind\":\"PHYSICAL\",\"availability\":"
      "\"AVAILABLE\",\"paperForms\":[{\"paperId\":9,\"formName\":\"100x150\",\"widthTenthsMm\":1000,"
      "\"heightTenthsMm\":1500}],\"resolutions\":[{\"horizontalDpi\":203,\"verticalDpi\":203}]},"
      "{\"queueName\":\"B\",\"kind\":\"PHYSICAL\",\"availability\":\"AVAILABLE\",\"paperForms\":[{\"paperId\":9,"
      "\"formName\":\"100x150\",\"widthTenthsMm\":1000,\"heightTenthsMm\":1500}],\"resolutions\":"
      "[{\"horizontalDpi\":203,\"verticalDpi\":203}]}]";
  const auto request = only_request();
  EXPECT_EQ(request.request_line, "POST /api/v1/machine-agent/printers HTTP/1.1");
  EXPECT_EQ(request.body, R"({"bridgeSessionId":"S1","queues":)" + queues + R"(,"inventorySha256":")" +
                              sha256_hex(queues).value() + R"("})");
}

TEST_F(PrinterEndpoints, InventoryLimitsAndReplyRecord) {
  reply("/machine-agent/printers", 200, ok_envelope(R"({"observedAt":"T"})"));
  // No queues: "[]" and its digest.
  const std::string empty_body_prefix = R"({"bridgeSessionId":"","queues":[],"inventorySha256":")";
  // base is the prefix, 64 hex digits and the two closing characters "}. The session length then
  // fills the body to 524288 bytes, the largest accepted, or to one byte more, which is refused
  // unsent.
  const std::size_t base = empty_body_prefix.size() + 64 + 2;
  EXPECT_EQ(
      code_of(CloudMachineAgent(endpoint_).upload_printer_inventory("tok", {std::string(524288 - base + 1, 's'), {}})),
      "INVALID_SERVER_RESPONSE");
  // A token ending in a newline is refused locally, as for the other endpoints.
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).upload_printer_inventory("tok\n", {"S1", {}})),
            "CONFIGURATION_MISSING");
  expect_nothing_sent();

  auto at_limit = CloudMachineAgent(endpoint_).upload_printer_inventory("tok", {std::string(524288 - base, 's'), {}});
  EXPECT_TRUE(at_limit) << code_of(at_limit);
  const auto request = only_request();
  EXPECT_EQ(request.body.size(), 524288u);
  EXPECT_TRUE(request.body.ends_with(
      R"("queues":[],"inventorySha256":"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"})"));

  // The acceptance record refuses members it does not declare.
  reply("/machine-agent/printers", 200, ok_envelope(R"({"observedAt":"T","extra":1})"));
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).upload_printer_inventory("tok", {"S1", {}})),
            "INVALID_SERVER_RESPONSE");
}

// Both the reply's revisionVersion and the argument use 4294967295, the largest 32-bit unsigned
// value. The quotes in the session are escaped in the body, and a 64-character upper-case command
// id is accepted.
TEST_F(PrinterEndpoints, PrintProfileRevision) {
  const std::string revision =
      R"({"revisionVersion":4294967295,"expectedVersion":2,"profile":{"schemaVersion":1,"bindings":[]}})";
  reply("/machine-agent/print-profile/revision", 200, ok_envelope(revision));
  auto fetched =
      CloudMachineAgent(endpoint_).fetch_print_profile_revision(" tok ", "S-\"1\"", std::string(64, 'Z'), 4294967295u);
  ASSERT_TRUE(fetched) << code_of(fetched);
  EXPECT_EQ(fetched->revision_version, 4294967295u);
  EXPECT_EQ(fetched->expected_version, 2u);
  const auto request = only_request();
  EXPECT_EQ(request.request_line, "POST /api/v1/machine-agent/print-profile/revision HTTP/1.1");
  EXPECT_EQ(request.body, R"({"bridgeSessionId":"S-\"1\"","commandId":")" + std::string(64, 'Z') +
                              R"(","revisionVersion":4294967295})");
  ASSERT_TRUE(cloud().reset());

  // The identifier and the version are judged before the (missing) token.
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).fetch_print_profile_revision("", "S", std::string(65, 'a'), 1)),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).fetch_print_profile_revision("", "S", "a_b", 1)),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).fetch_print_profile_revision("", "S", "", 1)),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).fetch_print_profile_revision("", "S", "C1", 0)),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).fetch_print_profile_revision("", "S", "C1", 1)),
            "CONFIGURATION_MISSING");
  // A 16384-character session pushes the body past 16384 bytes, so it is refused without being
  // sent.
  EXPECT_EQ(code_of(CloudMachineAgent(endpoint_).fetch_print_profile_revision("tok", std::string(16384, 's'), "C1", 1)),
            "INVALID_SERVER_RESPONSE");
  expect_nothing_sent();
}

}  // namespace
}  // namespace brenvia::cloud
