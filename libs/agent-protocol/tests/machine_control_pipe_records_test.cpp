/*
 * Checks the machine-control pipe's protocol-version envelope in both directions. A table of
 * request texts must read as a given kind or be refused. Differently spelled requests must write
 * back to one compact text, and typed bodies must round-trip. Results must write their golden
 * forms, while the result reader is more lenient in some places and strict in others. Further
 * checks cover where each operation's bridge session comes from and how forwarded cloud claims and
 * heartbeats are written. The written helper below puts every result in a version-1 response for
 * these comparisons.
 */
#include "agent-protocol/machine_control_pipe_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brenvia {
namespace {

using Kind = MachineControlRpcOperationKind;
namespace mc = machine_control;

// Writes the result as a version-1 response. If writing fails, it records the failure with its
// message and returns an empty string, so the caller's comparison also fails instead of
// dereferencing a missing value.
std::string written(const MachineControlRpcResultV1& result) {
  auto text = write_machine_control_response({1, result});
  EXPECT_TRUE(text) << (text ? "" : text.error().message());
  return text ? *text : std::string();
}

// Reading a request: one table of texts that read (with the kind they give) or fail.
TEST(MachineControlRequestReader, ReadsAndRefusesAsTheProtocolSays) {
  struct Case {
    std::string text;
    // A non-negative kind is the integer value of the MachineControlRpcOperationKind the text must
    // read as. It is compared through a cast of operation.kind().
    int kind;  // -1: refused
  };
  // Builds 126 nested empty arrays as the value of an unknown member. With the kind already known,
  // the reader passes it over. Read body first, its depth is counted and the request is refused,
  // as the paired cases below show.
  const std::string deep_skipped = std::string(126, '[') + std::string(126, ']');
  // Notable rules in this table. An unknown member at the top level is refused, but one inside the
  // operation or the body is skipped. A kind reads from "NAME" or {"NAME":null}, but not from
  // lowercase, a number or null. The whole request may be the array [version,[kind,body]]. A
  // trailing newline is accepted, but a second value or stray characters after the request are
  // refused.
  const std::vector<Case> cases = {
      // both orders of kind and request, for the four desktop operations
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b"}}})", 0},
      {R"({"protocolVersion":1,"operation":{"request":{"bridgeSessionId":"b"},"kind":"BACKGROUND_STATUS"}})", 0},
      {R"({"operation":{"request":{"bridgeSessionId":"b"},"kind":"REQUEST_MAINTENANCE"},"protocolVersion":1})", 1},
      {R"({"protocolVersion":1,"operation":{"request":{"bridgeSessionId":""},"kind":"CANCEL_MAINTENANCE"}})", 2},
      {R"({"protocolVersion":1,"operation":{"request":{"bridgeSessionId":"b","attemptId":"a","outcome":"NOT_OUTPUT"},"kind":"ANSWER_PRINT_CHECK"}})",
       3},
      // other members: skipped in the operation and the body, refused in the request
      {R"({"protocolVersion":1,"operation":{"x":[1,{"y":2}],"kind":"BACKGROUND_STATUS","z":0,"request":{"w":null,"bridgeSessionId":"b"},"v":"t"}})",
       0},
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b"}},"x":1})", -1},
      // kind forms
      {R"({"protocolVersion":1,"operation":{"kind":"background_status","request":{"bridgeSessionId":"b"}}})", -1},
      {R"({"protocolVersion":1,"operation":{"kind":{"BACKGROUND_STATUS":null},"request":{"bridgeSessionId":"b"}}})", 0},
      {R"({"protocolVersion":1,"operation":{"kind":0,"request":{"bridgeSessionId":"b"}}})", -1},
      {R"({"protocolVersion":1,"operation":{"kind":null,"request":{"bridgeSessionId":"b"}}})", -1},
      {R"({"protocolVersion":1,"operation":[{"BACKGROUND_STATUS":null},{"bridgeSessionId":"b"}]})", -1},
      {R"([1,["BACKGROUND_STATUS",{"bridgeSessionId":"b"}]])", 0},
      // missing or repeated members
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS"}})", -1},
      {R"({"protocolVersion":1,"operation":{"kind":"MANUAL_SYNC_X","request":{}}})", -1},
      {R"({"protocolVersion":1,"operation":{"kind":"CANCEL_MAINTENANCE","kind":"CANCEL_MAINTENANCE","request":{"bridgeSessionId":"b"}}})",
       -1},
      {R"({"protocolVersion":1,"operation":{"request":{"bridgeSessionId":"b"},"request":{"bridgeSessionId":"b"},"kind":"CANCEL_MAINTENANCE"}})",
       -1},
      {R"({"protocolVersion":1,"operation":{"kind":"CANCEL_MAINTENANCE","request":{"bridgeSessionId":"b"},"request":{}}})",
       -1},
      // bodies: objects only, every member required and once
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":{}}})", -1},
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":null}}})", -1},
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":["b"]}})", -1},
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b","bridgeSessionId":"b"}}})",
       -1},
      {R"({"protocolVersion":1,"operation":{"kind":"ANSWER_PRINT_CHECK","request":{"bridgeSessionId":"b","attemptId":"a","outcome":"not_output"}}})",
       -1},
      {R"({"protocolVersion":1,"operation":{"kind":"ANSWER_PRINT_CHECK","request":{"bridgeSessionId":"b","attemptId":"a","outcome":null}}})",
       -1},
      {R"({"protocolVersion":1,"operation":{"kind":"ANSWER_PRINT_CHECK","request":{"bridgeSessionId":"b","attemptId":"a","outcome":{"NOT_OUTPUT":null}}}})",
       3},
      // protocol version range and what may follow the value
      {R"({"protocolVersion":65535,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b"}}})", 0},
      {R"({"protocolVersion":65536,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b"}}})", -1},
      {R"({"protocolVersion":-1,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b"}}})", -1},
      {R"({"protocolVersion":1.0,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b"}}})", -1},
      {"{\"protocolVersion\":1,\"operation\":{\"kind\":\"BACKGROUND_STATUS\",\"request\":{\"bridgeSessionId\":\"b\"}}}\n",
       0},
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b"}}} {})", -1},
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b"}}}x)", -1},
      // a deep skipped member: passed over when the kind came first, counted when the body came first
      {R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":{"bridgeSessionId":"b","x":)" +
           deep_skipped + "}}}",
       0},
      {R"({"protocolVersion":1,"operation":{"request":{"bridgeSessionId":"b","x":)" + deep_skipped +
           R"(},"kind":"BACKGROUND_STATUS"}})",
       -1},
      // the other kinds' bodies
      {R"({"protocolVersion":1,"operation":{"kind":"MANUAL_SYNC","request":{"bridgeSessionId":"b","sourceKey":"erpCustomer"}}})",
       6},
      {R"({"protocolVersion":1,"operation":{"kind":"PREVIEW_ERP_SOURCE","request":{"bridgeSessionId":"b","sourceKey":null}}})",
       -1},
      {R"({"protocolVersion":1,"operation":{"kind":"TEST_ERP_STAGING_CONNECTION","request":{"bridgeSessionId":"b","testId":"x"}}})",
       8},
      {R"({"protocolVersion":1,"operation":{"kind":"GET_PRINT_ATTEMPT_RECOVERY","request":{"bridgeSessionId":"b","attemptId":"a"}}})",
       22},
      {R"({"protocolVersion":1,"operation":{"kind":"READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK","request":{"bridgeSessionId":"b","commandId":"c","transferId":"t","chunkIndex":65536}}})",
       -1},
      {R"({"protocolVersion":1,"operation":{"kind":"SHIPPING","request":{"kind":"LIST_TEST_ORDER_ACCOUNTS","request":{"bridgeSessionId":"b"}}}})",
       27},
      // a shipping body that does not read fails the whole request
      {R"({"protocolVersion":1,"operation":{"kind":"SHIPPING","request":{"kind":"LIST_SHIPMENTS","request":{"bridgeSessionId":"b"}}}})",
       -1},
      {R"({"protocolVersion":1,"operation":{"request":{"request":{"bridgeSessionId":7},"kind":"GET_SHIPMENT"},"kind":"SHIPPING"}})",
       -1},
  };
  // A refused case checks only that reading failed. An accepted case must read, and its kind must
  // match; the reader's error message is printed if it did not.
  for (const auto& c : cases) {
    auto request = read_machine_control_request(c.text);
    if (c.kind < 0) {
      EXPECT_FALSE(request) << c.text;
    } else {
      ASSERT_TRUE(request) << c.text << "\n" << request.error().message();
      EXPECT_EQ(static_cast<int>(request->operation.kind()), c.kind) << c.text;
    }
  }
}

