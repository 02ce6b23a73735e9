/*
 * Tests the JSON records of the device command channel: the claim request and reply, the
 * acknowledgement request and reply, and the two operation bodies. Each test builds JSON text,
 * reads it with json::from_json and checks the result, which holds either the record or an error
 * whose message() is shown when an assertion fails. Many tests then write the record back with
 * json::to_json and compare the exact text, which pins down key order and null handling. The
 * helpers item and reply assemble claim replies from pieces, so each case only spells out the part
 * it varies.
 */
#include "agent-protocol/device_command_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace brenvia {
namespace {

using Kind = MiddlewareDeviceCommandKind;

// Builds the text of one claim item. requestId is always "Q-" followed by the id, which is why the
// written-back text expects "Q-OK1". kind is spliced in raw, so callers pass it already quoted or
// in the single-key object form {"START_AUTO":null}.
std::string item(const std::string& id, const std::string& kind, const std::string& payload) {
  return R"({"commandId":")" + id + R"(","requestId":"Q-)" + id + R"(","kind":)" + kind + R"(,"payload":)" + payload +
         "}";
}

// Wraps comma-joined item texts in a whole claim reply whose serverTime is always "T". An empty
// argument gives "items":[].
std::string reply(const std::string& items) { return R"({"items":[)" + items + R"(],"serverTime":"T"})"; }

// Object form of a renderer record, reused inside parcel_source. The same values appear in array
// form as ["SF","T1","100x150",1,1,1] in the array payload cases below.
constexpr const char* kRenderer =
    R"({"providerCode":"SF","officialTemplateCode":"T1","paperSpecKey":"100x150","layoutVersion":1,)"
    R"("inputContractVersion":1,"fontVersion":1})";

// Object form of a SHIPMENT_PARCEL preview source with the renderer embedded. It is a function
// rather than a constant because it concatenates std::string pieces.
std::string parcel_source() {
  return std::string(R"({"kind":"SHIPMENT_PARCEL","shipmentUniqueId":"S","parcelUniqueId":"P",)") +
         R"("sourceSnapshotId":"X","sourcePdfSha256":"h","renderer":)" + kRenderer + "}";
}

// Every kind is read in both payload forms. The payload must resolve on its own through
// read_command_payload, and command_payload_fits_kind must then agree with the case's expectation.
TEST(MiddlewareDeviceCommandClaimOutV1, EveryKindInObjectAndArrayForm) {
  struct Case {
    Kind kind;
    std::string object_payload;
    std::string array_payload;
    bool array_fits_kind;  // the array form of some payloads is read as an earlier alternative
  };
  // Each entry gives one object payload and one positional array payload. For PROCESS_SHIPMENT the
  // two forms carry different id lists, since only readability is checked, not equality.
  const Case cases[] = {
      {Kind::START_AUTO, "{}", "[]", true},
      {Kind::STOP_AUTO, R"({"revisionVersion":7})", "[7]", true},  // any payload that reads
      {Kind::REFRESH_PRINTERS, "{}", "[]", true},
      {Kind::RENDER_LABEL_PDF_PREVIEW, R"({"schemaVersion":2,"source":)" + parcel_source() + "}",
       R"([2,["TEMPLATE_SAMPLE","C",1,1,"X","h",["SF","T1","100x150",1,1,1]],null])", true},
      {Kind::TEST_PRINT,
       R"({"providerCode":"SF","officialTemplateCode":"T1","profileVersion":3,"preview":{"schemaVersion":1,"source":)" +
           parcel_source() + "}}",
       R"(["SF","T1",3,[1,["SHIPMENT_PARCEL","S","P","X","h",["SF","T1","100x150",1,1,1]]]])", true},
      {Kind::PROCESS_SELECTED_CANDIDATES, R"({"mode":"PRINT_ONLY","items":[{"accountUniqueId":"A","sourceOrderRef":"O"}]})",
       R"(["PRINT_ONLY",[["A","O",null]]])", true},
      {Kind::PROCESS_TEST_ORDER, R"({"accountUniqueId":"A","sourceOrderRef":"O"})", R"(["A","O",null])", true},
      {Kind::TEST_BATCH, R"({"action":{"BACKFILL":null},"items":[]})", R"(["BACKFILL",[]])", true},
      {Kind::PROCESS_SHIPMENT, R"({"shipmentUniqueIds":["S1","S2"]})", R"([["S1"]])", true},
      {Kind::REPRINT_PARCEL, R"({"parcelUniqueId":"P","shipmentUniqueId":"S"})", R"(["S","P"])", true},
      // Two texts in an array are the reprint payload, the first alternative that takes them.
      {Kind::CANCEL_SHIPMENT, R"({"shipmentUniqueId":"S","reason":"r"})", R"(["S","r"])", false},
      {Kind::MANUAL_SYNC, R"({"sourceKey":"erpSales"})", "[]", true},
      {Kind::TEST_ERP_CONNECTION, R"({"testId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])", false},  // one text: a recovery resolution first
      {Kind::TEST_ERP_STAGING_CONNECTION, R"({"testId":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})",
       R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV"])", false},
      {Kind::PREVIEW_ERP_SOURCE, R"({"sourceKey":"orderReview","sourceCustomerId":"C"})", R"(["orderReview","C"])",
       false},  // two texts: the reprint payload first
      {Kind::APPLY_PRINT_PROFILE, R"({"revisionVersion":0})", "[7]", true},
      {Kind::RECOVERY_RESOLUTION, R"({"recoveryAuthorizationId":"R"})", R"(["R"])", true},
      {Kind::READ_DIAGNOSTICS, R"({"filter":{"level":{"ERROR":null}},"page":1,"pageSize":20})",
       R"([[null,null,null,null,null,null],1,20])", true},
      {Kind::GENERATE_DIAGNOSTIC_PACKAGE, R"({"scope":"RECENT_24_HOURS"})", R"(["RECENT_24_HOURS"])", false},
  };
  // Ties the table to kMiddlewareDeviceCommandKindCount, so adding a kind fails this test until a
  // case for it is added here.
  ASSERT_EQ(std::size(cases), kMiddlewareDeviceCommandKindCount);
  for (const auto& c : cases) {
    // The kind is sent as its quoted text name, taken from middleware_device_command_kind_text, so
    // the table and the name table cannot drift apart.
    const std::string kind_text = "\"" + std::string(middleware_device_command_kind_text(c.kind)) + "\"";
    for (bool array_form : {false, true}) {
      const auto& payload = array_form ? c.array_payload : c.object_payload;
      // Each payload travels inside a full claim reply with a single item. Any reading fault
      // therefore shows up either as a failed reply or as the item landing among the unreadable
      // ones.
      auto read = json::from_json<MiddlewareDeviceCommandClaimOutV1>(reply(item("C1", kind_text, payload)));
      ASSERT_TRUE(read) << payload << ": " << read.error().message();
      ASSERT_EQ(read->items.readable.size(), 1u) << payload;
      EXPECT_TRUE(read->items.unreadable.empty()) << payload;
      const auto& got = read->items.readable.front();
      EXPECT_EQ(got.kind, c.kind);
      // Resolves the raw payload without the kind. For an array, the first alternative that
      // accepts its shape is the one chosen.
      auto resolved = read_command_payload(got.payload);
      ASSERT_TRUE(resolved) << payload;
      // An object payload must always fit its kind. An array payload fits only when
      // array_fits_kind is set: for example, CANCEL_SHIPMENT's ["S","r"] resolves as the reprint
      // payload and so must not fit CANCEL_SHIPMENT.
      EXPECT_EQ(command_payload_fits_kind(c.kind, *resolved), !array_form || c.array_fits_kind) << payload;
    }
  }
}