// The three spellings are compact, spaced and reordered with unknown members and the enum given as
// {"NOT_OUTPUT":null}, and positional arrays. All three must write back to one identical compact
// text. That makes the canonical text, not the spelling that arrived, the measure of a request.
TEST(MachineControlRequestReader, EverySpellingIsMeasuredByOneCompactText) {
  const std::string_view spellings[] = {
      R"({"protocolVersion":1,"operation":{"kind":"ANSWER_PRINT_CHECK","request":{"bridgeSessionId":"b","attemptId":"a","outcome":"NOT_OUTPUT"}}})",
      R"( { "operation" : { "x":1, "request":{"outcome":{"NOT_OUTPUT":null},"attemptId":"a","y":[],"bridgeSessionId":"b"},"kind":"ANSWER_PRINT_CHECK"}, "protocolVersion":1 } )",
      R"([1,["ANSWER_PRINT_CHECK",{"attemptId":"a","bridgeSessionId":"b","outcome":"NOT_OUTPUT"}]])",
  };
  for (auto text : spellings) {
    auto request = read_machine_control_request(text);
    ASSERT_TRUE(request) << text;
    auto measured = write_machine_control_request(*request);
    ASSERT_TRUE(measured);
    EXPECT_EQ(*measured,
              R"({"protocolVersion":1,"operation":{"kind":"ANSWER_PRINT_CHECK","request":{"bridgeSessionId":"b","attemptId":"a","outcome":"NOT_OUTPUT"}}})");
  }
}

TEST(MachineControlRequestWriter, RoundTripsTheBodiesOfEveryTypedKind) {
  // Only some fields are set. The rest keep their defaults, which show up in the golden CREATE
  // text below. updated_at_unix is negative so that signed values are seen to survive the round
  // trip.
  PrintAttemptRecoveryRecordV1 record;
  record.attempt_id = "a";
  record.shipment_unique_id = "s";
  record.parcel_unique_id = "p";
  record.label_sha256 = std::string(64, 'a');
  record.printer_name = "Label";
  record.updated_at_unix = -5;
  // ManualSync appears both with and without a source key, because an absent key is written
  // differently from a present one.
  const std::vector<MachineControlRpcOperationV1> operations = {
      mc::BackgroundStatus{"b"},
      mc::RequestMaintenance{"b"},
      mc::CancelMaintenance{"b"},
      mc::AnswerPrintCheck{"b", "a", PrintCheckOutcomeV1::NOT_OUTPUT},
      mc::ManualSync{"b", std::nullopt},
      mc::ManualSync{"b", ErpSourceKeyV1::erpSales},
      mc::TestErpConnection{"b", "t"},
      mc::TestErpStagingConnection{"b", "t"},
      mc::PreviewErpSource{"b", ErpSourceKeyV1::erpCustomerDocument, "c1"},
      mc::ReadLabelPdfPreviewSourceSnapshot{"b", "c"},
      mc::RenewLabelPdfPreviewLease{"b", "c"},
      mc::WriteLabelPdfPreviewArtifactChunk{"b", "c", "t", 65535},
      mc::GetPrintAttemptRecovery{"b", "a"},
      mc::HasIncompletePrintAttempts{"b"},
      mc::CreatePrintAttemptRecovery{"b", record},
      mc::TransitionPrintAttemptRecovery{"b", PrintAttemptRecoveryPhaseV1::JOB_SUBMITTED, record},
  };
  // Each operation is written in a version-1 request, read back, and compared with the original.
  // The written text is printed if reading fails or the result differs.
  for (const auto& operation : operations) {
    auto text = write_machine_control_request({1, operation});
    ASSERT_TRUE(text);
    auto back = read_machine_control_request(*text);
    ASSERT_TRUE(back) << *text << "\n" << back.error().message();
    EXPECT_TRUE(back->operation == operation) << *text;
  }
  // An empty source key drops the sourceKey member altogether rather than writing null.
  auto manual = write_machine_control_request({1, mc::ManualSync{"b", std::nullopt}});
  EXPECT_EQ(*manual, R"({"protocolVersion":1,"operation":{"kind":"MANUAL_SYNC","request":{"bridgeSessionId":"b"}}})");
  // The record's unset fields are written with their defaults: purpose INITIAL, phase
  // BEGIN_PENDING, completionMode STRICT_SPOOLER, and spoolerJobId as an explicit null.
  auto create = write_machine_control_request({1, mc::CreatePrintAttemptRecovery{"b", record}});
  EXPECT_EQ(*create,
            R"({"protocolVersion":1,"operation":{"kind":"CREATE_PRINT_ATTEMPT_RECOVERY","request":{"bridgeSessionId":"b","record":{"attemptId":"a","shipmentUniqueId":"s","parcelUniqueId":"p","labelSha256":")" +
                std::string(64, 'a') +
                R"(","printerName":"Label","purpose":"INITIAL","phase":"BEGIN_PENDING","spoolerJobId":null,"completionMode":"STRICT_SPOOLER","updatedAtUnix":-5}}}})");
}