// One bad item does not fail the reply. An item that still has a text commandId but an unknown
// kind, a payload that does not read, a null payload or an extra key is kept in unreadable. An
// item with no commandId, a numeric commandId or no object at all is only counted in dropped.
TEST(MiddlewareDeviceCommandClaimOutV1, UnreadableItemsAreSetAsideOneByOne) {
  const std::string items = item("OK1", R"("STOP_AUTO")", "{}") + "," +
                            item("NEWKIND", R"("FORMAT_DISK")", "{}") + "," +
                            item("BADPAYLOAD", R"("APPLY_PRINT_PROFILE")", R"({"revisionVersion":-1})") + "," +
                            item("NULLPAYLOAD", R"("REFRESH_PRINTERS")", "null") + "," +
                            R"({"commandId":"EXTRA","requestId":"Q","kind":"START_AUTO","payload":{},"more":1},)" +
                            R"({"requestId":"Q","kind":"START_AUTO","payload":{}},)" +
                            R"({"commandId":7,"kind":"START_AUTO"},)" + R"("just text",)" +
                            item("OK2", R"({"START_AUTO":null})", "[]");
  auto read = json::from_json<MiddlewareDeviceCommandClaimOutV1>(reply(items));
  ASSERT_TRUE(read) << read.error().message();
  // Readable items keep their order in the reply. OK2 is accepted although its kind came in the
  // tagged object form and its payload as [].
  ASSERT_EQ(read->items.readable.size(), 2u);
  EXPECT_EQ(read->items.readable[0].command_id, "OK1");
  EXPECT_EQ(read->items.readable[1].command_id, "OK2");
  // The four set-aside items keep their original relative order. EXTRA lands here rather than
  // being dropped because its commandId still reads.
  ASSERT_EQ(read->items.unreadable.size(), 4u);
  EXPECT_EQ(read->items.unreadable[0].command_id, "NEWKIND");
  EXPECT_EQ(read->items.unreadable[1].command_id, "BADPAYLOAD");
  EXPECT_EQ(read->items.unreadable[2].command_id, "NULLPAYLOAD");
  EXPECT_EQ(read->items.unreadable[3].command_id, "EXTRA");
  // The missing-commandId item, the numeric-commandId item and "just text" make three.
  EXPECT_EQ(read->items.dropped, 3u);
  EXPECT_EQ(read->server_time, "T");

  // Written back (the pipe form), only the readable items remain, each payload as the record it read as (the
  // empty payload that came as [] is written {}).
  auto text = json::to_json(*read);
  ASSERT_TRUE(text);
  // Writing adds expectedRunId and expiresAt as null and writes OK2's kind as plain text, even
  // though it was read in the object form.
  EXPECT_EQ(*text, reply(R"({"commandId":"OK1","requestId":"Q-OK1","kind":"STOP_AUTO","expectedRunId":null,)"
                         R"("payload":{},"expiresAt":null},{"commandId":"OK2","requestId":"Q-OK2","kind":"START_AUTO",)"
                         R"("expectedRunId":null,"payload":{},"expiresAt":null})"));
}