TEST(MachineControlResultWriter, WritesTheGoldenForms) {
  // A default status writes its optional strings as null and leaves out both printChecks and
  // printCheckNotice entirely.
  ServiceBackgroundStatusV1 fresh;
  EXPECT_EQ(written(MachineControlRpcResultV1::background_status(fresh)),
            R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":{"deviceName":null,"statusCode":0,"activeRunId":null,"maintenancePending":false,"maintenanceReady":false,"printCheckTotal":0}}})");

  ServiceBackgroundStatusV1 busy;
  // The non-ASCII device name must come out as the same characters, not as escapes.
  // printCheckTotal is 25 while the list holds one check, so the total is written as stored, not
  // counted from the list.
  busy.device_name = "前台";
  busy.status_code = 3;
  busy.active_run_id = "R1";
  busy.print_checks.push_back({"a1", "s1", "p1", 1, 2, "W1", "O1", std::nullopt});
  busy.print_check_total = 25;
  busy.print_check_notice = PrintCheckNoticeV1{"a1", "W1", PrintCheckAnswerStateV1::SUBMITTING, std::nullopt};
  EXPECT_EQ(
      written(MachineControlRpcResultV1::background_status(busy)),
      R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":{"deviceName":"前台","statusCode":3,"activeRunId":"R1","maintenancePending":false,"maintenanceReady":false,"printChecks":[{"attemptId":"a1","shipmentUniqueId":"s1","parcelUniqueId":"p1","parcelSequence":1,"plannedPackageCount":2,"waybillNo":"W1","sourceOrderNo":"O1","pharmacyName":null}],"printCheckTotal":25,"printCheckNotice":{"attemptId":"a1","waybillNo":"W1","state":"SUBMITTING","outcome":null}}}})");

  // make_error_result fills only error_code, so the ERROR body carries that one member. Note that
  // these error members use snake_case keys.
  EXPECT_EQ(written(make_error_result("AUTHORIZATION_REJECTED")),
            R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"AUTHORIZATION_REJECTED"}}})");
  EXPECT_EQ(written(MachineControlRpcResultV1::error({"BACKEND_UNAVAILABLE", -1, "t-1"})),
            R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"BACKEND_UNAVAILABLE","backend_code":-1,"trace_id":"t-1"}}})");
  // Acceptance kinds are written with no "response" member at all.
  EXPECT_EQ(written(MachineControlRpcResultV1::manual_sync_accepted()),
            R"({"protocolVersion":1,"result":{"kind":"MANUAL_SYNC_ACCEPTED"}})");
  EXPECT_EQ(written(MachineControlRpcResultV1::print_recovery_accepted()),
            R"({"protocolVersion":1,"result":{"kind":"PRINT_RECOVERY_ACCEPTED"}})");
  // An empty recovery, in contrast, writes "response":null. Similarly, an empty list writes [] and
  // false writes false, rather than the member being left out.
  EXPECT_EQ(written(MachineControlRpcResultV1::print_attempt_recovery(std::nullopt)),
            R"({"protocolVersion":1,"result":{"kind":"PRINT_ATTEMPT_RECOVERY","response":null}})");
  EXPECT_EQ(written(MachineControlRpcResultV1::print_attempt_recoveries({})),
            R"({"protocolVersion":1,"result":{"kind":"PRINT_ATTEMPT_RECOVERIES","response":[]}})");
  EXPECT_EQ(written(MachineControlRpcResultV1::incomplete_print_attempts(false)),
            R"({"protocolVersion":1,"result":{"kind":"INCOMPLETE_PRINT_ATTEMPTS","response":false}})");
}