TEST(MiddlewareDeviceCommandClaimOutV1, ItemFieldsAndWholeReplyRefusals) {
  // Payload before kind, null expectedRunId, an expiry.
  auto read = json::from_json<MiddlewareDeviceCommandClaimOutV1>(
      reply(R"({"payload":{"revisionVersion":7},"expiresAt":"E","expectedRunId":null,"kind":"APPLY_PRINT_PROFILE",)"
            R"("requestId":"Q","commandId":"C"})"));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->items.readable.size(), 1u);
  // An explicit null expectedRunId reads as an empty optional, not as an error.
  EXPECT_FALSE(read->items.readable[0].expected_run_id.has_value());
  EXPECT_EQ(read->items.readable[0].expires_at, "E");

  // A reply with no items still reads.
  auto empty = json::from_json<MiddlewareDeviceCommandClaimOutV1>(R"({"items":[],"serverTime":"T"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.readable.empty());

  // These refusals fail the whole reply: a missing serverTime, a null items list, the array form
  // of the reply, an unknown top-level key, and a JSON syntax error inside an item. The syntax
  // error is not set aside per item.
  for (const char* bad : {R"({"items":[]})", R"({"items":null,"serverTime":"T"})", R"([[],"T"])",
                          R"({"items":[],"serverTime":"T","extra":1})", R"({"items":[{"commandId":"C",]},"serverTime":"T"})"}) {
    EXPECT_FALSE(json::from_json<MiddlewareDeviceCommandClaimOutV1>(bad)) << bad;
  }
}

// The claim request is written as an object, with bridgeSessionId first and maxCount second,
// matching the aggregate's member order.
TEST(MiddlewareDeviceCommandClaimInV1, WritesAndReads) {
  EXPECT_EQ(json::to_json(MiddlewareDeviceCommandClaimInV1{"S1", 1}).value(), R"({"bridgeSessionId":"S1","maxCount":1})");
  // maxCount must be an integer from 0 to 255: 256, -1, 1.0 and "1" are refused. The array form
  // must have exactly two elements, and unknown keys are refused.
  const std::pair<const char*, bool> cases[] = {
      {R"({"bridgeSessionId":"S","maxCount":255})", true}, {R"(["S",255])", true},
      {R"({"bridgeSessionId":"S","maxCount":256})", false}, {R"({"bridgeSessionId":"S","maxCount":-1})", false},
      {R"({"bridgeSessionId":"S","maxCount":1.0})", false}, {R"({"bridgeSessionId":"S","maxCount":"1"})", false},
      {R"(["S"])", false},  {R"(["S",1,1])", false},
      {R"({"bridgeSessionId":"S","maxCount":1,"x":0})", false},
  };
  for (const auto& [text, reads] : cases) {
    EXPECT_EQ(json::from_json<MiddlewareDeviceCommandClaimInV1>(text).has_value(), reads) << text;
  }
}

// The acknowledgement request always writes runId, appliedVersion and errorCode, as null when
// unset. The remaining optional members are left out while unset.
TEST(MiddlewareDeviceCommandAckInV1, MinimalAndFullWriting) {
  MiddlewareDeviceCommandAckInV1 ack;
  ack.bridge_session_id = "S1";
  ack.result = CommandAckStatusV1::REJECTED;
  ack.error_code = "INVALID_SERVER_RESPONSE";
  const std::string minimal =
      R"({"bridgeSessionId":"S1","result":"REJECTED","runId":null,"appliedVersion":null,"errorCode":"INVALID_SERVER_RESPONSE"})";
  EXPECT_EQ(json::to_json(ack).value(), minimal);

  ack.result = CommandAckStatusV1::APPLIED;
  ack.error_code.reset();
  // An applied version of 0 is written as 0, not null, so a zero version stays distinct from an
  // absent one.
  ack.applied_version = 0;
  // The positional initialiser follows the key order of the expected text, from artifactId through
  // expiresAt. The integral width 100 is written as 100.0, because page sizes are doubles.
  ack.preview_pdf_artifact = LabelPdfPreviewArtifactV1{"A", "h", 10, 1, 100, 150.5, "X", "SF", "T1", "100x150",
                                                       1, 2, 3, "E"};
  // The preview is read from text, and its row value 1.50 is written back as 1.50, so the number
  // text survives the round trip unchanged.
  ack.erp_source_preview =
      json::from_json<ErpSourcePreviewV1>(R"({"sourceKey":"erpSales","columns":["a"],"rows":[{"a":1.50}],"truncated":false})").value();
  ack.printer_issues = {{"Q", PrinterQueueIssueKindV1::UNAVAILABLE}};
  const std::string full =
      std::string(R"({"bridgeSessionId":"S1","result":"APPLIED","runId":null,"appliedVersion":0,"errorCode":null,)") +
      R"("previewPdfArtifact":{"artifactId":"A","sha256":"h","sizeBytes":10,"pageCount":1,"pageWidthMm":100.0,)" +
      R"("pageHeightMm":150.5,"sourceSnapshotId":"X","providerCode":"SF","officialTemplateCode":"T1",)" +
      R"("paperSpecKey":"100x150","layoutVersion":1,"inputContractVersion":2,"fontVersion":3,"expiresAt":"E"},)" +
      R"("erpSourcePreview":{"sourceKey":"erpSales","columns":["a"],"rows":[{"a":1.50}],"truncated":false},)" +
      R"("printerIssues":[{"queueName":"Q","issue":"UNAVAILABLE"}]})";
  EXPECT_EQ(json::to_json(ack).value(), full);
  // Reading the full text back must give a record equal to the one that produced it.
  auto read = json::from_json<MiddlewareDeviceCommandAckInV1>(full);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, ack);
}

// An infinite page height makes the artifact unwritable. Writing the whole acknowledgement then
// fails instead of putting null in the number's place.
TEST(MiddlewareDeviceCommandAckInV1, NonFiniteArtifactIsRefusedNotWrittenAsNull) {
  MiddlewareDeviceCommandAckInV1 ack;
  ack.bridge_session_id = "S1";
  ack.preview_pdf_artifact = LabelPdfPreviewArtifactV1{};
  ack.preview_pdf_artifact->page_height_mm = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(label_pdf_preview_artifact_writable(*ack.preview_pdf_artifact));
  EXPECT_FALSE(json::to_json(ack));
}