// Result reading is lenient about some things and strict about others. Unknown members beside
// kind, and inside the ERROR body, are skipped. The BACKGROUND_STATUS body and its
// printCheckNotice refuse unknown members, and statusCode is required. PRINT_ATTEMPT_RECOVERY
// reads without a response, HEARTBEAT without one is refused, a third top-level member is refused,
// and version 2 is accepted.
TEST(MachineControlResultReader, ReadsWhatClientsMustAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    int kind;  // -1: refused
  };
  const Case cases[] = {
      {R"({"protocolVersion":1,"result":{"response":{"statusCode":2,"maintenancePending":false,"maintenanceReady":true},"x":[1],"kind":"BACKGROUND_STATUS"}})",
       0},
      {R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":{"maintenancePending":false,"maintenanceReady":true}}})",
       -1},
      {R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":{"statusCode":2,"maintenancePending":false,"maintenanceReady":true,"extra":1}}})",
       -1},
      {R"({"protocolVersion":1,"result":{"kind":"PRINT_ATTEMPT_RECOVERY"}})", 20},
      {R"({"protocolVersion":1,"result":{"kind":"HEARTBEAT"}})", -1},
      {R"({"protocolVersion":1,"result":{"kind":"MANUAL_SYNC_ACCEPTED"}})", 3},
      {R"({"protocolVersion":1,"result":{"kind":"MANUAL_SYNC_ACCEPTED"},"third":1})", -1},
      {R"({"protocolVersion":2,"result":{"kind":"MANUAL_SYNC_ACCEPTED"}})", 3},  // the version is the client's to judge
      {R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"X","backend_code":null,"trace_id":null,"y":2}}})",
       25},
      {R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":{"statusCode":2,"maintenancePending":false,"maintenanceReady":false,"printCheckNotice":{"attemptId":"a","waybillNo":"w","state":"APPLIED"}}}})",
       0},
      {R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":{"statusCode":2,"maintenancePending":false,"maintenanceReady":false,"printCheckNotice":{"attemptId":"a","waybillNo":"w","state":"APPLIED","z":1}}}})",
       -1},
  };
  // The same accept-or-refuse check as the request table, applied to result kinds.
  for (const auto& c : cases) {
    auto reply = read_machine_control_response(c.text);
    if (c.kind < 0) {
      EXPECT_FALSE(reply) << c.text;
    } else {
      ASSERT_TRUE(reply) << c.text << "\n" << reply.error().message();
      EXPECT_EQ(static_cast<int>(reply->result.kind()), c.kind) << c.text;
    }
  }
  // cases[0] leaves out printChecks, printCheckTotal and printCheckNotice. Reading fills them with
  // an empty list, 0, and no notice.
  auto status = read_machine_control_response(cases[0].text);
  const auto* body = status->result.body_if<ServiceBackgroundStatusV1>();
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->print_checks.empty());
  EXPECT_EQ(body->print_check_total, 0u);
  EXPECT_FALSE(body->print_check_notice);
}