TEST(MiddlewareDeviceCommandAckInV1, ReaderRules) {
  // result accepts the exact upper-case name, either as text or as a single-key object, and must
  // be present and non-null. printerIssues may be [] but not null, and a duplicate key is refused
  // even when one of the values is null. In the array form, five elements read while four and nine
  // are refused.
  const std::pair<const char*, bool> cases[] = {
      {R"({"bridgeSessionId":"S","result":"APPLIED"})", true},
      {R"({"bridgeSessionId":"S","result":{"REJECTED":null}})", true},
      {R"({"bridgeSessionId":"S","result":"rejected"})", false},
      {R"({"bridgeSessionId":"S","result":null})", false},
      {R"({"bridgeSessionId":"S"})", false},
      {R"({"bridgeSessionId":"S","result":"APPLIED","printerIssues":[]})", true},
      {R"({"bridgeSessionId":"S","result":"APPLIED","printerIssues":null})", false},
      {R"({"bridgeSessionId":"S","result":"APPLIED","runId":null,"runId":"R"})", false},
      {R"({"bridgeSessionId":"S","result":"APPLIED","extra":1})", false},
      {R"(["S","APPLIED",null,null,null])", true},
      {R"(["S","APPLIED",null,null])", false},
      {R"(["S","APPLIED",null,null,null,null,null,[],1])", false},
  };
  for (const auto& [text, reads] : cases) {
    EXPECT_EQ(json::from_json<MiddlewareDeviceCommandAckInV1>(text).has_value(), reads) << text;
  }
  // An empty printerIssues list reads, but writing leaves the key out, just as for an unset list.
  auto read = json::from_json<MiddlewareDeviceCommandAckInV1>(R"({"bridgeSessionId":"S","result":"APPLIED","printerIssues":[]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(json::to_json(*read).value(),
            R"({"bridgeSessionId":"S","result":"APPLIED","runId":null,"appliedVersion":null,"errorCode":null})");
}

// The acknowledgement reply is read only as an object. resultCode and finishedAt must be non-null,
// and status must be a known name.
TEST(MiddlewareDeviceCommandAckOutV1, ReadsObjectOnly) {
  auto read = json::from_json<MiddlewareDeviceCommandAckOutV1>(
      R"({"commandId":"C","status":"APPLIED","resultCode":"OK","finishedAt":"F"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, DeviceCommandStatus::APPLIED);
  for (const char* bad : {R"({"commandId":"C","status":"APPLIED","resultCode":null,"finishedAt":"F"})",
                          R"({"commandId":"C","status":"APPLIED","resultCode":"OK","finishedAt":null})",
                          R"({"commandId":"C","status":"DONE","resultCode":"OK","finishedAt":"F"})",
                          R"(["C","APPLIED","OK","F"])"}) {
    EXPECT_FALSE(json::from_json<MiddlewareDeviceCommandAckOutV1>(bad)) << bad;
  }
}

TEST(CommandBodies, AckOperationAndRevisionRequest) {
  // Unlike the records above, this body skips unknown keys, even ones holding nested arrays and
  // objects. It still needs both commandId and request, and refuses the array form.
  auto ack = json::from_json<CommandAckOperationBody>(
      R"({"extra":[1,{"x":null}],"request":{"bridgeSessionId":"S","result":"APPLIED"},"commandId":"C"})");
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(ack->command_id, "C");
  EXPECT_FALSE(json::from_json<CommandAckOperationBody>(R"(["C",{"bridgeSessionId":"S","result":"APPLIED"}])"));
  EXPECT_FALSE(json::from_json<CommandAckOperationBody>(R"({"commandId":"C"})"));

  // revisionVersion covers the full unsigned 32-bit range: 4294967295 is written and 4294967296 is
  // refused on reading.
  EXPECT_EQ(json::to_json(PrintProfileRevisionRequest{"S", "C", 4294967295u}).value(),
            R"({"bridgeSessionId":"S","commandId":"C","revisionVersion":4294967295})");
  EXPECT_FALSE(json::from_json<PrintProfileRevisionRequest>(
      R"({"bridgeSessionId":"S","commandId":"C","revisionVersion":4294967296})"));
}

}  // namespace
}  // namespace brenvia