// operation_bridge_session_id takes the session from each kind's own body. For a command ack it
// comes from the nested ack record. For a shipping TEST_BATCH_STEP, the inner request's "s2" wins
// over the outer "outer".
TEST(MachineControlOperation, BridgeSessionOfEveryKindComesFromItsBody) {
  MiddlewareDeviceCommandAckInV1 ack;
  ack.bridge_session_id = "from-ack";
  // Reads a SHIPPING request around the inner text. On failure it records an error and returns a
  // default operation, so the comparison that follows fails.
  auto shipping = [](std::string_view text) {
    auto request = read_machine_control_request(
        R"({"protocolVersion":1,"operation":{"kind":"SHIPPING","request":)" + std::string(text) + "}}");
    EXPECT_TRUE(request) << text;
    return request ? request->operation : MachineControlRpcOperationV1{};
  };
  EXPECT_EQ(operation_bridge_session_id(mc::BackgroundStatus{"b0"}), "b0");
  EXPECT_EQ(operation_bridge_session_id(CommandAckOperationBody{"c", ack}), "from-ack");
  EXPECT_EQ(operation_bridge_session_id(shipping(R"({"kind":"LIST_TEST_ORDER_ACCOUNTS","request":{"bridgeSessionId":"s1"}})")),
            "s1");
  EXPECT_EQ(operation_bridge_session_id(shipping(
                R"({"kind":"TEST_BATCH_STEP","request":{"commandId":"c","itemIndex":0,"bridgeSessionId":"outer",)"
                R"("request":{"bridgeSessionId":"s2","step":"PREPARE"}}})")),
            "s2");
}

TEST(ForwardedCloudAnswers, ClaimPayloadsAndHeartbeatsHaveOnePipeForm) {
  // The four claim items cover different payload forms and optional members. The REPRINT_PARCEL
  // payload is given as the array ["S1","P1"], and later items leave out expectedRunId and
  // expiresAt.
  auto claim = json::from_json<MiddlewareDeviceCommandClaimOutV1>(
      R"({"items":[)"
      R"({"commandId":"C1","requestId":"Q1","kind":"REPRINT_PARCEL","expectedRunId":null,"payload":["S1","P1"],"expiresAt":null},)"
      R"({"commandId":"C2","requestId":"Q2","kind":"RECOVERY_RESOLUTION","payload":{"recoveryAuthorizationId":"C2"}},)"
      R"({"commandId":"C3","requestId":"Q3","kind":"PROCESS_TEST_ORDER","payload":{"accountUniqueId":"A","sourceOrderRef":"O"}},)"
      R"({"commandId":"C4","requestId":"Q4","kind":"TEST_ERP_CONNECTION","payload":{"testId":"x"}}],"serverTime":"T"})");
  ASSERT_TRUE(claim) << claim.error().message();
  // The pipe writes one form for all of them. The array payload becomes an object with named
  // fields, expectedRunId and expiresAt that were left out are written as null, and
  // PROCESS_TEST_ORDER gains testRunId as null.
  EXPECT_EQ(
      written(MachineControlRpcResultV1::claim(*claim)),
      R"({"protocolVersion":1,"result":{"kind":"CLAIM","response":{"items":[)"
      R"({"commandId":"C1","requestId":"Q1","kind":"REPRINT_PARCEL","expectedRunId":null,"payload":{"shipmentUniqueId":"S1","parcelUniqueId":"P1"},"expiresAt":null},)"
      R"({"commandId":"C2","requestId":"Q2","kind":"RECOVERY_RESOLUTION","expectedRunId":null,"payload":{"recoveryAuthorizationId":"C2"},"expiresAt":null},)"
      R"({"commandId":"C3","requestId":"Q3","kind":"PROCESS_TEST_ORDER","expectedRunId":null,"payload":{"accountUniqueId":"A","sourceOrderRef":"O","testRunId":null},"expiresAt":null},)"
      R"({"commandId":"C4","requestId":"Q4","kind":"TEST_ERP_CONNECTION","expectedRunId":null,"payload":{"testId":"x"},"expiresAt":null}],"serverTime":"T"}}})");

  // Only three heartbeat fields are set. In the golden text below, every unset optional is written
  // as null and signals as an empty list.
  MiddlewareDeviceHeartbeatOutV1 beat;
  beat.server_time = "T";
  beat.heartbeat_interval_seconds = 5;
  beat.online_window_seconds = 30;
  EXPECT_EQ(written(MachineControlRpcResultV1::heartbeat(beat)),
            R"({"protocolVersion":1,"result":{"kind":"HEARTBEAT","response":{"serverTime":"T","heartbeatIntervalSeconds":5,"onlineWindowSeconds":30,"stopRequestedRunId":null,"erpConfigurationVersion":null,"orderReviewMappingVersion":null,"erpStagingConfigurationVersion":null,"erpExportsPending":null,"signals":[]}}})");
}

}  // namespace
}  // namespace brenvia
